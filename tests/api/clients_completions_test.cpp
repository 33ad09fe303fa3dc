// The npm OpenAI client's completions.create against the server, whole and
// streamed, on the tiny GGUF and on a scripted output with log-probabilities.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clients_support.h"
#include "text_test_support.h"

namespace clients_completions_test {

using json = nlohmann::json;
using apitest::tok;

json call(const char* kind, json body) { return {{"call", kind}, {"body", std::move(body)}}; }

// Results come back in request order, one each. On any other shape the failure is recorded and an
// empty array returned, so callers assert the size before they index.
json runCompletions(const std::string& baseUrl, const json& requests) {
    auto run = clientstest::runClient("completions_openai.mjs", {baseUrl + "/v1", requests.dump()});
    EXPECT_TRUE(run.ok()) << "status " << run.status << "\n" << run.err << run.out;
    if (!run.json.is_array() || run.json.size() != requests.size()) return json::array();
    return run.json;
}

TEST(ClientsCompletions, TinyModelWholeAndStreamed) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    clientstest::VantorServer server;
    ASSERT_TRUE(server.listening()) << server.log();
    // Temperature 0 makes the whole and the streamed reply comparable, though they are two
    // separate generations.
    const json body = {{"model", "tiny"}, {"prompt", "Once upon a time"}, {"max_tokens", 8}, {"temperature", 0}};
    json streamed = body;
    // Asks for one more chunk at the end that carries the usage and has no choices; the checks on
    // the last two chunks depend on it.
    streamed["stream_options"] = {{"include_usage", true}};
    const json results = runCompletions(server.baseUrl(), json::array({call("create", body), call("stream", streamed)}));
    ASSERT_EQ(results.size(), 2u);

    const json& whole = results[0]["reply"];
    EXPECT_EQ(whole["object"], "text_completion");
    EXPECT_TRUE(whole["id"].get<std::string>().starts_with("cmpl-"));
    EXPECT_EQ(whole["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(whole["usage"]["completion_tokens"], 8);
    const std::string text = whole["choices"][0]["text"];
    EXPECT_FALSE(text.empty());

    const json& chunks = results[1]["chunks"];
    // Guards the indexing below, which needs a last chunk for the usage and one before it for the
    // finish reason.
    ASSERT_GE(chunks.size(), 3u);
    std::string joined;
    // Stops before the last chunk, whose "choices" is empty. With 10 chunks, 0 to 8 are joined,
    // chunk 8 has the finish reason and chunk 9 the usage.
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i]["object"], "text_completion.chunk");
        joined += chunks[i]["choices"][0]["text"].get<std::string>();
    }
    EXPECT_EQ(joined, text);  // greedy decoding: the same reply
    EXPECT_EQ(chunks[chunks.size() - 2]["choices"][0]["finish_reason"], "length");
    EXPECT_TRUE(chunks.back()["choices"].empty());
    EXPECT_EQ(chunks.back()["usage"]["completion_tokens"], 8);
    // Both completions have 8 tokens, so equal totals also mean equal prompt counts.
    EXPECT_EQ(chunks.back()["usage"]["total_tokens"], whole["usage"]["total_tokens"]);
}

TEST(ClientsCompletions, LogprobsStopsAndRefusals) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    apitest::Script s;
    s.vocab = {{1, "Hello"}, {2, " world"}, {3, "!"}};
    s.steps = {tok(1), tok(2), tok(3)};
    // One entry for each of the three scripted steps. The value -0.5 is exact in binary floating
    // point, so it can be compared with the parsed JSON for equality.
    s.logprobs.resize(3);
    for (auto& e : s.logprobs) {
        e.logprob = -0.5f;
        e.alternatives = {{3, -0.5f}};
    }
    apitest::TextServer server(s);
    const json base = {{"model", "tiny"}, {"prompt", "Say hi"}};
    json withLogprobs = base;
    // In this API "logprobs" is the number of alternatives, not a flag as in chat completions.
    withLogprobs["logprobs"] = 1;
    json withStop = base;
    // The stop string lies inside the second token, so the server has to cut within " world" and
    // not at a token boundary.
    withStop["stop"] = json::array({"ld"});
    const json results = runCompletions(
        "http://127.0.0.1:" + std::to_string(server.port()),
        json::array({call("create", withLogprobs), call("stream", withStop), call("create", {{"model", "tiny"}})}));
    ASSERT_EQ(results.size(), 3u);

    const json& logprobs = results[0]["reply"]["choices"][0]["logprobs"];
    EXPECT_EQ(logprobs["tokens"], json::parse(R"(["Hello"," world","!"])"));
    // Each offset is the length of the text before the token: "Hello" has 5 characters and "
    // world" 6, which gives 0, 5 and 11.
    EXPECT_EQ(logprobs["text_offset"], json::parse("[0,5,11]"));
    // The scripted alternative is token 3, which the vocabulary spells "!".
    EXPECT_EQ(logprobs["top_logprobs"][0], json::parse(R"({"!":-0.5})"));

    std::string joined;
    // No usage was asked for here, so each chunk is read as having a choice and the last one holds
    // the finish reason.
    for (const json& c : results[1]["chunks"]) joined += c["choices"][0]["text"].get<std::string>();
    EXPECT_EQ(joined, "Hello wor");  // the text before the stop string " world" completes
    EXPECT_EQ(results[1]["chunks"].back()["choices"][0]["finish_reason"], "stop");

    // The third body has only a model, so it is refused before any generation.
    EXPECT_EQ(results[2]["error"]["status"], 400);
    EXPECT_EQ(results[2]["error"]["message"], "'prompt' is a required field");
}

}  // namespace clients_completions_test
