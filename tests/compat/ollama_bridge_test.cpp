// /api/chat and /api/generate: how a request is rewritten for the OpenAI
// handlers, and whole answers through a server whose engine replays a script.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../api/text_test_support.h"
#include "compat/ollama_bridge.h"
#include "compat/ollama_handlers.h"
#include "ndjson.h"

namespace ollama_bridge_test {

using nlohmann::json;

// A refusal turns into the text "<refused>", which no expected body equals, so a refused request
// fails its comparison with a readable value instead of dereferencing an empty optional.
std::string chatBody(std::string_view request) {
    auto translated = ollama::translateChat(request);
    return translated ? translated->body : "<refused>";
}

// The head is left open on purpose: it has no closing brace, and the expected text of a case
// begins with a comma and ends with the brace. The cases compared against it give no model and no
// stream choice, so it also holds the defaults for both.
constexpr std::string_view kChatHead = R"({"model":"vantor","stream":true,"stream_options":{"include_usage":true})";

TEST(OllamaTranslate, ChatMessagesAndCommonMembers) {
    struct Case {
        const char* request;
        std::string body;  // the whole body after the fixed head
    };
    // What has the wrong type is dropped, not refused: the message 3, the temperature "hot", the
    // image 7, the format "yaml". A num_predict of 0 gives no max_tokens, while 128 does. A
    // message without a role becomes a user message. A tool call without an id is named by its
    // position, so the second one becomes "call_1", and its arguments become JSON text, "{}" when
    // missing. An images list turns the content into parts even when no image in it is usable, but
    // an empty list leaves it a plain string.
    const Case cases[] = {
        {R"({"messages":[{"role":"user","content":"hi"},3,{"content":"x"}]})",
         R"(,"messages":[{"role":"user","content":"hi"},{"role":"user","content":"x"}]})"},
        {R"({"messages":[],"think":"low","options":{"num_predict":0,"temperature":"hot","seed":42,"stop":"END"}})",
         R"(,"messages":[],"seed":42,"stop":"END","enable_thinking":true})"},
        {R"({"messages":[],"think":"false","format":"json","options":{"num_predict":128,"top_k":5,"stop":["a","b"]}})",
         R"(,"messages":[],"max_tokens":128,"top_k":5,"stop":["a","b"],"response_format":{"type":"json_object"}})"},
        {R"({"messages":[],"think":false,"format":{"type":"object","b":1,"a":2}})",
         R"(,"messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"format","schema":{"type":"object","b":1,"a":2}}}})"},
        {R"({"messages":[],"format":"yaml","think":true,"tools":[{"type":"function"}]})",
         R"(,"messages":[],"tools":[{"type":"function"}],"enable_thinking":true})"},
        {R"({"messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c9","function":{"name":"f","arguments":{"a":1}}},{"function":{"name":"g"}},{"function":{"name":"h","arguments":"{}"}}]}]})",
         R"(,"messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c9","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},{"id":"call_1","type":"function","function":{"name":"g","arguments":"{}"}},{"id":"call_2","type":"function","function":{"name":"h","arguments":"{}"}}]}]})"},
        {R"({"messages":[{"role":"user","content":"q","tool_calls":[{"function":{"name":"f"}}]}]})",
         R"(,"messages":[{"role":"user","content":"q"}]})"},
        {R"({"messages":[{"content":"see","images":["AAA",7,"BBB"]},{"content":"none","images":[]},{"content":"odd","images":[1]}]})",
         R"(,"messages":[{"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AAA"}},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,BBB"}}]},{"role":"user","content":"none"},{"role":"user","content":[{"type":"text","text":"odd"}]}]})"},
    };
    // The comparison is on text, not on parsed JSON, so the order of the members counts. The
    // schema case relies on this: "b" stands before "a" in the request and has to stay there.
    for (const Case& c : cases) EXPECT_EQ(chatBody(c.request), std::string(kChatHead) + c.body) << c.request;

    // The messages must be an array in a JSON object. Without them there is nothing to translate,
    // so a missing member and an object in its place are both refused.
    for (const char* refused : {"not json", "[]", R"({"model":"m"})", R"({"messages":{}})"})
        EXPECT_FALSE(ollama::translateChat(refused)) << refused;
}

