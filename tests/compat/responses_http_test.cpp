// POST /v1/responses against the scripted engine: the event stream, reasoning
// and tool calls, stop texts, the store endpoints, compaction and refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "responses_test_support.h"

namespace {

using compattest::json;
using compattest::scriptOf;
using compattest::StreamEvent;

// Parses without exceptions, so a body that is no JSON gives a discarded value and failed checks
// instead of ending the test by a throw. EXPECT is used because ASSERT cannot return from a
// function with a result.
json whole(compattest::ResponsesServer& server, const json& body) {
    auto r = server.post(body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
}

// The body is taken by value, so setting stream does not touch the caller's copy, which some tests
// send again as a whole request. raw, when given, gets head and body as received.
std::vector<StreamEvent> stream(compattest::ResponsesServer& server, json body, std::string* raw = nullptr) {
    body["stream"] = true;
    auto r = server.post(body);
    EXPECT_EQ(r.status, 200) << r.body;
    if (raw) *raw = r.head + r.body;
    return compattest::streamEvents(r.body);
}

// Relies on the last event being the one with the final object. With no events it gives null, and
// the caller's checks fail without reading past the end.
json completedResponse(const std::vector<StreamEvent>& events) {
    return events.empty() ? json() : events.back().data["response"];
}

TEST(ResponsesHttp, StreamedPlainTurn) {
    // Five tokens, of which the third and fourth hold the bytes of one euro sign.
    compattest::ResponsesServer server(scriptOf({"Hel", "lo \"q\"", "\xE2\x82", "\xAC", "!"}));
    std::string raw;
    auto events = stream(server, {{"model", "tiny"}, {"input", "hi"}}, &raw);
    // Four deltas for five tokens, because the third token alone is no complete character and is
    // held back.
    EXPECT_EQ(compattest::eventNames(events),
              (std::vector<std::string>{"response.created", "response.in_progress", "response.output_item.added",
                                        "response.content_part.added", "response.output_text.delta",
                                        "response.output_text.delta", "response.output_text.delta",
                                        "response.output_text.delta", "response.output_text.done",
                                        "response.content_part.done", "response.output_item.done",
                                        "response.completed"}));
    // Numbers run from 0 without gaps over all event kinds; twelve events end at 11, the number
    // the raw check below looks for.
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].data["sequence_number"], i) << i;
        EXPECT_EQ(events[i].data["type"], events[i].name);
    }
    // The bytes on the wire: the stream head, named events, the end marker.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n";
    EXPECT_TRUE(raw.starts_with(head)) << raw;
    EXPECT_NE(raw.find("\r\n\r\nevent: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_"),
              std::string::npos);
    EXPECT_NE(raw.find(",\"sequence_number\":0}\n\nevent: response.in_progress\ndata: {"), std::string::npos);
    // The end marker is a bare data line without event name or sequence number, so it does not
    // count among the events.
    EXPECT_TRUE(raw.ends_with("\"sequence_number\":11}\n\ndata: [DONE]\n\n")) << raw;
    EXPECT_EQ(events[0].data["response"]["status"], "in_progress");
    EXPECT_EQ(events[0].data["response"]["output"], json::array());
    // The character split across two tokens arrives whole, in the second token's delta.
    EXPECT_EQ(events[6].data["delta"], "\xE2\x82\xAC");
    const std::string text = "Hello \"q\"\xE2\x82\xAC!";
    EXPECT_EQ(compattest::joinedDeltas(events, "response.output_text.delta"), text);
    // The done event repeats the full text, so a client that missed deltas can still get it.
    EXPECT_EQ(events[8].data["text"], text);
    json final = completedResponse(events);
    EXPECT_EQ(final["status"], "completed");
    ASSERT_EQ(final["output"].size(), 1u);
    EXPECT_EQ(final["output"][0]["content"][0]["text"], text);
    // The item keeps the id it was announced with, which lets a client match the final object to
    // its events.
    EXPECT_EQ(final["output"][0]["id"], events[2].data["item"]["id"]);
    // Counts tokens, not deltas: 5 against the four deltas sent.
    EXPECT_EQ(final["usage"]["output_tokens"], 5);
}

