// The npm Anthropic client against the server: messages.create whole and
// messages.stream() to finalMessage(), on the tiny GGUF and on scripted
// outputs with reasoning and tool calls, plus a refused request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clients_support.h"
#include "text_test_support.h"

namespace clients_anthropic_test {

using json = nlohmann::json;
using apitest::tok;

// extra is merged at the top level only: {"max_tokens", 0} replaces the 8, and a "messages" entry
// would replace the whole list.
json messagesBody(const json& extra = json::object()) {
    // json::array is spelled out because nlohmann turns a brace list of pairs that start with a
    // string into an object.
    json body = {{"model", "tiny"}, {"max_tokens", 8}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
    body.update(extra);
    return body;
}

// kind picks the client method, "create" for a whole reply or "stream" for an event stream.
json call(const char* kind, json body) { return {{"call", kind}, {"body", std::move(body)}}; }

// Passes the base URL and all requests to one run of the client script, which prints an array with
// one result per request, in the same order.
json runAnthropic(const std::string& baseUrl, const json& requests) {
    auto run = clientstest::runClient("anthropic_messages.mjs", {baseUrl, requests.dump()});
    EXPECT_TRUE(run.ok()) << "status " << run.status << "\n" << run.err << run.out;
    // A result of the wrong shape becomes an empty array, so the size assertion in each test stops
    // it before it indexes a missing entry.
    if (!run.json.is_array() || run.json.size() != requests.size()) return json::array();
    return run.json;
}

std::string localUrl(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

TEST(ClientsAnthropic, TinyModelWholeAndStreamed) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    clientstest::VantorServer server;
    ASSERT_TRUE(server.listening()) << server.log();
    // Both calls send this same body. Sampling could give each a different text, and the
    // comparison of whole and streamed replies would fail.
    const json greedy = messagesBody({{"temperature", 0}});
    const json results = runAnthropic(server.baseUrl(), json::array({call("create", greedy), call("stream", greedy)}));
    ASSERT_EQ(results.size(), 2u);

    const json& whole = results[0]["reply"];
    EXPECT_EQ(whole["type"], "message");
    EXPECT_EQ(whole["role"], "assistant");
    // The reply runs into the limit of 8 from messagesBody(), hence this stop reason and exactly 8
    // output tokens.
    EXPECT_EQ(whole["stop_reason"], "max_tokens");
    EXPECT_EQ(whole["usage"]["output_tokens"], 8);
    EXPECT_GT(whole["usage"]["input_tokens"].get<int>(), 0);
    ASSERT_EQ(whole["content"].size(), 1u);
    EXPECT_EQ(whole["content"][0]["type"], "text");
    const std::string text = whole["content"][0]["text"];
    EXPECT_FALSE(text.empty());

    // The stream result holds the event names in order, the joined text, and the final message the
    // client put together.
    const json& streamed = results[1];
    ASSERT_FALSE(streamed["events"].empty());
    EXPECT_EQ(streamed["events"].front(), "message_start");
    EXPECT_EQ(streamed["events"].back(), "message_stop");
    EXPECT_EQ(streamed["text"], text);  // greedy decoding: the same reply
    EXPECT_EQ(streamed["final"]["content"], whole["content"]);
    EXPECT_EQ(streamed["final"]["stop_reason"], "max_tokens");
    EXPECT_EQ(streamed["final"]["usage"]["output_tokens"], 8);

    // The model's own tokenizer round-trips a text.
    auto ids = httptest::call(server.port(), "POST", "/tokenize", R"({"model":"tiny","content":"Hello world"})");
    ASSERT_EQ(ids.status, 200) << ids.body;
    // The ids go back unchanged into /detokenize, so the check depends on both routes agreeing,
    // not on particular ids.
    json tokens = json::parse(ids.body)["tokens"];
    ASSERT_FALSE(tokens.empty());
    auto back = httptest::call(server.port(), "POST", "/detokenize", json{{"model", "tiny"}, {"tokens", tokens}}.dump());
    EXPECT_EQ(json::parse(back.body)["content"], "Hello world");
}

TEST(ClientsAnthropic, ThinkingBlocksWholeAndStreamed) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    apitest::Script s;
    // Each marker is a token of its own, so the steps spell "<think>abc</think>Hello".
    s.vocab = {{1, "<think>"}, {2, "abc"}, {3, "</think>"}, {4, "Hello"}};
    s.steps = {tok(1), tok(2), tok(3), tok(4)};
    apitest::TextServer server(s);
    // A budget of 100 is far above the few scripted tokens, so the reasoning is not cut short.
    const json body = messagesBody({{"thinking", {{"type", "enabled"}, {"budget_tokens", 100}}}});
    const json results = runAnthropic(localUrl(server.port()), json::array({call("create", body), call("stream", body)}));
    ASSERT_EQ(results.size(), 2u);
    // The same value is used for the whole reply and for the message assembled from the stream, so
    // both must agree down to the signature.
    const json expected = json::parse(R"([{"type":"thinking","thinking":"abc","signature":"vantor-local"},
                                          {"type":"text","text":"Hello"}])");
    EXPECT_EQ(results[0]["reply"]["content"], expected);
    EXPECT_EQ(results[1]["thinking"], "abc");
    EXPECT_EQ(results[1]["text"], "Hello");
    EXPECT_EQ(results[1]["final"]["content"], expected);
    // The script ends with its default "stop", which this API reports as "end_turn".
    EXPECT_EQ(results[1]["final"]["stop_reason"], "end_turn");
}

