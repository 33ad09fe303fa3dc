/*
 * Runs the chat completions route over a local socket against an engine that plays a script, and
 * checks the replies, the event stream, the stderr log and what the engine was asked to do. A test
 * builds a Script (a vocabulary, the steps to play, limits such as the context size), starts a
 * ChatServer from it and posts JSON bodies. Streamed replies are split into JSON chunks by
 * events(); whole replies are parsed directly. What the engine saw is read back from the server's
 * record, whose counters add up over all posts to one server, so the order of posts within a test
 * matters.
 */
#include <nlohmann/json.hpp>

#include "api/sse_framing.h"
#include "chat_test_support.h"
#include "fixtures/output_capture.h"

namespace chat_completions_test {

using apitest::ChatServer;
using apitest::Script;
using apitest::tok;
using json = nlohmann::json;

// The default steps spell "Hello world" in four tokens. Ids 5 to 8 stay unplayed until a test
// replaces the steps: 5 and 6 split the three bytes of the euro sign (E2 82, then AC) and 7 and 8
// split the word "END".
Script helloScript() {
    Script s;
    s.vocab = {{1, "Hel"}, {2, "lo"}, {3, " wor"}, {4, "ld"}, {5, "\xE2\x82"}, {6, "\xAC!"}, {7, "EN"}, {8, "D"}};
    s.steps = {tok(1), tok(2), tok(3), tok(4)};
    return s;
}

// The JSON of every "data:" event except [DONE], and whether [DONE] came last.
std::vector<json> events(const std::string& body, bool& done) {
    std::vector<json> out;
    done = false;
    std::size_t pos = 0;
    // An event with no closing blank line takes the rest of the body and sets pos to npos, which
    // ends the search on the next round.
    while ((pos = body.find("data: ", pos)) != std::string::npos) {
        auto end = body.find("\n\n", pos);
        // 6 is the length of "data: ", skipped at the front and taken off the count.
        std::string data = body.substr(pos + 6, end - pos - 6);
        pos = end;
        if (data == "[DONE]") {
            // True when the blank line after [DONE] is the end of the body; bytes after it make
            // this false. For a body of 50 bytes the blank line must start at 48.
            done = end + 2 == body.size();
            continue;
        }
        out.push_back(json::parse(data));
    }
    return out;
}

TEST(ChatCompletions, WholeReplyWithUsageAndTimings) {
    ChatServer s(helloScript());
    auto r = s.post(R"({"model":"tiny","messages":[{"role":"user","content":"hi"}],"max_tokens":9})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    EXPECT_EQ(j["object"], "chat.completion");
    EXPECT_EQ(j["model"], "tiny");
    EXPECT_EQ(j["choices"][0]["message"]["content"], "Hello world");
    EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
    EXPECT_TRUE(j["choices"][0]["logprobs"].is_null());
    // The scripted engine counts one prompt token per message unless told otherwise, so one
    // message gives 1, the four steps give 4, and the total is 5.
    EXPECT_EQ(j["usage"]["prompt_tokens"], 1);
    EXPECT_EQ(j["usage"]["completion_tokens"], 4);
    EXPECT_EQ(j["usage"]["total_tokens"], 5);
    EXPECT_EQ(j["timings"]["prompt_n"], 1);
    EXPECT_EQ(j["timings"]["predicted_n"], 4);
    // The limit of the request reaches the engine unchanged here because the prompt leaves more
    // than 9 tokens of room; ContextPreflight covers the clamped case.
    EXPECT_EQ(s.record.lastSubmit.maxTokens, 9u);
    EXPECT_TRUE(s.record.completed);
}

TEST(ChatCompletions, StreamFramingIsExact) {
    ChatServer s(helloScript());
    // Sent by hand rather than through post(), since the response head itself is compared byte for
    // byte.
    auto raw = httptest::roundTrip(
        s.port(), httptest::requestText("POST", "/v1/chat/completions",
                                        R"({"messages":[{"role":"user","content":"hi"}],"stream":true,)"
                                        R"("stream_options":{"include_usage":true}})"));
    // Fatal on purpose: the next line cuts the head off by its length, which makes sense only if
    // the head matched.
    ASSERT_EQ(raw.substr(0, api::kStreamHead.size()), api::kStreamHead);
    std::string body = raw.substr(api::kStreamHead.size());
    // 22 characters: 6 for "data: ", 7 for the opening of the id field and 9 for "chatcmpl-".
    EXPECT_EQ(body.substr(0, 22), R"(data: {"id":"chatcmpl-)");
    // The raw string runs over the line breaks, so it also demands the blank line between the role
    // event and the next one. With include_usage set, chunks ahead of the last carry "usage":null.
    EXPECT_NE(body.find(R"("delta":{"role":"assistant","content":""},"finish_reason":null}],"usage":null}

data: )"),
              std::string::npos)
        << body;
    bool done = false;
    auto ev = events(body, done);
    EXPECT_TRUE(done);
    ASSERT_EQ(ev.size(), 7u) << body;  // role, four tokens, finish, usage
    EXPECT_EQ(ev[0]["choices"][0]["delta"], json::parse(R"({"role":"assistant","content":""})"));
    const char* pieces[] = {"Hel", "lo", " wor", "ld"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ev[1 + i]["object"], "chat.completion.chunk");
        EXPECT_EQ(ev[1 + i]["choices"][0]["delta"]["content"], pieces[i]);
        // Clients join the chunks of one reply by id, so it must not change between the role event
        // and the tokens.
        EXPECT_EQ(ev[1 + i]["id"], ev[0]["id"]);
    }
    // The finish reason comes in a chunk of its own with an empty delta, and the usage follows in
    // another with no choices; a reader must not index choices[0] in that last one.
    EXPECT_EQ(ev[5]["choices"][0]["delta"], json::object());
    EXPECT_EQ(ev[5]["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(ev[6]["choices"], json::array());
    EXPECT_EQ(ev[6]["usage"]["completion_tokens"], 4);
    // Looked up in the text because a parsed object no longer shows the order in which the keys
    // were written.
    EXPECT_NE(body.find("\"choices\":[],\"usage\":{"), std::string::npos);
}

TEST(ChatCompletions, SplitUtf8AndStopStringsAcrossTokens) {
    Script script = helloScript();
    // The engine plays "Hel", two bytes of the euro sign, its last byte with "!", "EN", "D" and
    // "lo". The last step lies behind the stop string, so the slot still has output left when the
    // match completes, and the server is expected to cancel it.
    script.steps = {tok(1), tok(5), tok(6), tok(7), tok(8), tok(2)};
    ChatServer s(script);
    // The euro sign arrives in two tokens and is sent whole; "END" spans two tokens and none of it is sent.
    auto streamed = s.post(R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"stop":["zz","END"]})");
    bool done = false;
    auto ev = events(streamed.body, done);
    ASSERT_TRUE(done);
    std::vector<std::string> contents;
    for (auto& e : ev)
        if (e["choices"][0]["delta"].contains("content")) contents.push_back(e["choices"][0]["delta"]["content"]);
    // The empty string is the role event's content. "EN" does not show up although it came before
    // the match was complete: text that may begin a stop string has to be held back until the next
    // token decides.
    EXPECT_EQ(contents, (std::vector<std::string>{"", "Hel", "\xE2\x82\xAC!"}));
    EXPECT_EQ(ev.back()["choices"][0]["finish_reason"], "stop");
    EXPECT_TRUE(s.record.cancelled);

    // A whole reply is cut at the earliest stop string by position, whatever the list order.
    auto whole = s.post(R"({"messages":[{"role":"user","content":"hi"}],"stop":["END","\u20ac"]})");
    auto j = json::parse(whole.body);
    // The text begins "Hel€!END": the euro sign starts at byte 3 and "END" at byte 7, so the cut
    // falls at 3 even though "END" is listed first.
    EXPECT_EQ(j["choices"][0]["message"]["content"], "Hel");
    EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
}

TEST(ChatCompletions, ContextPreflight) {
    Script script = helloScript();
    // With one token per message, a context of 2 makes three messages too long, two an exact fit
    // and one a prompt with a single token to spare.
    script.contextSize = 2;
    ChatServer s(script);
    auto over = s.post(R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":"b"},{"role":"user","content":"c"}]})");
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(json::parse(over.body)["error"]["message"],
              "Prompt exceeds maximum context length: 3 tokens requested, 2 available");
    // The refusal happens before the engine is given anything, so no slot is taken up by a prompt
    // that cannot fit.
    EXPECT_EQ(s.record.submits, 0);
    // A prompt that fills the context exactly passes, although no room is left: the check refuses
    // what is larger than the context, not what equals it.
    auto exact = s.post(R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":"b"}]})");
    EXPECT_EQ(exact.status, 200) << exact.body;
    auto room = s.post(R"({"messages":[{"role":"user","content":"a"}],"max_tokens":50})");
    EXPECT_EQ(room.status, 200);
    EXPECT_EQ(s.record.lastSubmit.maxTokens, 1u);  // clamped to the room left in the context
}

// A budget squeezed by the prompt is worth a warning only when the request
// named one or carries tools (whose arguments the clamp may cut): a request
// without max_tokens, as every turn of `vantor run` sends, gets none.
TEST(ChatCompletions, SqueezedBudgetIsWarnedOfOnlyWhenAsked) {
    const std::string tools = R"([{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}])";
    const std::string user = R"("messages":[{"role":"user","content":"hi"}])";
    const struct {
        std::string extra;
        bool warned;
    } cases[] = {
        {"", false},
        {R"(,"tools":)" + tools, true},
        {R"(,"max_tokens":400)", true},   // 70 tokens left of 400
        {R"(,"max_tokens":200)", false},  // 70 left: more than a quarter
    };
    // A fresh server for each row. With a context of 100 and 30 tokens for the one message, 70 are
    // left: 70 is under a quarter of 400 (100) and brings the warning, but over a quarter of 200
    // (50) and does not.
    for (const auto& c : cases) {
        Script script = helloScript();
        script.contextSize = 100;
        script.promptTokensPerMessage = 30;
        ChatServer s(script);
        // Descriptor 2 is stderr. The capture starts after the server is built, so its text begins
        // with this request.
        fixtures::OutputCapture capture(2);
        const auto reply = s.post("{" + user + c.extra + "}");
        const std::string log = capture.finish();
        EXPECT_EQ(reply.status, 200) << reply.body;
        // Comparing the two booleans checks both directions: a missing warning and an unwanted one
        // each fail the row.
        EXPECT_EQ(log.find("  generation budget squeezed: 70/") != std::string::npos, c.warned) << c.extra << "\n" << log;
    }
}

// The lines a chat request writes of its own, each where its condition holds
// and in the handler's order.
TEST(ChatCompletions, RequestLinesComeInTheHandlersOrder) {
    const std::string tools =
        R"([{"type":"function","function":{"name":"weather","parameters":{"type":"object","properties":{"location":{"type":"string"}},"required":["location"]}}}])";
    const std::string user = R"("messages":[{"role":"user","content":"hi"}])";
    struct Case {
        std::string body;
        std::vector<std::string> lines;  // in order, among the others
        // Rows that say nothing play token 1, plain text; the last row plays token 9, a bare
        // argument object, so that the tool parser has something to infer from.
        std::vector<std::uint32_t> tokens = {1};
    };
    const Case cases[] = {
        {"{" + user + R"(,"kv_quant":"off","enable_pld":true})",
         {"  kv-quant override: off (per-request)", "  pld=enabled (draft_len=5, key_len=3)", "POST /v1/chat/completions ("}},
        {"{" + user + R"(,"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"object"}}},"tools":)" +
             tools + "}",
         {"POST /v1/chat/completions (", "  prompt=", "[grammar] skipped JSON schema mask while tools are available (tool "
                                                     "calls must remain reachable)"}},
        {"{" + user + R"(,"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"frobnicate"}}}})",
         {"  prompt=", "[grammar] schema parse failed (UnsupportedConstruct); falling back to prompt-only enforcement"}},
        // A bare argument object that fits the one declared tool is its call.
        {"{" + user + R"(,"tools":)" + tools + "}",
         {"  [tool-parse] inferred bare-args call to 'weather' via unique schema match",
          "  <- 1+1 tokens ({n}ms) [prefill: 500.0 tok/s, decode: 250.0 tok/s] [tool_calls: 1]"},
         {9}},
    };
    for (const Case& c : cases) {
        Script script = helloScript();
        // Id 9 is free in the default vocabulary. Its text has no tool-call markup, and "location"
        // is the one required property of the declared tool.
        script.vocab[9] = R"({"location": "Paris"})";
        script.steps.clear();
        for (std::uint32_t t : c.tokens) script.steps.push_back(tok(t));
        ChatServer s(script);
        fixtures::OutputCapture capture(2);
        auto reply = s.post(c.body);
        const std::string log = capture.finish();
        EXPECT_EQ(reply.status, 200) << reply.body;
        // Carries the place of the last match from line to line. Each search starts there, which
        // turns a list of substrings into a check of their order, with other log lines allowed in
        // between.
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            // {n}: the elapsed milliseconds.
            const std::size_t hole = line.find("{n}");
            const std::string head = line.substr(0, hole);
            at = log.find(head, at);
            ASSERT_NE(at, std::string::npos) << head << "\n" << log;
            if (hole != std::string::npos) {
                // 3 is the length of "{n}". Whatever lies between the head and this tail must be
                // digits, so "(12ms)" passes and "(1.2ms)" does not.
                const std::size_t tail = log.find(line.substr(hole + 3), at);
                ASSERT_NE(tail, std::string::npos) << line << "\n" << log;
                EXPECT_EQ(log.substr(at + head.size(), tail - at - head.size()).find_first_not_of("0123456789"),
                          std::string::npos);
            }
            // Steps past the start of this match so that the next expected line cannot be
            // satisfied by the same text.
            ++at;
        }
    }
}

