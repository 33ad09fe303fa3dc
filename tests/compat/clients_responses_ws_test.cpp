// The npm `ws` client running Responses turns over WebSockets on the scripted
// engine: events as text messages, refusals that keep the socket usable,
// responses kept by one socket only, the tool-result check and a failing turn.
#include <gtest/gtest.h>

#include "../api/clients_support.h"
#include "responses_test_support.h"

namespace clients_responses_ws_test {

using compattest::json;
using compattest::scriptOf;

// Builds one turn for the given socket number. `message` may be an object or a string; the refusal
// cases use strings to send text that is not a valid request. The keys of `extra` go beside
// `message`, not into it, and refer to earlier steps by index.
json turn(int socket, json message, json extra = json::object()) {
    json step = {{"socket", socket}, {"message", std::move(message)}};
    step.update(extra);
    return step;
}

// Starts from a complete valid request and lets `members` replace or add top-level keys. The merge
// is shallow and cannot remove a key, which is why the refusal case without a `type` is written
// out in full instead of being built here.
json create(json members = json::object()) {
    json message = {{"type", "response.create"}, {"model", "tiny"}, {"input", "hi"}};
    message.update(members);
    return message;
}

// A step that fetches, over HTTP, the response made by the turn at index `step`. Its result is an
// object with `status` and `body`, while a turn's result is an array of the messages received.
json getOf(int step) { return {{"get", step}}; }

// Runs all steps in one client process, so sockets stay open from one step to the next and later
// steps can depend on earlier ones. It returns one result per step, or an empty array when the
// counts differ, which the callers' ASSERT on the size catches before they index.
json runSteps(compattest::ResponsesServer& server, const json& steps) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/responses";
    auto run = clientstest::runClient("responses_ws.mjs", {url, steps.dump()});
    EXPECT_TRUE(run.ok()) << "status " << run.status << "\n" << run.err << run.out;
    if (!run.json.is_array() || run.json.size() != steps.size()) return json::array();
    return run.json;
}

// The complete error message as the client should receive it. Tests compare it with `==`, so an
// extra key on either level makes them fail.
json errorMessage(int status, std::string_view code, std::string_view message) {
    return {{"type", "error"}, {"status", status}, {"error", {{"code", code}, {"message", message}}}};
}

// Reads the id from the first message of a turn, which must carry a `response`. The array must not
// be empty, and a refused turn does not qualify, since its one message is an error.
std::string responseId(const json& replies) { return replies.front()["response"]["id"]; }

// GTEST_SKIP returns from the enclosing function, so this has to stand in the test body itself; in
// a helper it would leave only the helper. The `ws` package is checked apart from the general
// client check. The last line has no semicolon because the call site supplies it.
#define SKIP_WITHOUT_WS()                                                                          \
    VANTOR_SKIP_WITHOUT_CLIENTS();                                                                 \
    if (!std::filesystem::exists(clientstest::kClientsDir / "node_modules" / "ws" / "package.json")) \
    GTEST_SKIP() << "npm ws not installed: run scripts/setup.sh"

TEST(ClientsResponsesWs, TurnsOnOneSocketStreamAsTextMessages) {
    SKIP_WITHOUT_WS();
    compattest::ResponsesServer server(scriptOf({"<think>", "plan", "</think>", "Hel", "lo \xE2\x82", "\xAC"}));
    json results = runSteps(server, json::array({turn(0, create({{"reasoning", {{"effort", "low"}}}})),
                                                 turn(0, create({{"input", "again"}}), {{"previousFrom", 0}}),
                                                 getOf(0)}));
    ASSERT_EQ(results.size(), 3u);
    for (int t : {0, 1}) {
        const json& replies = results[t];
        ASSERT_GE(replies.size(), 3u) << replies;
        std::string deltas;
        for (std::size_t i = 0; i < replies.size(); ++i) {
            // Every message is one event payload: no "event:" lines, no [DONE].
            ASSERT_FALSE(replies[i].contains("raw")) << replies[i];
            EXPECT_EQ(replies[i]["sequence_number"], i);
            if (replies[i]["type"] == "response.output_text.delta") deltas += replies[i]["delta"].get<std::string>();
        }
        EXPECT_EQ(replies.front()["type"], "response.created");
        EXPECT_EQ(replies.back()["type"], "response.completed");
        EXPECT_EQ(replies.back()["response"]["status"], "completed");
        EXPECT_EQ(deltas, "Hello \xE2\x82\xAC");
    }
    // Holds because step 1 was sent with `previousFrom` 0, which the client turns into the id it
    // received in step 0.
    EXPECT_EQ(results[1].back()["response"]["previous_response_id"], responseId(results[0]));
    // The second turn continued from the first: its question, the answer, then "again".
    auto prompt = server.lastPrompt();
    ASSERT_EQ(prompt.size(), 3u);
    EXPECT_EQ(prompt[0].content, "hi");
    // The reasoning was kept out of the text deltas, yet it returns to the prompt in its think
    // tags, in front of the answer.
    EXPECT_EQ(prompt[1].content, "<think>plan</think>Hello \xE2\x82\xAC");
    EXPECT_EQ(prompt[2].content, "again");
    // Turns over the socket are stored: GET returns the final response object.
    EXPECT_EQ(results[2]["status"], 200);
    EXPECT_EQ(results[2]["body"], results[0].back()["response"]);
}

