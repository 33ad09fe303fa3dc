/*
 * Tests the grammar that decides byte by byte whether a text can still become JSON conforming to a
 * schema. A schema is compiled into nodes, a Grammar starts at the root node, and bytes go in
 * through tryAdvance, while canFinish tells whether the value may end there. Fixed texts pin the
 * exact index of the refused byte. Random walks then let the grammar write texts itself, which a
 * parser and a separate validator must accept. The last tests check the token mask, first against
 * feeding tokens singly and then with a real vocabulary.
 */
#include "constrained/json_grammar.h"

#include "tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace json_grammar_test {

using constrained::Json;
using constrained::Node;
using constrained::NodeKind;

// Compiles a schema into an arena the fixture keeps alive.
struct Compiled {
    // The nodes belong to the arena, so a Compiled has to outlive the grammars started from its
    // root.
    constrained::Arena arena;
    const Node* root = nullptr;
    explicit Compiled(const std::string& schema) {
        auto node = constrained::parseNode(arena, Json::parse(schema));
        // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
        // The failure has to be recorded here, since a grammar on a null root still runs and takes
        // free JSON, as the nesting test shows.
        EXPECT_TRUE(node) << schema;
        root = node ? *node : nullptr;
    }
};

// The index of the first byte the grammar refuses, or -1 when all are accepted.
int rejectedAt(constrained::Grammar& g, std::string_view text) {
    // The grammar stays advanced past the accepted bytes, so a caller can go on from there. A
    // result of -1 only says that the text is a possible beginning, not that the value is
    // complete.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!g.tryAdvance(text[i])) return static_cast<int>(i);
    return -1;
}

int rejectedAt(const std::string& schema, std::string_view text) {
    Compiled c(schema);
    constrained::Grammar g(c.root);
    return rejectedAt(g, text);
}

// Stricter than rejectedAt being -1: the value must also be allowed to end after the last byte.
// "[1" passes the first check and fails this one.
bool accepts(const std::string& schema, std::string_view text) {
    Compiled c(schema);
    constrained::Grammar g(c.root);
    return rejectedAt(g, text) < 0 && g.canFinish();
}

TEST(JsonGrammar, PlainJsonSyntax) {
    EXPECT_TRUE(accepts("{}", "  {\"a\": [1, -2.5e3, true, null, \"x\\u00e9\"]}  "));
    // Holds a two-byte and a four-byte UTF-8 character in raw form, then a surrogate pair written
    // as two escapes.
    EXPECT_TRUE(accepts("{}", "\"\xC3\xA9\xF0\x9F\x98\x80\\ud83d\\ude00\""));
    EXPECT_TRUE(accepts("{}", "0"));
    EXPECT_TRUE(accepts("{}", "-0.5E+12"));

    struct Case {
        std::string text;
        int at;
    };
    const std::vector<Case> refused = {
        {"01", 1},           {"1. ", 2},           {"[1,]", 3},          {"{,}", 1},
        {"- ", 1},           {"[1 2]", 3},         {"{\"a\" 1}", 5},     {"nul ", 3},
        {"\"\\x\"", 2},      {"\"\\u12g4\"", 5},   {"\"a\nb\"", 2},      {"truex", 4},
        {"\"\\udc00\"", 4},  {"\"\\ud800\\u00", 9},  {"\"\\ud800x\"", 7},  {"\"\xC0\xAF\"", 1}, {"\"\xE0\x80\x80\"", 2},
        {"\"\xED\xA0\x80\"", 2}, {"\"\xC3x\"", 2}, {"{} {}", 3},         {"1e+", -1},
    };
    for (const Case& c : refused) EXPECT_EQ(rejectedAt("{}", c.text), c.at) << c.text;
    // The same text is listed above with -1: no byte is wrong, but the exponent still lacks a
    // digit.
    EXPECT_FALSE(accepts("{}", "1e+"));
    EXPECT_FALSE(accepts("{}", "[1"));
}

