/*
 * Tests how a JSON Schema text is compiled into the nodes the grammar runs on. The checks look at
 * the nodes directly: the kind chosen, the canonical enum texts, the bounds kept or dropped, the
 * order of the properties, and a union's table by first byte. Errors are told apart by name. The
 * returned pointers lead into the arena passed in, so a test keeps it alive while it reads them.
 */
#include "constrained/json_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json_schema_test {

using constrained::Json;
using constrained::NodeKind;

// Json::parse throws on malformed text, so a typo in a test's schema ends that test with an
// exception and is not mistaken for a compile error.
base::Result<const constrained::Node*> compile(constrained::Arena& arena, const std::string& text) {
    return constrained::parseNode(arena, Json::parse(text));
}

TEST(JsonSchema, KeywordPrecedenceAndKinds) {
    struct Case {
        std::string schema;
        NodeKind kind;
    };
    // When keywords compete, anyOf and oneOf win over enum and const, and enum wins over type. The
    // case with both const and enum shows just the kind, which is the same for either.
    const std::vector<Case> cases = {
        {"{}", NodeKind::any},
        {"true", NodeKind::any},
        {"false", NodeKind::any},
        {R"({"description":"x"})", NodeKind::any},
        {R"({"type":"string","enum":["a","b"]})", NodeKind::enum_},
        {R"({"enum":[1],"anyOf":[{"type":"null"}]})", NodeKind::union_},
        {R"({"oneOf":[{"type":"null"}],"const":1})", NodeKind::union_},
        {R"({"const":1,"enum":[2]})", NodeKind::enum_},
        {R"({"type":"null"})", NodeKind::null},
        {R"({"type":"boolean"})", NodeKind::boolean},
        {R"({"type":"integer"})", NodeKind::integer},
        {R"({"type":"number"})", NodeKind::number},
        {R"({"type":"array"})", NodeKind::array},
        {R"({"type":"object"})", NodeKind::object},
        {R"({"type":["string","null"]})", NodeKind::union_},
    };
    for (const Case& c : cases) {
        constrained::Arena arena;
        auto node = compile(arena, c.schema);
        ASSERT_TRUE(node) << c.schema << ": " << node.error().describe();
        EXPECT_EQ((*node)->kind, c.kind) << c.schema;
        if (c.kind == NodeKind::any) {
            EXPECT_TRUE((*node)->additional_allowed) << c.schema;
        }
    }
}

TEST(JsonSchema, CanonicalEnumText) {
    constrained::Arena arena;
    // Each value is stored as the JSON text the model must write: strings with quotes and escapes,
    // objects with sorted keys, 1e21 spelled out without an exponent. The last number is 2^64 - 1,
    // which a detour through double would round.
    auto node = compile(arena, R"({"enum":[{"b":1,"a":[true,null]}, "q\"\n", -7, 1.5, 0.1, 1e21, 18446744073709551615]})");
    ASSERT_TRUE(node);
    EXPECT_EQ((*node)->enum_values,
              (std::vector<std::string>{R"({"a":[true,null],"b":1})", R"("q\"\n")", "-7", "1.5", "0.1",
                                        "1000000000000000000000", "18446744073709551615"}));

    auto single = compile(arena, R"({"const":1.5})");
    ASSERT_TRUE(single);
    EXPECT_EQ((*single)->enum_values, std::vector<std::string>{"1.5"});

    // An empty enum is no error; it compiles to a node without values.
    auto empty = compile(arena, R"({"enum":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE((*empty)->enum_values.empty());
}

TEST(JsonSchema, BoundsAndProperties) {
    constrained::Arena arena;
    auto str = compile(arena, R"({"type":"string","minLength":3.0,"maxLength":5000000000,"pattern":"^a+$"})");
    ASSERT_TRUE(str);
    // A length written as 3.0 is not an integer and is ignored without an error, while 5000000000
    // is one but exceeds 4294967295 and is clamped.
    EXPECT_FALSE((*str)->minLength);
    EXPECT_EQ((*str)->maxLength, 0xFFFFFFFFu);  // clamped to 32 bits
    EXPECT_NE((*str)->pattern, nullptr);

    auto negative = compile(arena, R"({"type":"array","minItems":-1,"maxItems":4,"items":{"type":"integer"}})");
    ASSERT_TRUE(negative);
    // A negative bound is dropped on its own; the maximum beside it stays in force.
    EXPECT_FALSE((*negative)->minItems);
    EXPECT_EQ((*negative)->maxItems, 4u);
    ASSERT_NE((*negative)->items, nullptr);
    EXPECT_EQ((*negative)->items->kind, NodeKind::integer);

    auto num = compile(arena, R"({"type":"number","minimum":"5","maximum":7,"exclusiveMinimum":true,"exclusiveMaximum":2.5})");
    ASSERT_TRUE(num);
    // Number bounds of another type are dropped as well: the string "5" is not converted, and the
    // boolean form of exclusiveMinimum has no effect.
    EXPECT_FALSE((*num)->minimum);
    EXPECT_EQ((*num)->maximum, 7.0);
    EXPECT_FALSE((*num)->exclusiveMinimum);
    EXPECT_EQ((*num)->exclusiveMaximum, 2.5);

    auto obj = compile(arena,
                       R"({"type":"object","properties":{"b":{},"a":{"type":"string"},"ab":{}},"required":["ab","zz"]})");
    ASSERT_TRUE(obj);
    const auto& props = (*obj)->properties;
    // Three, not four: "zz" is required but not declared, and it creates no property. The three
    // are sorted by name, so "a" comes before "ab" although the schema gives "b" first.
    ASSERT_EQ(props.size(), 3u);
    EXPECT_EQ(props[0].name, "a");
    EXPECT_EQ(props[1].name, "ab");
    EXPECT_EQ(props[2].name, "b");
    EXPECT_FALSE(props[0].required);
    EXPECT_TRUE(props[1].required);
    EXPECT_EQ(props[0].node->kind, NodeKind::string);
    // Without additionalProperties an object is closed, unlike in JSON Schema itself, where
    // undeclared keys are permitted by default.
    EXPECT_FALSE((*obj)->additional_allowed);

    for (const char* open : {R"({"type":"object","additionalProperties":{}})", R"({"type":"object","additionalProperties":true})"}) {
        auto o = compile(arena, open);
        ASSERT_TRUE(o);
        EXPECT_TRUE((*o)->additional_allowed) << open;
    }
}