// The reasoning markups of several model families, fed token by token.
TEST(ResponsesHttp, ReasoningSplitsFromTheAnswer) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool reasoning;  // a reasoning item "plan" is expected
    };
    // The three markups must give the same result, with markers and the line breaks around them
    // removed. In the last case a closing marker comes without an opening one; it is dropped and
    // makes no reasoning item.
    const Case cases[] = {
        {"think", {"<think>", "\n\n", "plan", "</think>", "\n\n", "Hello"}, true},
        {"channel", {"<|channel>thought", "\n", "plan", "<channel|>", "Hello"}, true},
        {"content", {"<|content_thinking|>", "plan", "<|end_message|>", "<|content_text|>", "Hello"}, true},
        {"closer first", {"</think>", "Hello"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        compattest::ResponsesServer server(scriptOf(c.pieces));
        const json body = {{"input", "hi"}, {"reasoning", {{"effort", "low"}}}};
        auto events = stream(server, body);
        // Markers arrive in tokens of their own here, and none of them may leak into either delta
        // stream.
        EXPECT_EQ(compattest::joinedDeltas(events, "response.output_text.delta"), "Hello");
        EXPECT_EQ(compattest::joinedDeltas(events, "response.reasoning_summary_text.delta"), c.reasoning ? "plan" : "");
        json final = completedResponse(events);
        // Reasoning comes first and the message last, so back() finds the message with or without
        // a reasoning item.
        ASSERT_EQ(final["output"].size(), c.reasoning ? 2u : 1u) << final;
        json& message = final["output"].back();
        EXPECT_EQ(message["type"], "message");
        EXPECT_EQ(message["content"][0]["text"], "Hello");
        for (const auto& e : events) {
            if (e.name == "response.output_text.delta") {
                // The index must agree with the place in the final output: 1 behind a reasoning
                // item, otherwise 0.
                EXPECT_EQ(e.data["output_index"], c.reasoning ? 1 : 0);
            }
        }
        if (c.reasoning) {
            EXPECT_EQ(final["output"][0]["type"], "reasoning");
            EXPECT_EQ(final["output"][0]["summary"][0]["text"], "plan");
            // One token for "plan"; markers and line breaks do not count as reasoning.
            EXPECT_EQ(final["usage"]["output_tokens_details"]["reasoning_tokens"], 1);
        }
        // The same script as a whole reply must split in the same way as the streamed one.
        json reply = whole(server, body);
        EXPECT_EQ(reply["output"].back()["content"][0]["text"], "Hello");
        EXPECT_EQ(reply["output"].size(), final["output"].size());
    }
}

// The name stands at the top level of the tool, the form a call is matched against; the nested
// form is tried below.
json weatherTool(const char* name = "get_weather") {
    return {{"type", "function"},
            {"name", name},
            {"parameters", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}}};
}

// arguments is inserted as raw JSON, so callers pass an object's text, not a quoted string.
std::string callMarkup(const std::string& name, const std::string& arguments) {
    return "<tool_call>\n{\"name\": \"" + name + "\", \"arguments\": " + arguments + "}\n</tool_call>";
}