TEST(ClientsAnthropic, ToolUseBlocksWholeAndStreamed) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    apitest::Script s;
    // One token carries a whole call, so two steps yield two calls in one reply.
    s.vocab = {{1, "<tool_call>{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Oslo\"}}</tool_call>"},
               {2, "<tool_call>{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Rome\"}}</tool_call>"}};
    s.steps = {tok(1), tok(2)};
    apitest::TextServer server(s);
    const json body = messagesBody(
        {{"tools", json::parse(R"([{"name":"get_weather","description":"Weather of a city",
                                    "input_schema":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}])")}});
    const json results = runAnthropic(localUrl(server.port()), json::array({call("create", body), call("stream", body)}));
    ASSERT_EQ(results.size(), 2u);
    // Whole and streamed messages go through the same checks. The script still finishes with
    // "stop"; the calls found in the text make it "tool_use".
    for (const json& message : {results[0]["reply"], results[1]["final"]}) {
        EXPECT_EQ(message["stop_reason"], "tool_use");
        // Stops before the indexing below, since reading past the end of a const json array is
        // undefined.
        ASSERT_EQ(message["content"].size(), 2u) << message.dump();
        EXPECT_EQ(message["content"][0]["type"], "tool_use");
        EXPECT_EQ(message["content"][0]["name"], "get_weather");
        EXPECT_EQ(message["content"][0]["input"], json::parse(R"({"city":"Oslo"})"));
        EXPECT_EQ(message["content"][1]["input"], json::parse(R"({"city":"Rome"})"));
        // A client matches tool results to calls by id, so two calls to the same tool need
        // different ids.
        EXPECT_NE(message["content"][0]["id"], message["content"][1]["id"]);
    }
}

TEST(ClientsAnthropic, RefusedRequestIsAnApiError) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    // The script has no steps: the request is refused for its max_tokens, so no reply is needed.
    apitest::TextServer server(apitest::Script{});
    const json results =
        runAnthropic(localUrl(server.port()), json::array({call("create", messagesBody({{"max_tokens", 0}}))}));
    ASSERT_EQ(results.size(), 1u);
    // The client script reports the API error as a normal result entry, so runAnthropic() still
    // expects a successful run.
    EXPECT_EQ(results[0]["error"]["status"], 400);
    EXPECT_EQ(results[0]["error"]["type"], "invalid_request_error");
    EXPECT_EQ(results[0]["error"]["message"], "'max_tokens' is required and must be > 0");
}

}  // namespace clients_anthropic_test
