/*
 * Turns the text of switches into flags, bounded numbers and layer selections. The functions take
 * raw strings that may be null, and null means the switch is absent: each function has its own
 * answer for that. Malformed numbers give the caller's fallback, while a malformed layer list
 * stops matching at the point of the error. The one piece of state is a flag that limits the
 * warning about unknown boolean words to a single line.
 */
#include "keel/gpu/keel_gpu_switches.h"

#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "base/text.h"

namespace {

// Shared by all switch names: after the first bad value, later ones are accepted silently, even
// under another name.
bool bool_warning_issued = false;

// The cast matters because std::isspace is undefined for negative values other than EOF, which a
// plain char above 127 can be.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool word_in(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view word : words) {
        if (base::equalsIgnoringCase(text, word)) return true;
    }
    return false;
}

// Reads an optionally signed decimal number at `at` (leading whitespace
// skipped); a negative number wraps. False without digits or on overflow.
bool read_number(std::string_view text, std::size_t& at, std::uint64_t& value) {
    while (at < text.size() && is_space(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::size_t digits = 0;
    std::uint64_t n = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        const std::uint64_t d = static_cast<std::uint64_t>(text[at] - '0');
        // Checks before multiplying, so n * 10 + d cannot overflow; 18446744073709551615 is still
        // accepted and one more is refused.
        if (n > (UINT64_MAX - d) / 10) return false;
        n = n * 10 + d;
        ++at;
        ++digits;
    }
    if (digits == 0) return false;
    value = negative ? 0 - n : n;
    return true;
}

}  // namespace

// Returns -1 for absent, 0 for off and 1 for on, so a caller can tell an unset switch from one
// turned off. A blank value counts as on, as does an unknown word.
int keel_gpu_word_switch(const char* name, const char* raw) {
    if (raw == nullptr) return -1;
    const std::string_view value = base::trim(raw);
    if (value.empty() || word_in(value, {"1", "yes", "true", "on"})) return 1;
    if (word_in(value, {"0", "false", "no", "off"})) return 0;
    if (!bool_warning_issued) {
        bool_warning_issued = true;
        std::fprintf(stderr, "keel: invalid Metal boolean environment value %s=%.*s; treating presence as enabled\n", name,
                     static_cast<int>(value.size()), value.data());
    }
    return 1;
}

// The bounds are treated differently: below min gives the fallback, above max is clamped. With
// fallback 8, min 1 and max 64, "0" gives 8, "100" gives 64 and "12x" gives 8, since only
// whitespace may follow the number.
std::uint64_t keel_gpu_text_u64(const char* raw, std::uint64_t fallback, std::uint64_t min, std::uint64_t max) {
    if (raw == nullptr) return fallback;
    const std::string_view text = raw;
    std::size_t at = 0;
    std::uint64_t value = 0;
    if (base::trim(text).empty() || !read_number(text, at, value)) return fallback;
    while (at < text.size() && is_space(text[at])) ++at;
    if (at != text.size() || value < min) return fallback;
    return value > max ? max : value;
}

// Stricter at the start and looser at the end than keel_gpu_text_u64: the first character must be
// a digit, but reading just stops at the first non-digit, so "12abc" gives 12 and " 12" gives the
// fallback.
std::uint32_t keel_gpu_switch_count(const char* text, std::uint32_t fallback) {
    if (text == nullptr || !std::isdigit(static_cast<unsigned char>(*text))) return fallback;
    std::uint64_t value = 0;
    for (const char* c = text; std::isdigit(static_cast<unsigned char>(*c)); ++c) {
        value = value * 10 + static_cast<std::uint64_t>(*c - '0');
        // Checked after every digit, which also keeps the 64-bit accumulator far from overflowing.
        if (value > UINT32_MAX) return fallback;
    }
    return static_cast<std::uint32_t>(value);
}

// Accepts single layers and inclusive ranges separated by commas, blanks before an entry being
// skipped: "2, 5-7" matches 2, 5, 6 and 7. A null or blank list matches every layer.
int keel_gpu_profile_layer_value_match(const char* list, std::uint32_t layer) {
    if (list == nullptr) return 1;
    const std::string_view text = base::trim(list);
    if (text.empty() || base::equalsIgnoringCase(text, "all")) return 1;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ',' || text[at] == ' ' || text[at] == '\t')) ++at;
        if (at == text.size()) return 0;
        std::uint64_t first = 0;
        if (!read_number(text, at, first) || at > text.size() || first > UINT32_MAX) return 0;
        std::uint64_t last = first;
        if (at < text.size() && text[at] == '-') {
            ++at;
            if (!read_number(text, at, last) || last > UINT32_MAX) return 0;
        }
        // Returns at the first match, so text after it is never checked: "2,x" matches layer 2 but
        // no other. A reversed range such as "7-5" matches nothing.
        if (first <= layer && layer <= last) return 1;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        if (at < text.size() && text[at] != ',') return 0;
    }
    return 0;
}

// The enable text can itself be a layer list, used when layers is null or blank. Off words win
// over any layer list.
int keel_gpu_stage_profile_enabled_for_layer(const char* enable, const char* layers, std::uint32_t layer) {
    if (enable == nullptr) return 0;
    const std::string_view value = base::trim(enable);
    if (word_in(value, {"0", "no", "off", "false"})) return 0;
    if (layers != nullptr && !base::trim(layers).empty()) return keel_gpu_profile_layer_value_match(layers, layer);
    // Runs before the list is parsed, so "1" means every layer; "1-1" selects layer 1 alone.
    if (value.empty() || word_in(value, {"1", "true", "yes", "on", "all"})) return 1;
    return keel_gpu_profile_layer_value_match(enable, layer);
}
