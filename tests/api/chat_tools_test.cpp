/*
 * Checks how model text and the declared tools become tool calls, and how calls are written back
 * as JSON. tools() joins the schema constants into the array a request would carry, and parse()
 * runs api::parseToolCallsForRequest on it and unwraps the result. The cases cover which text
 * counts as a call, which calls are kept, and how arguments are adjusted to the schema. Argument
 * correction is switched by a separate setter and not per call, so a test that turns it off must
 * turn it on again.
 */
#include "api/chat_tools.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace chat_tools_test {

using Json = nlohmann::ordered_json;

constexpr const char* kWeather =
    R"({"type":"function","function":{"name":"weather","parameters":{"type":"object","properties":{"location":{"type":"string"},"unit":{"type":"string"}},"required":["location"]}}})";
// Shares "location" with kWeather and requires nothing, so {"location": "Paris"} fits both tools
// and the choice is ambiguous.
constexpr const char* kMap =
    R"({"type":"function","function":{"name":"map","parameters":{"type":"object","properties":{"location":{"type":"string"},"zoom":{"type":"integer"}}}}})";
// Has a property for each type under test. Only "path" is required, so it is the one that can be
// lifted out of a nested object.
constexpr const char* kTyped =
    R"({"type":"function","function":{"name":"set","parameters":{"type":"object","properties":{"flag":{"type":"boolean"},"count":{"type":"integer"},"ratio":{"type":"number"},"label":{"type":"string"},"opts":{"type":"object"},"path":{"type":"string"},"options":{"type":"object"},"other":{"type":"object"}},"required":["path"]}}})";

std::string tools(std::initializer_list<const char*> list) {
    std::string out = "[";
    // A size above 1 means that something follows the "[", so the comma goes between entries only;
    // an empty list gives "[]".
    for (const char* t : list) out += std::string(out.size() > 1 ? "," : "") + t;
    return out + "]";
}

// A parse error is recorded as a test failure and returned as no calls, so a caller that expects
// an empty result cannot pass by mistake.
std::vector<reply::ParsedToolCall> parse(std::string_view text, std::string_view toolsJson, bool parallel = true) {
    auto calls = api::parseToolCallsForRequest(text, toolsJson, parallel);
    EXPECT_TRUE(calls.has_value());
    return calls ? *calls : std::vector<reply::ParsedToolCall>{};
}

TEST(ChatTools, BareArgumentObjectNeedsExactlyOneFittingTool) {
    const std::string object = R"({"location": "Paris"})";
    EXPECT_TRUE(parse("Here it is " + object, tools({kWeather})).empty());  // not at the start
    EXPECT_TRUE(parse(object, tools({kWeather, kMap})).empty());           // two tools fit
    auto one = parse(object, tools({kWeather}));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].name, "weather");
    EXPECT_EQ(one[0].arguments, object);  // exactly as written
    // The reasoning block and the code fence around the object do not count as leading text,
    // unlike the prose in the first case.
    auto fenced = parse("<think>hm</think>\n```json\n" + object + "\n```", tools({kWeather}));
    ASSERT_EQ(fenced.size(), 1u);
    EXPECT_EQ(fenced[0].arguments, object);
    EXPECT_TRUE(parse(R"({"unit": "C"})", tools({kWeather})).empty());  // required member missing
}

TEST(ChatTools, RawJsonCallsOfUndeclaredToolsAreDropped) {
    const std::string raw = R"({"name": "lookup", "arguments": {"q": 1}})";
    // "lookup" is not among the declared tools, so the call is dropped although its JSON is well
    // formed.
    EXPECT_TRUE(parse(raw, tools({kWeather})).empty());
    EXPECT_EQ(parse(raw, "").size(), 1u);  // no tools declared: kept
    EXPECT_EQ(parse(R"({"name": "weather", "arguments": {"location": "x"}})", tools({kWeather})).size(), 1u);
}

