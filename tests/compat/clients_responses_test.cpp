// The npm OpenAI client's Responses calls against the server: whole and
// streamed turns, the stream helper, a function-tool round trip, storage,
// retrieval and deletion; and a plain run of the real binary on the tiny GGUF.
#include <gtest/gtest.h>

#include "../api/clients_support.h"
#include "responses_test_support.h"

namespace clients_responses_test {

using compattest::json;
using compattest::scriptOf;

// Builds one step for the client script. The keys of `extra` are merged at the top level, beside
// `call` and `body`, so an extra key with one of those two names would replace it. Keys such as
// `idFrom` hold the index of an earlier step in the same list: the ids are not known until the
// server has answered.
json call(const char* kind, json body = json::object(), json extra = json::object()) {
    json c = {{"call", kind}, {"body", std::move(body)}};
    c.update(extra);
    return c;
}

// Sends the whole list in one client run, as a JSON argument, and returns one result per request
// in the same order. When the counts differ it returns an empty array, so the caller's ASSERT on
// the size ends the test before an index goes out of range.
json runResponses(const std::string& baseUrl, const json& requests) {
    auto run = clientstest::runClient("responses_openai.mjs", {baseUrl + "/v1", requests.dump()});
    EXPECT_TRUE(run.ok()) << "status " << run.status << "\n" << run.err << run.out;
    if (!run.json.is_array() || run.json.size() != requests.size()) return json::array();
    return run.json;
}

// Joins the first content part of every message item and skips the other kinds, such as reasoning
// and function calls. The parameter is not const because `[]` on a non-const json yields null for
// a missing key; a reply without `output` then gives an empty string.
std::string outputText(json& response) {
    std::string text;
    for (json& item : response["output"])
        if (item["type"] == "message") text += item["content"][0]["text"].get<std::string>();
    return text;
}

TEST(ClientsResponses, TurnsStorageAndDeletion) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    // The three bytes of the euro sign are split 2 + 1 over the last two pieces, so the reply is
    // right only if the server joins them again.
    compattest::ResponsesServer server(scriptOf({"<think>", "plan", "</think>", "Hel", "lo \xE2\x82", "\xAC"}));
    const json ask = {{"model", "tiny"}, {"input", "hi"}, {"reasoning", {{"effort", "low"}}}};
    json unstored = ask;
    unstored["store"] = false;
    // The order matters. Step 3 reads the response of step 0 while it is still stored, step 6
    // deletes it and step 7 looks for it again. Step 5 looks for the response of step 4, which was
    // created with `store` false.
    json results = runResponses(
        server.baseUrl(),
        json::array({call("create", ask), call("stream", ask), call("helper", ask), call("retrieve", {}, {{"idFrom", 0}}),
                     call("create", unstored), call("retrieve", {}, {{"idFrom", 4}}), call("delete", {}, {{"idFrom", 0}}),
                     call("retrieve", {}, {{"idFrom", 0}})}));
    ASSERT_EQ(results.size(), 8u);
    const std::string hello = "Hello \xE2\x82\xAC";

    json& reply = results[0]["reply"];
    EXPECT_EQ(reply["object"], "response");
    EXPECT_EQ(reply["status"], "completed");
    EXPECT_EQ(outputText(reply), hello);
    // The text between the think tags comes first, as the summary of its own output item, and is
    // not part of the message text.
    EXPECT_EQ(reply["output"][0]["summary"][0]["text"], "plan");

    json& events = results[1]["events"];
    ASSERT_GE(events.size(), 3u);
    std::string deltas;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Numbers start at 0 and have no gaps, so each event's number equals its index.
        EXPECT_EQ(events[i]["sequence_number"], i);
        if (events[i]["type"] == "response.output_text.delta") deltas += events[i]["delta"].get<std::string>();
    }
    EXPECT_EQ(deltas, hello);
    EXPECT_EQ(events.back()["type"], "response.completed");
    EXPECT_EQ(outputText(events.back()["response"]), hello);

    EXPECT_EQ(results[2]["text"], hello);
    EXPECT_EQ(outputText(results[2]["final"]), hello);
    // This compares the whole object. `reply` refers into `results`, so looking up a missing key
    // through it earlier would add a null and make the two differ.
    EXPECT_EQ(results[3]["reply"], reply);

    EXPECT_EQ(results[5]["error"]["status"], 404) << results[5];
    EXPECT_EQ(results[6]["reply"], json({{"id", reply["id"]}, {"object", "response"}, {"deleted", true}}));
    EXPECT_EQ(results[7]["error"]["status"], 404);
    EXPECT_EQ(results[7]["error"]["message"], "Response not found");
}