TEST(OllamaTranslate, ModelAndStreamChoice) {
    struct Case {
        const char* request;
        const char* model;
        bool stream;
    };
    // An empty or non-string model gives "vantor". A missing stream means true, but a stream that
    // is present counts only when it is the boolean true: null and "yes" both give false.
    const Case cases[] = {
        {R"({"messages":[]})", "vantor", true},
        {R"({"messages":[],"model":"","stream":true})", "vantor", true},
        {R"({"messages":[],"model":"qwen3:latest","stream":false})", "qwen3:latest", false},
        {R"({"messages":[],"model":7,"stream":null})", "vantor", false},
        {R"({"messages":[],"stream":"yes"})", "vantor", false},
    };
    for (const Case& c : cases) {
        auto t = ollama::translateChat(c.request);
        ASSERT_TRUE(t) << c.request;
        EXPECT_EQ(t->model, c.model);
        EXPECT_EQ(t->stream, c.stream) << c.request;
        // The closing quote is part of the prefix, so a longer model name that merely begins with
        // the expected one does not pass.
        EXPECT_TRUE(t->body.starts_with(std::string(R"({"model":")") + c.model + "\"")) << t->body;
    }
}

TEST(OllamaTranslate, GenerateRawAndChatForms) {
    struct Case {
        const char* request;
        bool raw;
        std::string body;  // after the fixed head
    };
    // In raw form the prompt and suffix go through and the system text and images are left out; in
    // chat form it is the suffix that is left out. Only the boolean true selects raw, so "true"
    // gives a chat. An empty system text adds no message, and a missing prompt becomes an empty
    // user message.
    const Case cases[] = {
        {R"({"prompt":"def f(","suffix":"  return 1","raw":true,"system":"s","images":["A"]})", true,
         R"(,"prompt":"def f(","suffix":"  return 1"})"},
        {R"({"prompt":"def f(","suffix":"x","system":"be brief","images":["A"]})", false,
         R"(,"messages":[{"role":"system","content":"be brief"},{"role":"user","content":[{"type":"text","text":"def f("},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,A"}}]}]})"},
        {R"({"system":"","options":{"num_predict":3}})", false,
         R"(,"messages":[{"role":"user","content":""}],"max_tokens":3})"},
        {R"({"prompt":"p","raw":"true","suffix":""})", false, R"(,"messages":[{"role":"user","content":"p"}]})"},
    };
    for (const Case& c : cases) {
        auto t = ollama::translateGenerate(c.request);
        ASSERT_TRUE(t) << c.request;
        EXPECT_EQ(t->raw, c.raw) << c.request;
        EXPECT_EQ(t->body, std::string(kChatHead) + c.body) << c.request;
    }
    // A missing prompt is accepted in the cases above, but one that is present and not a string is
    // refused.
    for (const char* refused : {"{", R"("p")", R"({"prompt":5})"})
        EXPECT_FALSE(ollama::translateGenerate(refused)) << refused;
}

// A server with the OpenAI handlers over a scripted engine and the Ollama interface.
class OllamaServer {
public:
    // The factories handed to the handlers capture this, so the object has to stay at its address
    // for as long as its server runs. All handlers are put into cfg before the server is built
    // from it.
    explicit OllamaServer(apitest::Script script) : script_(std::move(script)) {
        backend_.entries["tiny"] = httptest::readyChatModel("tiny");
        backend_.defaultName = "tiny";
        http::ServeConfig cfg;
        cfg.backend = &backend_;
        api::installApiHandlers(
            cfg.handlers,
            [this](http::RequestContext&) {
                // A new engine is made over the same script, record and cache, so a second request
                // in a test replays the script from its first step and the record can be read
                // after the answer.
                return std::unique_ptr<api::ChatEngine>(new apitest::ScriptedEngine(script_, record, cache_));
            },
            [this](http::RequestContext&) {
                return std::unique_ptr<api::TextTokenizer>(new apitest::ByteTokenizer(script_));
            },
            [](http::RequestContext&) { return std::unique_ptr<api::Embedder>(); });
        compat::installOllamaHandlers(cfg.handlers, "1.2.3");
        server_ = std::make_unique<httptest::TestServer>(cfg);
    }
    // Returns when the answer is complete; the lines of a streamed answer are then all together in
    // the body.
    httptest::Response post(std::string_view path, const json& body) {
        return httptest::call(server_->port(), "POST", path, body.dump());
    }

    // Public so that a test can see what reached the engine, such as the token limit of the last
    // submission or the number of chat renders.
    apitest::Record record;

private:
    apitest::Script script_;
    api::TokenizeCache cache_{4};
    httptest::FakeBackend backend_;
    // Declared last and so destroyed first: the script, cache and backend that the handlers use
    // are still there while the server shuts down.
    std::unique_ptr<httptest::TestServer> server_;
};