TEST(ChatTools, ParallelFalseKeepsTheFirstCall) {
    std::string text;
    // Three complete calls in a row, told apart by city, so the test can see which one survives.
    for (const char* city : {"A", "B", "C"})
        text += std::string("<tool_call>{\"name\":\"weather\",\"arguments\":{\"location\":\"") + city +
                "\"}}</tool_call>";
    EXPECT_EQ(parse(text, tools({kWeather})).size(), 3u);
    auto first = parse(text, tools({kWeather}), false);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(Json::parse(first[0].arguments)["location"], "A");
}

TEST(ChatTools, ArgumentsAreRepairedAgainstTheSchema) {
    // A value is converted only when it clearly fits the declared type, and otherwise stays as it
    // was. "42" becomes 42 for an integer, but "4.2" becomes a number only where the schema says
    // number; the flag takes 1 but not 2; null is not turned into a string.
    struct Case {
        const char* arguments;
        const char* want;  // the corrected object
    } cases[] = {
        {R"({"path":"p","flag":"False"})", R"({"path":"p","flag":false})"},
        {R"({"path":"p","flag":" yes, "})", R"({"path":"p","flag":true})"},
        {R"({"path":"p","flag":1})", R"({"path":"p","flag":true})"},
        {R"({"path":"p","flag":"maybe"})", R"({"path":"p","flag":"maybe"})"},
        {R"({"path":"p","flag":2})", R"({"path":"p","flag":2})"},
        {R"({"path":"p","count":"42"})", R"({"path":"p","count":42})"},
        {R"({"path":"p","count":"4.2"})", R"({"path":"p","count":"4.2"})"},
        {R"({"path":"p","ratio":"4.2"})", R"({"path":"p","ratio":4.2})"},
        {R"({"path":"p","label":42})", R"({"path":"p","label":"42"})"},
        {R"({"path":"p","label":null})", R"({"path":"p","label":null})"},
        {R"({"path":"p","opts":"{\"a\":1}"})", R"({"path":"p","opts":{"a":1}})"},
        {R"({"path":"p","opts":"[1]"})", R"({"path":"p","opts":"[1]"})"},
        // a required argument buried inside another one moves to the top level
        {R"({"options":{"path":"/x","deep":true}})", R"({"options":{"deep":true},"path":"/x"})"},
        // two different buried copies: nothing moves
        {R"({"options":{"path":"/x"},"other":{"path":"/y"}})", R"({"options":{"path":"/x"},"other":{"path":"/y"}})"},
    };
    for (const auto& c : cases) {
        std::string text = std::string("<tool_call>{\"name\":\"set\",\"arguments\":") + c.arguments + "}</tool_call>";
        auto calls = parse(text, tools({kTyped}));
        ASSERT_EQ(calls.size(), 1u) << c.arguments;
        // Parsing both sides makes spacing irrelevant, but ordered_json also compares member
        // order, so a lifted "path" has to come after "options".
        EXPECT_EQ(Json::parse(calls[0].arguments), Json::parse(c.want)) << c.arguments;
    }
    api::setToolAutocorrect(false);
    auto raw = parse(R"(<tool_call>{"name":"set","arguments":{"path":"p","flag":"False"}}</tool_call>)", tools({kTyped}));
    // Restored before the assertion below, which could leave the test early and keep correction
    // off for later tests.
    api::setToolAutocorrect(true);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(Json::parse(raw[0].arguments)["flag"], "False");
}

TEST(ChatTools, CallsArrayEscapesNamesAndArguments) {
    std::vector<reply::ParsedToolCall> calls{{"a\"b", R"({"k":"v"})", false}, {"c", "{}", false}};
    // The 7 becomes part of each id, followed by the position of the call: call_7_0, call_7_1. The
    // arguments are a JSON string inside the JSON, so their quotes are escaped once more. The
    // comparison is on raw text and thus fixes the member order too.
    EXPECT_EQ(api::toolCallsJson(calls, 7),
              R"([{"id":"call_7_0","type":"function","function":{"name":"a\"b","arguments":"{\"k\":\"v\"}"}},)"
              R"({"id":"call_7_1","type":"function","function":{"name":"c","arguments":"{}"}}])");
}

}  // namespace chat_tools_test