TEST(JsonGrammar, TypesLengthsAndItems) {
    EXPECT_TRUE(accepts(R"({"type":"integer"})", "12"));
    EXPECT_EQ(rejectedAt(R"({"type":"integer"})", "12.5"), 2);
    // An integer is judged by its spelling, not its value: the exponent is refused although 1e5 is
    // a whole number.
    EXPECT_EQ(rejectedAt(R"({"type":"integer"})", "1e5"), 1);
    EXPECT_TRUE(accepts(R"({"type":"number"})", "12.5"));
    EXPECT_EQ(rejectedAt(R"({"type":"boolean"})", "null"), 0);

    const std::string bounded = R"({"type":"string","minLength":2,"maxLength":3})";
    // A minimum length works by refusing the closing quote: after one character the quote at index
    // 2 is too early. The maximum refuses the next character instead, here "d" at index 4.
    EXPECT_EQ(rejectedAt(bounded, "\"a\""), 2);
    EXPECT_EQ(rejectedAt(bounded, "\"abcd\""), 4);
    EXPECT_TRUE(accepts(bounded, "\"\\u00e9a\""));              // an escape is one character
    EXPECT_TRUE(accepts(bounded, "\"\xC3\xA9\xC3\xA9\""));      // so is a two-byte character
    EXPECT_TRUE(accepts(bounded, "\"\\ud83d\\ude00x\""));       // and a surrogate pair

    EXPECT_TRUE(accepts(R"({"type":"array","maxItems":0})", "[ ]"));
    EXPECT_EQ(rejectedAt(R"({"type":"array","maxItems":0})", "[1]"), 1);
    // The closing bracket is what fails, since a second item is still owed.
    EXPECT_EQ(rejectedAt(R"({"type":"array","minItems":2})", "[1]"), 2);
    EXPECT_EQ(rejectedAt(R"({"type":"array","maxItems":2})", "[1,2,"), 4);  // no comma once full
    EXPECT_EQ(rejectedAt(R"({"type":"array","items":{"type":"string"}})", "[\"a\", 1]"), 6);
}

TEST(JsonGrammar, ObjectKeysAndRequiredMembers) {
    const std::string schema =
        R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})";
    // A missing required member blocks the closing brace, so the object cannot end before "name"
    // has been given.
    EXPECT_EQ(rejectedAt(schema, "{}"), 1);
    EXPECT_EQ(rejectedAt(schema, "{\"nam"), -1);
    // Without additional properties a key is checked while it is being written: "n" begins "name",
    // "i" at index 3 leaves no declared key.
    EXPECT_EQ(rejectedAt(schema, "{\"ni"), 3);
    // The only declared key is used up, so the comma itself is refused, not the quote of a key
    // that could not follow.
    EXPECT_EQ(rejectedAt(schema, "{\"name\":\"x\","), 11);
    EXPECT_TRUE(accepts(schema, "{ \"name\" : \"x\" }"));
    EXPECT_EQ(rejectedAt(schema, "{\"name\":1}"), 8);

    // Undeclared keys take any value when additional properties are allowed.
    const std::string open = R"({"type":"object","properties":{"a":{"type":"integer"}},"additionalProperties":true})";
    EXPECT_TRUE(accepts(open, R"({"a":1,"b\"c\u0041":[{"x":null}]})"));
    // The repeat is noticed at the closing quote, index 9. Until then the key could still grow
    // into an undeclared one such as "ab", which this schema allows.
    EXPECT_EQ(rejectedAt(open, R"({"a":1,"a":2})"), 9);  // a declared key given twice
    EXPECT_TRUE(accepts(R"({"properties":{"meta":{}},"type":"object"})", R"({"meta":{"any":[1,{"k":"v"}]}})"));
    // No properties and no additionalProperties leave only the empty object. The opening quote at
    // index 1 still passes; the first byte of the key does not.
    EXPECT_EQ(rejectedAt(R"({"type":"object"})", R"({"a":1})"), 2);

    // Keys stop at 256 bytes, but a character begun before the limit can be finished.
    const std::string key255 = "{\"" + std::string(255, 'k');
    EXPECT_EQ(rejectedAt("{}", key255 + "x\":1}"), -1);
    // The start is 2 + 255 = 257 bytes long, so "x" at index 257 is key byte 256 and still fits,
    // and "y" at index 258 is refused.
    EXPECT_EQ(rejectedAt("{}", key255 + "xy"), static_cast<int>(key255.size()) + 1);
    EXPECT_EQ(rejectedAt("{}", key255 + "\\u00e9\":1}"), -1);
}

