// The chat of `run` against a stand-in for the server's /api/chat.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <streambuf>

#include <fmt/format.h>

#include "entry/cli.h"
#include "base/settings.h"
#include "fixtures/chat_stand_in.h"
#include "fixtures/temp_dir.h"

namespace {

std::string body(const std::string& messages) {
    return R"({"model":"vantor","stream":true,"messages":[)" + messages + "]}";
}

std::string chat(fixtures::ChatStandIn& server, std::istream& in) {
    std::ostringstream out;
    EXPECT_TRUE(cli::chatLoop(server.port(), in, out).has_value());
    return out.str();
}

TEST(ChatLoop, StreamsAnswersAndResendsTheWholeHistory) {
    fixtures::ChatStandIn server({
        "{\"message\":{\"role\":\"assistant\",\"content\":\"Hel\"},\"done\":false}\n"
        "{\"message\":{\"content\":\"lo \\\"you\\\"\"},\"done\":false}\n"
        "not json\n\n[1,2]\n{\"done\":\"true\"}\n"
        "{\"message\":{\"content\":\"!\"},\"done\":true,\"eval_count\":100,\"eval_duration\":2000000000}\n"
        "{\"message\":{\"content\":\"after done\"}}\n",
        "{\"message\":{\"content\":\"ok\"},\"done\":true,\"eval_count\":5,\"eval_duration\":0}\n",
    });
    std::istringstream in("  \n\t\r\nhi there\n/BYE\n /bye \nnever sent\n");
    EXPECT_EQ(chat(server, in),
              "\n>>> chat is live \u2014 /bye to exit\n"
              ">>> >>> >>> Hello \"you\"!\n[100 tokens, 50.0 tok/s]\n"
              ">>> ok\n"
              ">>> ");
    EXPECT_EQ(server.bodies(),
              (std::vector<std::string>{
                  body(R"({"role":"user","content":"hi there"})"),
                  body(R"({"role":"user","content":"hi there"},{"role":"assistant","content":"Hello \"you\"!"},)"
                       R"({"role":"user","content":"/BYE"})"),
              }));
    EXPECT_EQ(server.authorizations(), (std::vector<std::string>{"", ""}));
}

TEST(ChatLoop, ServerErrorEndsTheAnswerAndInputEndsTheChat) {
    fixtures::ChatStandIn server({
        "{\"message\":{\"content\":\"par\"}}\n{\"error\":\"x\"}\n{\"message\":{\"content\":\"ignored\"}}\n",
        "",  // an empty answer, as from a server that closed at once
    });
    std::istringstream in("first\nsecond");  // the last line has no newline
    EXPECT_EQ(chat(server, in),
              "\n>>> chat is live \u2014 /bye to exit\n"
              ">>> par[server error: x]\n"
              ">>> \n"
              ">>> ");
    const auto bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1], body(R"({"role":"user","content":"first"},{"role":"assistant","content":"par"},)"
                              R"({"role":"user","content":"second"})"));
}

// The server refuses a history longer than its context: the chat sends it
// again without its oldest turns, until it fits or only the latest user
// message is left, and says so the first time only.
TEST(ChatLoop, OutgrownContextLeavesOutTheOldestTurns) {
    const std::string full =
        R"({"error":"Prompt exceeds maximum context length: 70 tokens requested, 64 available"})" "\n";
    const auto answer = [](const std::string& text) {
        return R"({"message":{"content":")" + text + R"("},"done":true})" "\n";
    };
    fixtures::ChatStandIn server({answer("A"), answer("B"), full, full, answer("C"), full, answer("D"), full, full});
    std::istringstream in("one\ntwo\nthree\nfour\nfive\n");
    EXPECT_EQ(chat(server, in),
              "\n>>> chat is live \u2014 /bye to exit\n"
              ">>> A\n"
              ">>> B\n"
              ">>> [context full: the oldest turns are left out from now on]\nC\n"
              ">>> D\n"
              ">>> [server error: Prompt exceeds maximum context length: 70 tokens requested, 64 available]\n"
              ">>> ");
    const auto turn = [](const char* user, const char* assistant) {
        return fmt::format(R"({{"role":"user","content":"{}"}},{{"role":"assistant","content":"{}"}},)", user,
                           assistant);
    };
    const auto last = [](const char* user) { return fmt::format(R"({{"role":"user","content":"{}"}})", user); };
    EXPECT_EQ(server.bodies(), (std::vector<std::string>{
                                   body(last("one")),
                                   body(turn("one", "A") + last("two")),
                                   body(turn("one", "A") + turn("two", "B") + last("three")),
                                   body(turn("two", "B") + last("three")),
                                   body(last("three")),
                                   body(turn("three", "C") + last("four")),
                                   body(last("four")),
                                   body(turn("four", "D") + last("five")),
                                   body(last("five")),
                               }));
}

// Input whose lines are handed out one at a time, each after its action has run.
class ScriptedInput : public std::streambuf {
public:
    struct Step {
        std::function<void()> before;
        std::string line;
    };
    explicit ScriptedInput(std::vector<Step> steps) : steps_(std::move(steps)) {}

protected:
    int_type underflow() override {
        if (next_ == steps_.size()) return traits_type::eof();
        Step& step = steps_[next_++];
        if (step.before) step.before();
        setg(step.line.data(), step.line.data(), step.line.data() + step.line.size());
        return traits_type::to_int_type(step.line.front());
    }

private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
};

TEST(ChatLoop, FailedTurnsKeepTheirUserMessages) {
    fixtures::ChatStandIn server({"{\"message\":{\"content\":\"back\"},\"done\":true}\n"});
    fixtures::TempDir no_programs;
    const std::string path = std::getenv("PATH");
    ScriptedInput script({
        {[&] { ::setenv("PATH", no_programs.path().c_str(), 1); }, "a\n"},
        {nullptr, "b\n"},
        {[&] { ::setenv("PATH", path.c_str(), 1); }, "c\n"},
    });
    std::istream in(&script);
    EXPECT_EQ(chat(server, in),
              "\n>>> chat is live \u2014 /bye to exit\n"
              ">>> \n[error: error.CurlSpawnFailed]\n"
              ">>> \n[error: error.CurlSpawnFailed]\n"
              ">>> back\n"
              ">>> ");
    EXPECT_EQ(server.bodies(), std::vector<std::string>{body(
                                   R"({"role":"user","content":"a"},{"role":"user","content":"b"},)"
                                   R"({"role":"user","content":"c"})")});
}

TEST(ChatLoop, ApiKeyGoesWithEachTurn) {
    base::settings::Settings values;
    values.api_key = "sk-local-1";
    base::settings::install(values);
    fixtures::ChatStandIn server({"{\"done\":true}\n"});
    std::istringstream in("hello\n");
    chat(server, in);
    base::settings::install(base::settings::Settings{});
    EXPECT_EQ(server.authorizations(), std::vector<std::string>{"Bearer sk-local-1"});
}

}  // namespace