// A reply cut inside a character travels as valid UTF-8: the npm client keeps
// the socket, and the next turn continues from the socket's unstored response.
TEST(ClientsResponsesWs, BrokenCharactersInAReplyKeepTheSocket) {
    SKIP_WITHOUT_WS();
    // Traced through the pieces: "a" passes, the lone byte 8B becomes U+FFFD (EF BF BD), E2 82
    // waits for AC and gives the euro sign, and the unfinished F0 9F at the end adds nothing to
    // the deltas. Both turns finish with "length", and the last event is still of type
    // response.completed.
    compattest::ResponsesServer server(scriptOf({"a", "\x8b", "\xE2\x82", "\xAC", "\xF0\x9F"}, "length"));
    json results = runSteps(server, json::array({turn(0, create({{"store", false}})),
                                                 turn(0, create({{"input", "again"}, {"store", false}}),
                                                      {{"previousFrom", 0}})}));
    ASSERT_EQ(results.size(), 2u);
    for (const json& replies : results) {
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies.back()["type"], "response.completed") << replies.back();
        std::string deltas;
        for (const json& r : replies)
            if (r["type"] == "response.output_text.delta") deltas += r["delta"].get<std::string>();
        EXPECT_EQ(deltas, "a\xEF\xBF\xBD\xE2\x82\xAC");
    }
    auto prompt = server.lastPrompt();
    // Three entries show that the second turn found the first one: the question, the answer and
    // "again". Without the earlier response there would be just one.
    ASSERT_EQ(prompt.size(), 3u);
    EXPECT_EQ(prompt[2].content, "again");
}