TEST(JsonGrammar, EnumValuesThatArePrefixesOfOthers) {
    const std::string strings = R"({"enum":["a","ab"]})";
    // After "a" two values are still open: the closing quote picks the short one, "b" the long
    // one.
    EXPECT_TRUE(accepts(strings, "\"a\""));
    EXPECT_TRUE(accepts(strings, "\"ab\""));
    EXPECT_EQ(rejectedAt(strings, "\"b\""), 1);

    const std::string numbers = R"({"enum":[1,10]})";
    EXPECT_TRUE(accepts(numbers, "1"));
    EXPECT_TRUE(accepts(numbers, "10"));
    // After "10" no value goes on, so the third digit fails. After "1" the grammar must both allow
    // the end and take a "0", since 1 and 10 share that prefix.
    EXPECT_EQ(rejectedAt(numbers, "100"), 2);
    EXPECT_TRUE(accepts(R"({"type":"array","items":{"enum":[1,10]}})", "[10,1, 10]"));
    EXPECT_TRUE(accepts(R"({"enum":[{"b":1,"a":[true,null]}]})", R"({"a":[true,null],"b":1})"));
    // The canonical text sorts the keys, so "a" must come first and "b" at index 2 is refused,
    // although the object would be equal in meaning.
    EXPECT_EQ(rejectedAt(R"({"enum":[{"b":1,"a":[true,null]}]})", R"({"b":1)"), 2);  // only the canonical text
}

TEST(JsonGrammar, UnionsAcceptExactlyTheirAlternatives) {
    const std::string schema = R"({"type":["string","null"]})";
    EXPECT_TRUE(accepts(schema, "\"x\""));
    EXPECT_TRUE(accepts(schema, "null"));
    EXPECT_EQ(rejectedAt(schema, "12"), 0);
    // The first byte selects the alternative, so a type outside the union fails at index 0.
    EXPECT_EQ(rejectedAt(schema, "{}"), 0);

    const std::string nested = R"({"type":"array","items":{"anyOf":[{"type":"integer"},{"enum":["x",true]}]}})";
    EXPECT_TRUE(accepts(nested, R"([1,"x",true])"));
    // Only true is in the enum. The "f" of false starts no alternative and is refused at once,
    // while "y" below fails one byte later because the quote does start a string value.
    EXPECT_EQ(rejectedAt(nested, R"([false])"), 1);
    EXPECT_EQ(rejectedAt(nested, R"(["y"])"), 2);
}

TEST(JsonGrammar, NestingOverflowAndRestore) {
    constrained::Grammar g(nullptr);
    // Taken before the first byte, as a failed grammar cannot be advanced back into use; only
    // restoring a saved state clears the overflow.
    const constrained::Saved start = g.save();
    // 64 open levels are the limit: the 64th bracket still passes without an overflow, the 65th
    // sets it.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(g.tryAdvance('[')) << i;
    EXPECT_FALSE(g.overflow());
    EXPECT_FALSE(g.tryAdvance('['));
    EXPECT_TRUE(g.overflow());
    EXPECT_FALSE(g.tryAdvance(']'));  // every byte fails until a restore

    g.restoreFrom(start);
    EXPECT_FALSE(g.overflow());
    // Proves that the restore brought back an empty stack and not only a cleared flag: the value
    // opens, nests and closes as in a new grammar.
    EXPECT_EQ(rejectedAt(g, "[[]]"), -1);
    EXPECT_TRUE(g.canFinish());
}

