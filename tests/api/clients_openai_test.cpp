// The npm OpenAI client against the server: chat completions whole, streamed,
// through the client's stream helper, with usage, log-probabilities,
// reasoning, tool calls, keep-alives, an abandoned stream, failed generations
// and refused requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat_test_support.h"
#include "clients_support.h"
#include "fixture_kinds.h"
#include "fixtures/wait_for.h"

namespace clients_openai_test {

using json = nlohmann::json;

json merged(json base, const json& extra) {
    base.update(extra);
    return base;
}

json chatBody(const json& extra = json::object()) {
    return merged({{"model", "tiny"}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}, extra);
}

json call(const char* kind, json body) { return {{"call", kind}, {"body", std::move(body)}}; }

// Runs the requests through openai_chat.mjs; one result per request. The
// tests read the results through non-const references, so that a missing
// member reads as null and fails an expectation instead of the process.
json runOpenAi(const std::string& baseUrl, const json& requests) {
    auto run = clientstest::runClient("openai_chat.mjs", {baseUrl + "/v1", requests.dump()});
    EXPECT_TRUE(run.ok()) << "status " << run.status << "\n" << run.err << run.out;
    if (!run.json.is_array() || run.json.size() != requests.size()) return json::array();
    return run.json;
}

// The tiny GGUF served by the real binary, greedy decoding: the streamed reply
// is the whole reply, chunk by chunk, and every object has the shape the
// client library reads.
TEST(ClientsOpenAi, TinyModelWholeAndStreamed) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    clientstest::VantorServer server;
    ASSERT_TRUE(server.listening()) << server.log();
    const json greedy = {{"max_tokens", 8}, {"temperature", 0}};
    json results = runOpenAi(
        server.baseUrl(),
        json::array({call("create", chatBody(greedy)), call("stream", chatBody(greedy)),
                     call("stream", chatBody(merged(greedy, {{"stream_options", {{"include_usage", true}}}}))),
                     call("helper", chatBody(greedy))}));
    ASSERT_EQ(results.size(), 4u);

