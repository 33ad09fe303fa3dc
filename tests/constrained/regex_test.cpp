/*
 * Compiles patterns into automata and checks the strings they take, the error names of patterns
 * that fail, and the limits on repetition and nesting. The language is tested by running each
 * automaton over a whole string with a small simulator, so the layout of states is free to change
 * as long as exactly one state accepts. The simulator keeps a set of live states, closed over
 * epsilon edges before the first byte and again after each byte. Failing patterns are checked by
 * error name alone, so the wording of the details may change.
 */
#include "constrained/regex.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace regex_test {

// Runs the automaton over the whole input (a plain NFA simulation).
bool matches(const constrained::Pattern& p, std::string_view input) {
    // The set is a copy, grown in place. A state joins the work list only when its insertion is
    // new, so a cycle of epsilon edges ends.
    auto closure = [&](std::set<std::uint32_t> states) {
        std::vector<std::uint32_t> work(states.begin(), states.end());
        while (!work.empty()) {
            const std::uint32_t s = work.back();
            work.pop_back();
            for (const constrained::Edge& e : p.states[s].edges)
                if (e.kind == constrained::EdgeKind::epsilon && states.insert(e.target).second) work.push_back(e.target);
        }
        return states;
    };
    std::set<std::uint32_t> current = closure({p.start});
    for (char c : input) {
        // Where char is signed, '\xC3' is -61; the cast makes it 195, so that bytes above 127
        // compare as unsigned values.
        const auto b = static_cast<std::uint8_t>(c);
        std::set<std::uint32_t> next;
        for (std::uint32_t s : current)
            for (const constrained::Edge& e : p.states[s].edges)
                if ((e.kind == constrained::EdgeKind::byte && e.byte == b) ||
                    (e.kind == constrained::EdgeKind::byteClass && e.byteClass.has(b)))
                    next.insert(e.target);
        // When no edge takes the byte, the set is empty and stays empty, which refuses the rest of
        // the input.
        current = closure(next);
    }
    // Acceptance counts only after the last byte, so a matching prefix isn't enough: "ab" is
    // refused by a|b|c.
    for (std::uint32_t s : current)
        if (p.states[s].accept) return true;
    return false;
}

struct MatchCase {
    std::string pattern;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
};

TEST(Regex, CompiledAutomataAcceptTheirLanguage) {
    // Some rows pin down choices of syntax: a leading ] is a member of its class, \b and \1 stand
    // for the characters b and 1, and a ? or + after a quantifier leaves the language as it was.
    const std::vector<MatchCase> cases = {
        {"^[a-z]+$", {"a", "hello"}, {"", "Hello", "a1"}},
        {"\\d{3}-\\d{4}", {"555-1234"}, {"55-1234", "5555-1234", "555_1234"}},
        {"(?:ab|cd)*", {"", "ab", "cdab", "ababcd"}, {"a", "abc", "ac"}},
        {"[^\\s]{2,5}", {"ab", "abcde", "x-y"}, {"a", "abcdef", "a b"}},
        {"x{0}", {""}, {"x"}},
        {"a{2,}", {"aa", "aaaaa"}, {"a", ""}},
        {"a*?", {"", "aaa"}, {"b"}},
        {"a++", {"a", "aa"}, {""}},
        {"[]a]", {"]", "a"}, {"b", "[]"}},
        {"[a-]", {"a", "-"}, {"b"}},
        {"\\.\\\\\\b\\1", {".\\b1"}, {"x\\b1"}},
        {"\\w\\W\\S", {"a!x"}, {"a!x!", "!!x", "a! "}},
        {"a|b|c", {"a", "b", "c"}, {"ab", ""}},
        {".", {"x", "\xC3"}, {"\n", "xy"}},
        // A two-byte character is two literal bytes; inside a class each byte is a member.
        {"\xC3\xA9", {"\xC3\xA9"}, {"\xC3", "\xA9"}},
        {"[\xC3\xA9]", {"\xC3", "\xA9"}, {"\xC3\xA9"}},
    };
    for (const MatchCase& c : cases) {
        auto compiled = constrained::compilePattern(c.pattern);
        ASSERT_TRUE(compiled) << c.pattern << ": " << compiled.error().detail;
        int accepting = 0;
        for (const constrained::State& s : compiled->states) accepting += s.accept;
        EXPECT_EQ(accepting, 1) << c.pattern;
        for (const std::string& s : c.accepted) EXPECT_TRUE(matches(*compiled, s)) << c.pattern << " on " << s;
        for (const std::string& s : c.refused) EXPECT_FALSE(matches(*compiled, s)) << c.pattern << " on " << s;
    }
}

TEST(Regex, MalformedAndUnsupportedPatternsFail) {
    // A second star fails here, although a*? and a++ compile.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"(?=a)", "UnsupportedConstruct"}, {"(?i)a", "UnsupportedConstruct"}, {"(?<n>a)", "UnsupportedConstruct"},
        {"a{3,2}", "InvalidPattern"},      {"a{", "InvalidPattern"},           {"[abc", "InvalidPattern"},
        {"a)", "InvalidPattern"},          {"*a", "InvalidPattern"},           {"{2}", "InvalidPattern"},
        {"(ab", "InvalidPattern"},         {"ab\\", "InvalidPattern"},         {"a**", "InvalidPattern"},
        {"a{,3}", "InvalidPattern"},       {"a{2", "InvalidPattern"},          {"[z-a]", "InvalidPattern"},
        {"[\\d-z]", "InvalidPattern"},     {"a|*", "InvalidPattern"},          {"a{99999999999}", "InvalidPattern"},
    };
    for (const auto& [pattern, error] : cases) {
        auto compiled = constrained::compilePattern(pattern);
        ASSERT_FALSE(compiled) << pattern;
        EXPECT_EQ(compiled.error().name, error) << pattern;
    }
}

TEST(Regex, HugeRepetitionIsRefusedWithoutBuildingIt) {
    // The nested counts are each within the limit of a single one, but multiply to 1,000,000
    // copies, so the bound has to hold for the product.
    for (std::string pattern : {"a{4294967295}", "a{10001}", "(a{1000}){1000}", "(?:(?:x{100}){100}){100}"}) {
        auto compiled = constrained::compilePattern(pattern);
        ASSERT_FALSE(compiled) << pattern;
        EXPECT_EQ(compiled.error().name, "InvalidPattern") << pattern;
        EXPECT_FALSE(compiled.error().detail.empty()) << pattern;
    }
    EXPECT_TRUE(constrained::compilePattern("a{10000}"));
    EXPECT_TRUE(constrained::compilePattern(".{0,5000}"));

    // Depth 300 fails and depth 200 compiles, so the nesting limit may move between them without
    // breaking this test.
    const std::string deep = std::string(300, '(') + "a" + std::string(300, ')');
    auto compiled = constrained::compilePattern(deep);
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error().name, "InvalidPattern");
    EXPECT_TRUE(constrained::compilePattern(std::string(200, '(') + "a" + std::string(200, ')')));
}

}  // namespace regex_test