// Two tokens make the difference between the reply forms visible: a stream has one line for "Hel"
// and one for "lo", a whole answer has "Hello".
apitest::Script helloScript() {
    apitest::Script script;
    script.vocab = {{1, "Hel"}, {2, "lo"}};
    script.steps = {apitest::tok(1), apitest::tok(2)};
    return script;
}

TEST(OllamaBridge, ChatStreamedAndWhole) {
    OllamaServer server(helloScript());
    const json messages = json::array({{{"role", "user"}, {"content", "hi"}}});
    auto streamed = server.post("/api/chat", {{"model", "tiny"}, {"messages", messages}, {"options", {{"num_predict", 9}}}});
    EXPECT_EQ(streamed.status, 200);
    EXPECT_NE(streamed.head.find("Content-Type: application/x-ndjson"), std::string::npos);
    // The num_predict of 9 has passed through the rewritten request and the OpenAI handler to
    // arrive at the engine as its token limit.
    EXPECT_EQ(server.record.lastSubmit.maxTokens, 9u);
    const auto lines = compattest::ndjsonLines(streamed.body);
    // One line for each of the two tokens and a closing line with the totals.
    ASSERT_EQ(lines.size(), 3u) << streamed.body;
    EXPECT_EQ(lines[0]["message"]["content"], "Hel");
    EXPECT_EQ(lines[0]["model"], "tiny");
    EXPECT_EQ(lines[1]["message"]["content"], "lo");
    EXPECT_EQ(lines[2]["done"], true);
    EXPECT_EQ(lines[2]["done_reason"], "stop");
    EXPECT_EQ(lines[2]["eval_count"], 2);
    // The context member belongs to the generate replies; a chat reply goes without it.
    EXPECT_FALSE(lines[2].contains("context"));

    // Without a model name the reply says "vantor", although the backend's default model is
    // "tiny": the name comes from the translated request, not from the model that answered.
    auto whole = server.post("/api/chat", {{"messages", messages}, {"stream", false}});
    EXPECT_EQ(whole.status, 200);
    const json reply = json::parse(whole.body);
    EXPECT_EQ(reply["model"], "vantor");
    EXPECT_EQ(reply["message"]["content"], "Hello");
    EXPECT_EQ(reply["done"], true);
}

TEST(OllamaBridge, ToolCallsComeBackWithObjectArguments) {
    apitest::Script script;
    // The markers and the call's JSON are tokens of their own, so the call is spread over three
    // steps and has to be put together before it can be sent.
    script.vocab = {{1, "<tool_call>"}, {2, R"({"name":"get","arguments":{"n":42}})"}, {3, "</tool_call>"}};
    script.steps = {apitest::tok(1), apitest::tok(2), apitest::tok(3)};
    OllamaServer server(script);
    const json tools = json::parse(
        R"([{"type":"function","function":{"name":"get","parameters":{"type":"object","properties":{"n":{"type":"integer"}}}}}])");
    const json request = {{"messages", json::array({{{"role", "user"}, {"content", "n?"}}})}, {"tools", tools}};
    // The arguments are an object here, not JSON text as in the OpenAI form, and the call has
    // neither id nor type. The streamed and the whole reply must both match this exactly.
    const json expected = json::parse(R"([{"function":{"name":"get","arguments":{"n":42}}}])");

    json streamedCalls;
    // The parsed lines own their values, so they do not depend on the temporary response. The
    // lookup is on a const object, where operator[] requires the key to exist, so each line must
    // have a message. If no line has calls, streamedCalls stays null and the comparison below
    // fails.
    for (const json& line : compattest::ndjsonLines(server.post("/api/chat", request).body))
        if (line["message"].contains("tool_calls")) streamedCalls = line["message"]["tool_calls"];
    EXPECT_EQ(streamedCalls, expected);

    json whole = request;
    whole["stream"] = false;
    const json reply = json::parse(server.post("/api/chat", whole).body);
    EXPECT_EQ(reply["message"]["tool_calls"], expected) << reply;
    // The reason is "stop" even though the answer ended in a tool call.
    EXPECT_EQ(reply["done_reason"], "stop");
}