// Whitespace between tokens comes in runs of one line break and four spaces
// or tabs per open level at most: compact and pretty-printed JSON pass, a
// longer run is refused at the byte that overruns it.
TEST(JsonGrammar, WhitespaceRunsAreBounded) {
    const Json doc = Json::parse(R"({"name":"x y","list":[1,{"deep":[true,{"k":null}]}],"empty":{},"n":-2.5})");
    // Four spaces per level is the widest of these layouts and uses the bound up exactly; the tab
    // layout needs only one character per level.
    for (const std::string& text : {doc.dump(), doc.dump(2), doc.dump(4), doc.dump(1, '\t')})
        EXPECT_TRUE(accepts("{}", text)) << text;
    EXPECT_TRUE(accepts("{}", "{\r\n  \"a\" : [1, 2],\r\n  \"b\" : {}\r\n}\r\n"));
    EXPECT_TRUE(accepts("{}", "{\"a\": 1, \n  \"b\": 2}"));  // a space before the line break
    EXPECT_TRUE(accepts("{}", "    7\n    "));             // around a root number
    EXPECT_TRUE(accepts(R"({"enum":["red","blue"]})", "\n\"blue\"\n"));

    struct Case {
        std::string text;
        int at;
    };
    // The index is that of the byte that overruns the run. In "[[" plus nine spaces, the brackets
    // take 0 and 1, the eight permitted spaces 2 to 9, and the ninth is refused at 10. Outside any
    // bracket four spaces are permitted as well, so "     1" fails at 4.
    const std::vector<Case> refused = {
        {"{\n\n", 2},                     // a second line break
        {"{     \"a\":1}", 5},            // five spaces at the first level
        {"[[         1]]", 10},           // eight spaces fit the second level, the ninth does not
        {"{\"a\":\n\t\t\t\t\t1}", 10},    // tabs count like spaces
        {"[\r 1]", 2},                    // "\r" only before "\n"
        {"[1]\n    \n", 8},               // trailing whitespace is one run as well
        {"     1", 4},                    // and leading whitespace
        {"\"red\"\n\n", 6},
    };
    for (const Case& c : refused) {
        // A text that starts with a quote runs against an enum, so that the bound is also tested
        // behind an enum value and not just behind free JSON.
        const std::string schema = c.text.starts_with("\"") ? R"({"enum":["red"]})" : "{}";
        EXPECT_EQ(rejectedAt(schema, c.text), c.at) << c.text;
    }
    // A run ends at the next token and the next one starts afresh.
    EXPECT_TRUE(accepts("{}", "[\n    1,\n    2,\n    3\n]"));
}

// Sampling that prefers whitespace wherever the grammar allows it (as a model
// whose favourite token is a space or a line feed does) still closes the
// value, and soon: after each bounded run only a token that moves on is left.
TEST(JsonGrammar, AWalkPreferringWhitespaceStillCloses) {
    // The order is the preference: whitespace first, closers last, so a closer is picked only when
    // the whitespace run is used up.
    const std::string kPreferred = " \n\t\r\"]}";
    for (const std::string& schema :
         {std::string("{}"), std::string(R"({"enum":["red","green"]})"),
          std::string(R"({"type":"object","properties":{"a":{"type":"boolean"},"b":{"type":"array","maxItems":2}},)"
                      R"("required":["a","b"],"additionalProperties":false})")}) {
        Compiled c(schema);
        constrained::Grammar g(c.root);
        std::string out;
        // The cap ends the loop if the grammar would let whitespace go on without limit; the
        // length check after the loop then fails instead of the test hanging.
        while (out.size() < 400) {
            const constrained::Saved here = g.save();
            // Tries a byte and always restores, so the probes do not affect one another or the
            // real walk. The restore is also what clears an overflow set by the probe.
            auto allowed = [&](std::uint8_t b) {
                const bool ok = g.tryAdvance(b) && !g.overflow();
                g.restoreFrom(here);
                return ok;
            };
            // Inside a string or a key only the quote is preferred (a space there is text).
            const bool inText = g.top().state == constrained::FrameState::string ||
                                (g.top().state == constrained::FrameState::object && g.top().step == 2);
            int pick = -1;
            for (char p : inText ? std::string("\"") : kPreferred)
                if (pick < 0 && allowed(static_cast<std::uint8_t>(p))) pick = static_cast<std::uint8_t>(p);
            // If no preferred byte fits, the lowest permitted one is taken, which keeps the walk
            // repeatable without a random source.
            for (int b = 0; b < 256 && pick < 0; ++b)
                if (allowed(static_cast<std::uint8_t>(b))) pick = b;
            // No byte fits any more. That is the expected end, with the value closed and the
            // trailing whitespace used up; canFinish below tells it from a dead end.
            if (pick < 0) break;
            ASSERT_TRUE(g.tryAdvance(static_cast<std::uint8_t>(pick)));
            out.push_back(static_cast<char>(pick));
        }
        EXPECT_TRUE(g.canFinish()) << schema << "\n" << out.substr(0, 200);
        EXPECT_LT(out.size(), 200u) << schema;
        EXPECT_FALSE(Json::parse(out, nullptr, false).is_discarded()) << out.substr(0, 200);
    }
}

