// The npm OpenAI client against a native model folder served with
// --max-concurrent 8: requests sent all at once decode side by side and each
// returns what it returns alone; a request's "kv_quant" chooses its slot's
// cache, or fails that request alone when the head size cannot take it.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "clients_support.h"
#include "fixtures/dense_model.h"
#include "fixtures/temp_dir.h"

namespace clients_batched_test {

using json = nlohmann::json;

// The merge is by top-level key and extra wins: a "max_tokens" in extra would replace the 16,
// while an empty object leaves the body as it is.
json chat(const std::string& text, const json& extra) {
    json body = {{"model", "tiny"}, {"messages", json::array({{{"role", "user"}, {"content", text}}})}, {"max_tokens", 16}};
    body.update(extra);
    return body;
}

// Failures are recorded with EXPECT, so the caller carries on. When the output is not an array
// with one result per request it gets an empty array, which is why each caller asserts the size
// before indexing.
json runOpenAi(const std::string& baseUrl, const json& requests, bool together) {
    std::vector<std::string> args = {baseUrl + "/v1", requests.dump()};
    if (together) args.push_back("together");
    auto run = clientstest::runClient("openai_chat.mjs", args, std::chrono::seconds(60));
    EXPECT_TRUE(run.ok()) << "status " << run.status << "\n" << run.err << run.out;
    if (!run.json.is_array() || run.json.size() != requests.size()) return json::array();
    return run.json;
}

// What a result says: the reply text (whole or streamed), or the error.
std::string replyText(json result) {
    // An error becomes text too, so one that occurs in only one of two compared runs shows up as a
    // mismatch.
    if (result.contains("error")) return "error: " + result["error"].dump();
    if (result.contains("reply")) return result["reply"]["choices"][0]["message"]["content"].get<std::string>();
    std::string text;
    // The element reference is non-const on purpose: operator[] on a missing key, such as a delta
    // without "content", then inserts null and is_string() turns it down. On a const json a
    // missing key is not allowed. The inserts stay in this function's own copy of the result.
    for (json& c : result["chunks"])
        if (c["choices"].is_array() && !c["choices"].empty() && c["choices"][0]["delta"]["content"].is_string())
            text += c["choices"][0]["delta"]["content"].get<std::string>();
    // The error is appended to the text received so far, so a stream that breaks off midway cannot
    // equal a complete reply.
    if (result.contains("streamError")) text += " stream error: " + result["streamError"].dump();
    return text;
}

// Eight requests, as many as the --max-concurrent 8 of the first test, so all of them can hold a
// slot at once. Each is either greedy or seeded, because the tests compare the replies of separate
// runs.
json requestsOfEveryKind() {
    const json greedy = {{"temperature", 0}};
    // Sampling above temperature 0 repeats only with a fixed seed; without it two runs could
    // differ for reasons unrelated to batching.
    const json seeded = {{"temperature", 0.9}, {"top_p", 0.95}, {"seed", 5}};
    const json penalised = {{"temperature", 0.8}, {"seed", 9}, {"frequency_penalty", 0.5}, {"presence_penalty", 0.4}};
    return json::array({
        {{"call", "create"}, {"body", chat("hello there", greedy)}},
        {{"call", "stream"}, {"body", chat("tell me a story", greedy)}},
        {{"call", "create"}, {"body", chat("abc", seeded)}},
        {{"call", "stream"}, {"body", chat("what is this", seeded)}},
        {{"call", "create"}, {"body", chat("zebra", penalised)}},
        {{"call", "stream"}, {"body", chat("count to ten", json{{"temperature", 0}, {"kv_quant", 4}})}},
        {{"call", "create"}, {"body", chat("one more", json{{"temperature", 0}, {"kv_quant", 8}})}},
        {{"call", "create"}, {"body", chat("with numbers", json{{"temperature", 0}, {"logprobs", true}, {"top_logprobs", 2}})}},
    });
}

TEST(ClientsBatched, ConcurrentRequestsReturnWhatEachReturnsAlone) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    // The list holds "kv_quant" 4 and 8, so this model's head size must be a multiple of 64. The
    // model of the last test, with head size 16, would have them refused.
    fixtures::writeDenseModel(dir / "tiny", fixtures::tinyHeadDim64Model(4));
    clientstest::VantorServer server(dir / "tiny", {"--max-concurrent", "8", "--log-level", "info"});
    ASSERT_TRUE(server.listening()) << server.log();
    const json requests = requestsOfEveryKind();
    // The same server answers both rounds; the one-at-a-time round is the reference for the
    // concurrent one.
    json alone = runOpenAi(server.baseUrl(), requests, false);
    json together = runOpenAi(server.baseUrl(), requests, true);
    ASSERT_EQ(alone.size(), requests.size());
    ASSERT_EQ(together.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // Needed besides the comparison below: a request that failed the same way in both rounds
        // would compare equal.
        EXPECT_FALSE(alone[i].contains("error")) << i << " " << alone[i];
        EXPECT_EQ(replyText(together[i]), replyText(alone[i])) << i;
    }
    const std::string log = server.log();
    // Equal replies alone would not show that the per-request cache setting was applied, so the
    // log has to name both widths.
    EXPECT_NE(log.find("kv-quant override: affine 4-bit (per-request)"), std::string::npos);
    EXPECT_NE(log.find("kv-quant override: affine 8-bit (per-request)"), std::string::npos);
}

