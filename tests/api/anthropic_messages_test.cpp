/*
 * Plays scripted tokens through a test server and compares the replies of /v1/messages, streamed
 * events as well as whole JSON objects, with the Anthropic message format. A test fills an
 * apitest::Script with a vocabulary, the steps to emit and, where needed, a finish reason or a
 * failure, starts a TextServer on it and posts a request. Streamed replies are split into named
 * events, and small builders produce the expected "name data" lines, so those comparisons cover
 * content, member order and event order at once. What reached the engine is read from
 * server.record after the request.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/anthropic_stream.h"
#include "fixtures/output_capture.h"
#include "text_test_support.h"

namespace anthropic_messages_test {

using Json = nlohmann::ordered_json;  // member order is part of the wire format
using apitest::tok;

constexpr const char* kUser = R"("messages":[{"role":"user","content":"hi"}])";

// The extra text goes right before the closing brace, so it must be empty or start with a comma.
// The limit of 64 tokens reappears in the check of lastSubmit.maxTokens.
std::string body(std::string_view extra, bool stream = true) {
    return std::string(R"({"max_tokens":64,"model":"claude-x",)") + kUser + (stream ? R"(,"stream":true)" : "") +
           std::string(extra) + "}";
}

// "name data" lines of the events after message_start and the first ping.
std::vector<std::string> eventsAfterStart(const std::vector<apitest::Event>& events) {
    std::vector<std::string> out;
    for (std::size_t i = 2; i < events.size(); ++i) out.push_back(events[i].name + " " + events[i].data);
    return out;
}

// The expected line is dumped from an ordered object, so the members must stand here in the order
// in which the server writes them.
std::string textBlockStart(int i) {
    return "content_block_start " +
           Json{{"type", "content_block_start"}, {"index", i}, {"content_block", {{"type", "text"}, {"text", ""}}}}.dump();
}
// Parsing and dumping again gives the same compact form as the other builders. The signature
// starts empty and is filled by a signature_delta.
std::string thinkingBlockStart(int i) {
    return "content_block_start " + Json::parse(R"({"type":"content_block_start","index":)" + std::to_string(i) +
                                                R"(,"content_block":{"type":"thinking","thinking":"","signature":""}})")
                                        .dump();
}
std::string delta(int i, const char* type, const char* field, const std::string& text) {
    return "content_block_delta " + Json{{"type", "content_block_delta"}, {"index", i}, {"delta", {{"type", type}, {field, text}}}}.dump();
}
std::string blockStop(int i) { return "content_block_stop " + Json{{"type", "content_block_stop"}, {"index", i}}.dump(); }
std::string signature(int i) { return delta(i, "signature_delta", "signature", "vantor-local"); }
// The sequence is a Json value so that its dump fits both cases: nullptr prints null, "END" prints
// with its quotes. The generated count covers all tokens produced, also those whose text is never
// shown.
std::string messageDelta(const std::string& reason, const Json& sequence, int generated) {
    return "message_delta " + Json::parse(R"({"type":"message_delta","delta":{"stop_reason":")" + reason +
                                          R"(","stop_sequence":)" + sequence.dump() + R"(},"usage":{"output_tokens":)" +
                                          std::to_string(generated) + R"(,"cache_read_input_tokens":0}})")
                                  .dump();
}
const std::string kMessageStop = R"(message_stop {"type":"message_stop"})";

// A script that streams one token per piece.
apitest::Script pieceScript(const std::vector<std::string>& pieces) {
    apitest::Script s;
    // Ids start at 1 and each piece gets its own, so equal pieces stay separate tokens: three
    // pieces play as ids 1, 2, 3.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        s.vocab[static_cast<std::uint32_t>(i + 1)] = pieces[i];
        s.steps.push_back(tok(static_cast<std::uint32_t>(i + 1)));
    }
    return s;
}

// The block types a stream opens and the thinking and text it carries.
struct StreamedBlocks {
    std::vector<std::string> blocks;
    std::string thinking, text;
};

// Joins the deltas of a kind across the stream, so a test using it does not depend on where the
// server cuts the text. Block types keep their opening order.
StreamedBlocks streamedBlocks(const std::vector<apitest::Event>& events) {
    StreamedBlocks got;
    for (const auto& e : events) {
        Json d = Json::parse(e.data);
        if (e.name == "content_block_start") got.blocks.push_back(d["content_block"]["type"]);
        if (e.name != "content_block_delta") continue;
        if (d["delta"]["type"] == "thinking_delta") got.thinking += d["delta"]["thinking"].get<std::string>();
        if (d["delta"]["type"] == "text_delta") got.text += d["delta"]["text"].get<std::string>();
    }
    return got;
}

TEST(AnthropicStream, HeadStartAndPlainTextBlock) {
    apitest::Script s;
    s.vocab = {{1, "Hel"}, {2, "lo \""}};
    s.steps = {tok(1), tok(2)};
    apitest::TextServer server(s);
    std::string raw = server.raw("/v1/messages", body(""));
    // A mismatch has to end the test here, because the substr below cuts off the head by its fixed
    // length.
    ASSERT_TRUE(raw.starts_with(api::kAnthropicStreamHead)) << raw.substr(0, 300);
    EXPECT_EQ(api::kAnthropicStreamHead.size(), 267u);
    auto events = apitest::namedEvents(raw.substr(api::kAnthropicStreamHead.size()));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].name, "message_start");
    Json start = Json::parse(events[0].data);
    EXPECT_TRUE(std::string(start["message"]["id"]).starts_with("msg_"));
    EXPECT_EQ(start["message"]["model"], "claude-x");
    // The opening event reports 1 output token although the script plays two; the final count of 2
    // comes with message_delta.
    EXPECT_EQ(start["message"]["usage"], Json::parse(R"({"input_tokens":1,"output_tokens":1})"));
    EXPECT_EQ(events[1].name + " " + events[1].data, R"(ping {"type":"ping"})");
    EXPECT_EQ(server.record.lastSubmit.maxTokens, 64u);
    EXPECT_EQ(server.record.lastSubmit.topLogprobs, 0u);
    EXPECT_EQ(server.record.lastSubmit.speculation.mode, speculation::Mode::off);  // off by default

    // Asked for explicitly, prompt lookup survives even a prompt that never repeats.
    server.post("/v1/messages", body(R"(,"enable_pld":true)"));
    // The second request has replaced lastSubmit, so the checks of the first one have to stand
    // above it; events still holds the first reply.
    EXPECT_EQ(server.record.lastSubmit.speculation.mode, speculation::Mode::promptLookup);
    EXPECT_EQ(eventsAfterStart(events),
              (std::vector<std::string>{textBlockStart(0), delta(0, "text_delta", "text", "Hel"),
                                        delta(0, "text_delta", "text", "lo \""), blockStop(0),
                                        messageDelta("end_turn", nullptr, 2), kMessageStop}));
}

TEST(AnthropicStream, SplitCharacterArrivesInOneDelta) {
    apitest::Script s;
    // Token 1 is the first byte of é and token 2 its second byte plus "!", so nothing can be sent
    // until token 2. Token 3 opens a three-byte UTF-8 character that no later token completes.
    s.vocab = {{1, "\xC3"}, {2, "\xA9!"}, {3, "\xE2\x82"}};
    s.steps = {tok(1), tok(2), tok(3)};
    apitest::TextServer server(s);
    auto events = apitest::namedEvents(server.post("/v1/messages", body("")).body);
    auto got = eventsAfterStart(events);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[1], delta(0, "text_delta", "text", "\xC3\xA9!"));
    EXPECT_EQ(got[2], blockStop(0));  // the unfinished sequence at the end is never sent
}

TEST(AnthropicStream, DepartedClientGetsNoClosingEvents) {
    apitest::Script s;
    s.vocab = {{1, "a"}};
    // The five-second pause keeps the server waiting for a token while the client hangs up, so the
    // departure is noticed during the wait.
    s.steps = {tok(1), apitest::pause(5'000), tok(1)};
    apitest::TextServer server(s, 50);
    fixtures::OutputCapture capture(2);
    ASSERT_TRUE(server.leaveAfter("/v1/messages", body(""), "text_delta"));
    // A cancelled slot still has to be completed, so both flags are expected.
    EXPECT_TRUE(server.record.cancelled);
    EXPECT_TRUE(server.record.completed);
    // Seen while waiting for the next token: the cancel line, then the closing line.
    const std::string log = capture.finish();
    // The escapes are the UTF-8 bytes of a dash. Each later search starts at the previous hit, so
    // the closing line must follow the cancel line.
    const auto cancel = log.find("  [cancel] client disconnected while waiting for tokens \xE2\x80\x94 cancelling slot\n");
    ASSERT_NE(cancel, std::string::npos) << log;
    const auto closing = log.find(" tokens streamed [prefill: ", cancel);
    ASSERT_NE(closing, std::string::npos) << log;
    EXPECT_NE(log.find("] [client_disconnect]\n", closing), std::string::npos) << log;
}

TEST(AnthropicStream, EmptyReplyStillHasTextBlockZero) {
    apitest::Script s;
    // With no steps the reply ends for length at zero tokens. The client still sees a text block
    // opened and closed, without a delta in between.
    s.finish = "length";
    apitest::TextServer server(s);
    auto events = apitest::namedEvents(server.post("/v1/messages", body("")).body);
    EXPECT_EQ(eventsAfterStart(events),
              (std::vector<std::string>{textBlockStart(0), blockStop(0), messageDelta("max_tokens", nullptr, 0),
                                        kMessageStop}));
}

// The tags are tokens of their own that leave no text but still count, hence four tokens for two
// visible deltas. The signature ends block 0 before the answer opens as block 1.
TEST(AnthropicStream, ThinkingBlockThenText) {
    apitest::Script s;
    s.vocab = {{1, "<think>"}, {2, "abc"}, {3, "</think>"}, {4, "Hello"}};
    s.steps = {tok(1), tok(2), tok(3), tok(4)};
    apitest::TextServer server(s);
    auto events = apitest::namedEvents(server.post("/v1/messages", body(R"(,"thinking":{"type":"enabled"})")).body);
    EXPECT_EQ(eventsAfterStart(events),
              (std::vector<std::string>{thinkingBlockStart(0), delta(0, "thinking_delta", "thinking", "abc"),
                                        signature(0), blockStop(0), textBlockStart(1),
                                        delta(1, "text_delta", "text", "Hello"), blockStop(1),
                                        messageDelta("end_turn", nullptr, 4), kMessageStop}));
}

TEST(AnthropicStream, ReasoningMarkupsOfEachFamily) {
    // The pieces are streamed one token each; thinking and text are what should remain once tags
    // and surrounding line breaks are gone. The last case has no opening tag, and what precedes
    // the closer is still reasoning: "step one " and "two".
    struct Case {
        std::vector<std::string> pieces;
        std::string thinking;
        std::string text;
    };
    // Markup that follows a closer inside the same piece is cleaned off the answer.
    for (const Case& c : {Case{{"<think:plan>\n", "step", "</think:plan>\n\nDone"}, "step", "Done"},
                          Case{{"<|channel>thought\n", "step", "<channel|>", "Done"}, "step", "Done"},
                          Case{{"<|content_thinking|>", "step", "<|end_message|><|content_text|>Done"}, "step", "Done"},
                          Case{{"step one ", "two</think> Done", "!"}, "step one two", "Done!"}}) {
        SCOPED_TRACE(c.pieces[0]);
        apitest::TextServer server(pieceScript(c.pieces));
        auto events = apitest::namedEvents(server.post("/v1/messages", body(R"(,"thinking":{"type":"enabled"})")).body);
        const StreamedBlocks got = streamedBlocks(events);
        EXPECT_EQ(got.blocks, (std::vector<std::string>{"thinking", "text"}));
        EXPECT_EQ(got.thinking, c.thinking);
        EXPECT_EQ(got.text, c.text);
    }
}

// With thinking on and no tag in sight, both tokens arrive joined in a single delta, while the
// plain text test gets one delta per token. The text opens as block 0, since no thinking block was
// started.
TEST(AnthropicStream, ShortAnswerWithThinkingOnIsNotLost) {
    apitest::Script s;
    s.vocab = {{1, "Hi"}, {2, "!"}};
    s.steps = {tok(1), tok(2)};
    apitest::TextServer server(s);
    auto events = apitest::namedEvents(server.post("/v1/messages", body(R"(,"thinking":{"type":"enabled"})")).body);
    EXPECT_EQ(eventsAfterStart(events),
              (std::vector<std::string>{textBlockStart(0), delta(0, "text_delta", "text", "Hi!"), blockStop(0),
                                        messageDelta("end_turn", nullptr, 2), kMessageStop}));
}

// No thinking block is opened, so the answer takes index 0, while output_tokens still counts all
// four tokens.
TEST(AnthropicStream, ZeroReasoningBudgetShowsNoThinking) {
    apitest::Script s;
    s.vocab = {{1, "<think>"}, {2, "abc"}, {3, "</think>"}, {4, "Yes"}};
    s.steps = {tok(1), tok(2), tok(3), tok(4)};
    apitest::TextServer server(s);
    auto events = apitest::namedEvents(
        server.post("/v1/messages", body(R"(,"thinking":{"type":"enabled","budget_tokens":0})")).body);
    // The reasoning past the budget is not shown, neither as thinking nor as text; the answer is.
    EXPECT_EQ(eventsAfterStart(events),
              (std::vector<std::string>{textBlockStart(0), delta(0, "text_delta", "text", "Yes"), blockStop(0),
                                        messageDelta("end_turn", nullptr, 4), kMessageStop}));
}

// The E of "ok E" may begin END, so only "ok " goes out and E is held back. Token 2 completes the
// match; its rest and token 3 are dropped, and the count stays at 2.
TEST(AnthropicStream, StopSequenceSplitAcrossTokens) {
    apitest::Script s;
    s.vocab = {{1, "ok E"}, {2, "ND more"}, {3, "tail"}};
    s.steps = {tok(1), tok(2), tok(3)};
    apitest::TextServer server(s);
    auto events = apitest::namedEvents(server.post("/v1/messages", body(R"(,"stop_sequences":["END"])")).body);
    EXPECT_EQ(eventsAfterStart(events),
              (std::vector<std::string>{textBlockStart(0), delta(0, "text_delta", "text", "ok "), blockStop(0),
                                        messageDelta("stop_sequence", "END", 2), kMessageStop}));
    EXPECT_TRUE(server.record.completed);
}

const char* kTools = R"(,"tools":[{"name":"f","input_schema":{"type":"object","properties":{"a":{"type":"integer"}}}}])";

apitest::Script twoCalls(std::string finish) {
    apitest::Script s;
    s.vocab = {{1, "<tool_call>{\"name\":\"f\",\"arguments\":{\"a\":1}}</tool_call>"},
               {2, "<tool_call>{\"name\":\"f\",\"arguments\":{\"a\":2}}</tool_call>"}};
    s.steps = {tok(1), tok(2)};
    s.finish = std::move(finish);
    return s;
}

TEST(AnthropicStream, ToolCallsBecomeToolUseBlocks) {
    // Both finish reasons are run because they show in stop_reason: a normal stop after calls
    // becomes tool_use, while a length cut stays max_tokens even though both calls were complete.
    for (const char* finish : {"stop", "length"}) {
        apitest::TextServer server(twoCalls(finish));
        auto events = apitest::namedEvents(server.post("/v1/messages", body(kTools)).body);
        std::vector<Json> starts;
        std::vector<std::string> inputs;
        for (const auto& e : events) {
            Json d = Json::parse(e.data);
            if (e.name == "content_block_start") starts.push_back(d);
            if (e.name == "content_block_delta") {
                inputs.push_back(d["delta"]["partial_json"]);
                EXPECT_EQ(d["delta"]["type"], "input_json_delta");
            }
        }
        ASSERT_EQ(starts.size(), 2u) << finish;
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(starts[k]["index"], k);
            EXPECT_EQ(starts[k]["content_block"]["type"], "tool_use");
            EXPECT_EQ(starts[k]["content_block"]["name"], "f");
            EXPECT_TRUE(std::string(starts[k]["content_block"]["id"]).starts_with("toolu_"));
            EXPECT_TRUE(std::string(starts[k]["content_block"]["id"]).ends_with("_" + std::to_string(k)));
        }
        EXPECT_EQ(inputs, (std::vector<std::string>{R"({"a":1})", R"({"a":2})"}));
        // The last event is message_stop, so the message_delta with the stop reason is the one
        // before it.
        Json last = Json::parse(events[events.size() - 2].data);
        EXPECT_EQ(last["delta"]["stop_reason"], std::string(finish) == "length" ? "max_tokens" : "tool_use");
    }
}

// Offering tools must not swallow or relabel a plain reply: the text arrives in full and the stop
// reason is end_turn, not tool_use.
TEST(AnthropicStream, WithToolsButNoCallTheTextStillArrives) {
    struct Case {
        std::vector<std::string> pieces;
        const char* extra;
        std::vector<std::string> blocks;
        std::string thinking;
        std::string text;
    };
    for (const Case& c :
         {Case{{"Hello", " there"}, "", {"text"}, "", "Hello there"},
          Case{{"<think>", "plan", "</think>", "Answer"}, R"(,"thinking":{"type":"enabled"})", {"thinking", "text"}, "plan", "Answer"}}) {
        SCOPED_TRACE(c.pieces[0]);
        apitest::TextServer server(pieceScript(c.pieces));
        auto events = apitest::namedEvents(server.post("/v1/messages", body(std::string(kTools) + c.extra)).body);
        const StreamedBlocks got = streamedBlocks(events);
        EXPECT_EQ(got.blocks, c.blocks);
        EXPECT_EQ(got.thinking, c.thinking);
        EXPECT_EQ(got.text, c.text);
        EXPECT_EQ(Json::parse(events[events.size() - 2].data)["delta"]["stop_reason"], "end_turn");
    }
}

// The failure comes after the first token, when the HTTP status has already gone out, so it can
// only be reported inside the stream. The error is the last event, with no message_stop after it.
TEST(AnthropicStream, FailureAfterTheHeadIsAnErrorEvent) {
    apitest::Script s;
    s.vocab = {{1, "a"}};
    s.steps = {tok(1), apitest::fail()};
    apitest::TextServer server(s);
    auto events = apitest::namedEvents(server.post("/v1/messages", body("")).body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "error");
    EXPECT_EQ(events.back().data,
              R"({"type":"error","error":{"type":"api_error","message":"Internal server error: GenerationFailed"}})");
}

// Thinking is not requested here, yet the reasoning is split from the answer into its own block.
// Tags and reasoning lie in one token, so output_tokens is 2.
TEST(AnthropicWhole, MessageObjectWithUsage) {
    apitest::Script s;
    s.vocab = {{1, "<think>why</think>"}, {2, "Answer"}};
    s.steps = {tok(1), tok(2)};
    apitest::TextServer server(s);
    auto r = server.post("/v1/messages", body("", false));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"id":"msg_)")) << r.body;
    Json m = Json::parse(r.body);
    EXPECT_EQ(m["type"], "message");
    EXPECT_EQ(m["role"], "assistant");
    // An ordered_json compares objects with their member order, so this also checks the order
    // inside each block.
    EXPECT_EQ(m["content"], Json::parse(R"([{"type":"thinking","thinking":"why","signature":"vantor-local"},
                                            {"type":"text","text":"Answer"}])"));
    EXPECT_EQ(m["model"], "claude-x");
    EXPECT_EQ(m["stop_reason"], "end_turn");
    EXPECT_TRUE(m["stop_sequence"].is_null());
    EXPECT_EQ(m["usage"], Json::parse(R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":0})"));
    EXPECT_TRUE(m.contains("timings"));
}

TEST(AnthropicWhole, EmptyGenerationAndEarliestStopSequence) {
    apitest::Script empty;
    apitest::TextServer quiet(empty);
    Json m = Json::parse(quiet.post("/v1/messages", body("", false)).body);
    EXPECT_EQ(m["content"], Json::parse(R"([{"type":"text","text":""}])"));
    EXPECT_EQ(m["stop_reason"], "end_turn");

    apitest::Script s;
    s.vocab = {{1, "one two three"}};
    s.steps = {tok(1)};
    apitest::TextServer server(s);
    // The earliest match in the text wins, not the first in the list: "two" at offset 4 comes
    // before "three" at offset 8, so "one " is kept and "two" is reported.
    m = Json::parse(server.post("/v1/messages", body(R"(,"stop_sequences":["three","two"])", false)).body);
    EXPECT_EQ(m["content"][0]["text"], "one ");
    EXPECT_EQ(m["stop_reason"], "stop_sequence");
    EXPECT_EQ(m["stop_sequence"], "two");
}

TEST(AnthropicWhole, ReasoningBudgetCutsTheThinkingBlock) {
    apitest::Script s;
    // The reasoning is played as one token but holds 50 characters. Entry 3 is not among the
    // steps; it makes "r" a token of the vocabulary, by which the reasoning is measured, so a
    // budget of 10 leaves ten of them.
    s.vocab = {{1, "<think>" + std::string(50, 'r') + "</think>"}, {2, "visible"}, {3, "r"}};
    s.steps = {tok(1), tok(2)};
    apitest::TextServer server(s);
    Json m = Json::parse(
        server.post("/v1/messages", body(R"(,"thinking":{"type":"enabled","budget_tokens":10})", false)).body);
    EXPECT_EQ(m["content"][0]["thinking"], std::string(10, 'r'));  // the reasoning is 50 tokens "r"
    EXPECT_EQ(m["content"][1]["text"], "visible");
}

TEST(AnthropicWhole, ToolCallsFollowTheTextBeforeThem) {
    for (const char* finish : {"stop", "length"}) {
        apitest::Script s = twoCalls(finish);
        s.vocab[3] = "Let me call it. ";
        // Token 3 is put in front, so the script plays the text, then the call with a = 1, then
        // the call with a = 2.
        s.steps.insert(s.steps.begin(), tok(3));
        apitest::TextServer server(s);
        Json m = Json::parse(server.post("/v1/messages", body(std::string(kTools) + R"(,"tool_choice":{"type":"auto","disable_parallel_tool_use":true})", false)).body);
        // The text before the calls, as a stream sends it, then with parallel calls off the first call only.
        ASSERT_EQ(m["content"].size(), 2u) << m.dump();
        EXPECT_EQ(m["content"][0], Json::parse(R"({"type":"text","text":"Let me call it. "})"));
        EXPECT_EQ(m["content"][1]["type"], "tool_use");
        EXPECT_EQ(m["content"][1]["name"], "f");
        // The value 1 shows that the first of the two calls is the one kept.
        EXPECT_EQ(m["content"][1]["input"], Json::parse(R"({"a":1})"));
        EXPECT_TRUE(std::string(m["content"][1]["id"]).ends_with("_0"));
        EXPECT_EQ(m["stop_reason"], std::string(finish) == "length" ? "max_tokens" : "tool_use");
    }
}

TEST(AnthropicErrors, RefusalsUseTheAnthropicShape) {
    apitest::Script s;
    s.contextSize = 1;
    apitest::TextServer server(s);
    auto bad = server.post("/v1/messages", R"({"max_tokens":0,"messages":[]})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.head.starts_with("HTTP/1.1 400 Error\r\n")) << bad.head;
    EXPECT_EQ(bad.body,
              R"({"type":"error","error":{"type":"invalid_request_error","message":"'max_tokens' is required and must be > 0"}})");

    // The system text and the question count one token each, 2 against a context of 1; max_tokens
    // plays no part in that number.
    auto tooLong = server.post("/v1/messages",
                               R"({"max_tokens":5,"system":"s","messages":[{"role":"user","content":"q"}]})");
    EXPECT_EQ(tooLong.status, 400);
    EXPECT_EQ(Json::parse(tooLong.body)["error"]["message"],
              "Prompt exceeds maximum context length: 2 tokens requested, 1 available");
    // Both refusals happen before anything is submitted to the engine.
    EXPECT_EQ(server.record.submits, 0);
}

TEST(AnthropicErrors, RefusedSubmissionIsAnswered500BeforeAnyStream) {
    apitest::Script s;
    s.submitError = "QueueFull";
    apitest::TextServer server(s);
    // Both forms get the same JSON answer: the submission is tried before the stream head is
    // written, so a streaming request can still be given status 500.
    for (bool stream : {true, false}) {
        auto r = server.post("/v1/messages", body("", stream));
        EXPECT_EQ(r.status, 500);
        EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos);
        EXPECT_EQ(r.body, R"({"type":"error","error":{"type":"api_error","message":"QueueFull"}})");
    }
}

}  // namespace anthropic_messages_test