TEST(ResponsesHttp, ToolCallsBecomeFunctionCallItems) {
    // The markup is spread over four tokens, so the call can be recognised just from the joined
    // text.
    compattest::ResponsesServer server(
        scriptOf({"<tool_call>\n", "{\"name\": \"get_weather\", ", "\"arguments\": {\"city\": \"Paris\"}}", "\n</tool_call>"}));
    const json body = {{"input", "weather?"}, {"tools", json::array({weatherTool()})}};
    auto events = stream(server, body);
    // Nothing is sent while generating: the first event after in_progress is the call's.
    EXPECT_EQ(compattest::eventNames(events),
              (std::vector<std::string>{"response.created", "response.in_progress", "response.output_item.added",
                                        "response.function_call_arguments.delta",
                                        "response.function_call_arguments.done", "response.output_item.done",
                                        "response.completed"}));
    json final = completedResponse(events);
    ASSERT_EQ(final["output"].size(), 1u);
    json& call = final["output"][0];
    EXPECT_EQ(call["type"], "function_call");
    EXPECT_EQ(call["name"], "get_weather");
    ASSERT_TRUE(call["arguments"].is_string());
    // Compared as parsed JSON, since spacing inside the argument string is not fixed. The check
    // before it matters: the arguments have to be a string holding JSON, not an object.
    EXPECT_EQ(json::parse(call["arguments"].get<std::string>()), json({{"city", "Paris"}}));
    EXPECT_TRUE(call["call_id"].get<std::string>().starts_with("call_"));
    // Event 5 is response.output_item.done; its item must equal the one in the final object, ids
    // included.
    EXPECT_EQ(events[5].data["item"], call);
    // The declared tools also have to reach the engine's request, not just the check on the
    // output.
    EXPECT_TRUE(server.record.lastSubmit.toolsPresent);
}

