/*
 * Feeds tool-call texts in several notations to the readers in reply and compares the name and the
 * arguments they give back. Arguments are compared as exact JSON text, so member order and spacing
 * are checked along with the values. Texts that hold no readable call must come back empty. The
 * last tests cover the smaller helpers for a name attribute, argument splitting and Python-style
 * literals.
 */
#include "reply/tool_call_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tool_call_readers_test {

using reply::Json;
using reply::ParsedToolCall;

// Without an arguments or parameters member the call is built from the leftover members: in the
// Paris row id and type are dropped and city becomes the arguments. A name alone, with nothing
// left over, is no call.
TEST(ToolCallReaders, JsonObjectCalls) {
    struct Case {
        std::string text;
        std::optional<ParsedToolCall> call;
    };
    const std::vector<Case> cases = {
        {R"({"name":"f","arguments":{"a":1}})", ParsedToolCall{"f", R"({"a":1})"}},
        {R"({"name":"f","parameters":{"a":[1,2]}})", ParsedToolCall{"f", R"({"a":[1,2]})"}},
        // A string arguments member is kept as it is (checked later).
        {R"({"name":"f","arguments":"{\"a\": broken"})", ParsedToolCall{"f", R"({"a": broken)"}},
        {R"({"name":"f","id":"c1","type":"function","city":"Paris"})", ParsedToolCall{"f", R"({"city":"Paris"})"}},
        {R"({"name":{"name":{"name":"deep","arguments":{}}}})", ParsedToolCall{"deep", "{}"}},
        // Mended: missing "arguments" key, lost opening quote, raw newline in a string, unclosed brackets.
        {R"({"name": "f", {"a": 1}})", ParsedToolCall{"f", R"({"a":1})"}},
        {R"({"name":"f", arguments":{"a":1}})", ParsedToolCall{"f", R"({"a":1})"}},
        {"{\"name\":\"f\",\"arguments\":{\"t\":\"x\ny\"}}", ParsedToolCall{"f", R"({"t":"x\ny"})"}},
        {R"({"name":"f","arguments":{"a":[1,{"b":2)", ParsedToolCall{"f", R"({"a":[1,{"b":2}]})"}},
        {R"({"name":"f"})", std::nullopt},
        {R"({"name":"f","arguments":5})", std::nullopt},
        {R"({"name":5,"arguments":{}})", std::nullopt},
        {R"(["f"])", std::nullopt},
        {"plain words", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(reply::tryParseJsonToolCall(c.text), c.call) << c.text;
}

TEST(ToolCallReaders, FunctionParameterBlocks) {
    auto call = reply::parseHermesToolCall("<function=get><parameter=n>5</parameter><parameter=s>x</parameter></function>");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->name, "get");
    EXPECT_EQ(call->arguments, R"({"n":5,"s":"x"})");

    // A repeated parameter keeps its first value, a name with a space is skipped, and 0x1F stays a
    // string because JSON has no hex numbers. The block is read although its closing function tag
    // is absent.
    call = reply::parseHermesToolCall(
        "<function= search >\n<parameter=q>\n  two words \n</parameter>\n<parameter=q>dup</parameter>"
        "<parameter=bad name>x</parameter><parameter=flag>true</parameter><parameter=e></parameter>"
        "<parameter=hex>0x1F</parameter>");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->name, "search");
    EXPECT_EQ(call->arguments, R"({"q":"two words","flag":true,"e":"","hex":"0x1F"})");
    EXPECT_FALSE(reply::parseHermesToolCall("<function=f"));
    EXPECT_FALSE(reply::parseHermesToolCall("no block"));
}

