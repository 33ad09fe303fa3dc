/*
 * Checks the helpers that turn damaged or oddly written tool arguments into strict JSON. One group
 * works on text alone: it cuts out a balanced object, rewrites loose JSON or converts the Gemma
 * notation. The other works against the tools' declared parameters, where small lookups for
 * schema, type and misplaced members are tested first and then the whole correction. Results are
 * compared as exact text, so member order counts.
 */
#include "reply/tool_call_repair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/logger.h"
#include "fixtures/temp_dir.h"

namespace tool_call_repair_test {

using reply::Json;

TEST(ToolCallRepair, BalancedObject) {
    EXPECT_EQ(reply::balancedJsonObject("  say {\"a\":\"}{\",\"b\":{\"c\":1}} tail"), "{\"a\":\"}{\",\"b\":{\"c\":1}}");
    EXPECT_EQ(reply::balancedJsonObject("{\"a\":\"\\\"}\"}x"), "{\"a\":\"\\\"}\"}");
    // A closing brace ahead of the first opening one ends the search, although a complete object
    // follows it.
    EXPECT_FALSE(reply::balancedJsonObject("}{}"));
    EXPECT_FALSE(reply::balancedJsonObject("{\"a\":1"));
    EXPECT_FALSE(reply::balancedJsonObject("no braces"));
}

TEST(ToolCallRepair, LooseRepairWritesStrictJson) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Quotes around hi are kept as text, while in these rows a quote before a comma or a closing
    // bracket ends its string. In the path row \d is no JSON escape, so its backslash is doubled,
    // whereas \n is one and stays. Text around the object is dropped.
    const std::vector<Case> cases = {
        {R"({"q": "say "hi" now", "n": 1})", R"({"q":"say \"hi\" now","n":1})"},
        {R"({"q": "a", "r": "b"})", R"({"q":"a","r":"b"})"},
        {"{\"text\": \"line1\nline2\x01\tend\"}", R"({"text":"line1\nline2\u0001\tend"})"},
        {R"({"a": 1,, "b": 2,})", R"({"a":1,"b":2})"},
        {R"({"a": 1 "b": 2})", R"({"a":1,"b":2})"},
        {R"({"a": [1, "x"y", {"k": true}], "b": {"c": null}})", R"({"a":[1,"x\"y",{"k":true}],"b":{"c":null}})"},
        {R"(prefix {"path": "C:\dir\n", "u": "\u00e9"} suffix)", R"({"path":"C:\\dir\n","u":"\u00e9"})"},
    };
    for (const Case& c : cases) {
        auto repaired = reply::looseRepairToolCallJson(c.in);
        ASSERT_TRUE(repaired) << c.in;
        EXPECT_EQ(*repaired, c.out) << c.in;
    }
    // A string that runs to the end leaves its object unterminated, which stays Malformed.
    for (std::string bad : {"{'a': 1}", "{\"a\": 1", "{\"a\" 1}", "no object", "{\"a\": }", "{\"open\": \"no end"})
        EXPECT_FALSE(reply::looseRepairToolCallJson(bad)) << bad;

    // Forty balanced levels are valid JSON and are still refused, so the repair has a nesting
    // limit.
    std::string deep;
    for (int i = 0; i < 40; ++i) deep += "{\"a\":";
    deep += "1";
    for (int i = 0; i < 40; ++i) deep += "}";
    EXPECT_FALSE(reply::looseRepairToolCallJson(deep));
}

// Returns whatever was written to out, even after a failed step; a caller that needs to know of
// the failure has to pass ok.
std::string gemma(std::string_view text, bool truncated, bool* ok = nullptr) {
    std::string out;
    bool stop = false;
    const reply::Gemma4Step step = reply::convertGemma4Object(out, text, 0, 0, truncated, stop);
    if (ok) *ok = step.ok;
    return out;
}