// ---- Property test: random walks of the grammar produce valid, conforming JSON.

std::size_t codePoints(const std::string& s) {
    std::size_t n = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), thus one per character:
    // "caf\xC3\xA9" has five bytes and gives 4.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Checks a parsed value against the node tree without using the grammar, so that a mistake in the
// grammar is not repeated here. It covers the keywords used by the random walk schemas; a schema
// with a pattern or number bounds needs more checks here.
bool validates(const Json& v, const Node& node) {
    switch (node.kind) {
        case NodeKind::any: return true;
        case NodeKind::null: return v.is_null();
        case NodeKind::boolean: return v.is_boolean();
        case NodeKind::integer:
            // A float with no fraction counts as an integer because the parser turns whole numbers
            // beyond 64 bits into doubles, and a random walk can write that many digits.
            return v.is_number_integer() || (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>());
        case NodeKind::number: return v.is_number();
        case NodeKind::string: {
            if (!v.is_string()) return false;
            const std::size_t n = codePoints(v.get<std::string>());
            return (!node.minLength || n >= *node.minLength) && (!node.maxLength || n <= *node.maxLength);
        }
        case NodeKind::enum_: {
            std::string text;
            // Enum values are kept as canonical text, so the value is written the same way and
            // compared as a string.
            constrained::writeCanonical(text, v);
            for (const std::string& value : node.enum_values)
                if (value == text) return true;
            return false;
        }
        case NodeKind::union_:
            for (const Node* alt : node.alternatives)
                if (validates(v, *alt)) return true;
            return false;
        case NodeKind::array: {
            if (!v.is_array()) return false;
            if ((node.minItems && v.size() < *node.minItems) || (node.maxItems && v.size() > *node.maxItems)) return false;
            for (const Json& e : v)
                if (node.items && !validates(e, *node.items)) return false;
            return true;
        }
        case NodeKind::object: {
            if (!v.is_object()) return false;
            for (const auto& [key, member] : v.items()) {
                const constrained::Property* declared = nullptr;
                for (const auto& p : node.properties)
                    if (p.name == key) declared = &p;
                // A declared key is judged by its own node, whatever additional_allowed says; that
                // flag decides only about keys without a declaration.
                if (declared ? !validates(member, *declared->node) : !node.additional_allowed) return false;
            }
            for (const auto& p : node.properties)
                if (p.required && !v.contains(p.name)) return false;
            return true;
        }
    }
    return false;
}

// Picks random allowed bytes until the value may end; past `budget` bytes it
// prefers bytes that close what is open, so that every walk ends.
std::string randomWalk(const Node* root, std::mt19937& rng, std::size_t budget) {
    constrained::Grammar g(root);
    std::string out;
    const std::string closers = "\"]}";
    while (out.size() < 4000) {
        // Within the budget a finished value ends with a chance of one in eight, so that some
        // walks go on, for example with more digits. Beyond the budget it ends at the first
        // chance.
        if (g.canFinish() && (out.size() > budget || rng() % 8 == 0)) return out;
        const constrained::Saved here = g.save();
        std::vector<std::uint8_t> allowed, preferred;
        const bool inExponent = g.top().state == constrained::FrameState::number && g.top().step == 7;
        for (int b = 0; b < 256; ++b) {
            // All 256 bytes are tried from the same state, hence the restore after each one,
            // whether it was accepted or not.
            const bool ok = g.tryAdvance(static_cast<std::uint8_t>(b)) && !g.overflow();
            g.restoreFrom(here);
            if (!ok) continue;
            allowed.push_back(static_cast<std::uint8_t>(b));
            const bool closes = closers.find(static_cast<char>(b)) != std::string::npos;
            // One exponent digit keeps numbers within what a double holds.
            if ((out.size() > budget && closes) || (inExponent && !(b >= '0' && b <= '9'))) preferred.push_back(static_cast<std::uint8_t>(b));
        }
        if (allowed.empty()) {
            if (g.canFinish()) return out;  // the trailing whitespace run is spent: only the end is left
            ADD_FAILURE() << "grammar stuck after: " << out;
            return out;
        }
        // The preference is soft: if no preferred byte is permitted, for instance when a required
        // key is still owed, the choice falls back to all permitted bytes.
        const auto& pool = preferred.empty() ? allowed : preferred;
        // Taking the remainder of the raw mt19937 output, which the standard fixes, gives the same
        // walks with every standard library; the results of the library's distributions may
        // differ.
        const std::uint8_t b = pool[rng() % pool.size()];
        EXPECT_TRUE(g.tryAdvance(b));
        out.push_back(static_cast<char>(b));
    }
    ADD_FAILURE() << "walk did not end: " << out.substr(0, 200);
    return out;
}