    json& whole = results[0]["reply"];
    EXPECT_EQ(whole["object"], "chat.completion");
    EXPECT_EQ(whole["choices"][0]["message"]["role"], "assistant");
    EXPECT_EQ(whole["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(whole["usage"]["completion_tokens"], 8);
    EXPECT_GT(whole["usage"]["prompt_tokens"].get<int>(), 0);
    EXPECT_EQ(whole["usage"]["total_tokens"].get<int>(),
              whole["usage"]["prompt_tokens"].get<int>() + whole["usage"]["completion_tokens"].get<int>());
    const std::string text = whole["choices"][0]["message"]["content"].get<std::string>();
    EXPECT_FALSE(text.empty());

    // Plain stream: role chunk first, the text in the following chunks, one
    // finish chunk, no usage chunk.
    json& chunks = results[1]["chunks"];
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks[0]["choices"][0]["delta"]["role"], "assistant");
    EXPECT_EQ(clientstest::streamedContent(chunks), text);
    for (json& c : chunks) {
        EXPECT_EQ(c["object"], "chat.completion.chunk");
        EXPECT_EQ(c["id"], chunks[0]["id"]);
        EXPECT_EQ(c["choices"].size(), 1u) << c;
    }
    EXPECT_EQ(chunks.back()["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(chunks.back()["choices"][0]["delta"], json::object());
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_TRUE(chunks[i]["choices"][0]["finish_reason"].is_null());

    // include_usage: one more chunk with no choices and the counts.
    json& withUsage = results[2]["chunks"];
    ASSERT_GE(withUsage.size(), 2u);
    EXPECT_EQ(withUsage.back()["choices"], json::array());
    EXPECT_EQ(withUsage.back()["usage"]["completion_tokens"], 8);
    EXPECT_EQ(withUsage.back()["usage"]["prompt_tokens"], whole["usage"]["prompt_tokens"]);
    EXPECT_EQ(withUsage[withUsage.size() - 2]["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(clientstest::streamedContent(withUsage), text);

    // The client's own accumulation of the stream gives the same message.
    EXPECT_EQ(results[3]["content"], text);
    EXPECT_EQ(results[3]["final"]["choices"][0]["message"]["content"], text);
    EXPECT_EQ(results[3]["final"]["choices"][0]["finish_reason"], "length");
}

// Log-probabilities of a GGUF on llama.cpp, whole and streamed: greedy
// decoding picks the likeliest alternative, the alternatives come most
// likely first, and the values are those of the same weights run as a
// model folder on the array runtime (within the engines' agreement).
TEST(ClientsOpenAi, GgufLogprobsAgreeWithTheSameWeightsOnTheArrayRuntime) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    fixtures::TempDir dir;
    clientstest::VantorServer llama(fixturekinds::writeLlamaGguf(dir.path()));
    clientstest::VantorServer folder(dir.path() / "folder");
    ASSERT_TRUE(llama.listening()) << llama.log();
    ASSERT_TRUE(folder.listening()) << folder.log();
    const json ask = chatBody({{"max_tokens", 6}, {"temperature", 0}, {"logprobs", true}, {"top_logprobs", 3}});
    json ours = runOpenAi(llama.baseUrl(), json::array({call("create", ask), call("stream", ask)}));
    json theirs = runOpenAi(folder.baseUrl(), json::array({call("create", ask)}));
    ASSERT_EQ(ours.size(), 2u) << llama.log();
    ASSERT_EQ(theirs.size(), 1u) << folder.log();

    json& content = ours[0]["reply"]["choices"][0]["logprobs"]["content"];
    ASSERT_EQ(content.size(), 6u) << ours[0];
    for (json& e : content) {
        SCOPED_TRACE(e.dump());
        json& top = e["top_logprobs"];
        ASSERT_EQ(top.size(), 3u);
        EXPECT_EQ(e["token"], top[0]["token"]);
        EXPECT_EQ(e["logprob"], top[0]["logprob"]);
        double mass = 0;
        for (std::size_t i = 0; i < top.size(); ++i) {
            if (i > 0) EXPECT_LE(top[i]["logprob"].get<double>(), top[i - 1]["logprob"].get<double>());
            mass += std::exp(top[i]["logprob"].get<double>());
        }
        EXPECT_LE(mass, 1.0 + 1e-6);
    }
    // The stream asks the same prompt again, on the session that holds it.
    json streamed = json::array();
    for (json& c : ours[1]["chunks"])
        if (!c["choices"].empty() && c["choices"][0]["logprobs"].is_object())
            for (json& e : c["choices"][0]["logprobs"]["content"]) streamed.push_back(e);
    EXPECT_EQ(streamed, content);

    // The first token, before the engines' small differences can part the replies.
    json& first = theirs[0]["reply"]["choices"][0]["logprobs"]["content"][0];
    EXPECT_EQ(ours[0]["reply"]["usage"]["prompt_tokens"], theirs[0]["reply"]["usage"]["prompt_tokens"]);
    EXPECT_EQ(content[0]["token"], first["token"]);
    EXPECT_NEAR(content[0]["logprob"].get<double>(), first["logprob"].get<double>(), 0.05);
}

// A long streamed reply that the reader abandons: the server notices the
// disconnect, ends the stream early and serves the next request.
TEST(ClientsOpenAi, TinyModelAbandonedStream) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    clientstest::VantorServer server(fixtures::TinyLlamaSpec{}, {"--log-level", "info"});
    ASSERT_TRUE(server.listening()) << server.log();
    json results = runOpenAi(
        server.baseUrl(),
        json::array({merged(call("stream", chatBody({{"max_tokens", 3000}, {"temperature", 0}})), {{"abortAfter", 3}}),
                     call("create", chatBody({{"max_tokens", 4}, {"temperature", 0}}))}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["chunks"].size(), 3u);
    EXPECT_EQ(results[1]["reply"]["usage"]["completion_tokens"], 4);

    // "<- <prompt>+<generated> tokens streamed [<perf>] [client_disconnect]", well short of the 3000 asked.
    const std::regex ended(R"(<- \d+\+(\d+) tokens streamed \[[^\]]*\] \[client_disconnect\])");
    std::smatch m;
    std::string log;
    fixtures::waitFor([&] { return std::regex_search(log = server.log(), m, ended); }, std::chrono::seconds(3));
    ASSERT_FALSE(m.empty()) << log;
    EXPECT_LT(std::stoi(m[1].str()), 3000) << log;
}

// Log-probabilities as the client reads them, whole and streamed: values,
// bytes (raw, also for a token that ends inside a character, whose text is
// then U+FFFD) and the alternatives in the engine's order.
TEST(ClientsOpenAi, Logprobs) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    apitest::Script script;
    script.vocab = {{1, "Hi"}, {2, "\xE2\x82"}, {3, "\xAC"}, {4, "!"}};
    script.steps = {apitest::tok(1), apitest::tok(2), apitest::tok(3), apitest::tok(4)};
    script.logprobs = {{{{1, -0.25f}, {4, -1.5f}}, -0.25f}, {{{2, -0.5f}}, -0.5f}, {{}, -0.125f}, {{}, -2.0f}};
    apitest::ChatServer server(script);
    const json ask = chatBody({{"logprobs", true}, {"top_logprobs", 2}});
    json results = runOpenAi("http://127.0.0.1:" + std::to_string(server.port()),
                                   json::array({call("create", ask), call("stream", ask)}));
    ASSERT_EQ(results.size(), 2u);

    const json expected = json::parse(R"([
        {"token":"Hi","logprob":-0.25,"bytes":[72,105],"top_logprobs":[
            {"token":"Hi","logprob":-0.25,"bytes":[72,105]},{"token":"!","logprob":-1.5,"bytes":[33]}]},
        {"token":"\ufffd","logprob":-0.5,"bytes":[226,130],"top_logprobs":[
            {"token":"\ufffd","logprob":-0.5,"bytes":[226,130]}]},
        {"token":"\ufffd","logprob":-0.125,"bytes":[172],"top_logprobs":[]},
        {"token":"!","logprob":-2.0,"bytes":[33],"top_logprobs":[]}])");
    json& choice = results[0]["reply"]["choices"][0];
    EXPECT_EQ(choice["message"]["content"], "Hi\u20ac!");
    EXPECT_EQ(choice["logprobs"]["content"], expected);

    // Streamed: every entry arrives once, with the chunks of its text.
    json streamed = json::array();
    for (json& c : results[1]["chunks"]) {
        if (c["choices"].empty() || !c["choices"][0]["logprobs"].is_object()) continue;
        for (json& e : c["choices"][0]["logprobs"]["content"]) streamed.push_back(e);
    }
    EXPECT_EQ(streamed, expected);
    EXPECT_EQ(clientstest::streamedContent(results[1]["chunks"]), "Hi\u20ac!");
}

// Reasoning reaches the client apart from the answer: reasoning_content in
// the whole message and in the stream's deltas, content without the markers.
TEST(ClientsOpenAi, Reasoning) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    apitest::Script script;
    script.vocab = {{1, "<think>"}, {2, "Let"}, {3, " me see"}, {4, "</think>\n\n"}, {5, "Yes"}};
    script.steps = {apitest::tok(1), apitest::tok(2), apitest::tok(3), apitest::tok(4), apitest::tok(5)};
    apitest::ChatServer server(script);
    const json ask = chatBody({{"enable_thinking", true}});
    json results = runOpenAi("http://127.0.0.1:" + std::to_string(server.port()),
                                   json::array({call("create", ask), call("stream", ask), call("helper", ask)}));
    ASSERT_EQ(results.size(), 3u);

    json& message = results[0]["reply"]["choices"][0]["message"];
    EXPECT_EQ(message["reasoning_content"], "Let me see");
    EXPECT_EQ(message["content"], "Yes");

    std::string reasoning;
    for (json& c : results[1]["chunks"])
        if (!c["choices"].empty() && c["choices"][0]["delta"].contains("reasoning_content"))
            reasoning += c["choices"][0]["delta"]["reasoning_content"].get<std::string>();
    EXPECT_EQ(reasoning, "Let me see");
    EXPECT_EQ(clientstest::streamedContent(results[1]["chunks"]), "Yes");
    EXPECT_EQ(results[2]["final"]["choices"][0]["message"]["content"], "Yes");
}

// A stream with silences: the client reads through the keep-alive comments;
// a reader that stops early makes the client drop the connection, and the
// server cancels the generation.
TEST(ClientsOpenAi, KeepalivesAndAbandonedStream) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    apitest::Script script;
    script.vocab = {{1, "a"}, {2, " b"}, {3, " c"}};
    script.steps = {apitest::tok(1), apitest::pause(200), apitest::tok(2), apitest::pause(800), apitest::tok(3)};
    apitest::ChatServer server(script, /*keepAliveMs=*/50);
    json results =
        runOpenAi("http://127.0.0.1:" + std::to_string(server.port()),
                  json::array({call("stream", chatBody()), merged(call("stream", chatBody()), {{"abortAfter", 2}})}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(clientstest::streamedContent(results[0]["chunks"]), "a b c");
    EXPECT_EQ(results[0]["chunks"].back()["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(clientstest::streamedContent(results[1]["chunks"]), "a");

    fixtures::waitFor([&] { return server.record.completed.load(); }, std::chrono::seconds(3));
    EXPECT_TRUE(server.record.completed);
    EXPECT_TRUE(server.record.cancelled);
}

// Refused requests reach the client as API errors with the server's message.
TEST(ClientsOpenAi, RefusedRequests) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    apitest::Script script;
    script.vocab = {{1, "ok"}};
    script.steps = {apitest::tok(1)};
    script.contextSize = 2;
    apitest::ChatServer server(script);
    json threeMessages = chatBody();
    threeMessages["messages"] = json::array({{{"role", "user"}, {"content", "a"}},
                                            {{"role", "assistant"}, {"content", "b"}},
                                            {{"role", "user"}, {"content", "c"}}});
    json results = runOpenAi("http://127.0.0.1:" + std::to_string(server.port()),
                                   json::array({call("create", {{"model", "tiny"}}), call("create", chatBody({{"n", 2}})),
                                                call("stream", threeMessages)}));
    ASSERT_EQ(results.size(), 3u);
    for (json& r : results) {
        EXPECT_EQ(r["error"]["status"], 400) << r;
        EXPECT_EQ(r["error"]["type"], "invalid_request_error") << r;
    }
    EXPECT_EQ(results[0]["error"]["message"], "'messages' is a required field");
    EXPECT_TRUE(results[1]["error"]["message"].get<std::string>().starts_with("'n' > 1 is not supported")) << results[1];
    EXPECT_EQ(results[2]["error"]["message"], "Prompt exceeds maximum context length: 3 tokens requested, 2 available");
    EXPECT_EQ(server.record.submits, 0);
}

// A generation that fails: a 500 "generation failed" for a whole reply; in a
// stream, the chunks sent so far and then an error event the client raises.
TEST(ClientsOpenAi, FailedGeneration) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    apitest::Script script;
    script.vocab = {{1, "partial"}};
    script.steps = {apitest::tok(1), apitest::fail()};
    apitest::ChatServer server(script);
    json results = runOpenAi("http://127.0.0.1:" + std::to_string(server.port()),
                                   json::array({call("create", chatBody()), call("stream", chatBody())}));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["error"]["status"], 500) << results[0];
    EXPECT_EQ(results[0]["error"]["message"], "GenerationFailed");
    EXPECT_EQ(results[0]["error"]["type"], "server_error");

    EXPECT_EQ(clientstest::streamedContent(results[1]["chunks"]), "partial");
    EXPECT_TRUE(results[1]["streamError"]["message"].get<std::string>().starts_with("Internal server error")) << results[1];
    EXPECT_EQ(results[1]["streamError"]["type"], "server_error");
}

// Tool markup in the model's text becomes tool calls the client library
// accumulates: streamed deltas with an index and a "call_" id, the finish
// reason "tool_calls", a whole reply whose content is null, and arguments
// coerced to the declared types.
TEST(ClientsOpenAi, ToolCalls) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    apitest::Script script;
    script.vocab = {{1, "<tool_call>\n"},
                    {2, R"({"name": "get_weather", )"},
                    {3, R"("arguments": {"city": "Paris", "metric": "False", "days": "3"}})"},
                    {4, "\n</tool_call>"},
                    {5, "\n<tool_call>\n"},
                    {6, R"({"name": "get_time", "arguments": {"city": "Oslo"}})"}};
    script.steps = {apitest::tok(1), apitest::tok(2), apitest::tok(3), apitest::tok(4),
                    apitest::tok(5), apitest::tok(6), apitest::tok(4)};
    apitest::ChatServer server(script);