TEST(ToolCallRepair, Gemma4Arguments) {
    const std::string q = std::string(reply::kGemma4StringToken);
    struct Case {
        std::string in;
        bool truncated;
        std::string out;
    };
    // Bare words such as metric become strings, while numbers, true and null keep their type, and
    // the first of two equal keys wins. With truncated set, an unfinished b is dropped whole,
    // including its finished member c; without it, an open string takes the rest of the text and
    // sheds the trailing backticks, brace and newline.
    const std::vector<Case> cases = {
        {"{city:" + q + "Paris, FR" + q + ",units:metric,days:3,ok:true,x:null}", false,
         R"({"city":"Paris, FR","units":"metric","days":3,"ok":true,"x":null})"},
        {"{a:1,a:2,b:[1," + q + "s" + q + ",{c:false}]}", false, R"({"a":1,"b":[1,"s",{"c":false}]})"},
        {"{\"quoted\":\"json \\\"s\\\"\"}", false, R"({"quoted":"json \"s\""})"},
        // Cut off inside the last member: that member is dropped, the others stay.
        {"{a:1,b:{c:2,d:" + q + "unfinished", true, R"({"a":1})"},
        {"{a:1,b:" + q + "unfinished", true, R"({"a":1})"},
        {"{a:" + q + "rest of text``}\n", false, R"({"a":"rest of text"})"},
        {"{note:first line\nsecond" + q + ",k:1}", false, R"({"note":"first line\nsecond","k":1})"},
    };
    for (const Case& c : cases) {
        bool ok = false;
        const std::string out = gemma(c.in, c.truncated, &ok);
        EXPECT_TRUE(ok) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_TRUE(reply::parseJsonStrict(out).is_object()) << out;
    }
    std::string deep;
    for (int i = 0; i < 70; ++i) deep += "{a:";
    // Starts as true so that the failure has to come from the converter.
    bool ok = true;
    gemma(deep, false, &ok);
    EXPECT_FALSE(ok);
}

