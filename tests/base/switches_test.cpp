/*
 * Checks how environment variables become a base::Switches record, and that the table behind this
 * reading agrees with the record itself. The first tests pass a handful of variables through
 * readFrom and compare single fields. The table tests walk base::switchTable(), derive from each
 * row a value that must change its field, and compare whole records, so a row that touches a
 * second field is noticed. One test swaps the process-wide record for the length of a block, and
 * the last one reads the header's source text to compare the declared fields with the rows.
 */
#include "base/switches.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <variant>

namespace switches_test {

// The lookup reads the given map instead of the process environment. It hands out pointers into
// the map's strings, which stay valid only while the map lives; a map written inside the call ends
// with that statement, whereas the returned record is read long after it.
base::Switches readFrom(const std::map<std::string, std::string>& environment) {
    return base::readSwitches([&environment](const char* name) -> const char* {
        auto it = environment.find(name);
        // A missing name gives nullptr and an empty value gives a pointer to "", so unset and
        // set-but-empty remain two different inputs.
        return it == environment.end() ? nullptr : it->second.c_str();
    });
}

TEST(Switches, UnsetVariablesGiveTheDefaults) {
    const base::Switches s = readFrom({});
    EXPECT_FALSE(s.mx_eager);
    EXPECT_TRUE(s.fused_256);
    EXPECT_TRUE(s.verify_qmm);
    EXPECT_TRUE(s.suppress_reserved);
    EXPECT_FALSE(s.prefill_trace);
    EXPECT_FALSE(s.kv_grow_linear);
    EXPECT_FALSE(s.force_gpu_family_fallback);
    EXPECT_FALSE(s.prefill_chunk.has_value());
    EXPECT_FALSE(s.mx_row_dots.has_value());
}

TEST(Switches, RowDotsAreChosenOnlyWhenSet) {
    // Comparing the optional with a plain bool also proves that it holds a value: an empty
    // optional equals neither false nor true.
    EXPECT_EQ(readFrom({{"MX_ROW_DOTS", "0"}}).mx_row_dots, false);
    EXPECT_EQ(readFrom({{"MX_ROW_DOTS", "1"}}).mx_row_dots, true);
}

TEST(Switches, EachSwitchKeepsItsOwnParsingRule) {
    // The reader is a lambda without captures, turned into a function pointer, so one table can
    // look at a different field in each case.
    struct Case {
        const char* variable;
        const char* value;
        bool (*read)(const base::Switches&);
        bool expected;
    };
    // The values sit where the rules part: "00" leaves fused_256 on because it is not exactly "0",
    // while "0ff" turns verify_qmm off because only its first character counts. In the same way
    // "1x" is enough for the fallback switch, but "Linear" fails the exact, case-sensitive word.
    const Case cases[] = {
        // Off on exactly "0".
        {"VANTOR_FUSED_256", "0", [](const base::Switches& s) { return s.fused_256; }, false},
        {"VANTOR_FUSED_256", "00", [](const base::Switches& s) { return s.fused_256; }, true},
        {"VANTOR_LOOP_TRIM", "0", [](const base::Switches& s) { return s.loop_trim; }, false},
        {"VANTOR_SLIDING_BLOCK_TRIM", "off", [](const base::Switches& s) { return s.sliding_block_trim; }, true},
        // Off on a leading '0'.
        {"VANTOR_VERIFY_QMM", "0ff", [](const base::Switches& s) { return s.verify_qmm; }, false},
        {"VANTOR_SUPPRESS_RESERVED", "", [](const base::Switches& s) { return s.suppress_reserved; }, true},
        // On for one exact word or a leading character.
        {"MX_EAGER", "1", [](const base::Switches& s) { return s.mx_eager; }, true},
        {"MX_EAGER", "true", [](const base::Switches& s) { return s.mx_eager; }, false},
        {"VANTOR_PREFILL_TRACE", "1", [](const base::Switches& s) { return s.prefill_trace; }, true},
        {"VANTOR_KV_GROW", "linear", [](const base::Switches& s) { return s.kv_grow_linear; }, true},
        {"VANTOR_KV_GROW", "Linear", [](const base::Switches& s) { return s.kv_grow_linear; }, false},
        {"VANTOR_FORCE_GPU_FAMILY_FALLBACK", "1x",
         [](const base::Switches& s) { return s.force_gpu_family_fallback; }, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.read(readFrom({{c.variable, c.value}})), c.expected) << c.variable << "=" << c.value;
}

TEST(Switches, ValueSwitchesKeepTheirText) {
    // Neither value is trimmed or parsed: the leading space survives, and a variable set to
    // nothing holds "" instead of being unset. Only the variable left out, cache_limit, gives a
    // null text below.
    const base::Switches s = readFrom({{"VANTOR_PREFILL_CHUNK", " 64"}, {"VANTOR_RAW_DUMP_FILE", ""}});
    EXPECT_EQ(s.prefill_chunk, " 64");
    EXPECT_EQ(s.raw_dump_file, "");
    EXPECT_STREQ(base::textOf(s.prefill_chunk), " 64");
    EXPECT_EQ(base::textOf(s.cache_limit), nullptr);
}

TEST(Switches, ScopedReplacementRestoresTheProcessRecord) {
    // The expected values derive from the starting one, so the test holds whichever way the
    // process began.
    const bool before = base::switches().swiglu_fused;
    {
        // Copying the current record first keeps the other switches as they are while the
        // replacement is in force.
        base::Switches replaced = base::switches();
        replaced.swiglu_fused = !before;
        const base::ScopedSwitches scoped(replaced);
        EXPECT_EQ(base::switches().swiglu_fused, !before);
    }
    // The end of the inner block destroyed the scoped object, which is what puts the earlier
    // record back.
    EXPECT_EQ(base::switches().swiglu_fused, before);
}


// A value that moves a row's field away from its default under the row's rule.
std::string valueThatFlips(const base::SwitchRow& row) {
    // The added "x" serves two opposite ends. With the word "0", the text "0x" still begins with
    // the word, so a prefix rule fires; under on_if_set_but the same text is no longer the
    // excluded word, so the switch turns on.
    switch (row.rule) {
        case base::SwitchRule::on_if_begins:
        case base::SwitchRule::off_if_begins: return std::string(row.word) + "x";
        // Being set is all this rule asks, and readFrom passes an empty value as a non-null
        // pointer.
        case base::SwitchRule::on_if_set: return "";
        case base::SwitchRule::on_if_set_but: return std::string(row.word) + "x";
        case base::SwitchRule::text: return "v";
        default: return row.word;
    }
}

TEST(SwitchTable, UnsetVariablesGiveTheRecordsInitialValues) {
    // A row whose result for an unset variable differs from the field's initialiser in the record
    // fails here.
    EXPECT_EQ(readFrom({}), base::Switches{});
}

TEST(SwitchTable, EachVariableFillsItsOwnFieldAndNoOther) {
    std::set<std::string> variables;
    for (const base::SwitchRow& row : base::switchTable()) {
        // insert reports false for a name already in the set, which exposes two rows reading the
        // same variable.
        EXPECT_TRUE(variables.insert(row.variable).second) << row.variable << " has two rows";
        // The kind of field and the rule must agree in both directions: a text field needs the
        // text rule, and the text rule needs a text field.
        const bool text_field = std::holds_alternative<std::optional<std::string> base::Switches::*>(row.member);
        EXPECT_EQ(text_field, row.rule == base::SwitchRule::text) << row.variable;
        EXPECT_NE(std::string_view(row.description), "") << row.variable;
        if (!std::holds_alternative<bool base::Switches::*>(row.member))
            EXPECT_NE(std::string_view(row.values), "") << row.variable << " says nothing of its values";

        // Only this row's variable is set, so its field is the only one allowed to differ from the
        // initial record.
        base::Switches changed = readFrom({{row.variable, valueThatFlips(row)}});
        const base::Switches initial;
        // The visitor receives the member pointer with its real type, so one body serves bool and
        // optional fields alike.
        std::visit(
            [&](auto member) {
                EXPECT_NE(changed.*member, initial.*member) << row.variable;
                // Putting the field back leaves a record that must equal the initial one; a
                // difference that remains belongs to another field.
                changed.*member = initial.*member;
            },
            row.member);
        EXPECT_EQ(changed, initial) << row.variable << " also changes another field";
    }
}

TEST(SwitchTable, CoversEveryFieldOfTheRecord) {
    std::ifstream header(VANTOR_SOURCE_DIR "/lib/base/switches.h");
    ASSERT_TRUE(header);
    std::stringstream text;
    text << header.rdbuf();
    const std::string source = text.str();
    // If the opening is not found, begin is npos, and a search starting there gives npos too, so
    // the single assertion on end covers both failures.
    const std::size_t begin = source.find("struct Switches {");
    const std::size_t end = source.find("\n};", begin);
    ASSERT_NE(end, std::string::npos);
    const std::string body = source.substr(begin, end - begin);

    // A member: a bool or an optional, with an initial true or false at most.
    const std::regex field(R"(\n\s+(?:bool|std::optional<[^>]+>)\s+(\w+)(?:\s*=\s*\w+)?;)");
    std::set<std::string> declared;
    // Each match starts at a line feed and stops at the semicolon, which leaves the next line feed
    // for the following member. Group 1 is the member's name.
    for (auto it = std::sregex_iterator(body.begin(), body.end(), field); it != std::sregex_iterator(); ++it)
        declared.insert((*it)[1]);
    std::set<std::string> tabled;
    for (const base::SwitchRow& row : base::switchTable()) tabled.insert(row.field);
    // A floor on the count catches a pattern that has stopped matching the header's style, apart
    // from the comparison of the two sets.
    EXPECT_GT(declared.size(), 50u);
    EXPECT_EQ(declared, tabled);
}

}  // namespace switches_test