TEST(ResponsesHttp, DroppedAndClampedToolCalls) {
    struct Case {
        const char* name;
        std::string output;
        json tools;
        json extra;
        std::size_t calls;
    };
    const std::string twoCalls = callMarkup("get_weather", R"({"city": "Paris"})") + "\n" +
                                 callMarkup("get_time", R"({"city": "Oslo"})");
    // An undeclared name and a tool declared just in nested form both lose the call. With two
    // declared calls both are kept, unless parallel_tool_calls is false, which leaves one.
    const Case cases[] = {
        {"undeclared", callMarkup("launch", "{}"), json::array({weatherTool()}), json::object(), 0},
        {"nested form only", callMarkup("get_weather", R"({"city": "Paris"})"),
         json::array({{{"type", "function"}, {"function", {{"name", "get_weather"}}}}}), json::object(), 0},
        {"parallel", twoCalls, json::array({weatherTool(), weatherTool("get_time")}), json::object(), 2},
        {"not parallel", twoCalls, json::array({weatherTool(), weatherTool("get_time")}),
         {{"parallel_tool_calls", false}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        compattest::ResponsesServer server(scriptOf({c.output}));
        json body = {{"input", "go"}, {"tools", c.tools}};
        body.update(c.extra);
        json reply = whole(server, body);
        std::size_t calls = 0;
        // The comparison adds 1 for a function call and 0 for any other item.
        for (auto& item : reply["output"]) calls += item["type"] == "function_call";
        EXPECT_EQ(calls, c.calls) << reply["output"];
        // With its one call dropped the reply still has a message item, so the output is never
        // empty here.
        if (c.calls == 0) {
            ASSERT_EQ(reply["output"].size(), 1u);
            EXPECT_EQ(reply["output"][0]["type"], "message");
        }
    }
}

// JSON output with a function_call_output in the input: the final answer is
// due, tools are off (even when required) and the text streams live.
TEST(ResponsesHttp, JsonModeAfterAToolResultTurnsToolsOff) {
    // The output is JSON text in two tokens and must come through as text, not be read as a call.
    compattest::ResponsesServer server(scriptOf({"{\"t\":", "21}"}));
    json input = json::array({{{"type", "function_call"}, {"call_id", "c1"}, {"name", "get_weather"}, {"arguments", "{}"}},
                              {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "21C"}}});
    auto events = stream(server, {{"input", input},
                                  {"tools", json::array({weatherTool()})},
                                  {"tool_choice", "required"},
                                  {"text", {{"format", {{"type", "json_object"}}}}}});
    // The tool result in the input outweighs tool_choice "required": the engine gets no tools.
    EXPECT_FALSE(server.record.lastSubmit.toolsPresent);
    // The request names no limit, and the generation still gets this bound.
    EXPECT_EQ(server.record.lastSubmit.maxTokens, 2048u);
    EXPECT_EQ(compattest::joinedDeltas(events, "response.output_text.delta"), "{\"t\":21}");
    auto prompt = server.lastPrompt();
    // The JSON instruction is put in front as a system message. The earlier call becomes an
    // assistant message and its output a tool message that keeps the call_id, which ties the two
    // together.
    ASSERT_EQ(prompt.size(), 3u);
    EXPECT_EQ(prompt[0].role, "system");
    EXPECT_TRUE(prompt[0].content.starts_with("Respond with valid JSON only.")) << prompt[0].content;
    EXPECT_EQ(prompt[1].role, "assistant");
    EXPECT_EQ(prompt[2].role, "tool");
    EXPECT_EQ(prompt[2].tool_call_id, "c1");
}

TEST(ResponsesHttp, SettingsReachTheGeneration) {
    compattest::ResponsesServer server(scriptOf({"ok"}));
    // Values out of range are clamped, not refused: temperature 5 becomes 2 and top_k 2500 becomes
    // 1000. frequency_penalty is mapped onto the repeat penalty as 1 + 0.5 = 1.5.
    json reply = whole(server, {{"input", "hi"},
                                {"temperature", 5},
                                {"top_k", 2500},
                                {"frequency_penalty", 0.5},
                                {"max_output_tokens", 0},
                                {"max_tokens", 100},
                                {"seed", 7}});
    const auto& s = server.record.lastSubmit;
    EXPECT_EQ(s.sampling.temperature, 2.0f);
    EXPECT_EQ(s.sampling.topK, 1000u);
    EXPECT_EQ(s.sampling.repeatPenalty, 1.5f);
    EXPECT_EQ(s.sampling.seed, 7u);
    // max_output_tokens is present, so max_tokens is not looked at, and its 0 means no limit. With
    // the first member absent, as in the last request of this test, the 100 counts.
    EXPECT_EQ(s.maxTokens, api::kUnlimitedTokens);
    // The reply shows the clamped value the generation used, not the 5 that was sent.
    EXPECT_EQ(reply["temperature"], 2);
    EXPECT_TRUE(reply["max_output_tokens"].is_null());
    EXPECT_EQ(reply["top_p"], 1);
    // The model's generation default when the request names no temperature.
    EXPECT_EQ(whole(server, {{"input", "hi"}})["temperature"], 0.7);
    whole(server, {{"input", "hi"}, {"max_tokens", 100}});
    EXPECT_EQ(server.record.lastSubmit.maxTokens, 100u);
}

// Stop texts cut at the earliest place in the text, whichever the list names
// first, live and in the final object; an empty stop text is ignored.
TEST(ResponsesHttp, StopTextsCutAtTheEarliestPlace) {
    // The full text is "Hello there! STOP more". "!" stands at 11 and "STOP" at 13, both within
    // the third token, so the text must be searched for all stops before the cut is made. The list
    // names "STOP" first to catch a search that takes the first entry found.
    compattest::ResponsesServer server(scriptOf({"Hello", " there", "! STOP", " more"}));
    // The number 5 is no text and is skipped like the empty string, without a refusal.
    const json body = {{"input", "hi"}, {"stop", json::array({"STOP", "", "!", 5})}};
    auto events = stream(server, body);
    // The stop text itself is not sent. Once a delta is out it cannot be taken back, so the cut
    // has to be made before sending.
    EXPECT_EQ(compattest::joinedDeltas(events, "response.output_text.delta"), "Hello there");
    json final = completedResponse(events);
    EXPECT_EQ(final["status"], "completed");
    EXPECT_EQ(final["output"][0]["content"][0]["text"], "Hello there");
    // A stop text ends the generation early instead of letting it run on unseen.
    EXPECT_TRUE(server.record.cancelled);
    EXPECT_EQ(whole(server, body)["output"][0]["content"][0]["text"], "Hello there");
    // An empty stop occurs at place 0 of any text; taken literally, it would cut the whole answer.
    EXPECT_EQ(whole(server, {{"input", "hi"}, {"stop", ""}})["output"][0]["content"][0]["text"],
              "Hello there! STOP more");
}

TEST(ResponsesHttp, OutputLimitGivesAnIncompleteStoredResponse) {
    // The script's finish reason "length" is what makes the response incomplete, as the streamed
    // request at the end shows: it names no limit and gets the same status.
    compattest::ResponsesServer server(scriptOf({"a", "b"}, "length"));
    auto r = server.post(json{{"input", "hi"}, {"max_output_tokens", 2}});
    ASSERT_EQ(r.status, 200);
    json reply = json::parse(r.body);
    EXPECT_EQ(reply["status"], "incomplete");
    EXPECT_EQ(reply["incomplete_details"]["reason"], "max_output_tokens");
    auto got = server.call("GET", "/v1/responses/" + reply["id"].get<std::string>());
    EXPECT_EQ(got.status, 200);
    // The stored text is handed back byte for byte, so id, times and member order are those of the
    // first answer.
    EXPECT_EQ(got.body, r.body);
    auto streamed = completedResponse(stream(server, {{"input", "hi"}}));
    EXPECT_EQ(streamed["status"], "incomplete");
}

TEST(ResponsesHttp, StoreChainingGetAndDelete) {
    // The first answer is chained to, read and deleted in turn; the order matters, because the
    // chained turn needs the record that the end of the test removes.
    compattest::ResponsesServer server(scriptOf({"first answer"}));
    auto first = server.post(json{{"input", "hi"}, {"instructions", "sys one"}});
    ASSERT_EQ(first.status, 200);
    const std::string id = json::parse(first.body)["id"];
    auto got = server.call("GET", "/v1/responses/" + id);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, first.body);

    // A new script for the second turn, so that "first answer" in the prompt can just come from
    // the store.
    server.setScript(scriptOf({"second"}));
    whole(server, {{"input", "next"}, {"previous_response_id", id}, {"instructions", "sys two"}});
    auto prompt = server.lastPrompt();
    // Four messages: system, the old question, its answer and the new input. A fifth would mean
    // that both system messages were kept.
    ASSERT_EQ(prompt.size(), 4u);
    EXPECT_EQ(prompt[0].content, "sys two");  // new instructions replace the earlier system message
    EXPECT_EQ(prompt[1].content, "hi");
    EXPECT_EQ(prompt[2].role, "assistant");
    EXPECT_EQ(prompt[2].content, "first answer");
    EXPECT_EQ(prompt[3].content, "next");

    // The answer still has an id, but nothing is kept under it, so reading it and chaining to it
    // both give 404.
    auto unstored = server.post(json{{"input", "hi"}, {"store", false}});
    const std::string gone = json::parse(unstored.body)["id"];
    EXPECT_EQ(json::parse(unstored.body)["store"], false);
    EXPECT_EQ(server.call("GET", "/v1/responses/" + gone).status, 404);
    EXPECT_EQ(server.post(json{{"input", "x"}, {"previous_response_id", gone}}).status, 404);

    auto deleted = server.call("DELETE", "/v1/responses/" + id);
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"id":")" + id + R"(","object":"response","deleted":true})");
    // Deleting twice is a 404 as well, with the same body as a read of an unknown id.
    for (const char* method : {"GET", "DELETE"}) {
        auto after = server.call(method, "/v1/responses/" + id);
        EXPECT_EQ(after.status, 404) << method;
        EXPECT_EQ(after.body, R"({"error":{"message":"Response not found","type":"not_found","param":null,"code":404}})");
    }
    // An empty id after the slash is treated as not found.
    EXPECT_EQ(server.call("GET", "/v1/responses/").status, 404);
}

