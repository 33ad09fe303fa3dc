// The chat of `run` against a stand-in for the server's /api/chat.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <sstream>
#include <streambuf>

#include <fmt/format.h>

#include "entry/cli.h"
#include "base/settings.h"
#include "fixtures/chat_stand_in.h"
#include "fixtures/temp_dir.h"

namespace chat_loop_test {

std::string body(const std::string& messages) {
    return R"({"model":"vantor","stream":true,"messages":[)" + messages + "]}";
}

// A pipe whose ends close with it.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        closeWriteEnd();
        ::close(fds[0]);
    }
    void write(std::string_view bytes) {
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void closeWriteEnd() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

// The chat over `input` (all of it at once, then its end); returns what it wrote.
std::string chat(fixtures::ChatStandIn& server, std::string_view input) {
    Pipe in, interrupts;
    in.write(input);
    in.closeWriteEnd();
    std::ostringstream out;
    EXPECT_EQ(cli::chatLoop(server.port(), {in.fds[0], out, interrupts.fds[0]}), cli::ChatEnd::left);
    return out.str();
}

// The chat's output, where each step acts (types a line, presses Ctrl-C)
// when its text has been written after the previous step's; after the last
// step the input ends.
class Script : public std::streambuf {
public:
    struct Step {
        std::string after;
        std::function<void(Script&)> act;
    };
    explicit Script(std::vector<Step> steps) : steps_(std::move(steps)) {}

    // Steps' actions: a line typed, a Ctrl-C pressed.
    void type(std::string_view line) { input.write(std::string(line) + "\n"); }
    void interrupt() { interrupts.write("x"); }

    Pipe input, interrupts;
    std::string written;

protected:
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        written.append(text, static_cast<std::size_t>(size));
        while (next_ < steps_.size()) {
            const auto at = written.find(steps_[next_].after, from_);
            if (at == std::string::npos) break;
            from_ = at + steps_[next_].after.size();
            steps_[next_++].act(*this);
        }
        if (next_ == steps_.size()) input.closeWriteEnd();
        return size;
    }
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
        return c;
    }

private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    std::size_t from_ = 0;
};

// Runs the chat under a script; returns how it ended.
base::Result<cli::ChatEnd> chatScripted(fixtures::ChatStandIn& server, Script& script) {
    std::ostream out(&script);
    return cli::chatLoop(server.port(), {script.input.fds[0], out, script.interrupts.fds[0]});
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
    EXPECT_EQ(chat(server, "  \n\t\r\nhi there\n/BYE\n /bye \nnever sent\n"),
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

// Control characters of an answer or a server error reach the terminal
// escaped as in the log; line feeds and tabs lay the answer out. The history
// keeps the answer as it came.
TEST(ChatLoop, ControlCharactersAreShownEscaped) {
    fixtures::ChatStandIn server({
        "{\"message\":{\"content\":\"a\\u001b[2Jb\\tc\\nd\\u0007\\r\\u007f\"},\"done\":true}\n",
        "{\"error\":\"bad\\u001b]0;title\\u0007\\nline\"}\n",
    });
    EXPECT_EQ(chat(server, "one\ntwo\n"),
              "\n>>> chat is live \u2014 /bye to exit\n"
              ">>> a\\x1b[2Jb\tc\nd\\x07\\r\\x7f\n"
              ">>> [server error: bad\\x1b]0;title\\x07\\nline]\n"
              ">>> ");
    ASSERT_EQ(server.bodies().size(), 2u);
    EXPECT_NE(server.bodies()[1].find("\"content\":\"a\\u001b[2Jb\\tc\\nd\\u0007\\r\x7f\""), std::string::npos)
        << server.bodies()[1];
}

TEST(ChatLoop, ServerErrorEndsTheAnswerAndInputEndsTheChat) {
    fixtures::ChatStandIn server({
        "{\"message\":{\"content\":\"par\"}}\n{\"error\":\"x\"}\n{\"message\":{\"content\":\"ignored\"}}\n",
        "",  // an empty answer, as from a server that closed at once
    });
    EXPECT_EQ(chat(server, "first\nsecond"),  // the last line has no newline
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
    EXPECT_EQ(chat(server, "one\ntwo\nthree\nfour\nfive\n"),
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

TEST(ChatLoop, FailedTurnsKeepTheirUserMessages) {
    fixtures::ChatStandIn server({"{\"message\":{\"content\":\"back\"},\"done\":true}\n"});
    fixtures::TempDir no_programs;
    const std::string path = std::getenv("PATH");
    Script script({
        {"exit\n>>> ",
         [&](Script& s) {
             ::setenv("PATH", no_programs.path().c_str(), 1);
             s.type("a");
         }},
        {"]\n>>> ", [](Script& s) { s.type("b"); }},
        {"]\n>>> ",
         [&](Script& s) {
             ::setenv("PATH", path.c_str(), 1);
             s.type("c");
         }},
    });
    EXPECT_EQ(chatScripted(server, script), cli::ChatEnd::left);
    EXPECT_EQ(script.written,
              "\n>>> chat is live \u2014 /bye to exit\n"
              ">>> \n[error: error.CurlSpawnFailed]\n"
              ">>> \n[error: error.CurlSpawnFailed]\n"
              ">>> back\n"
              ">>> ");
    EXPECT_EQ(server.bodies(), std::vector<std::string>{body(
                                   R"({"role":"user","content":"a"},{"role":"user","content":"b"},)"
                                   R"({"role":"user","content":"c"})")});
}

// Ctrl-C during an answer closes its request and keeps what came of it; the
// chat goes on. Ctrl-C at the prompt ends the chat.
TEST(ChatLoop, InterruptStopsTheAnswerThenEndsTheChat) {
    fixtures::ChatStandIn server({
        "{\"message\":{\"content\":\"par\"},\"done\":false}\n",
        "{\"message\":{\"content\":\"ok\"},\"done\":true}\n",
    });
    server.holdReply(0);
    Script script({
        {"exit\n>>> ", [](Script& s) { s.type("first"); }},
        {"par", [](Script& s) { s.interrupt(); }},
        {"\n>>> ", [](Script& s) { s.type("second"); }},
        {"ok\n>>> ", [](Script& s) { s.interrupt(); }},
        {"\n", [](Script&) {}},  // the input stays open: only the interrupt ends the chat
    });
    EXPECT_EQ(chatScripted(server, script), cli::ChatEnd::interrupted);
    EXPECT_EQ(script.written,
              "\n>>> chat is live \u2014 /bye to exit\n"
              ">>> par\n"
              ">>> ok\n"
              ">>> \n");
    EXPECT_EQ(server.closedByClient(), 1u);
    EXPECT_EQ(server.bodies(),
              (std::vector<std::string>{
                  body(R"({"role":"user","content":"first"})"),
                  body(R"({"role":"user","content":"first"},{"role":"assistant","content":"par"},)"
                       R"({"role":"user","content":"second"})"),
              }));
}

TEST(ChatLoop, ApiKeyGoesWithEachTurn) {
    base::settings::Settings values;
    values.api_key = "sk-local-1";
    base::settings::install(values);
    fixtures::ChatStandIn server({"{\"done\":true}\n"});
    chat(server, "hello\n");
    base::settings::install(base::settings::Settings{});
    EXPECT_EQ(server.authorizations(), std::vector<std::string>{"Bearer sk-local-1"});
}

}  // namespace chat_loop_test
