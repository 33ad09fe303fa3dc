// The npm OpenAI client against a model folder with prompt lookup on and
// off: greedy replies and their usage are the same either way, and an end
// token inside a block of verified drafts ends the reply there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clients_support.h"
#include "fixtures/dense_model.h"
#include "fixtures/temp_dir.h"

namespace clients_pld_test {

using json = nlohmann::json;

// The accept-all trunk walks "\n" "0" ... "x" "<|im_end|>": after the
// assistant header it answers the 22 characters and ends. The earlier turn
// holds the same answer, so prompt lookup drafts from it; the block that
// verifies the answer's last tokens also holds the end token and the line
// feed after it.
json conversation(bool pld, bool stream) {
    json body = {{"model", "tiny"},
                 {"messages", json::array({{{"role", "user"}, {"content", "count"}},
                                           {{"role", "assistant"}, {"content", "0123456789bcfgjkmpquvx"}},
                                           {{"role", "user"}, {"content", "again"}}})},
                 {"max_tokens", 64},
                 {"temperature", 0},
                 {"enable_pld", pld}};
    if (stream) body["stream_options"] = {{"include_usage", true}};
    return {{"call", stream ? "stream" : "create"}, {"body", body}};
}

TEST(ClientsPromptLookup, SameGreedyRepliesAndUsageWithAndWithoutLookup) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeDenseModel(dir / "tiny", fixtures::acceptAllTrunkSpec());
    clientstest::VantorServer server(dir / "tiny", {"--log-level", "info"});
    ASSERT_TRUE(server.listening()) << server.log();
    const json requests =
        json::array({conversation(true, false), conversation(false, false), conversation(true, true)});
    auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()});
    ASSERT_TRUE(run.ok()) << "status " << run.status << "\n" << run.err << run.out;
    ASSERT_EQ(run.json.size(), 3u);
    json& withLookup = run.json[0]["reply"];
    json& without = run.json[1]["reply"];
    EXPECT_EQ(withLookup["choices"][0]["message"]["content"], "0123456789bcfgjkmpquvx");
    EXPECT_EQ(withLookup["choices"][0]["message"]["content"], without["choices"][0]["message"]["content"]);
    EXPECT_EQ(withLookup["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(without["choices"][0]["finish_reason"], "stop");
    // (The later requests reuse the first one's prompt from the prefix cache.)
    for (const char* count : {"prompt_tokens", "completion_tokens", "total_tokens"})
        EXPECT_EQ(withLookup["usage"][count], without["usage"][count]) << count;
    EXPECT_EQ(withLookup["usage"]["completion_tokens"], 22);

    std::string streamed;
    json& chunks = run.json[2]["chunks"];
    for (json& c : chunks)
        if (c["choices"].is_array() && !c["choices"].empty() && c["choices"][0]["delta"]["content"].is_string())
            streamed += c["choices"][0]["delta"]["content"].get<std::string>();
    EXPECT_EQ(streamed, "0123456789bcfgjkmpquvx");
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back()["usage"]["completion_tokens"], 22);

    // Both lookup requests verified four whole drafts, four blocks of six
    // tokens: the last holds the answer's last four characters, the end
    // token and the line feed, and the reply ends before the end token.
    const std::string log = server.log();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find("  [spec-stats] mode=pld attempts=4 accepts=20 ", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 2u) << log;
}

}  // namespace clients_pld_test
