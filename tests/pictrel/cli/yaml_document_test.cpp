// YAML 1.1 scalar forms of the training configuration and the document shape.
#include "cli/yaml_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace yaml_document_test {

// The three scalar kinds are checked by tables. Each helper answers with an optional, so
// std::nullopt means that the text is not a scalar of that kind, and comparing whole optionals
// tests both the refusal and the value.
TEST(YAMLScalars, BooleansIntegersAndNumbers) {
    struct BoolCase {
        const char* text;
        std::optional<bool> value;
    };
    // The words match in any mix of case, as "oFF" shows. The single letter "y" is no boolean
    // here, and "1" and "0" are left to the integer reader, so a number never turns into a flag.
    for (const BoolCase& c : std::vector<BoolCase>{{"true", true}, {"YES", true}, {"On", true}, {"oFF", false},
                                                   {"no", false}, {"False", false}, {"1", std::nullopt},
                                                   {"0", std::nullopt}, {"y", std::nullopt}, {"", std::nullopt}}) {
        EXPECT_EQ(yaml_document::toBool(c.text), c.value) << c.text;
    }
    struct IntCase {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // Underscores may stand between digits but not lead. A leading zero means octal: "017" is 1*8
    // + 7 = 15, while "08" is refused because 8 is no octal digit. The smallest value has no
    // positive counterpart in 64 bits, so its sign must be taken into account before the range
    // check. One past the largest value is refused, not wrapped.
    for (const IntCase& c : std::vector<IntCase>{{"42", 42},
                                                 {"-7", -7},
                                                 {"+3", 3},
                                                 {"1_000", 1000},
                                                 {"0x1F", 31},
                                                 {"0b101", 5},
                                                 {"017", 15},
                                                 {"0", 0},
                                                 {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                                                 {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                                                 {"9223372036854775808", std::nullopt},
                                                 {"12.0", std::nullopt},
                                                 {"1e3", std::nullopt},
                                                 {"_1", std::nullopt},
                                                 {"08", std::nullopt},
                                                 {"", std::nullopt},
                                                 {"ten", std::nullopt}}) {
        EXPECT_EQ(yaml_document::toInt(c.text), c.value) << c.text;
    }
    // This is 2^64 - 1, which toInt could not hold. A conversion that wrapped would give the same
    // number for "-1", hence the next check.
    EXPECT_EQ(yaml_document::toUInt("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(yaml_document::toUInt("-1"), std::nullopt);

    struct FloatCase {
        const char* text;
        std::optional<float> value;
    };
    // Values are compared exactly, so "1e-4" and "0.0001" must both round to the same float as the
    // literal. Integer forms are accepted too, with "0x10" giving 16. "inf", "nan" and "0x1p3" are
    // forms that strtof would take; here infinity and NaN need their leading dot and hexadecimal
    // floats are refused.
    for (const FloatCase& c : std::vector<FloatCase>{{"1e-4", 1e-4f},
                                                     {"0.0001", 1e-4f},
                                                     {"+2.5E+2", 250.0f},
                                                     {"-.5", -0.5f},
                                                     {"3", 3.0f},
                                                     {"1_000.5", 1000.5f},
                                                     {"0x10", 16.0f},
                                                     {".inf", std::numeric_limits<float>::infinity()},
                                                     {"-.INF", -std::numeric_limits<float>::infinity()},
                                                     {"inf", std::nullopt},
                                                     {"nan", std::nullopt},
                                                     {"0x1p3", std::nullopt},
                                                     {"1e", std::nullopt},
                                                     {".", std::nullopt},
                                                     {"fast", std::nullopt}}) {
        EXPECT_EQ(yaml_document::toFloat(c.text), c.value) << c.text;
    }
    // NaN compares unequal to itself, so it cannot be a row of the table. The assertion comes
    // first because the next line dereferences the optional.
    ASSERT_TRUE(yaml_document::toFloat(".NaN"));
    EXPECT_TRUE(std::isnan(*yaml_document::toFloat(".NaN")));
}

TEST(YAMLDocument, NullsAreUnquotedAndDocumentsSingle) {
    // Only the plain spellings and an absent value are null. Quotes make e and f strings, and the
    // mixed case of "nUll" makes g an ordinary string.
    auto doc = yaml_document::parse("a: ~\nb: null\nc: NULL\nd:\ne: \"null\"\nf: 'Null'\ng: nUll\n");
    ASSERT_TRUE(doc) << doc.error().detail;
    // A null value still has a node, unlike the absent key further down, for which find returns a
    // null pointer.
    for (const char* key : {"a", "b", "c", "d"}) {
        ASSERT_NE(doc->find(key), nullptr) << key;
        EXPECT_TRUE(doc->find(key)->isNull()) << key;
    }
    for (const char* key : {"e", "f", "g"}) {
        ASSERT_NE(doc->find(key), nullptr) << key;
        EXPECT_FALSE(doc->find(key)->isNull()) << key;
    }
    EXPECT_EQ(doc->find("missing"), nullptr);

    // An alias must give the full content of its anchor: rank is reached through lora although it
    // is written only under base. Scalars keep their text, so the value is "8" and not a number.
    auto anchored = yaml_document::parse("base: &b {rank: 8}\nlora: *b\n");
    ASSERT_TRUE(anchored);
    ASSERT_NE(anchored->find("lora"), nullptr);
    EXPECT_EQ(anchored->find("lora")->find("rank")->text, "8");

    // In turn: no document at all, two documents, a sequence left open, and a key indented below a
    // finished scalar.
    for (const char* text : {"", "a: 1\n---\nb: 2\n", "a: [1\n", "a: 1\n b: 2\n"}) {
        auto bad = yaml_document::parse(text);
        ASSERT_FALSE(bad) << text;
        EXPECT_EQ(bad.error().name, "parseError") << text;
    }
    // Explicit start and end markers around one document do not count as a second one.
    EXPECT_TRUE(yaml_document::parse("---\na: 1\n...\n"));
}


// Texts that describe far more than they hold are refused while they are
// read, naming the bound: nested aliases ("billion laughs") and a nesting
// of a million flow sequences.
TEST(YAMLDocument, AliasBombsAndDeepNestingAreRefusedWithTheirLimit) {
    // Level a holds nine strings and each later level nine aliases of the level below, so j stands
    // for 9^10 = 3486784401 strings in a few hundred bytes. Level f alone, with 9^6 = 531441,
    // already passes the bound of 100000.
    std::string laughs = "a: &a [\"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\"]\n";
    for (char level = 'b'; level <= 'j'; ++level) {
        // The subtraction yields an int; the cast makes it a letter again, which the string
        // concatenation below needs.
        const char below = static_cast<char>(level - 1);
        laughs += std::string(1, level) + ": &" + level + " [";
        for (int i = 0; i < 9; ++i) laughs += std::string(i ? ", *" : "*") + below;
        laughs += "]\n";
    }
    // The brackets balance, so depth is the only thing wrong with this text. A reader that
    // recursed to the end before checking could exhaust the stack.
    const std::string nested = std::string(1000000, '[') + std::string(1000000, ']');
    struct Case {
        std::string text;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{{laughs, "more than 100000 nodes (aliases expanded)"},
                                           {nested, "nesting deeper than 64"},
                                           {"a: *missing\n", "undefined alias 'missing'"}}) {
        auto bad = yaml_document::parse(c.text);
        ASSERT_FALSE(bad) << c.message;
        EXPECT_EQ(bad.error().name, "parseError");
        EXPECT_EQ(bad.error().detail, c.message);
    }

    // Aliases within the bound still expand, and nesting up to it is read.
    std::string deep = "a: ";
    // The mapping and 63 sequences make 64 nested containers, exactly the bound named in the
    // message above.
    for (int i = 0; i < 63; ++i) deep += "[";
    deep += "1";
    for (int i = 0; i < 63; ++i) deep += "]";
    EXPECT_TRUE(yaml_document::parse(deep + "\n"));
    // One anchor may be used repeatedly: y has two items, and each of them is the whole sequence
    // [1, 2].
    auto shared = yaml_document::parse("x: &x [1, 2]\ny: [*x, *x]\n");
    ASSERT_TRUE(shared) << shared.error().detail;
    ASSERT_EQ(shared->find("y")->items.size(), 2u);
    EXPECT_EQ(shared->find("y")->items[1].items[1].text, "2");
}

}  // namespace yaml_document_test
