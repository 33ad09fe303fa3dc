// Tool calls and reasoning over a real socket, with a scripted engine that
// emits exact markup.
#include <nlohmann/json.hpp>

#include "api/sse_framing.h"
#include "chat_test_support.h"

namespace chat_markup_test {

using apitest::ChatServer;
using apitest::Script;
using apitest::tok;
using json = nlohmann::json;

// Three property types, so that the tests can see string arguments converted to what the schema
// declares; "city" alone is required.
constexpr const char* kTools =
    R"([{"type":"function","function":{"name":"get_weather","parameters":{"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer"},"metric":{"type":"boolean"}},"required":["city"]}}}])";

// extra is pasted in behind the messages, so it must be empty or start with a comma.
std::string body(const std::string& extra) {
    return R"({"model":"tiny","messages":[{"role":"user","content":"weather?"}])" + extra + "}";
}

// Collects the JSON chunks and leaves out [DONE]; tests that care about the end of the stream look
// at the text itself.
std::vector<json> events(const std::string& text) {
    std::vector<json> out;
    for (std::size_t pos = 0; (pos = text.find("data: ", pos)) != std::string::npos;) {
        auto end = text.find("\n\n", pos);
        std::string data = text.substr(pos + 6, end - pos - 6);
        pos = end;
        if (data != "[DONE]") out.push_back(json::parse(data));
    }
    return out;
}

// Tokens 1 to 4 spell one call, cut in the middle of its JSON, with "42" and "False" given as
// strings. Token 5 is a complete call by itself. The name is pasted into JSON text unescaped, so a
// caller with special characters must escape them first.
Script toolScript(const std::string& name = "get_weather") {
    Script s;
    s.vocab = {{1, "<tool_call>"},
               {2, "{\"name\":\"" + name + "\",\"arguments\":"},
               {3, "{\"city\":\"Oslo\",\"days\":\"42\",\"metric\":\"False\"}}"},
               {4, "</tool_call>"},
               {5, "<tool_call>{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Rome\"}}</tool_call>"}};
    s.steps = {tok(1), tok(2), tok(3), tok(4)};
    return s;
}

TEST(ChatMarkup, StreamedToolCall) {
    ChatServer s(toolScript());
    std::string raw = httptest::roundTrip(
        s.port(), httptest::requestText("POST", "/v1/chat/completions",
                                        body(std::string(R"(,"stream":true,"tools":)") + kTools)));
    std::string text = raw.substr(api::kStreamHead.size());
    auto ev = events(text);
    // Four markup tokens give a single tool call event: the call is sent once it is complete, not
    // piece by piece.
    ASSERT_EQ(ev.size(), 3u) << text;  // role, one tool call, finish
    // The call id is built from the completion id plus the call's index, "call_" + id + "_0", so
    // the expected text can be put together from the first event.
    std::string id = ev[0]["id"].get<std::string>().substr(9);  // after "chatcmpl-"
    // The arguments are a JSON document inside a JSON string, hence the escaped quotes. "42" has
    // become 42 and "False" has become false, following the declared types.
    EXPECT_NE(text.find(R"("delta":{"tool_calls":[{"index":0,"id":"call_)" + id +
                        R"(_0","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\",\"days\":42,\"metric\":false}"}}]})"),
              std::string::npos)
        << text;
    EXPECT_EQ(ev[2]["choices"][0]["finish_reason"], "tool_calls");
    EXPECT_EQ(text.find("<tool_call>"), std::string::npos);
    EXPECT_TRUE(text.ends_with("data: [DONE]\n\n"));
}

TEST(ChatMarkup, StreamedToolNameIsEscaped) {
    // The C++ literal stands for we\"ird, which is the JSON spelling of we"ird. The parser
    // unescapes it, so the stream has to escape it again or the event would not parse. The name
    // also differs from the declared tool "x", and the call is passed on all the same.
    ChatServer s(toolScript("we\\\"ird"));
    auto r = s.post(body(R"(,"stream":true,"tools":[{"type":"function","function":{"name":"x"}}])"));
    auto ev = events(r.body);  // every event parses as JSON
    ASSERT_EQ(ev.size(), 3u) << r.body;
    EXPECT_EQ(ev[1]["choices"][0]["delta"]["tool_calls"][0]["function"]["name"], "we\"ird");
}