TEST(ClientsResponsesWs, RefusedMessagesLeaveTheSocketUsable) {
    SKIP_WITHOUT_WS();
    compattest::ResponsesServer server(scriptOf({"ok"}));
    // The rule concerns the presence of these keys, not their values: `stream` false, `background`
    // false and an empty `stream_options` are refused as well.
    const std::string streamRule = "stream/stream_options/background are not allowed over WebSocket";
    // Neither the input nor an earlier response contains a call with the id "call_x", so this
    // output has nothing to answer.
    const json orphanInput = json::array({{{"type", "function_call_output"}, {"call_id", "call_x"}, {"output", "1"}}});
    // String messages are meant to go out as they are, which is how malformed JSON and the input
    // nested 10,000 arrays deep reach the server. The other messages are objects that the client
    // serializes.
    const struct {
        json message;
        // Null means that the wording is not fixed by this test: type, status and code are
        // checked, and the message text must merely be non-empty.
        json expected;
    } cases[] = {
        {"{not json", errorMessage(400, "invalid_request_error", "Invalid JSON in request body")},
        {json::array({1, 2}).dump(), errorMessage(400, "invalid_request_error", "Request must be a JSON object")},
        {create({{"type", "response.cancel"}}), errorMessage(400, "invalid_request_error", "Expected type=response.create")},
        {json({{"model", "tiny"}, {"input", "hi"}}), errorMessage(400, "invalid_request_error", "Expected type=response.create")},
        {create({{"stream", false}}), errorMessage(400, "invalid_request_error", streamRule)},
        {create({{"stream_options", json::object()}}), errorMessage(400, "invalid_request_error", streamRule)},
        {create({{"background", false}}), errorMessage(400, "invalid_request_error", streamRule)},
        {create({{"previous_response_id", "resp_unknown"}}),
         errorMessage(404, "previous_response_not_found", "previous_response_id not found")},
        {create({{"previous_response_id", ""}}),
         errorMessage(404, "previous_response_not_found", "previous_response_id not found")},
        {create({{"input", orphanInput}}),
         errorMessage(400, "invalid_request_error", "function_call_output references a missing call_id")},
        // The handler's own refusals of the input's shape arrive as error messages too.
        {create({{"input", nullptr}}), nullptr},
        {create({{"input", 5}}), nullptr},
        {create({{"input", {{"role", "user"}}}}), nullptr},
        {create({{"input", json::array({1, 2})}}), nullptr},
        {R"({"type":"response.create","model":"tiny","input":)" + std::string(10'000, '[') +
             std::string(10'000, ']') + "}",
         nullptr},
    };
    // Steps are added in the order of `cases`, so `results[i]` belongs to `cases[i]`. The valid
    // turn added at the end shows that the socket still works after all the refusals, since every
    // step uses socket 0.
    json steps = json::array();
    for (const auto& c : cases) steps.push_back(turn(0, c.message));
    steps.push_back(turn(0, create()));
    json results = runSteps(server, steps);
    ASSERT_EQ(results.size(), steps.size());
    // Stops one short of the end, because the last step is the valid turn and has no entry in
    // `cases`.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        // A refusal is a single message with no events before it. The ASSERT also protects the
        // index 0 below.
        ASSERT_EQ(results[i].size(), 1u) << steps[i];
        const json& reply = results[i][0];
        if (cases[i].expected.is_null()) {
            EXPECT_EQ(reply["type"], "error") << reply;
            EXPECT_EQ(reply["status"], 400) << reply;
            EXPECT_EQ(reply["error"]["code"], "invalid_request_error") << reply;
            EXPECT_FALSE(reply["error"]["message"].get<std::string>().empty()) << reply;
        } else {
            EXPECT_EQ(reply, cases[i].expected) << steps[i];
        }
    }
    EXPECT_EQ(results.back().back()["type"], "response.completed");
}

TEST(ClientsResponsesWs, UnstoredResponsesBelongToTheirSocket) {
    SKIP_WITHOUT_WS();
    compattest::ResponsesServer server(scriptOf({"one", " two"}));
    const json notFound = errorMessage(404, "previous_response_not_found", "previous_response_id not found");
    // The order carries the meaning. Step 3 tries the response from socket 1 while socket 0 still
    // holds it, so its refusal comes from the socket and not from a dropped response. Step 4 still
    // finds it after the completed continuation in step 2, but ends incomplete because a limit of
    // 1 token cuts the two-piece reply. Step 5 then repeats the reference and finds nothing.
    json results = runSteps(
        server, json::array({
                    turn(0, create({{"store", false}})),                                     // 0
                    getOf(0),                                                                // 1
                    turn(0, create({{"input", "more"}}), {{"previousFrom", 0}}),             // 2
                    turn(1, create(), {{"previousFrom", 0}}),                                // 3
                    turn(0, create({{"max_output_tokens", 1}}), {{"previousFrom", 0}}),      // 4: incomplete
                    turn(0, create(), {{"previousFrom", 0}}),                                // 5
                    turn(0, create({{"store", "no"}})),                                      // 6
                    getOf(6),                                                                // 7
                }));
    ASSERT_EQ(results.size(), 8u);
    EXPECT_EQ(results[0].back()["type"], "response.completed");
    // With `store` false the response cannot be fetched over HTTP, although the socket that made
    // it can continue from it in step 2.
    EXPECT_EQ(results[1]["status"], 404);
    EXPECT_EQ(results[1]["body"]["error"]["message"], "Response not found");
    // The same socket continues from it; the prompt holds the earlier turn.
    EXPECT_EQ(results[2].back()["response"]["status"], "completed");
    auto prompt = server.lastPrompt();
    ASSERT_EQ(prompt.size(), 3u);
    EXPECT_EQ(prompt[1].content, "one two");
    // Another socket does not see it.
    EXPECT_EQ(results[3], json::array({notFound}));
    // A continuation that ends incomplete drops it.
    EXPECT_EQ(results[4].back()["response"]["status"], "incomplete");
    EXPECT_EQ(results[5], json::array({notFound}));
    // "store" that is not a boolean stores the turn.
    EXPECT_EQ(results[7]["status"], 200);
    EXPECT_EQ(results[7]["body"]["id"], responseId(results[6]));
}

TEST(ClientsResponsesWs, ToolResultsMustAnswerAKnownCall) {
    SKIP_WITHOUT_WS();
    compattest::ResponsesServer server(
        scriptOf({"<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>"}));
    const json tools = json::array({{{"type", "function"},
                                     {"name", "get_weather"},
                                     {"parameters", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}}}});
    // The id "call_other" differs from that of the call made in step 0, so continuing from that
    // response does not make it known.
    const json orphan = json::array({{{"type", "function_call_output"}, {"call_id", "call_other"}, {"output", "?"}}});
    // Call and output share the id "call_own" within one input, so the turn needs no previous
    // response.
    const json pairedInput = json::array(
        {{{"type", "function_call"}, {"call_id", "call_own"}, {"name", "get_weather"}, {"arguments", "{}"}},
         {{"type", "function_call_output"}, {"call_id", "call_own"}, {"output", "21C"}}});
    // Step 1 must come before step 2, because the refused output in step 2 drops the response that
    // both continue from. Step 3 names the same response without a tool output and shows that it
    // is gone. Step 4 names no previous response, so the loss does not affect it.
    json results = runSteps(
        server, json::array({
                    turn(0, create({{"tools", tools}, {"store", false}})),                                  // 0
                    turn(0, create({{"tools", tools}, {"input", json::array()}}), {{"previousFrom", 0}, {"callOutputFrom", 0}}),  // 1
                    turn(0, create({{"tools", tools}, {"input", orphan}}), {{"previousFrom", 0}}),         // 2
                    turn(0, create({{"tools", tools}}), {{"previousFrom", 0}}),                            // 3
                    turn(0, create({{"tools", tools}, {"input", pairedInput}})),                           // 4
                }));
    ASSERT_EQ(results.size(), 5u);
    // An ASSERT, since the later steps build on this call: without it, step 1 would have no id to
    // answer.
    ASSERT_EQ(results[0].back()["response"]["output"][0]["type"], "function_call") << results[0].back();
    // The output answers the call of the socket's own earlier response.
    EXPECT_EQ(results[1].back()["type"], "response.completed") << results[1];
    auto prompt = server.lastPrompt();
    ASSERT_FALSE(prompt.empty());
    EXPECT_EQ(prompt.back().role, "tool");
    EXPECT_EQ(prompt.back().content, "21C");
    // An unmatched output is refused and drops that earlier response.
    EXPECT_EQ(results[2], json::array({errorMessage(400, "invalid_request_error",
                                                    "function_call_output references a missing call_id")}));
    EXPECT_EQ(results[3], json::array({errorMessage(404, "previous_response_not_found", "previous_response_id not found")}));
    // A call of the same input is known too.
    EXPECT_EQ(results[4].back()["type"], "response.completed") << results[4];
}