TEST(ChatCompletions, FailingSlot) {
    Script script = helloScript();
    // One good token before the failure, so the streamed request has already sent content when the
    // slot fails.
    script.steps = {tok(1), apitest::fail()};
    ChatServer s(script);
    auto whole = s.post(R"({"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(whole.status, 500);
    // A failed whole chat generation is answered with the error's name.
    EXPECT_EQ(json::parse(whole.body)["error"]["message"], "GenerationFailed");
    EXPECT_EQ(json::parse(whole.body)["error"]["type"], "server_error");

    auto streamed = s.post(R"({"messages":[{"role":"user","content":"hi"}],"stream":true})");
    // The status line went out before the failure, so it stays 200 and the error travels as the
    // last event. [DONE] still closes the stream, and the message gains a prefix that the whole
    // reply does not have.
    EXPECT_EQ(streamed.status, 200);
    bool done = false;
    auto ev = events(streamed.body, done);
    EXPECT_TRUE(done);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()["error"]["message"], "Internal server error: GenerationFailed");
    EXPECT_EQ(ev.back()["error"]["type"], "server_error");
    EXPECT_TRUE(s.record.completed);
}

TEST(ChatCompletions, RequestErrorsAnswer400) {
    ChatServer s(helloScript());
    auto r = s.post(R"({"model":"tiny"})");
    EXPECT_EQ(r.status, 400);
    auto j = json::parse(r.body);
    EXPECT_EQ(j["error"]["message"], "'messages' is a required field");
    EXPECT_EQ(j["error"]["type"], "invalid_request_error");
    // The body repeats the HTTP status as a number, not as a string.
    EXPECT_EQ(j["error"]["code"], 400);
}