TEST(OllamaBridge, RawGenerateGoesToCompletions) {
    apitest::Script script = helloScript();
    // A finish reason other than "stop" shows that the engine's own reason is passed on, in the
    // whole reply and in the last line of the stream.
    script.finish = "length";
    OllamaServer server(script);
    auto answer = server.post("/api/generate", {{"prompt", "ab"}, {"suffix", "z"}, {"raw", true}, {"stream", false}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json reply = json::parse(answer.body);
    EXPECT_EQ(reply["response"], "Hello");
    EXPECT_EQ(reply["done_reason"], "length");
    EXPECT_EQ(reply["context"], json::array());
    EXPECT_EQ(server.record.renders, 0) << "a raw prompt is not rendered as chat";

    // With no stream member the same raw request is answered as a stream.
    const auto lines = compattest::ndjsonLines(server.post("/api/generate", {{"prompt", "ab"}, {"raw", true}}).body);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["response"], "Hel");
    EXPECT_EQ(lines[1]["response"], "lo");
    EXPECT_EQ(lines[2]["done_reason"], "length");
}

// Generated bytes that are not UTF-8 reach an Ollama client as U+FFFD in
// strict JSON, in every line of a stream and in a whole answer.
TEST(OllamaBridge, BrokenUtf8BecomesReplacementsInEveryLine) {
    apitest::Script script;
    script.vocab = {{1, "a"}, {2, "\x8b"}, {3, "\xE2\x82"}, {4, "\xAC"}, {5, "\xF0\x9F"}};
    script.steps = {apitest::tok(1), apitest::tok(2), apitest::tok(3), apitest::tok(4), apitest::tok(5)};
    OllamaServer server(script);
    // The lone byte 8B becomes U+FFFD. E2 82 is held back until AC arrives in the next token, and
    // the three together are one intact euro sign. F0 9F is still unfinished when the script ends
    // and adds nothing to the text.
    const std::string text = "a\xEF\xBF\xBD\xE2\x82\xAC";
    const json messages = json::array({{{"role", "user"}, {"content", "hi"}}});
    struct Call {
        const char* path;
        json body;
        const char* field;  // where the text is: message.content or response
    };
    for (const Call& c : {Call{"/api/chat", {{"messages", messages}}, "message"},
                          Call{"/api/generate", {{"prompt", "hi"}}, "response"}}) {
        SCOPED_TRACE(c.path);
        // Gives an empty string for a line whose text member is no string, so such a line can be
        // appended like the others.
        auto textOf = [&](const json& line) {
            const json& holder = std::string(c.field) == "message" ? line["message"]["content"] : line["response"];
            return holder.is_string() ? holder.get<std::string>() : std::string();
        };
        std::string streamed;
        const std::string body = server.post(c.path, c.body).body;
        // Splits the body by hand so that empty lines are skipped and a last line without a
        // newline still counts: end is then the body's size, and at = end + 1 finishes the loop.
        for (std::size_t at = 0, end; at < body.size(); at = end + 1) {
            end = body.find('\n', at);
            if (end == std::string::npos) end = body.size();
            if (end == at) continue;
            json line = json::parse(body.substr(at, end - at), nullptr, false);  // strict: refuses broken UTF-8
            ASSERT_FALSE(line.is_discarded()) << body;
            streamed += textOf(line);
        }
        // Only the joined text is compared, so it does not matter which line a held-back character
        // arrives on.
        EXPECT_EQ(streamed, text);
        json whole = c.body;
        whole["stream"] = false;
        json reply = json::parse(server.post(c.path, whole).body, nullptr, false);
        ASSERT_FALSE(reply.is_discarded());
        EXPECT_EQ(textOf(reply), text);
    }
}

TEST(OllamaBridge, RefusalsAndFailures) {
    apitest::Script script = helloScript();
    // One token comes out before the engine fails, so the stream has already begun and the failure
    // can only be told in a further line.
    script.steps = {apitest::tok(1), apitest::fail()};
    OllamaServer server(script);
    auto failed = server.post("/api/chat", {{"messages", json::array({{{"content", "hi"}}})}});
    const auto lines = compattest::ndjsonLines(failed.body);
    ASSERT_EQ(lines.size(), 2u) << failed.body;
    EXPECT_EQ(lines[0]["message"]["content"], "Hel");
    ASSERT_TRUE(lines[1].contains("error")) << failed.body;
    // The error line takes the place of the closing line; a client must not see the broken answer
    // as done.
    EXPECT_FALSE(lines[1].contains("done"));

    // These requests fail in translation, before any stream has begun, so they get a real 400
    // status and a single error object.
    auto badChat = server.post("/api/chat", {{"model", "tiny"}});
    EXPECT_EQ(badChat.status, 400);
    EXPECT_EQ(badChat.body, R"({"error":"invalid chat request: model and messages are required"})");
    auto badGenerate = server.post("/api/generate", {{"prompt", 5}});
    EXPECT_EQ(badGenerate.status, 400);
    EXPECT_EQ(badGenerate.body, R"({"error":"invalid generate request: prompt is required"})");
}

}  // namespace ollama_bridge_test