TEST(ClientsResponsesWs, FailedTurnIsAServerErrorMessage) {
    SKIP_WITHOUT_WS();
    apitest::Script script = scriptOf({"Hel", "lo"});
    // The failure comes after the two text pieces, so the turn breaks once generation is under way
    // rather than being refused at the start.
    script.steps.push_back(apitest::fail());
    compattest::ResponsesServer server(script);
    // Two identical turns on socket 0: the second can get its own error message only if the first
    // failure left the socket open.
    json results = runSteps(server, json::array({turn(0, create()), turn(0, create())}));
    ASSERT_EQ(results.size(), 2u);
    for (const json& replies : results) {
        // Events for the text may come before the error, so the check looks at the last message
        // and not at the number of messages.
        const json& last = replies.back();
        EXPECT_EQ(last["type"], "error") << replies;
        EXPECT_EQ(last["status"], 500);
        EXPECT_EQ(last["error"]["code"], "server_error");
        EXPECT_EQ(last["error"]["message"], "GenerationFailed");
    }
}

// `vantor serve` over a models root with two models: each turn of one socket
// runs on the model it names, as POST /v1/responses does (the socket was
// opened while another model was the default), and a turn naming a model the
// server does not hold is refused with the route's 404 as an error message.
TEST(ClientsResponsesWs, EachTurnRunsOnTheModelItNames) {
    SKIP_WITHOUT_WS();
    // Declared before the server and therefore destroyed after it, so the directory outlives the
    // process that reads the models from it.
    fixtures::TempDir home;
    const std::filesystem::path root = home.path() / ".vantor" / "models";
    fixtures::TinyLlamaSpec other;
    // Another seed gives the second model other weights, so the two answer the same input
    // differently. The comparison further down depends on this, and the ASSERT_NE checks it.
    other.seed = 99;
    fixtures::writeTinyLlamaGguf(root / "alpha" / "model.gguf");
    fixtures::writeTinyLlamaGguf(root / "beta" / "model.gguf", other);
    ::setenv("HOME", home.path().c_str(), 1);
    // Constructed once both model files are written and HOME points at the temporary directory,
    // since the server is to find its models below that home.
    clientstest::VantorServer server(clientstest::VantorServer::ModelsRoot{});
    ASSERT_TRUE(server.listening()) << server.log();

    // Temperature 0 makes the replies repeatable and the limit of 6 keeps them short. HTTP and
    // WebSocket turns share this body, so their texts can be compared exactly.
    auto ask = [](const std::string& model) {
        return json{{"model", model}, {"input", "hello"}, {"max_output_tokens", 6}, {"temperature", 0}};
    };
    // Over HTTP first: alpha, the first model loaded, becomes the default.
    std::map<std::string, std::string> http;
    for (const std::string model : {"alpha", "beta"}) {
        const std::string reply = entry_test::httpPostJson(server.port(), "/v1/responses", ask(model).dump());
        // The body starts 4 bytes after the start of the blank-line marker, the length of
        // "\r\n\r\n". With exceptions turned off, a body that is not JSON becomes a discarded
        // value, so the ASSERT below fails and prints the raw reply.
        const json body = json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
        ASSERT_TRUE(body.is_object()) << reply;
        // The message is taken from the back of `output`, as other items may stand before it.
        http[model] = body["output"].back()["content"][0]["text"];
    }
    ASSERT_NE(http["alpha"], http["beta"]) << "the two models must answer differently";

    // Hides the namespace's `create` inside this test, so that the model and the limits come from
    // `ask` and not from the defaults for "tiny".
    auto create = [&](const std::string& model) {
        json message = ask(model);
        message["type"] = "response.create";
        return message;
    };
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/responses";
    // The socket asks for beta first, while alpha is the default. A server that ignored the name
    // would answer with alpha's text and fail the comparison with `http["beta"]`. The alpha turn
    // then shows that the socket does not stay on beta.
    auto run = clientstest::runClient(
        "responses_ws.mjs",
        {url, json::array({turn(0, create("beta")), turn(0, create("alpha")), turn(0, create("gpt-4o"))}).dump()});
    ASSERT_TRUE(run.ok()) << run.err << server.log();
    ASSERT_EQ(run.json.size(), 3u) << run.json;
    // Pairs each step with the model it named. The reply must report that name and also carry the
    // text this model gave over HTTP, so a right label on the wrong model's output does not pass.
    for (const auto& [step, model] : {std::pair{0, "beta"}, std::pair{1, "alpha"}}) {
        const json& done = run.json[step].back();
        ASSERT_EQ(done["type"], "response.completed") << run.json[step];
        EXPECT_EQ(done["response"]["model"], model);
        EXPECT_EQ(done["response"]["output"].back()["content"][0]["text"], http[model]) << model;
    }
    EXPECT_EQ(run.json[2], json::array({errorMessage(404, "model_not_found",
                                                     "The model 'gpt-4o' does not exist on this server; GET "
                                                     "/v1/models lists the models it serves")}));
}

}  // namespace clients_responses_ws_test