TEST(ClientsResponses, FunctionToolRoundTrip) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    compattest::ResponsesServer server(
        scriptOf({"<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>"}));
    // The turn that follows the tool result gets other text than the first one, which would
    // otherwise emit the call again.
    server.afterToolResult = scriptOf({"It is ", "21C in Paris."});
    const json tools = json::array({{{"type", "function"},
                                     {"name", "get_weather"},
                                     {"parameters", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}}}});
    // The second request has no `input` in its body. Its extra keys name step 0 as the previous
    // response and as the source of the call that "21C" answers.
    json results = runResponses(
        server.baseUrl(),
        json::array({call("create", {{"model", "tiny"}, {"input", "Weather in Paris?"}, {"tools", tools}}),
                     call("create", {{"model", "tiny"}, {"tools", tools}}, {{"previousFrom", 0}, {"toolOutputFrom", 0}, {"output", "21C"}})}));
    ASSERT_EQ(results.size(), 2u);
    json& first = results[0]["reply"];
    ASSERT_EQ(first["output"].size(), 1u) << first;
    json& fc = first["output"][0];
    EXPECT_EQ(fc["type"], "function_call");
    // `arguments` is a string holding JSON. Parsing it first keeps the check independent of
    // spacing.
    EXPECT_EQ(json::parse(fc["arguments"].get<std::string>()), json({{"city", "Paris"}}));

    json& answer = results[1]["reply"];
    EXPECT_EQ(outputText(answer), "It is 21C in Paris.");
    EXPECT_EQ(answer["previous_response_id"], first["id"]);
    // The second turn's prompt: the question, the stored call and its result.
    auto prompt = server.lastPrompt();
    ASSERT_EQ(prompt.size(), 3u);
    EXPECT_EQ(prompt[0].content, "Weather in Paris?");
    // Checked with ASSERT because the next line dereferences it.
    ASSERT_TRUE(prompt[1].tool_calls);
    EXPECT_EQ((*prompt[1].tool_calls)[0].id, fc["call_id"]);
    EXPECT_EQ(prompt[2].role, "tool");
    EXPECT_EQ(prompt[2].tool_call_id, fc["call_id"]);
    EXPECT_EQ(prompt[2].content, "21C");
}

// The real binary on the tiny GGUF, greedy decoding: the streamed text is the whole reply's.
TEST(ClientsResponses, TinyModelWholeAndStreamed) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    clientstest::VantorServer server;
    ASSERT_TRUE(server.listening()) << server.log();
    const json ask = {{"model", "tiny"}, {"input", "hi"}, {"max_output_tokens", 6}, {"temperature", 0}};
    json results = runResponses(server.baseUrl(), json::array({call("create", ask), call("helper", ask),
                                                               call("compact", {{"model", "tiny"}, {"input", "hi"}})}));
    ASSERT_EQ(results.size(), 3u);
    json& reply = results[0]["reply"];
    // The reply uses up its limit of 6 tokens, so it ends as incomplete with exactly 6 counted. A
    // tiny model that stopped sooner would break both checks.
    EXPECT_EQ(reply["status"], "incomplete");
    EXPECT_EQ(reply["usage"]["output_tokens"], 6);
    EXPECT_GT(reply["usage"]["input_tokens"].get<int>(), 0);
    EXPECT_EQ(results[1]["text"], outputText(reply));
    EXPECT_EQ(results[1]["final"]["status"], "incomplete");
    EXPECT_EQ(results[2]["reply"]["output"][0]["type"], "compaction");
}

}  // namespace clients_responses_test