// One slot decoding alone through the shared step (VANTOR_FORCE_BATCHED=1)
// gives the same reply as the single step.
TEST(ClientsBatched, ForcedBatchingChangesNoReply) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeDenseModel(dir / "tiny", fixtures::tinyHeadDim64Model(4));
    const json requests = requestsOfEveryKind();
    json replies[2];
    std::string logs[2];
    for (int forced = 0; forced < 2; ++forced) {
        // The variable must be set before the server is constructed and is cleared right after,
        // ahead of the ASSERT that may return early, so that it cannot leak into later tests.
        if (forced) ::setenv("VANTOR_FORCE_BATCHED", "1", 1);
        clientstest::VantorServer server(dir / "tiny", {"--log-level", "info"});
        ::unsetenv("VANTOR_FORCE_BATCHED");
        ASSERT_TRUE(server.listening()) << server.log();
        // Requests go one at a time, so a tick has a single slot to decode, which is the case the
        // variable reroutes.
        replies[forced] = runOpenAi(server.baseUrl(), requests, false);
        logs[forced] = server.log();
    }
    ASSERT_EQ(replies[0].size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(replyText(replies[1][i]), replyText(replies[0][i])) << i;
    const std::string line =
        "[scheduler] force_batched=on (VANTOR_FORCE_BATCHED=1) \u2014 single-slot ticks will route through batched kernel";
    // The first run must lack the line; otherwise both runs would have been forced and the
    // comparison would prove nothing.
    EXPECT_EQ(logs[0].find(line), std::string::npos);
    EXPECT_NE(logs[1].find(line), std::string::npos);
}

// A quantized KV cache needs whole groups of 64 per head: on a model of head
// size 16 a "kv_quant" request is a bad request that names both, and the
// server goes on serving.
TEST(ClientsBatched, AKvQuantTheHeadSizeCannotTakeFailsThatRequest) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    fixtures::writeDenseModel(dir / "tiny", fixtures::tinyLlamaSpec());
    clientstest::VantorServer server(dir / "tiny", {"--log-level", "info"});
    ASSERT_TRUE(server.listening()) << server.log();
    // Covers the numeric and the named form of "kv_quant", whole and streamed. The valid request
    // comes last and they are sent in turn, so it reaches the server after both refusals.
    json results = runOpenAi(server.baseUrl(),
                             json::array({{{"call", "create"}, {"body", chat("hi", {{"kv_quant", 4}})}},
                                          {{"call", "stream"}, {"body", chat("hi", {{"kv_quant", "turbo4"}})}},
                                          {{"call", "create"}, {"body", chat("hi", json::object())}}}),
                             false);
    ASSERT_EQ(results.size(), 3u);
    // 16 % 64 is 16, not 0, so the first message reads "kv_quant 4: the model's head size 16 is
    // not a multiple of the group 64".
    const std::string why = ": the model's head size 16 is not a multiple of the group 64";
    EXPECT_EQ(results[0]["error"]["status"], 400) << results[0];
    EXPECT_EQ(results[0]["error"]["message"], "kv_quant 4" + why) << results[0];
    // The streamed request is refused with a status as well, so the failure is under "error" and
    // not a "streamError" after some chunks.
    EXPECT_EQ(results[1]["error"]["status"], 400) << results[1];
    EXPECT_EQ(results[1]["error"]["message"], "kv_quant turbo4" + why) << results[1];
    EXPECT_FALSE(results[2].contains("error")) << results[2];
    EXPECT_FALSE(replyText(results[2]).empty());
}

}  // namespace clients_batched_test