TEST(JsonGrammar, RandomWalksParseAndValidate) {
    const std::vector<std::string> schemas = {
        "{}",
        R"({"type":"object","properties":{"name":{"type":"string","maxLength":8},"age":{"type":"integer"},)"
        R"("tags":{"type":"array","items":{"type":"string","minLength":1},"maxItems":3}},"required":["name","age"]})",
        R"({"type":"array","items":{"type":["string","null","boolean"]},"minItems":1,"maxItems":4})",
        R"({"anyOf":[{"type":"number"},{"enum":["red","green",null]},{"type":"array","items":{"const":{"k":[1,2]}}}]})",
        R"({"type":"object","properties":{"a":{"enum":[1,10,100,-1]},"ab":{"type":"boolean"}},"additionalProperties":true})",
        R"({"type":"object","properties":{"inner":{"type":"object","properties":{"x":{"type":"number"}},"required":["x"]}},)"
        R"("required":["inner"]})",
        R"({"type":"string","minLength":3,"maxLength":6})",
        R"({"oneOf":[{"type":"integer"},{"type":"string"},{"type":"object","properties":{"ok":{"type":"boolean"}}}]})",
    };
    std::mt19937 rng(20261217);
    for (const std::string& schema : schemas) {
        Compiled c(schema);
        for (int walk = 0; walk < 150; ++walk) {
            // Budgets run from 12 to 51 and repeat after 40 walks, so both short and longer values
            // are made for each schema.
            const std::string text = randomWalk(c.root, rng, 12 + walk % 40);
            const Json value = Json::parse(text, nullptr, false);
            ASSERT_FALSE(value.is_discarded()) << schema << "\nnot JSON: " << text;
            EXPECT_TRUE(validates(value, *c.root)) << schema << "\ndoes not validate: " << text;
        }
    }
}

// ---- The vocabulary mask agrees with feeding every token on its own.