TEST(ToolCallRepair, SchemaFunctions) {
    const Json tools = Json::parse(R"([
        {"type":"function","function":{"name":"weather","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}},
        {"name":"search","input_schema":{"type":"object"}},
        {"name":"broken","parameters":"nope"},
        {"name":"weather","parameters":{"other":true}}])");
    const Json* weather = reply::toolParametersFor(tools, "weather");
    ASSERT_NE(weather, nullptr);
    EXPECT_TRUE(weather->contains("properties"));  // the first tool of a name decides
    ASSERT_NE(reply::toolParametersFor(tools, "search"), nullptr);
    // Parameters that are not an object count as none, just like an unknown tool name.
    EXPECT_EQ(reply::toolParametersFor(tools, "broken"), nullptr);
    EXPECT_EQ(reply::toolParametersFor(tools, "missing"), nullptr);
    EXPECT_EQ(reply::toolParametersFor(Json::array(), "weather"), nullptr);

    EXPECT_EQ(reply::declaredJsonType(Json::parse(R"({"type":["null","integer"]})")), "integer");
    EXPECT_EQ(reply::declaredJsonType(Json::parse(R"({"type":"string"})")), "string");
    EXPECT_FALSE(reply::declaredJsonType(Json::parse(R"({"type":["null"]})")));

    using K = Json::value_t;
    EXPECT_TRUE(reply::jsonTypeMatches(K::number_unsigned, "number"));
    EXPECT_FALSE(reply::jsonTypeMatches(K::number_float, "integer"));
    // A null value fits the declared object type, and a type name outside the JSON Schema set
    // accepts a string.
    EXPECT_TRUE(reply::jsonTypeMatches(K::null, "object"));
    EXPECT_TRUE(reply::jsonTypeMatches(K::string, "custom"));
    EXPECT_FALSE(reply::jsonTypeMatches(K::string, "boolean"));

    EXPECT_TRUE(reply::containerItemDeclares(Json::parse(R"({"items":{"properties":{"id":{}}}})"), "id"));
    // An items member takes precedence even when it is not an object, so the id under properties
    // goes unseen.
    EXPECT_FALSE(reply::containerItemDeclares(Json::parse(R"({"items":[],"properties":{"id":{}}})"), "id"));
    EXPECT_TRUE(reply::containerItemDeclares(Json::parse(R"({"properties":{"id":{}}})"), "id"));

    Json object = Json::parse(R"({"a":1,"id":"x","b":2})");
    // The last argument asks for removal: the found member leaves its holder, as the dump shows.
    EXPECT_EQ(reply::buriedParamIn(object, "id", "string", true), Json("x"));
    EXPECT_EQ(object.dump(), R"({"a":1,"b":2})");
    Json agree = Json::parse(R"([{"id":3},{"id":3}])");
    EXPECT_EQ(reply::buriedParamIn(agree, "id", "integer", true), Json(3));
    EXPECT_EQ(agree.dump(), "[{},{}]");
    Json disagree = Json::parse(R"([{"id":3},{"id":4}])");
    EXPECT_FALSE(reply::buriedParamIn(disagree, "id", "integer", false));
    Json floats = Json::parse(R"([{"id":1.5},{"id":1.5}])");
    // Equal holders are not enough for floats; unlike the integers above, they are refused.
    EXPECT_FALSE(reply::buriedParamIn(floats, "id", "number", false));
}

TEST(ToolCallRepair, CorrectionsAgainstTheDeclaredSchema) {
    const Json tools = Json::parse(R"([{"type":"function","function":{"name":"book","parameters":{
        "type":"object",
        "properties":{"city":{"type":"string"},"nights":{"type":"integer"},"price":{"type":"number"},
                      "late":{"type":"boolean"},"guests":{"type":"array","items":{"type":"object","properties":{"age":{},"city":{}}}},
                      "options":{"type":"object"},"note":{"type":"string"}},
        "required":["city","nights"]}}}])");

    // Values from tag markups arrive as strings and take their declared types.
    auto fixed = reply::correctToolArguments(
        tools, "book",
        R"({"city":"Oslo","nights":" 3 ","price":"12.5","late":"true","guests":"[{\"age\": 4}]","options":"{'x': 1}","note":7})");
    ASSERT_TRUE(fixed);
    // The single-quoted options text cannot be repaired and stays a string; note goes the other
    // way, from 7 to "7".
    EXPECT_EQ(*fixed, R"({"city":"Oslo","nights":3,"price":12.5,"late":true,"guests":[{"age":4}],"options":"{'x': 1}","note":"7"})");

    // Near-JSON in a string is re-emitted loosely.
    auto loose = reply::correctToolArguments(tools, "book", R"({"city":"Oslo","nights":1,"guests":"[{\"age\": 4,}]"})");
    ASSERT_TRUE(loose);
    EXPECT_EQ(*loose, R"({"city":"Oslo","nights":1,"guests":[{"age":4}]})");

    // A required parameter written inside another argument is lifted.
    auto lifted = reply::correctToolArguments(tools, "book", R"({"options":{"city":"Rome","x":1},"nights":2})");
    ASSERT_TRUE(lifted);
    EXPECT_EQ(*lifted, R"({"options":{"x":1},"nights":2,"city":"Rome"})");
    // ... but not out of a container whose schema declares it, nor when holders disagree.
    EXPECT_FALSE(reply::correctToolArguments(tools, "book", R"({"guests":[{"city":"x"}],"nights":1})"));
    EXPECT_FALSE(reply::correctToolArguments(tools, "book", R"({"options":{"city":"A"},"note":{"city":"B"},"nights":1})"));

    // An empty result covers three cases here: arguments that already fit, a tool that is not
    // declared and text that is not JSON. The result does not tell them apart.
    EXPECT_FALSE(reply::correctToolArguments(tools, "book", R"({"city":"Oslo","nights":2})"));
    EXPECT_FALSE(reply::correctToolArguments(tools, "unknown", R"({"nights":"2"})"));
    EXPECT_FALSE(reply::correctToolArguments(tools, "book", "not json"));
}

}  // namespace tool_call_repair_test
