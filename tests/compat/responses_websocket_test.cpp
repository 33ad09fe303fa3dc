// The parts of a WebSocket turn that need no socket: the request rewritten as
// a streamed, stored turn, and the check of tool results against known calls.
#include <gtest/gtest.h>

#include "compat/responses_websocket.h"

namespace responses_websocket_test {

using responses::Json;

// The body is compared as text, so member order counts. "type" is dropped, and a flag the message
// lacks is appended, "stream" before "store".
TEST(ResponsesWebSocket, TurnBodyStreamsAndStores) {
    const struct {
        const char* message;
        const char* body;
    } cases[] = {
        {R"({"type":"response.create","model":"m","input":"hi"})", R"({"model":"m","input":"hi","stream":true,"store":true})"},
        // "store" keeps its place and is always true; member order and values are kept.
        {R"({"store":false,"type":"response.create","temperature":0.7,"metadata":{"b":1,"a":[1.5]}})",
         R"({"store":true,"temperature":0.7,"metadata":{"b":1,"a":[1.5]},"stream":true})"},
        {R"({"type":"response.create","store":"no","input":"a\"b"})", R"({"store":true,"input":"a\"b","stream":true})"},
        {R"({"type":"response.create"})", R"({"stream":true,"store":true})"},
    };
    // Even a "store" of the wrong type, such as "no", is overwritten with true at its old
    // position.
    for (const auto& c : cases) EXPECT_EQ(responses::turnBody(Json::parse(c.message)), c.body) << c.message;
}

TEST(ResponsesWebSocket, OrphanToolResults) {
    // With an empty cache and no previous response id, only calls inside the input itself can make
    // a result known.
    const responses::LocalCache none;
    // The expected value is the id of a result without a call. A call may stand after its result
    // in the list. An id that is missing or not a string is reported as "", which differs from
    // nullopt, where nothing is orphaned. Items that are no results, such as a message with a
    // call_id or a bare string, are passed over.
    const struct {
        const char* input;
        std::optional<std::string> orphan;
    } cases[] = {
        {R"("text")", std::nullopt},
        {R"([{"type":"function_call_output","call_id":"c1"}])", "c1"},
        {R"([{"type":"function_call_output","call_id":"c1"},{"type":"function_call","call_id":"c1"}])", std::nullopt},
        {R"([{"type":"function_call","call_id":"c1"},{"type":"function_call_output","call_id":"c2"}])", "c2"},
        {R"([{"type":"function_call_output","call_id":7}])", ""},
        {R"([{"type":"message","call_id":"c9"},"loose",{"type":"function_call_output"}])", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(responses::orphanFunctionCallOutputId(Json::parse(c.input), std::nullopt, none), c.orphan) << c.input;
}

TEST(ResponsesWebSocket, ToolCallsOfTheCachedPreviousResponseAreKnown) {
    auto previous = std::make_shared<responses::StoredResponse>();
    previous->id = "resp_local";
    chat::Message assistant;
    assistant.role = "assistant";
    // The call id comes first; it is what the "call_id" of the tool result below has to match.
    assistant.tool_calls = std::vector<chat::ToolCall>{{"call_a", "f", "{}"}};
    previous->messages.push_back(assistant);
    responses::LocalCache cache;
    cache.put(previous);
    const Json input = Json::parse(R"([{"type":"function_call_output","call_id":"call_a"}])");
    EXPECT_EQ(responses::orphanFunctionCallOutputId(input, "resp_local", cache), std::nullopt);
    // The same cache and input, but an id the cache does not hold: the stored call does not count,
    // so call_a is an orphan again.
    EXPECT_EQ(responses::orphanFunctionCallOutputId(input, "resp_other", cache), "call_a");
}

}  // namespace responses_websocket_test