TEST(ChatCompletions, KeepaliveWhileSilentAndDisconnectCancels) {
    Script script = helloScript();
    // The pause of 400 is longer than the 150 handed to the server below, which leaves time for a
    // keepalive between "Hel" and "lo".
    script.steps = {tok(1), apitest::pause(400), tok(2)};
    // Two hundred more pauses and tokens keep the slot busy well after the client has gone; a
    // short script could finish normally and leave nothing to cancel.
    for (int i = 0; i < 200; ++i) {
        script.steps.push_back(apitest::pause(20));
        script.steps.push_back(tok(3));
    }
    ChatServer s(script, 150);
    int fd = httptest::connectTo(s.port());
    httptest::sendAll(fd, httptest::requestText("POST", "/v1/chat/completions",
                                                R"({"messages":[{"role":"user","content":"hi"}],"stream":true})"));
    std::string got;
    char buf[4096];
    while (got.find(R"("content":"lo")") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // recv gives 0 when the server closes and -1 on an error; either ends the test here
        // instead of looping for ever.
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    auto hel = got.find(R"("content":"Hel")");
    // Searched from "Hel" onwards, so an earlier keepalive would not count. A line starting with a
    // colon is a comment in an event stream, which clients skip.
    auto keep = got.find(": keepalive\n\n", hel);
    EXPECT_NE(keep, std::string::npos) << got;
    EXPECT_LT(keep, got.find(R"("content":"lo")"));
    ::close(fd);
    // The slot is wound up on the server's side some time after close(), so the test polls for at
    // most 100 × 20 ms, two seconds, and then lets the checks below decide.
    for (int i = 0; i < 100 && !s.record.completed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(s.record.cancelled);
    EXPECT_TRUE(s.record.completed);
}

TEST(ChatCompletions, LogprobsWholeAndStreamed) {
    Script script = helloScript();
    script.steps = {tok(1), tok(2)};
    // The first entry lists two alternatives and then the chosen token's own value; the second has
    // no alternatives and must come out with an empty "top_logprobs" list.
    scheduler::LogprobEntry a{{{1, -0.25f}, {2, -1.5f}}, -0.25f};
    scheduler::LogprobEntry b{{}, -0.5f};
    script.logprobs = {a, b};
    ChatServer s(script);
    auto whole = s.post(R"({"messages":[{"role":"user","content":"hi"}],"logprobs":true,"top_logprobs":50})");
    // The 50 asked for is cut to 20 before it reaches the engine.
    EXPECT_EQ(s.record.lastSubmit.topLogprobs, 20u);
    // Compared as text to pin what parsing would hide: six decimals, the key order, and the bytes
    // as numbers (72, 101, 108 for "Hel").
    EXPECT_NE(whole.body.find(
                  R"("logprobs":{"content":[{"token":"Hel","logprob":-0.250000,"bytes":[72,101,108],"top_logprobs":[{"token":"Hel","logprob":-0.250000,"bytes":[72,101,108]},{"token":"lo","logprob":-1.500000,"bytes":[108,111]}]},{"token":"lo","logprob":-0.500000,"bytes":[108,111],"top_logprobs":[]}]})"),
              std::string::npos)
        << whole.body;

    auto streamed = s.post(R"({"messages":[{"role":"user","content":"hi"}],"logprobs":true,"stream":true})");
    bool done = false;
    auto ev = events(streamed.body, done);
    int withLogprobs = 0;
    for (auto& e : ev)
        if (e["choices"][0].contains("logprobs")) {
            ++withLogprobs;
            EXPECT_EQ(e["choices"][0]["logprobs"]["content"].size(), 1u);
        }
    // One event per token, each with one entry; the role and finish events carry no logprobs key.
    EXPECT_EQ(withLogprobs, 2);
}

TEST(ChatCompletions, TokenizeCacheServesRepeatedConversations) {
    ChatServer s(helloScript());
    std::string first = R"({"messages":[{"role":"user","content":"hi"}]})";
    s.post(first);
    s.post(first);
    // renders counts how often the prompt was built from the messages. The second identical post
    // must reuse the first result, so the count stays at 1.
    EXPECT_EQ(s.record.renders, 1);
    s.post(R"({"messages":[{"role":"user","content":"hi"}],"enable_thinking":true})");
    // The thinking switch is part of the key, since the same messages can render differently with
    // it.
    EXPECT_EQ(s.record.renders, 2);

    // A later turn re-sends the earlier tool call under a fresh id: the ids are not part of the key.
    auto turn = [&](const char* id) {
        return std::string(R"({"messages":[{"role":"user","content":"hi"},)") +
               R"({"role":"assistant","tool_calls":[{"id":")" + id +
               R"(","function":{"name":"f","arguments":"{}"}}]},{"role":"tool","tool_call_id":"t","content":"ok"}]})";
    };
    s.post(turn("call_1_0"));
    s.post(turn("call_2_0"));
    // Both turns together add a single render, from 2 to 3: they differ in nothing but the id of
    // the tool call.
    EXPECT_EQ(s.record.renders, 3);
}

}  // namespace chat_completions_test
