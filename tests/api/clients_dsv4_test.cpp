// The npm OpenAI client against the real binary serving tiny DeepSeek-V4
// folders: greedy replies whole and streamed carry the same text, a folder
// with draft stages answers the same with and without --dspark, the draft
// stages drafting when they are on, and requests sent together each answer
// what they answer alone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clients_support.h"
#include "fixtures/dsv4_model.h"
#include "fixtures/temp_dir.h"

namespace clients_dsv4_test {

using json = nlohmann::json;

json chat(const char* kind, const char* model) {
    json body = {{"model", model},
                 {"messages", json::array({{{"role", "user"}, {"content", "count to ten"}}})},
                 {"max_tokens", 16},
                 {"temperature", 0}};
    return {{"call", kind}, {"body", body}};
}

// The whole and the streamed reply of one greedy request; both texts must agree.
std::string greedyText(const std::filesystem::path& folder, const char* model, std::vector<std::string> args,
                       std::string& log) {
    args.insert(args.end(), {"--log-level", "info"});
    clientstest::VantorServer server(folder, args);
    EXPECT_TRUE(server.listening()) << server.log();
    const json requests = json::array({chat("create", model), chat("stream", model)});
    auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()});
    EXPECT_TRUE(run.ok()) << "status " << run.status << "\n" << run.err << run.out << server.log();
    log = server.log();
    if (!run.ok() || run.json.size() != 2) return "";
    json& whole = run.json[0]["reply"];
    EXPECT_EQ(whole["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(whole["usage"]["completion_tokens"], 16);
    const std::string text = whole["choices"][0]["message"]["content"].get<std::string>();
    EXPECT_EQ(clientstest::streamedContent(run.json[1]["chunks"]), text);
    return text;
}

TEST(ClientsDsv4, GreedyRepliesWholeStreamedAndWithDraftStagesLoaded) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeDsv4Model(dir / "dsv4", fixtures::tinyDsv4Shape());
    fixtures::writeDsv4Model(dir / "dspark", fixtures::tinyDsparkShape());
    std::string log;
    const std::string plain = greedyText(dir / "dsv4", "dsv4", {}, log);
    EXPECT_FALSE(plain.empty()) << log;

    const std::string off = greedyText(dir / "dspark", "dspark", {}, log);
    EXPECT_NE(log.find("dsv4: DSpark stages present but OFF by default"), std::string::npos) << log;
    // Prompt lookup asked for by the server: a DeepSeek-V4 model answers it
    // with DSpark rounds over its stages, which keep the greedy text.
    const std::string on = greedyText(dir / "dspark", "dspark", {"--dspark", "--pld"}, log);
    EXPECT_NE(log.find("dsv4: materialized "), std::string::npos) << log;
    EXPECT_NE(log.find(" DSpark stage weight tensors ("), std::string::npos) << log;
    EXPECT_NE(log.find("  spec=dspark (deepseek_v4 native draft stages, block=4)"), std::string::npos) << log;
    EXPECT_NE(log.find("[spec-stats] mode=dspark attempts="), std::string::npos) << log;
    EXPECT_EQ(on, off);
    EXPECT_FALSE(on.empty());
}

// Greedy requests with log-probabilities over different prompts.
json greedyRequests(const std::string& model, std::size_t count) {
    const char* prompts[] = {"count to ten", "hello there", "abc", "what is this",
                             "zebra", "one more", "with numbers", "tell me a story"};
    json requests = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        json body = {{"model", model},
                     {"messages", json::array({{{"role", "user"}, {"content", prompts[i]}}})},
                     {"max_tokens", 12},
                     {"temperature", 0},
                     {"logprobs", true},
                     {"top_logprobs", 2}};
        requests.push_back({{"call", "create"}, {"body", body}});
    }
    return requests;
}

json runRequests(const clientstest::VantorServer& server, const json& requests, bool together) {
    std::vector<std::string> args = {server.baseUrl() + "/v1", requests.dump()};
    if (together) args.push_back("together");
    auto run = clientstest::runClient("openai_chat.mjs", args, std::chrono::seconds(120));
    EXPECT_TRUE(run.ok()) << "status " << run.status << "\n" << run.err << run.out << server.log();
    if (!run.ok() || run.json.size() != requests.size()) return json::array();
    return run.json;
}

// Each sequence keeps its own decode state: 2, 4 and 8 requests at once
// (each a prompt of its own) give the text and log-probabilities of each
// request sent alone, with and without the draft stages.
TEST(ClientsDsv4, RequestsSentTogetherAnswerAsAlone) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeDsv4Model(dir / "dsv4", fixtures::tinyDsv4Shape());
    fixtures::writeDsv4Model(dir / "dspark", fixtures::tinyDsparkShape());
    struct Case {
        std::filesystem::path folder;
        std::vector<std::string> args;
    };
    for (const Case& c : {Case{dir / "dsv4", {}}, Case{dir / "dspark", {"--dspark", "--pld"}}}) {
        const std::string name = c.folder.filename().string();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--max-concurrent", "8", "--log-level", "info"});
        clientstest::VantorServer server(c.folder, args);
        ASSERT_TRUE(server.listening()) << server.log();
        const json alone = runRequests(server, greedyRequests(name, 8), false);
        ASSERT_EQ(alone.size(), 8u);
        for (std::size_t count : {2u, 4u, 8u}) {
            const json together = runRequests(server, greedyRequests(name, count), true);
            ASSERT_EQ(together.size(), count);
            for (std::size_t i = 0; i < count; ++i) {
                SCOPED_TRACE(name + " " + std::to_string(count) + " together, request " +
                             std::to_string(i));
                ASSERT_TRUE(together[i].contains("reply")) << together[i] << server.log();
                const json& mine = together[i]["reply"]["choices"][0];
                const json& single = alone[i]["reply"]["choices"][0];
                EXPECT_EQ(mine["message"]["content"], single["message"]["content"]);
                EXPECT_EQ(mine["logprobs"], single["logprobs"]);
                EXPECT_FALSE(mine["logprobs"]["content"].empty());
            }
        }
        EXPECT_EQ(server.log().find("decode tick failed"), std::string::npos) << server.log();
    }
}

}  // namespace clients_dsv4_test