TEST(JsonGrammar, TokenMaskMatchesTokenByTokenCheck) {
    // Many tokens cross a boundary of the grammar, such as "\":\"" (end of key, colon, start of
    // value), or hold half a character. These are where a mask could differ from checking byte by
    // byte.
    std::vector<std::string> vocab = {"", "{", "\"", "\"name", "\":", " \"", "}", "1", "10", "0", "\"na", "\"nam",
                                      "e\"", "\":\"", "x", "\"}", "\"x\"}", "]", "[", ",", " ", "\xC3", "\xA9", "\xC3\xA9",
                                      "\\u00e9", "\\", "n", "null", "true", "-", ".", "e", "<eos>"};
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        std::string t;
        const std::string alphabet = "{}[]\",:0123456789.-e ntrul\\xa";
        for (int k = 0, len = 1 + static_cast<int>(rng() % 5); k < len; ++k) t.push_back(alphabet[rng() % alphabet.size()]);
        vocab.push_back(t);
    }
    // The index of "<eos>" in the list above. An entry added before it shifts the index, and this
    // number must follow.
    const std::int32_t eos = 32;
    vocab[eos] = "";
    const constrained::TokenTable table = constrained::TokenTable::build(vocab, {eos});

    Compiled c(R"({"type":"object","properties":{"name":{"type":"string"},"n":{"enum":[1,10]},)"
               R"("list":{"type":"array","items":{"type":"number"}},"short":{"type":"string","maxLength":2}},"required":["name"]})");
    // The prefixes stop in the middle of things: in a key, after the enum value 1 that may become
    // 10, in an exponent, between the two bytes of a character, inside an escape, and one
    // character short of a maximum length.
    const std::vector<std::string> prefixes = {"", "{", "{\"na", "{\"name\":\"", "{\"name\":\"x\"",
                                               "{\"name\":\"x\",\"n\":1", "{\"list\":[1", "{\"list\":[1.5e",
                                               "{\"name\":\"\xC3", "{\"name\":\"\\u00", "{\"name\":\"x\"}",
                                               "{\"short\":\"a", "{\"short\":\""};
    for (const std::string& prefix : prefixes) {
        constrained::Grammar g(c.root);
        ASSERT_EQ(rejectedAt(g, prefix), -1) << prefix;
        const constrained::Saved before = g.save();
        constrained::TokenMask mask;
        g.allowedTokens(table, mask);
        // The state is left as it was.
        const constrained::Saved after = g.save();
        ASSERT_EQ(after.frames.size(), before.frames.size());
        // Just one prefix is a complete value; the others lack the closing brace, and some the
        // required "name" as well.
        EXPECT_EQ(g.canFinish(), prefix == "{\"name\":\"x\"}");

        for (std::size_t id = 0; id < vocab.size(); ++id) {
            bool expected;
            if (static_cast<std::int32_t>(id) == eos) {
                expected = g.canFinish();
            } else if (vocab[id].empty()) {
                // A token without bytes would add nothing to the answer, so it must stay masked
                // although feeding it refuses nothing.
                expected = false;
            } else {
                // Works on a copy, so that g stays at the prefix for the next token.
                constrained::Grammar probe = g;
                expected = rejectedAt(probe, vocab[id]) < 0 && !probe.overflow();
            }
            EXPECT_EQ(mask.allowed(static_cast<std::int32_t>(id)), expected) << "prefix " << prefix << " token " << vocab[id];
        }
    }
}

// ---- With a real tokenizer: every token of a conforming answer is allowed in turn.

TEST(JsonGrammar, RealTokenizerTableFollowsAnAnswer) {
    auto tok = tokenizer::loadTokenizer(std::string(VANTOR_TEST_DATA_DIR) + "/tokenizers/gpt2");
    ASSERT_TRUE(tok) << tok.error().describe();
    const constrained::TokenTable table = constrained::TokenTable::fromTokenizer(*tok);
    // Ids index the table directly, so there must be one entry per token of the vocabulary,
    // special ones included.
    ASSERT_EQ(table.size(), tok->vocabSize());
    const std::int32_t eos = static_cast<std::int32_t>(*tok->eos_id);
    EXPECT_TRUE(table.bytes(eos).empty());  // a special token never stands for text

    Compiled c(R"({"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer"}},)"
               R"("required":["city","days"]})");
    constrained::Grammar g(c.root);
    constrained::TokenMask mask;
    const std::string answer = "{\"city\": \"Paris, caf\xC3\xA9s\", \"days\": 12}";
    for (std::uint32_t id : tok->encode(answer)) {
        // The mask holds only for the current state, so it is computed anew before each token, and
        // the token's bytes are fed afterwards.
        g.allowedTokens(table, mask);
        // Holds before the last token too, because the object is still open until that token's
        // bytes are in.
        EXPECT_FALSE(mask.allowed(eos));
        ASSERT_TRUE(mask.allowed(static_cast<std::int32_t>(id))) << "token '" << table.bytes(static_cast<std::int32_t>(id)) << "'";
        // Feeds the bytes from the table, not those of the answer, so a token decoded wrongly in
        // the table shows up here as a refused byte.
        for (char ch : table.bytes(static_cast<std::int32_t>(id))) ASSERT_TRUE(g.tryAdvance(ch));
    }
    g.allowedTokens(table, mask);
    EXPECT_TRUE(mask.allowed(eos));
    // Nothing but the end and trailing whitespace can follow the finished value.
    for (std::int32_t id = 0; id < static_cast<std::int32_t>(table.size()); ++id) {
        if (!mask.allowed(id) || id == eos) continue;
        EXPECT_EQ(table.bytes(id).find_first_not_of(" \t\r\n"), std::string_view::npos) << table.bytes(id);
    }
}

}  // namespace json_grammar_test