    auto tool = [](const char* name, json properties) {
        return json{{"type", "function"},
                    {"function",
                     {{"name", name},
                      {"parameters", {{"type", "object"}, {"properties", properties}, {"required", {"city"}}}}}}};
    };
    const json tools = json::array(
        {tool("get_weather", {{"city", {{"type", "string"}}}, {"metric", {{"type", "boolean"}}}, {"days", {{"type", "integer"}}}}),
         tool("get_time", {{"city", {{"type", "string"}}}})});
    const json withTools = chatBody({{"tools", tools}});
    json results = runOpenAi("http://127.0.0.1:" + std::to_string(server.port()),
                                   json::array({call("create", withTools), call("stream", withTools),
                                                call("helper", withTools),
                                                call("create", merged(withTools, {{"parallel_tool_calls", false}}))}));
    ASSERT_EQ(results.size(), 4u);

    const json weatherArgs = {{"city", "Paris"}, {"metric", false}, {"days", 3}};
    auto checkCalls = [&](json& message, std::size_t count) {
        ASSERT_TRUE(message["tool_calls"].is_array()) << message;
        ASSERT_EQ(message["tool_calls"].size(), count) << message;
        const char* names[] = {"get_weather", "get_time"};
        for (std::size_t i = 0; i < count; ++i) {
            json& c = message["tool_calls"][i];
            EXPECT_EQ(c["type"], "function");
            EXPECT_TRUE(c["id"].get<std::string>().starts_with("call_")) << c;
            EXPECT_TRUE(c["id"].get<std::string>().ends_with("_" + std::to_string(i))) << c;
            EXPECT_EQ(c["function"]["name"], names[i]);
        }
        EXPECT_EQ(json::parse(message["tool_calls"][0]["function"]["arguments"].get<std::string>()), weatherArgs);
    };

