// Prints the switch record's table as markdown, the generated section of
// docs/tuning.md, or checks or rewrites that section in a file.
//
//   vantor-switch-table                  the table on standard output
//   vantor-switch-table --check <file>   status 1 when the file's section differs
//   vantor-switch-table --update <file>  rewrites the file's section
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include "base/switches.h"

namespace {

// Both markers are searched for byte by byte, newline included. Changing the wording here means
// that files with the old markers are reported as having no section.
constexpr std::string_view kBegin =
    "<!-- switch table: written by vantor-switch-table from the table in lib/base/switches.cpp; edit it there -->\n";
constexpr std::string_view kEnd = "<!-- end of switch table -->\n";

// A bare | would end the table cell, so "a|b" is written as "a\|b".
std::string cell(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

std::string code(std::string_view word) { return "`" + std::string(word) + "`"; }

// What the values of an on/off switch do, from its rule.
std::string ruleValues(const base::SwitchRow& row) {
    switch (row.rule) {
        case base::SwitchRule::on_if_is: return "on for exactly " + code(row.word) + "; off otherwise and unset";
        case base::SwitchRule::off_if_is: return "off for exactly " + code(row.word) + "; on otherwise and unset";
        case base::SwitchRule::on_if_begins:
            return "on for a value beginning with " + code(row.word) + "; off otherwise and unset";
        case base::SwitchRule::off_if_begins:
            return "off for a value beginning with " + code(row.word) + "; on otherwise and unset";
        case base::SwitchRule::on_if_set: return "on for any value, even empty; off unset";
        case base::SwitchRule::on_if_set_but: return "on for any value but exactly " + code(row.word) + "; off unset";
        case base::SwitchRule::text: break;
    }
    // Reached for a text rule, which has no on/off wording. The table asks only for rows whose
    // member is a plain bool.
    return {};
}

std::string table() {
    std::string out = "| Variable | Field | Values and default | What it does |\n|---|---|---|---|\n";
    for (const base::SwitchRow& row : base::switchTable()) {
        // The member's type decides the column: a plain bool gets its text from the rule, anything
        // else uses the values written in its row.
        const bool plain_flag = std::holds_alternative<bool base::Switches::*>(row.member);
        const std::string values = plain_flag ? ruleValues(row) : std::string(row.values);
        out += "| " + code(row.variable) + " | " + code(row.field) + " | " + cell(values) + " | " +
               cell(row.description) + " |\n";
    }
    return out;
}

// Binary mode keeps the bytes as they are, since they are later compared with a newly built text.
// An unreadable file gives nothing, which differs from an empty one.
std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file's text with its section between the markers replaced by `section`;
// nothing when the markers are missing.
std::optional<std::string> withSection(const std::string& text, const std::string& section) {
    const std::size_t begin = text.find(kBegin);
    // The search for the end starts at the begin marker, so an end marker further up is not taken.
    // A missing begin passes npos on, and one test covers both cases.
    const std::size_t end = begin == std::string::npos ? begin : text.find(kEnd, begin);
    if (end == std::string::npos) return std::nullopt;
    const std::size_t from = begin + kBegin.size();
    // Both markers stay: the first part runs through the begin marker and the last part starts at
    // the end marker.
    return text.substr(0, from) + section + text.substr(end);
}

// Builds the whole file as it should be and compares it with what was read, so checking and
// updating share one idea of "current". Returns 0 when nothing differs, 1 when the file cannot be
// read or has no section.
int checkOrUpdate(const char* path, bool update) {
    const std::optional<std::string> text = readFile(path);
    if (!text) {
        std::fprintf(stderr, "%s: cannot be read\n", path);
        return 1;
    }
    const std::optional<std::string> current = withSection(*text, table());
    if (!current) {
        std::fprintf(stderr, "%s: no switch table section (its markers are missing)\n", path);
        return 1;
    }
    // An up-to-date file is left untouched, even with --update.
    if (*current == *text) return 0;
    if (!update) {
        std::fprintf(stderr,
                     "%s: the switch table differs from the switch record; run vantor-switch-table --update %s\n",
                     path, path);
        return 1;
    }
    // Emptying the file here loses nothing that is needed, because the full new text is already in
    // memory.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *current;
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        std::fputs(table().c_str(), stdout);
        return 0;
    }
    const std::string_view mode = argv[1];
    if (argc == 3 && (mode == "--check" || mode == "--update")) return checkOrUpdate(argv[2], mode == "--update");
    std::fprintf(stderr, "usage: vantor-switch-table [--check <file> | --update <file>]\n");
    // Wrong arguments give 2, so a script can tell them from the 1 of a failed check.
    return 2;
}
