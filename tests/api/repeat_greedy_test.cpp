// A greedy chat request asked again gets the reply it got the first time, on
// every family of text model: once more on the same server, where the prompt
// state comes back from the memory cache, and once after a restart, where it
// comes back from the disk tier.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "clients_support.h"
#include "fixture_kinds.h"

namespace repeat_greedy_test {

using json = nlohmann::json;

// The server's home folder, which holds the disk tier, is the test's own.
class RepeatGreedy : public ::testing::TestWithParam<fixturekinds::FixtureKind> {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) saved_ = home;
        ::setenv("HOME", home_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    }

    fixtures::TempDir home_;
    std::optional<std::string> saved_;
};

// A prompt of about 600 tokens: the disk tier keeps states of 512 tokens
// and more.
json greedyChat(const std::string& question = "what runs?") {
    std::string text;
    for (int i = 0; i < 11; ++i) text += "the quick brown fox jumps over the lazy dog and runs away. ";
    return {{"model", "model"},
            {"messages", json::array({{{"role", "user"}, {"content", text + question}}})},
            {"max_tokens", 8},
            {"temperature", 0},
            {"logprobs", true}};
}

// The whole replies of the OpenAI client to these requests, asked one after another.
std::vector<json> ask(const clientstest::VantorServer& server, const std::vector<json>& bodies) {
    json requests = json::array();
    for (const json& body : bodies) requests.push_back({{"call", "create"}, {"body", body}});
    auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()});
    EXPECT_TRUE(run.ok()) << run.status << "\n" << run.err << run.out << server.log();
    std::vector<json> replies;
    if (!run.ok()) return replies;
    for (const json& r : run.json) {
        EXPECT_TRUE(r.contains("reply")) << r.dump() << server.log();
        replies.push_back(r.value("reply", json::object()));
    }
    return replies;
}

std::string text(const json& reply) { return reply["choices"][0]["message"]["content"].get<std::string>(); }
int completionTokens(const json& reply) { return reply["usage"]["completion_tokens"].get<int>(); }
int cachedTokens(const json& reply) { return reply["usage"]["prompt_tokens_details"]["cached_tokens"].get<int>(); }

void expectSameReply(const json& reply, const json& cold) {
    EXPECT_EQ(text(reply), text(cold));
    EXPECT_EQ(completionTokens(reply), completionTokens(cold));
    EXPECT_EQ(reply["choices"][0]["finish_reason"], cold["choices"][0]["finish_reason"]);
    // The log-probabilities show a state that differs in its last bits.
    EXPECT_EQ(reply["choices"][0]["logprobs"], cold["choices"][0]["logprobs"]);
}

TEST_P(RepeatGreedy, AskedAgainRepliesAsCold) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    const fixturekinds::FixtureKind& kind = GetParam();
    const std::filesystem::path model = kind.write(home_.path());
    const std::vector<std::string> args = {"--prefix-cache-disk", "64MB"};
    std::vector<json> replies;
    {
        clientstest::VantorServer server(model, args);
        ASSERT_TRUE(server.listening()) << server.log();
        replies = ask(server, {greedyChat(), greedyChat()});
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(cachedTokens(replies[0]), 0);
        EXPECT_GT(completionTokens(replies[0]), 0);
        if (kind.prefixCache) {
            EXPECT_GT(cachedTokens(replies[1]), 0) << server.log();
        }
        expectSameReply(replies[1], replies[0]);
    }
    clientstest::VantorServer server(model, args);
    ASSERT_TRUE(server.listening()) << server.log();
    const std::vector<json> restarted = ask(server, {greedyChat()});
    ASSERT_EQ(restarted.size(), 1u);
    if (kind.diskTier) {
        EXPECT_GT(cachedTokens(restarted[0]), 0) << server.log();
        EXPECT_NE(server.log().find("[disk-cache] restored "), std::string::npos) << server.log();
    }
    expectSameReply(restarted[0], replies[0]);
}

// A request after another that shares most of its prompt gets the reply it
// gets on a fresh server, whatever the engine kept of the first.
TEST_P(RepeatGreedy, AfterASharedPrefixRepliesAsCold) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    const std::filesystem::path model = GetParam().write(home_.path());
    std::vector<json> cold;
    {
        clientstest::VantorServer server(model);
        ASSERT_TRUE(server.listening()) << server.log();
        cold = ask(server, {greedyChat()});
    }
    clientstest::VantorServer server(model);
    ASSERT_TRUE(server.listening()) << server.log();
    const std::vector<json> replies = ask(server, {greedyChat("who jumps?"), greedyChat()});
    ASSERT_EQ(cold.size(), 1u);
    ASSERT_EQ(replies.size(), 2u);
    if (GetParam().prefixCache) {
        EXPECT_GT(cachedTokens(replies[1]), 0) << server.log();
    }
    expectSameReply(replies[1], cold[0]);
}

INSTANTIATE_TEST_SUITE_P(Families, RepeatGreedy, ::testing::ValuesIn(fixturekinds::kinds()), fixturekinds::kindName);

}  // namespace repeat_greedy_test