TEST(ToolCallReaders, ElementSequences) {
    // Here the last of two equal names wins but keeps the first one's place, and values stay
    // strings, so 3 arrives as "3".
    auto call = reply::parseXmlElementToolCall("<name> lookup </name>\n<city>Paris</city> <days>3</days><city>Rome</city>");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->name, "lookup");
    EXPECT_EQ(call->arguments, R"({"city":"Rome","days":"3"})");
    EXPECT_FALSE(reply::parseXmlElementToolCall("<city>Paris</city>"));                       // no name
    EXPECT_FALSE(reply::parseXmlElementToolCall("<name>a</name><tool>b</tool>"));             // two names
    EXPECT_FALSE(reply::parseXmlElementToolCall("<name>a</name> stray <k>v</k>"));            // other bytes
    EXPECT_FALSE(reply::parseXmlElementToolCall("<name>a</name><k>v"));                       // no closer
    // Well formed apart from the length of its element name, 62 characters, which is refused.
    EXPECT_FALSE(reply::parseXmlElementToolCall("<" + std::string(62, 'k') + ">v</" + std::string(62, 'k') + "><name>a</name>"));
    EXPECT_EQ(reply::parseXmlElementArgsJson("<a>1</a><b> x </b>"), R"({"a":"1","b":" x "})");
    EXPECT_FALSE(reply::parseXmlElementArgsJson("   "));
}

TEST(ToolCallReaders, NameAttribute) {
    EXPECT_EQ(reply::dsmlAttr(R"( name="get_weather" other="x")"), "get_weather");
    EXPECT_EQ(reply::dsmlAttr(" name='a b'"), "a b");
    EXPECT_EQ(reply::dsmlAttr(" name=bare>rest"), "bare");
    EXPECT_EQ(reply::dsmlAttr(" name=\"unterminated"), "unterminated");
    // A value cut short by the bracket is empty, while text that ends right after the equals sign
    // has no value at all.
    EXPECT_EQ(reply::dsmlAttr(" name=>"), "");
    EXPECT_FALSE(reply::dsmlAttr(" toolname=\"x\""));
    EXPECT_FALSE(reply::dsmlAttr(" name="));
}

TEST(ToolCallReaders, PythonicPartsAndLiterals) {
    auto parts = [](std::string_view text) {
        std::vector<std::string> out;
        reply::PythonicParts it(text);
        while (auto p = it.next()) out.emplace_back(*p);
        return out;
    };
    EXPECT_EQ(parts("a=1, b='x,y', c=[1,2], d=f(1,2)"),
              (std::vector<std::string>{"a=1", " b='x,y'", " c=[1,2]", " d=f(1,2)"}));
    // Parts number one more than the outer commas, so a trailing comma yields an empty last part
    // and empty text yields one empty part.
    EXPECT_EQ(parts("a,"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(parts(""), (std::vector<std::string>{""}));
    EXPECT_EQ(parts("'it\\'s, ok'"), (std::vector<std::string>{"'it\\'s, ok'"}));

    struct Case {
        std::string text;
        Json value;
    };
    // An empty list slot is dropped, the first of two equal keys wins and the entry with the
    // number key 3 is skipped. Words that are no literal, inf among them, come back as strings.
    const std::vector<Case> cases = {
        {"None", nullptr},
        {" True ", true},
        {"False", false},
        {"1_000", 1000},
        {"-42", -42},
        {"2.5", 2.5},
        {"'a\\nb\\'c\\q'", "a\nb'c\\q"},
        {"\"dq\"", "dq"},
        {"[1, , 'x']", Json::parse(R"([1,"x"])")},
        {"{'k': [True, None], 'k': 2, 3: 'skip', 'n': {'m': 1.5}}", Json::parse(R"({"k":[true,null],"n":{"m":1.5}})")},
        {"some_name", "some_name"},
        {"", ""},
        {"inf", "inf"},
        {"99999999999999999999", 1e20},
    };
    for (const Case& c : cases) EXPECT_EQ(reply::pythonicLiteral(c.text), c.value) << c.text;

    // Deep nesting stays bounded and still yields a value.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    EXPECT_TRUE(reply::pythonicLiteral(deep).is_array());
}

}  // namespace tool_call_readers_test
