// The npm OpenAI client against a model folder with its own
// multi-token-prediction head: greedy replies and their usage are the same
// with and without the head, and every draft of the accept-all pair is kept.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "clients_support.h"
#include "fixtures/moe_model.h"
#include "fixtures/mtp_head.h"
#include "fixtures/temp_dir.h"

namespace clients_mtp_test {

using json = nlohmann::json;

json chat(std::optional<bool> mtp) {
    json body = {{"model", "pair"},
                 {"messages", json::array({{{"role", "user"}, {"content", "count"}}})},
                 {"max_tokens", 40},
                 {"temperature", 0}};
    if (mtp) body["enable_mtp"] = *mtp;
    return {{"call", "create"}, {"body", body}};
}

TEST(ClientsMtp, SameGreedyRepliesAndUsageWithAndWithoutTheHead) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::MoeModelSpec trunk = fixtures::tinyQwen35Spec();
    trunk.accept_all = true;
    fixtures::writeMoeModel(dir / "pair", trunk);
    fixtures::writeMtpSidecar(dir / "pair", "mtp.safetensors", trunk, {.accept_all = true});
    // No prefix cache: each request prefills its own prompt.
    clientstest::VantorServer server(dir / "pair", {"--log-level", "info", "--prefix-cache-entries", "0"});
    ASSERT_TRUE(server.listening()) << server.log();
    const json requests = json::array({chat(std::nullopt), chat(false)});
    auto run = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", requests.dump()});
    ASSERT_TRUE(run.ok()) << "status " << run.status << "\n" << run.err << run.out;
    ASSERT_EQ(run.json.size(), 2u);
    json& withHead = run.json[0]["reply"];
    json& without = run.json[1]["reply"];
    EXPECT_EQ(withHead["choices"][0]["message"]["content"], without["choices"][0]["message"]["content"]);
    EXPECT_EQ(withHead["choices"][0]["finish_reason"], "length");
    for (const char* count : {"prompt_tokens", "completion_tokens", "total_tokens"})
        EXPECT_EQ(withHead["usage"][count], without["usage"][count]) << count;
    EXPECT_EQ(withHead["usage"]["completion_tokens"], 40);

    // Only the first request drafted, and it kept every draft the budget allowed.
    const std::string log = server.log();
    EXPECT_NE(log.find("MTP head ready (depth=6).\n"), std::string::npos) << log;
    const auto stats = log.find("  [spec-stats] mode=mtp attempts=");
    ASSERT_NE(stats, std::string::npos) << log;
    EXPECT_EQ(log.find("  [spec-stats] mode=mtp", stats + 1), std::string::npos);
    // Each round hands out the pending token and the drafts kept: 40 tokens
    // in all; only the last round, cut by the budget, refused any.
    std::smatch m;
    const std::string line = log.substr(stats, log.find('\n', stats) - stats);
    ASSERT_TRUE(std::regex_search(line, m, std::regex("attempts=(\\d+) accepts=(\\d+) .* drafted=(\\d+) .*"
                                                      "runtime_disabled=false")))
        << line;
    const int attempts = std::stoi(m[1]), accepts = std::stoi(m[2]), drafted = std::stoi(m[3]);
    EXPECT_EQ(attempts + accepts, 40) << line;
    EXPECT_LE(drafted - accepts, 8) << line;
    EXPECT_GT(accepts, attempts) << line;

    // A streamed reply names the head and its depth.
    json streamed = chat(std::nullopt);
    streamed["call"] = "stream";
    auto stream = clientstest::runClient("openai_chat.mjs", {server.baseUrl() + "/v1", json::array({streamed}).dump()});
    ASSERT_TRUE(stream.ok()) << stream.err << stream.out;
    EXPECT_NE(server.log().find("  mtp=enabled (streaming, depth=6)\n", stats), std::string::npos) << server.log();
}

}  // namespace clients_mtp_test