TEST(ResponsesHttp, RefusedRequests) {
    apitest::Script script = scriptOf({"ok"});
    // The context holds 2 tokens. In this script a message counts as one, so three messages are
    // over the limit and two just fit.
    script.contextSize = 2;
    compattest::ResponsesServer server(script);
    struct Case {
        std::string body;
        int status;
        std::string type;
        std::string message;
    };
    const json twoMessages = json::array({{{"role", "user"}, {"content", "a"}}, {{"role", "user"}, {"content", "b"}}});
    json threeMessages = twoMessages;
    threeMessages.push_back({{"role", "user"}, {"content", "c"}});
    // A missing input and a null input are told apart by their messages. An empty
    // previous_response_id is looked up and not found, instead of being taken as absent.
    const Case cases[] = {
        {"{nope", 400, "invalid_request_error", "Invalid JSON in request body"},
        {"[1]", 400, "invalid_request_error", "Request body must be a JSON object"},
        {R"({"background":false})", 400, "invalid_request_error", "'input' is a required field"},
        {R"({"input":"hi","background":true})", 400, "invalid_request_error",
         "background mode is not supported; remove \"background\": true and run the request synchronously"},
        {R"({"input":"hi","previous_response_id":"resp_unknown"})", 404, "not_found", "previous_response_id not found"},
        {R"({"input":"hi","previous_response_id":""})", 404, "not_found", "previous_response_id not found"},
        {R"({"input":null})", 400, "invalid_request_error", "No valid messages found in 'input'"},
        {json{{"input", threeMessages}}.dump(), 400, "invalid_request_error",
         "Prompt exceeds maximum context length: 3 tokens requested, 2 available"},
    };
    for (const Case& c : cases) {
        auto r = server.postText(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        // No exceptions on parsing, so one bad body fails its own checks and the other cases still
        // run.
        json error = json::parse(r.body, nullptr, false)["error"];
        EXPECT_EQ(error["type"], c.type) << c.body;
        EXPECT_EQ(error["message"], c.message) << c.body;
        EXPECT_EQ(error["code"], c.status) << c.body;
    }
    // The refusals, the one for length included, come before the engine is asked: no generation
    // was submitted for any case.
    EXPECT_EQ(server.record.submits, 0);
    // At the limit passes, and the server keeps serving.
    EXPECT_EQ(whole(server, {{"input", twoMessages}})["status"], "completed");
}

TEST(ResponsesHttp, CompactionRoundTrip) {
    compattest::ResponsesServer server(scriptOf({"ok"}));
    // A conversation with a tool call in the middle, to see what compaction keeps of it.
    json input = json::array({{{"role", "user"}, {"content", "q"}},
                              {{"type", "function_call"}, {"call_id", "c"}, {"name", "f"}},
                              {{"type", "function_call_output"}, {"call_id", "c"}, {"output", "r"}},
                              {{"role", "assistant"}, {"content", "a"}}});
    auto r = server.call("POST", "/v1/responses/compact", json{{"model", "tiny"}, {"input", input}, {"instructions", "s"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    json reply = json::parse(r.body);
    EXPECT_EQ(reply["object"], "response.compaction");
    EXPECT_TRUE(reply["id"].get<std::string>().starts_with("comp_"));
    json item = reply["output"][0];
    EXPECT_EQ(item["type"], "compaction");
    EXPECT_TRUE(item["id"].get<std::string>().starts_with("cmp_"));
    // The compaction reports no tokens used.
    EXPECT_EQ(reply["usage"]["total_tokens"], 0);

    // The item alone is sent back as input. It has to carry the whole earlier conversation by
    // itself, since no previous_response_id is given.
    whole(server, {{"input", json::array({item})}});
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& m : server.lastPrompt()) seen.emplace_back(m.role, m.content);
    // The instructions come back as a system message and the tool result as a tool message. The
    // function_call leaves no message of its own, so four entries remain.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"system", "s"}, {"user", "q"}, {"tool", "r"}, {"assistant", "a"}}));

    auto again = json::parse(server.call("POST", "/v1/responses/compact", json{{"model", "tiny"}, {"input", input}}.dump()).body);
    // Ids are made anew for each compaction, not derived from the input.
    EXPECT_NE(again["id"], reply["id"]);
    struct Case {
        std::string body;
        int status;
    };
    // A missing or empty model gives 422, while bad JSON or a missing input gives 400 and an
    // unknown previous id 404. The last case passes: an input of null is accepted here, unlike in
    // a normal turn, and a previous_response_id that is no string is ignored.
    for (const Case& c : {Case{R"({"model":"","input":"x"})", 422}, Case{R"({"input":"x"})", 422},
                          Case{R"({"model":"m"})", 400}, Case{"nope", 400},
                          Case{R"({"model":"m","input":"x","previous_response_id":"nope"})", 404},
                          Case{R"({"model":"m","input":null,"previous_response_id":5})", 200}})
        EXPECT_EQ(server.call("POST", "/v1/responses/compact", c.body).status, c.status) << c.body;
}

}  // namespace

namespace {

// Turns chaining to, reading and deleting the same ids from several threads:
// every answer is a success or a 404, and the server keeps serving.
TEST(ResponsesHttp, ConcurrentTurnsReadsAndDeletes) {
    // Counts of answers are not checked, since the order of the threads decides which ids still
    // exist; just the set of allowed statuses is fixed.
    compattest::ResponsesServer server(scriptOf({"ok"}));
    // Guards ids, which all four threads read and extend.
    std::mutex mutex;
    std::vector<std::string> ids;
    // Returns a copy made under the lock, because a push_back in another thread may move the
    // strings. Until an id is known it gives "none", which the server answers with 404.
    auto pick = [&](std::size_t salt) {
        std::lock_guard lock(mutex);
        return ids.empty() ? std::string("none") : ids[salt % ids.size()];
    };
    // Threads count surprises here, and the check is made after the join, where one message covers
    // them all.
    std::atomic<int> unexpected{0};
    auto expect = [&](int status) {
        if (status != 200 && status != 404) ++unexpected;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // 4 threads with 15 rounds make 60 turns. The remainders mix the work: streamed and
            // whole turns alternate, i = 1, 4, 7, 10 and 13 chain to an earlier id, and i = 3, 7
            // and 11 delete one.
            for (std::size_t i = 0; i < 15; ++i) {
                json body = {{"input", "hi"}, {"stream", (i + t) % 2 == 0}};
                if (i % 3 == 1) body["previous_response_id"] = pick(i + t);
                auto r = server.post(body);
                expect(r.status);
                // Just whole replies are collected, because a streamed body is a list of events
                // and would not parse as one JSON object. The server call is over by now, so the
                // lock is not held while waiting for an answer.
                if (r.status == 200 && !body["stream"].get<bool>()) {
                    std::lock_guard lock(mutex);
                    ids.push_back(json::parse(r.body)["id"]);
                }
                // Different factors for i and t make the threads meet on the same ids at different
                // rounds.
                expect(server.call("GET", "/v1/responses/" + pick(i * 7 + t)).status);
                // The id stays in the list after the delete, so later picks also hit removed
                // records; that is where the permitted 404 comes from.
                if (i % 4 == 3) expect(server.call("DELETE", "/v1/responses/" + pick(i + 2 * t)).status);
            }
        });
    // All threads must end before this function does, since they use its server, mutex and ids by
    // reference.
    for (auto& th : threads) th.join();
    EXPECT_EQ(unexpected.load(), 0);
    // A last plain turn shows that the server still answers after the concurrent load.
    EXPECT_EQ(whole(server, {{"input", "still there"}})["status"], "completed");
}

}  // namespace