    json& whole = results[0]["reply"]["choices"][0];
    EXPECT_EQ(whole["finish_reason"], "tool_calls");
    EXPECT_TRUE(whole["message"]["content"].is_null()) << whole;
    checkCalls(whole["message"], 2);

    // Streamed: no markup leaks into content; the deltas name index 0 and 1.
    json& chunks = results[1]["chunks"];
    EXPECT_EQ(clientstest::streamedContent(chunks), "");
    std::set<int> indexes;
    for (json& c : chunks)
        if (!c["choices"].empty() && c["choices"][0]["delta"].contains("tool_calls"))
            for (json& d : c["choices"][0]["delta"]["tool_calls"]) indexes.insert(d["index"].get<int>());
    EXPECT_EQ(indexes, (std::set<int>{0, 1}));
    EXPECT_EQ(chunks.back()["choices"][0]["finish_reason"], "tool_calls");

    // The client's accumulation of those deltas.
    json& final = results[2]["final"]["choices"][0];
    EXPECT_EQ(final["finish_reason"], "tool_calls");
    checkCalls(final["message"], 2);

    // parallel_tool_calls false keeps the first call.
    EXPECT_EQ(results[3]["reply"]["choices"][0]["finish_reason"], "tool_calls");
    checkCalls(results[3]["reply"]["choices"][0]["message"], 1);
}

}  // namespace clients_openai_test