TEST(JsonSchema, Errors) {
    // Malformed keywords give InvalidSchema, well-formed ones that are not handled give
    // UnsupportedConstruct. The last case shows that an error deep inside items and anyOf reaches
    // the caller unchanged. The lookahead case needs the raw string delimiter j because its
    // pattern contains )", which would end a plain raw string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("string")", "InvalidSchema"},
        {R"({"anyOf":[]})", "InvalidSchema"},
        {R"({"oneOf":{}})", "InvalidSchema"},
        {R"({"enum":"a"})", "InvalidSchema"},
        {R"({"type":5})", "InvalidSchema"},
        {R"({"type":["string",1]})", "InvalidSchema"},
        {R"({"type":"string","pattern":5})", "InvalidSchema"},
        {R"({"type":"object","properties":[]})", "InvalidSchema"},
        {R"({"type":"object","properties":{},"required":[1]})", "InvalidSchema"},
        {R"({"type":"array","items":[{}]})", "UnsupportedConstruct"},
        {R"({"type":"date"})", "UnsupportedConstruct"},
        {R"j({"type":"string","pattern":"(?=a)"})j", "InvalidPattern"},
        {R"({"type":"string","pattern":"a{4294967295}"})", "InvalidPattern"},
        {R"({"type":"array","items":{"anyOf":[{"type":"date"}]}})", "UnsupportedConstruct"},
    };
    for (const auto& [schema, error] : cases) {
        constrained::Arena arena;
        auto node = compile(arena, schema);
        ASSERT_FALSE(node) << schema;
        EXPECT_EQ(node.error().name, error) << schema;
    }
}

TEST(JsonSchema, NestingIsCapped) {
    // Wraps an empty schema in the given number of arrays; two levels give
    // {"type":"array","items":{"type":"array","items":{}}}.
    auto nested = [](int levels) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += R"({"type":"array","items":)";
        s += "{}";
        for (int i = 0; i < levels; ++i) s += "}";
        return s;
    };
    constrained::Arena arena;
    EXPECT_TRUE(compile(arena, nested(constrained::kMaxDepth)));
    auto deep = compile(arena, nested(constrained::kMaxDepth + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().name, "InvalidSchema");
    // Many faults share the name InvalidSchema, so the detail is checked to prove that the depth
    // limit was the cause.
    EXPECT_NE(deep.error().detail.find("deeper"), std::string::npos);
}

TEST(JsonSchema, UnionDispatchesOnTheFirstByte) {
    constrained::Arena arena;
    auto node = compile(arena, R"({"type":["string","null","integer","number"]})");
    ASSERT_TRUE(node);
    // One slot per possible first byte. A null slot means that no alternative starts with that
    // byte, so the grammar can refuse it right away.
    const auto& by = (*node)->by_first_byte;
    EXPECT_EQ(by['"']->kind, NodeKind::string);
    EXPECT_EQ(by['n']->kind, NodeKind::null);
    EXPECT_EQ(by['7']->kind, NodeKind::number);  // integer and number merge to the wider one
    EXPECT_EQ(by['t'], nullptr);
    EXPECT_EQ(by['{'], nullptr);

    auto enums = compile(arena, R"({"anyOf":[{"enum":["a",1,true]},{"type":"boolean"},{"const":"b"}]})");
    ASSERT_TRUE(enums);
    const constrained::Node* t = (*enums)->by_first_byte['t'];
    ASSERT_EQ(t->kind, NodeKind::enum_);
    // The enum's true and the boolean type meet in slot 't'. The merged node keeps only the text
    // "true", as a value starting with "t" can be nothing else.
    EXPECT_EQ(t->enum_values, std::vector<std::string>{"true"});
    const constrained::Node* q = (*enums)->by_first_byte['"'];
    ASSERT_EQ(q->kind, NodeKind::enum_);
    // Strings from two alternatives end up in one enum node, while the 1 of the first enum is left
    // out because it starts with another byte.
    EXPECT_EQ(q->enum_values, (std::vector<std::string>{"\"a\"", "\"b\""}));

    auto objects = compile(arena, R"({"anyOf":[{"type":"object"},{"type":"object","properties":{"a":{}}}]})");
    ASSERT_TRUE(objects);
    // Two object alternatives share the first byte and are not merged into a closer node: the slot
    // falls back to the shared node that accepts any value, which is why addresses are compared.
    EXPECT_EQ((*objects)->by_first_byte['{'], &constrained::anyNode());
}

}  // namespace json_schema_test