TEST(ChatMarkup, WholeToolReply) {
    ChatServer s(toolScript());
    auto r = s.post(body(std::string(R"(,"tools":)") + kTools));
    ASSERT_EQ(r.status, 200) << r.body;
    // Checked as text: content must be written out as null ahead of the calls, not left out.
    EXPECT_NE(r.body.find(R"("message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_)"), std::string::npos)
        << r.body;
    auto j = json::parse(r.body);
    auto call = j["choices"][0]["message"]["tool_calls"][0];
    EXPECT_TRUE(call["id"].get<std::string>().ends_with("_0"));
    // Parsed before comparing, so the order of the argument keys does not matter here.
    EXPECT_EQ(json::parse(call["function"]["arguments"].get<std::string>()),
              json::parse(R"({"city":"Oslo","days":42,"metric":false})"));
    EXPECT_EQ(j["choices"][0]["finish_reason"], "tool_calls");
    EXPECT_FALSE(j["choices"][0].contains("logprobs"));

    Script cut = toolScript();
    // A reply cut off by the token limit keeps "length" although it holds a call; "tool_calls"
    // must not cover up that the output was truncated.
    cut.finish = "length";
    ChatServer limited(cut);
    auto l = json::parse(limited.post(body(std::string(R"(,"tools":)") + kTools)).body);
    EXPECT_EQ(l["choices"][0]["finish_reason"], "length");
}

TEST(ChatMarkup, ParallelToolCallsFalseKeepsTheFirst) {
    Script s = toolScript();
    // Two whole calls in a row, one per token, so the difference between the replies comes from
    // the request's flag alone.
    s.steps = {tok(5), tok(5)};
    ChatServer server(s);
    auto both = json::parse(server.post(body(std::string(R"(,"tools":)") + kTools)).body);
    EXPECT_EQ(both["choices"][0]["message"]["tool_calls"].size(), 2u);
    auto first = json::parse(server.post(body(std::string(R"(,"parallel_tool_calls":false,"tools":)") + kTools)).body);
    EXPECT_EQ(first["choices"][0]["message"]["tool_calls"].size(), 1u);
    auto streamed = events(server.post(body(std::string(R"(,"stream":true,"parallel_tool_calls":false,"tools":)") + kTools)).body);
    // Role, one call and finish: the second call must not appear in the stream either.
    ASSERT_EQ(streamed.size(), 3u);
}

// Token 2 is a blank line right after the opening tag, and the answer token starts with one too.
// Both are there to be trimmed, and the three words between are what counts as reasoning.
Script thinkScript() {
    Script s;
    s.vocab = {{1, "<think>"}, {2, "\n\n"}, {3, "Let"}, {4, " me"}, {5, " see"}, {6, "</think>"}, {7, "\n\nYes"}};
    s.steps = {tok(1), tok(2), tok(3), tok(4), tok(5), tok(6), tok(7)};
    return s;
}

TEST(ChatMarkup, ReasoningStreamedAndWhole) {
    ChatServer s(thinkScript());
    auto streamed = s.post(body(R"(,"stream":true,"enable_thinking":true)"));
    std::string reasoning, content;
    for (auto& e : events(streamed.body)) {
        auto d = e["choices"][0]["delta"];
        if (d.contains("reasoning_content")) reasoning += d["reasoning_content"].get<std::string>();
        if (d.contains("content")) content += d["content"].get<std::string>();
    }
    EXPECT_EQ(reasoning, "Let me see");
    // The blank line in front of "Yes" belongs to the markup and is not sent.
    EXPECT_EQ(content, "Yes");

    auto whole = json::parse(s.post(body(R"(,"enable_thinking":true)")).body);
    EXPECT_EQ(whole["choices"][0]["message"]["content"], "Yes");
    EXPECT_EQ(whole["choices"][0]["message"]["reasoning_content"], "Let me see");
    // Four tokens lie between the tags, but the blank line is not counted: "Let", " me" and " see"
    // make 3.
    EXPECT_EQ(whole["usage"]["completion_tokens_details"]["reasoning_tokens"], 3);

    // a budget of one token keeps the first reasoning token
    auto budget = json::parse(s.post(body(R"(,"enable_thinking":true,"reasoning_budget_tokens":1)")).body);
    EXPECT_EQ(budget["choices"][0]["message"]["reasoning_content"], "Let");
    EXPECT_EQ(budget["usage"]["completion_tokens_details"]["reasoning_tokens"], 1);
    // The budget cuts what is shown of the reasoning, not the answer; " me" and " see" are dropped
    // and "Yes" still comes.
    EXPECT_EQ(budget["choices"][0]["message"]["content"], "Yes");
}

TEST(ChatMarkup, StreamedReasoningBudget) {
    ChatServer s(thinkScript());
    auto r = s.post(body(R"(,"stream":true,"enable_thinking":true,"reasoning_budget_tokens":3)"));
    std::string reasoning, content;
    for (auto& e : events(r.body)) {
        auto d = e["choices"][0]["delta"];
        if (d.contains("reasoning_content")) reasoning += d["reasoning_content"].get<std::string>();
        if (d.contains("content")) content += d["content"].get<std::string>();
    }
    // three reasoning tokens fit the budget; the answer follows the closer
    EXPECT_EQ(reasoning, "Let me see");
    EXPECT_EQ(content, "Yes");
    // a budget of one shows the first reasoning token, and the answer, as the whole reply does
    r = s.post(body(R"(,"stream":true,"enable_thinking":true,"reasoning_budget_tokens":1)"));
    // The strings collect over a whole stream, so they have to be emptied before the second one is
    // read.
    reasoning.clear();
    content.clear();
    for (auto& e : events(r.body)) {
        auto d = e["choices"][0]["delta"];
        if (d.contains("reasoning_content")) reasoning += d["reasoning_content"].get<std::string>();
        if (d.contains("content")) content += d["content"].get<std::string>();
    }
    EXPECT_EQ(reasoning, "Let");
    EXPECT_EQ(content, "Yes");
}

TEST(ChatMarkup, LogprobsCoverOnlyVisibleContent) {
    Script script = thinkScript();
    // One entry per step with a value of its own, from 0 down to -1.5, so the lists of tokens and
    // logprobs have the same length.
    for (int i = 0; i < 7; ++i) script.logprobs.push_back({{}, -0.25f * float(i)});
    ChatServer s(script);
    auto j = json::parse(s.post(body(R"(,"enable_thinking":true,"logprobs":true)")).body);
    auto content = j["choices"][0]["logprobs"]["content"];
    ASSERT_EQ(content.size(), 1u) << j.dump();
    // Tags and reasoning have no entry. The one that remains carries the token's raw text with its
    // newlines, although the message content shows just "Yes".
    EXPECT_EQ(content[0]["token"], "\n\nYes");
}

TEST(ChatMarkup, SubmissionFailureAnswers500BeforeTheHead) {
    Script script = thinkScript();
    script.submitError = "ModelNotReady";
    ChatServer s(script);
    // The streamed request gets a plain 500 as well: the submission is tried before the
    // event-stream head goes out, while the status can still be chosen.
    for (const char* extra : {"", R"(,"stream":true)"}) {
        auto r = s.post(body(extra));
        EXPECT_EQ(r.status, 500) << extra;
        auto j = json::parse(r.body);
        EXPECT_EQ(j["error"]["type"], "server_error");
        EXPECT_EQ(j["error"]["message"], "ModelNotReady");
    }
}

TEST(ChatMarkup, MemoryPreflightRefusal) {
    Script script = thinkScript();
    script.memoryRefusal = "Prompt (1 tokens) requires ~9MB GPU memory but only ~1MB available. Reduce prompt size or "
                           "use a smaller model.";
    ChatServer s(script);
    // Even with streaming asked for, the refusal is an ordinary JSON reply with status 400.
    auto r = s.post(body(R"(,"stream":true)"));
    EXPECT_EQ(r.status, 400);
    auto j = json::parse(r.body);
    // The engine's wording is passed to the client unchanged.
    EXPECT_EQ(j["error"]["message"], *script.memoryRefusal);
    EXPECT_EQ(j["error"]["type"], "invalid_request_error");
    EXPECT_EQ(s.record.submits, 0);
}

TEST(ChatMarkup, MediaPartsAreIgnored) {
    ChatServer s(thinkScript());
    // The image part is dropped and the text beside it is enough to keep the message. In the
    // second request nothing is left once the audio part is gone, so no message remains and the
    // request is refused.
    auto text = s.post(
        R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},{"type":"text","text":"hi"}]}]})");
    EXPECT_EQ(text.status, 200) << text.body;
    auto only = s.post(R"({"messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AAAA"}}]}]})");
    EXPECT_EQ(only.status, 400);
    EXPECT_EQ(json::parse(only.body)["error"]["message"], "No valid messages found in request");
}

}  // namespace chat_markup_test
