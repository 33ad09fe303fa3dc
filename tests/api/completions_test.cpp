/*
 * Checks text completions at three levels: parsing a request body, formatting the log
 * probabilities, and answering over HTTP from a scripted server. The endpoint tests follow one
 * path: a script supplies tokens and their text, a test server replays it, and the reply is
 * compared both as JSON and through the server's record of what reached the scheduler side.
 * Several of them share one script, whose token boundaries fall inside a character and inside a
 * stop string, so expected texts and counts depend on its exact split.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/completions.h"
#include "text_test_support.h"

namespace completions_test {

using Json = nlohmann::json;
using apitest::tok;

// Fails the test on a refused body but still returns a default request, so the caller's own checks
// run too. EXPECT is needed here because gtest's ASSERT macros return without a value and cannot
// be used in a function that returns one.
api::CompletionRequest parsed(std::string_view body, const api::Defaults& defaults = {}) {
    auto p = api::parseCompletionRequest(body, defaults);
    EXPECT_FALSE(p.error) << body << ": " << (p.error ? p.error->message : "");
    return p.request.value_or(api::CompletionRequest{});
}

TEST(CompletionRequest, RefusedBodies) {
    // One message covers every refused 'n': zero, two and the string "1" all get it.
    const std::string nMessage =
        "'n' > 1 is not supported: this server returns a single choice per request; omit 'n' or set it to 1";
    struct Case {
        const char* body;
        std::string message;
    };
    for (const Case& c : {Case{"{", "Invalid JSON in request body"},
                          Case{"[1]", "Request body must be a JSON object"},
                          Case{R"({"prompt":"x","n":0})", nMessage},
                          Case{R"({"prompt":"x","n":2})", nMessage},
                          Case{R"({"prompt":"x","n":"1"})", nMessage},
                          Case{R"({"n":1})", "'prompt' is a required field"},
                          Case{R"({"prompt":""})", "'prompt' is a required field"},
                          Case{R"({"prompt":["a"]})", "'prompt' is a required field"}}) {
        auto p = api::parseCompletionRequest(c.body, {});
        // ASSERT, because the next line dereferences the error.
        ASSERT_TRUE(p.error) << c.body;
        EXPECT_EQ(p.error->message, c.message) << c.body;
    }
    // A null 'n' counts as left out, and 1.0 is accepted as the number one.
    for (const char* ok : {R"({"prompt":"x","n":null})", R"({"prompt":"x","n":1})", R"({"prompt":"x","n":1.0})"})
        EXPECT_FALSE(api::parseCompletionRequest(ok, {}).error) << ok;
}

TEST(CompletionRequest, BudgetSamplingAndStopFallbacks) {
    // max_tokens wins over max_completion_tokens even when it is 0, and 0 means no limit, so the
    // 50 is ignored here. The next check shows the 50 used once max_tokens is absent.
    EXPECT_EQ(parsed(R"({"prompt":"x","max_tokens":0,"max_completion_tokens":50})").maxTokens, api::kUnlimitedTokens);
    EXPECT_EQ(parsed(R"({"prompt":"x","max_completion_tokens":50})").maxTokens, 50u);

    api::Defaults defaults;
    defaults.topK = 5;
    defaults.temperature = 0.3f;
    defaults.modelType = "qwen3";
    // An explicit 0 is a real value and must not fall back to the default of 5.
    EXPECT_EQ(parsed(R"({"prompt":"x","top_k":0})", defaults).topK, 0u);
    EXPECT_EQ(parsed(R"({"prompt":"x","top_k":"5"})", defaults).topK, 5u);
    // Too large a value is clamped rather than refused: 2500.7 becomes 1000, as temperature 7
    // becomes 2.0 below.
    EXPECT_EQ(parsed(R"({"prompt":"x","top_k":2500.7})", defaults).topK, 1000u);
    EXPECT_FLOAT_EQ(parsed(R"({"prompt":"x"})", defaults).temperature, 0.3f);
    EXPECT_FLOAT_EQ(parsed(R"({"prompt":"x","temperature":7})", defaults).temperature, 2.0f);
    EXPECT_EQ(parsed(R"({"prompt":"x"})", defaults).model, "qwen3");

    // A null repeat_penalty differs from an absent one. With null, the frequency penalty is
    // carried over as 1 + 0.5 = 1.5; with the key missing, as in the next check, the repeat
    // penalty stays at 1.0.
    EXPECT_FLOAT_EQ(parsed(R"({"prompt":"x","repeat_penalty":null,"frequency_penalty":0.5})").repeatPenalty, 1.5f);
    EXPECT_FLOAT_EQ(parsed(R"({"prompt":"x","frequency_penalty":0.5})").repeatPenalty, 1.0f);
    EXPECT_FLOAT_EQ(parsed(R"({"prompt":"x","presence_penalty":3})").presencePenalty, 2.0f);

    // The number in the stop list is skipped without refusing the body, the strings keep their
    // order, and logprobs 50 is cut to 20.
    auto r = parsed(R"({"prompt":"x","stop":["a",1,"b"],"logprobs":50,"stream":true,"stream_options":{"include_usage":true}})");
    EXPECT_EQ(r.stop, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.logprobs, 20u);
    EXPECT_TRUE(r.stream);
    EXPECT_TRUE(r.includeUsage);
    // A bare string becomes a list of one. The raw literal holds a JSON escape, which the parser
    // turns into a real newline.
    EXPECT_EQ(parsed(R"({"prompt":"x","stop":"\n"})").stop, std::vector<std::string>{"\n"});
}

TEST(CompletionsLogprobs, LegacyFormWithRunningOffsets) {
    // Token 3 is the first two bytes of a three-byte UTF-8 character, so it cannot be written to
    // JSON as it stands.
    std::map<std::uint32_t, std::string> vocab{{1, "ab"}, {2, "c"}, {3, "\xE2\x82"}};
    api::TokenTextFn text = [&](std::uint32_t t) { return vocab[t]; };
    std::vector<std::uint32_t> ids{1, 3};
    std::vector<scheduler::LogprobEntry> entries(2);
    entries[0].logprob = -0.5f;
    entries[0].alternatives = {{1, -0.5f}, {2, -1.25f}};
    entries[1].logprob = -2.0f;
    // Read and advanced by the call, so a later chunk can go on from it. Offsets count the token's
    // own bytes, not those of the replacement character printed for it: 10, then 10 + 2 = 12, and
    // 12 + 2 = 14 at the end.
    std::uint64_t offset = 10;
    EXPECT_EQ(api::formatCompletionsLogprobs(text, ids, entries, offset),
              R"({"tokens":["ab",")" "\xEF\xBF\xBD" R"("],"token_logprobs":[-0.500000,-2.000000],)"
              R"("top_logprobs":[{"ab":-0.500000,"c":-1.250000},{}],"text_offset":[10,12]})");
    EXPECT_EQ(offset, 14u);
}

// The whole text is "abéXYZ". Tokens 2 and 3 each hold one byte of the é, and "XY" is spread over
// tokens 3 and 4, so a reply must hold back both unfinished characters and possible stop strings.
apitest::Script utf8StopScript() {
    apitest::Script s;
    s.vocab = {{1, "ab"}, {2, "\xC3"}, {3, "\xA9X"}, {4, "Y"}, {5, "Z"}};
    s.steps = {tok(1), tok(2), tok(3), tok(4), tok(5)};
    s.finish = "length";
    return s;
}

TEST(CompletionsEndpoint, StreamChunksUsageAndDone) {
    apitest::TextServer server(utf8StopScript());
    auto r = server.post("/v1/completions",
                         R"({"prompt":"hi","model":"m\"1","stream":true,"stream_options":{"include_usage":true}})");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    auto events = apitest::dataEvents(r.body);
    ASSERT_EQ(events.size(), 7u) << r.body;  // ab, éX, Y, Z, final, usage, [DONE]
    ASSERT_EQ(events.back(), "[DONE]");
    std::vector<std::string> texts;
    std::string id;
    // Leaves out the last two events, usage and [DONE], which have no choice to read.
    for (std::size_t i = 0; i + 2 < events.size(); ++i) {
        Json chunk = Json::parse(events[i]);
        EXPECT_EQ(chunk["object"], "text_completion.chunk");
        EXPECT_EQ(chunk["model"], "m\"1");
        EXPECT_EQ(chunk["system_fingerprint"], "vantor");
        EXPECT_TRUE(chunk["choices"][0]["logprobs"].is_null());
        if (id.empty()) id = chunk["id"];
        EXPECT_EQ(chunk["id"], id);
        texts.push_back(chunk["choices"][0]["text"]);
    }
    EXPECT_TRUE(id.starts_with("cmpl-")) << id;
    // Five tokens give four pieces of text, because token 2 alone is half a character and waits
    // for token 3. The empty text belongs to the final chunk, which carries the finish reason.
    EXPECT_EQ(texts, (std::vector<std::string>{"ab", "\xC3\xA9X", "Y", "Z", ""}));
    EXPECT_EQ(Json::parse(events[4])["choices"][0]["finish_reason"], "length");
    Json usage = Json::parse(events[5]);
    EXPECT_TRUE(usage["choices"].empty());
    // Usage counts tokens, not chunks: five were generated although four chunks carried text.
    EXPECT_EQ(usage["usage"], Json::parse(R"({"prompt_tokens":2,"completion_tokens":5,"total_tokens":7})"));
}

TEST(CompletionsEndpoint, StreamStopsOnAStopStringSplitAcrossTokens) {
    apitest::TextServer server(utf8StopScript());
    auto r = server.post("/v1/completions", R"({"prompt":"hi","stream":true,"stop":["nope","XY"]})");
    auto events = apitest::dataEvents(r.body);
    // "ab", "é", the final chunk and [DONE]; no usage event, since the request did not ask for
    // one.
    ASSERT_EQ(events.size(), 4u) << r.body;
    EXPECT_EQ(Json::parse(events[0])["choices"][0]["text"], "ab");
    EXPECT_EQ(Json::parse(events[1])["choices"][0]["text"], "\xC3\xA9");  // "X" may begin the stop: held, then cut
    EXPECT_EQ(Json::parse(events[2])["choices"][0]["finish_reason"], "stop");
    // The script still had "Z" to give when the stop matched, so the generation has to be
    // cancelled rather than left to run out.
    EXPECT_TRUE(server.record.cancelled);
    EXPECT_TRUE(server.record.completed);
}

TEST(CompletionsEndpoint, StreamCarriesLogprobsWithTheirTokens) {
    apitest::Script s;
    s.vocab = {{1, "ab"}, {2, "c"}};
    s.steps = {tok(1), tok(2)};
    s.logprobs.resize(2);
    s.logprobs[0].logprob = -1.0f;
    s.logprobs[1].logprob = -0.25f;
    apitest::TextServer server(s);
    auto events = apitest::dataEvents(server.post("/v1/completions", R"({"prompt":"hi","stream":true,"logprobs":1})").body);
    ASSERT_GE(events.size(), 3u);
    // Held by value: the parsed document is a temporary that is gone after this statement, and a
    // reference into it would dangle.
    Json first = Json::parse(events[0])["choices"][0]["logprobs"];
    Json second = Json::parse(events[1])["choices"][0]["logprobs"];
    EXPECT_EQ(first["tokens"], Json::parse(R"(["ab"])"));
    EXPECT_EQ(first["text_offset"], Json::parse("[0]"));
    EXPECT_EQ(second["token_logprobs"], Json::parse("[-0.25]"));
    // The offset runs on across chunks: "ab" took two bytes, so the second token starts at 2.
    EXPECT_EQ(second["text_offset"], Json::parse("[2]"));
    EXPECT_EQ(server.record.lastSubmit.topLogprobs, 1u);
    EXPECT_EQ(server.record.lastAsk.topLogprobs, 1u);
    // A request for logprobs is submitted with speculation off.
    EXPECT_EQ(server.record.lastSubmit.speculation.mode, speculation::Mode::off);
}

TEST(CompletionsEndpoint, WholeReplyEndsAtTheEarliestStop) {
    apitest::TextServer server(utf8StopScript());
    // "Z" is listed first but "XY" occurs earlier in the text.
    auto r = server.post("/v1/completions", R"({"prompt":"hi","stop":["Z","XY"],"model":"tiny"})");
    ASSERT_EQ(r.status, 200) << r.body;
    Json body = Json::parse(r.body);
    EXPECT_TRUE(std::string(body["id"]).starts_with("cmpl-"));
    EXPECT_EQ(body["object"], "text_completion");
    EXPECT_EQ(body["choices"][0]["text"], "ab\xC3\xA9");
    EXPECT_EQ(body["choices"][0]["finish_reason"], "stop");
    EXPECT_TRUE(body["choices"][0]["logprobs"].is_null());
    // The four tokens are "ab", the two that share the é, and "Y", which completes the stop; "Z"
    // is not counted.
    EXPECT_EQ(body["usage"]["completion_tokens"], 4);  // the generation ends at the stop, as a stream's does
    EXPECT_TRUE(server.record.cancelled);
    // Searched in the raw body because nlohmann::json sorts object keys, so the parsed form cannot
    // show the order they were sent in.
    EXPECT_TRUE(r.body.find(R"("object":"text_completion","created":)") != std::string::npos);
}

TEST(CompletionsEndpoint, RefusalsUseTheOpenAiShape) {
    apitest::Script s;
    // The test server counts one token per character in these prompts: "hello" is 5 and does not
    // fit, "four" is 4 and just does.
    s.contextSize = 4;
    apitest::TextServer server(s);
    auto missing = server.post("/v1/completions", R"({"max_tokens":5})");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(Json::parse(missing.body)["error"]["message"], "'prompt' is a required field");
    EXPECT_EQ(Json::parse(missing.body)["error"]["type"], "invalid_request_error");

    auto longPrompt = server.post("/v1/completions", R"({"prompt":"hello"})");
    EXPECT_EQ(longPrompt.status, 400);
    EXPECT_EQ(Json::parse(longPrompt.body)["error"]["message"],
              "Prompt exceeds maximum context length: 5 tokens requested, 4 available");
    // The overlong prompt is refused before anything is submitted.
    EXPECT_EQ(server.record.submits, 0);

    auto exact = server.post("/v1/completions", R"({"prompt":"four"})");  // as long as the context
    EXPECT_EQ(exact.status, 200);
    // A prompt that fills the context leaves 4 - 4 = 0 tokens, yet the submission still asks for
    // one.
    EXPECT_EQ(server.record.lastSubmit.maxTokens, 1u);
}

TEST(CompletionsEndpoint, RefusedSubmissionIsAnswered500) {
    apitest::Script s;
    s.submitError = "QueueFull";
    apitest::TextServer server(s);
    // Streaming and whole replies must fail alike: the streaming request also gets a plain 500
    // with a JSON body, so its status cannot be sent before the submission is accepted.
    for (const char* body : {R"({"prompt":"hi","stream":true})", R"({"prompt":"hi"})"}) {
        auto r = server.post("/v1/completions", body);
        EXPECT_EQ(r.status, 500) << body;
        EXPECT_EQ(Json::parse(r.body)["error"]["type"], "server_error");
        EXPECT_EQ(Json::parse(r.body)["error"]["message"], "QueueFull");
    }
}

TEST(CompletionsEndpoint, DepartedClientCancelsTheStream) {
    apitest::Script s;
    s.vocab = {{1, "a"}};
    // The long pause follows the first token, so the client leaves while the stream has nothing
    // new to write.
    s.steps = {tok(1), apitest::pause(5'000), tok(1)};
    apitest::TextServer server(s, 50);
    ASSERT_TRUE(server.leaveAfter("/v1/completions", R"({"prompt":"hi","stream":true})", R"("text":"a")"));
    EXPECT_TRUE(server.record.cancelled);
    EXPECT_TRUE(server.record.completed);
}

}  // namespace completions_test
