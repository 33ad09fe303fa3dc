#include "audio/kokoro_g2p.h"

#include <array>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/read_file.h"
#include "base/text.h"

namespace kokoro_g2p {
namespace {

constexpr std::size_t kTableLimit = 64ull << 20;

constexpr std::array<std::string_view, 20> kSmall = {
    "zero",    "one",     "two",       "three",    "four",    "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",  "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 10> kTens = {"",      "",      "twenty",  "thirty", "forty",
                                                    "fifty", "sixty", "seventy", "eighty", "ninety"};

struct Scale {
    std::uint64_t value;
    std::string_view word;
};
constexpr std::array<Scale, 5> kScales = {{{1'000'000'000'000ull, "trillion"},
                                           {1'000'000'000ull, "billion"},
                                           {1'000'000ull, "million"},
                                           {1'000ull, "thousand"},
                                           {100ull, "hundred"}}};

// The pronunciation of one table entry: a string, or an object's "DEFAULT" string.
const nlohmann::ordered_json* pronunciation(const nlohmann::ordered_json& entry) {
    if (entry.is_string()) return &entry;
    if (!entry.is_object()) return nullptr;
    const auto found = entry.find("DEFAULT");
    if (found == entry.end() || !found->is_string()) return nullptr;
    return &*found;
}

}  // namespace

base::Result<Phonemizer> Phonemizer::load(const std::string& folder) {
    Phonemizer phonemizer;
    for (std::string_view name : {"us_gold.json", "us_silver.json"}) {
        const bool required = name == "us_gold.json";
        auto text = base::readFileLimited(folder + "/g2p/" + std::string(name), kTableLimit);
        base::Result<void> added = text ? phonemizer.addTable(*text) : std::unexpected(text.error());
        if (added) continue;
        if (required) return std::unexpected(added.error());
        base::logging::warn("[kokoro-g2p] optional table {} unavailable: {}", name, added.error().name);
    }
    base::logging::info("[kokoro-g2p] {} pronunciations", phonemizer.size());
    return phonemizer;
}

base::Result<void> Phonemizer::addTable(std::string_view text) {
    const auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
    if (doc.is_discarded()) return base::fail("SyntaxError", "a pronunciation table is not JSON");
    if (!doc.is_object()) return base::fail("BadG2pTable", "a pronunciation table is not a JSON object");
    for (const auto& [word, entry] : doc.items()) {
        const nlohmann::ordered_json* said = pronunciation(entry);
        if (said == nullptr || entries_.contains(word)) continue;
        entries_.emplace(word, said->get<std::string>());
    }
    return {};
}

std::optional<std::string_view> Phonemizer::lookup(std::string_view word) const {
    const auto found = entries_.find(word);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string_view> Phonemizer::lookupCased(std::string_view word) const {
    if (auto exact = lookup(word)) return exact;
    if (word.empty()) return std::nullopt;
    const std::string lower = base::asciiLower(word);
    if (auto found = lookup(lower)) return found;
    std::string capital = lower;
    capital[0] = base::asciiUpper(capital[0]);
    return lookup(capital);
}

base::Result<std::uint64_t> parseGrouped(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ',') digits += c;
    std::size_t at = 0;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '+' || negative)) at = 1;
    if (at == digits.size() || digits[at] == '_' || digits.back() == '_')
        return base::fail("InvalidCharacter", std::string(text));
    std::uint64_t value = 0;
    for (; at < digits.size(); ++at) {
        const char c = digits[at];
        if (c == '_') {
            if (digits[at + 1] == '_') return base::fail("InvalidCharacter", std::string(text));
            continue;
        }
        if (c < '0' || c > '9') return base::fail("InvalidCharacter", std::string(text));
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Below zero has no unsigned value: only "-0", "-00", ... read.
        if (negative && digit != 0) return base::fail("Overflow", std::string(text));
        if (value > (UINT64_MAX - digit) / 10) return base::fail("Overflow", std::string(text));
        value = value * 10 + digit;
    }
    return value;
}

void appendNumberWords(std::string& out, std::uint64_t n) {
    while (n >= 20) {
        if (n < 100) {
            out += kTens[n / 10];
            if (n % 10 != 0) {
                out += ' ';
                out += kSmall[n % 10];
            }
            return;
        }
        const Scale* scale = &kScales.back();
        for (const Scale& s : kScales) {
            if (n >= s.value) {
                scale = &s;
                break;
            }
        }
        const std::uint64_t q = n / scale->value;
        appendNumberWords(out, q);
        out += ' ';
        out += scale->word;
        n -= q * scale->value;
        if (n == 0) return;
        out += ' ';
    }
    out += kSmall[n];
}

}  // namespace kokoro_g2p
