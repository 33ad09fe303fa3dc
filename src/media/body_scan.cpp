/*
 * Reads single fields out of raw JSON text without building a tree. The keyed readers start at
 * valueAfterKey, which finds the quoted key and yields the text behind it, then check the first
 * bytes and take what fits their own type. String values and both array iterators rely on
 * closingQuote, so a comma, brace or escaped quote inside a string is not taken for structure. The
 * iterators keep the unread rest of the text between calls, and failed() tells a broken array from
 * one that ended. Count fields are stricter: a present but unusable value becomes a refusal text
 * that quotes it through sentValue.
 */
#include "media/body_scan.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <string>

#include "base/range_refusal.h"
#include "base/text.h"

namespace gen {

namespace {

constexpr std::size_t kNeedleBytes = 64;

constexpr std::string_view kBeforeValue = "\t :";       // between a key and its value
constexpr std::string_view kSeparators = "\t\n\r ,";    // between the elements of a list
constexpr std::string_view kAfterValue = ",}]\r\n";        // where an unquoted value ends
// Holds tab and space on top of kAfterValue, so a number in `20 }` counts as ended after the 0.
constexpr std::string_view kAfterNumber = ",}]\r\n\t ";    // what may follow a whole number
constexpr std::size_t kSentBytes = 40;
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The index of the closing quote of a string whose contents begin `text`, skipping escaped bytes.
std::optional<std::size_t> closingQuote(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash skips the byte after it: in `a\"b"` the quote at index 2 is passed over and
        // 4 is returned. A backslash as the last byte pushes i past the end, and the string counts
        // as unclosed.
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> valueAfterKey(std::string_view body, std::string_view key) {
    // The two quotes share the buffer with the key, so this bound keeps the copy and the closing
    // quote inside needle.
    if (key.size() + 2 > kNeedleBytes) return std::nullopt;
    char needle[kNeedleBytes];
    needle[0] = '"';
    key.copy(needle + 1, key.size());
    needle[key.size() + 1] = '"';
    // The quotes are part of the search, so `steps` does not match inside `"num_steps"`. The
    // needle has no terminating zero and is passed with its length.
    std::size_t at = body.find(std::string_view(needle, key.size() + 2));
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = body.substr(at + key.size() + 2);
    return base::trimLeft(rest, kBeforeValue);
}

std::optional<std::string_view> extractJsonString(std::string_view body, std::string_view key) {
    auto rest = valueAfterKey(body, key);
    if (!rest || rest->empty() || rest->front() != '"') return std::nullopt;
    std::string_view contents = rest->substr(1);
    auto close = closingQuote(contents);
    if (!close) return std::nullopt;
    return contents.substr(0, *close);
}

std::optional<double> extractJsonFloat(std::string_view body, std::string_view key) {
    auto rest = valueAfterKey(body, key);
    if (!rest) return std::nullopt;
    std::string_view text = *rest;
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
    std::size_t n = 0;
    while (n < text.size() && (isDigit(text[n]) || text[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    // from_chars takes a leading minus but no plus, so the sign was cut off above and only a minus
    // is put back: `+0.5` is parsed as `0.5`.
    std::string run = (negative ? "-" : "") + std::string(text.substr(0, n));
    double value = 0;
    auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value, std::chars_format::fixed);
    // Unread bytes mean a malformed run: in `1.2.3` parsing stops before the second point, and the
    // field counts as absent.
    if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> extractJsonInt(std::string_view body, std::string_view key) {
    auto rest = valueAfterKey(body, key);
    if (!rest) return std::nullopt;
    std::size_t n = 0;
    while (n < rest->size() && isDigit((*rest)[n])) ++n;
    if (n == 0) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(rest->data(), rest->data() + n, value);
    if (ec != std::errc() || end != rest->data() + n) return std::nullopt;
    return value;
}

std::optional<std::int64_t> extractJsonSignedInt(std::string_view body, std::string_view key) {
    auto rest = valueAfterKey(body, key);
    if (!rest) return std::nullopt;
    // The minus stays in the parsed range, so -9223372036854775808 is read directly, with no
    // negation that could overflow. A lone minus leaves n equal to sign and is absent.
    const std::size_t sign = !rest->empty() && rest->front() == '-' ? 1 : 0;
    std::size_t n = sign;
    while (n < rest->size() && isDigit((*rest)[n])) ++n;
    if (n == sign) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(rest->data(), rest->data() + n, value);
    if (ec != std::errc() || end != rest->data() + n) return std::nullopt;
    return value;
}

std::string_view sentValue(std::string_view body, std::string_view key) {
    const std::string_view rest = valueAfterKey(body, key).value_or("");
    std::size_t end = std::min(rest.find_first_of(kAfterValue), rest.size());
    // A quoted value may hold commas or braces, so its closing quote sets the end instead: for
    // `"a,b"` closingQuote gives 3, and the two quotes make it 5 bytes. An unclosed string keeps
    // the plain cut.
    if (!rest.empty() && rest.front() == '"')
        if (auto close = closingQuote(rest.substr(1))) end = *close + 2;
    return base::trimRight(rest.substr(0, std::min(end, kSentBytes)), " \t");
}

std::expected<std::optional<std::uint64_t>, std::string> optionalCountField(std::string_view body,
                                                                            std::string_view key,
                                                                            std::uint64_t least, std::uint64_t most) {
    auto rest = valueAfterKey(body, key);
    // The first byte tells whether a value follows at all: in `"mode":"steps","n":1` it is the
    // comma after the word, and `"steps":}` counts as not given by the same test.
    if (!rest || rest->empty() || kAfterValue.find(rest->front()) != std::string_view::npos) return std::nullopt;
    std::size_t digits = 0;
    while (digits < rest->size() && isDigit((*rest)[digits])) ++digits;
    const std::string_view tail = rest->substr(digits);
    if (digits == 0 && tail.starts_with("null")) return std::nullopt;
    // Digits must run up to a proper end: `12.5` leaves the tail `.5` and is refused, not read as
    // 12. A number above 64 bits fails in from_chars below and is refused too.
    const bool ended = tail.empty() || kAfterNumber.find(tail.front()) != std::string_view::npos;
    std::uint64_t value = 0;
    const bool read =
        digits > 0 && ended && std::from_chars(rest->data(), rest->data() + digits, value).ec == std::errc();
    if (!read || value < least || value > most)
        return std::unexpected(base::rangeRefusal(key, least, most, sentValue(body, key)));
    return value;
}

std::expected<std::uint64_t, std::string> countField(std::string_view body, std::string_view key,
                                                     std::uint64_t fallback, std::uint64_t least, std::uint64_t most) {
    auto count = optionalCountField(body, key, least, most);
    if (!count) return std::unexpected(std::move(count.error()));
    // The fallback is returned as it is, without a check against least and most.
    return count->value_or(fallback);
}

std::expected<std::uint64_t, std::string> countField(std::string_view body, const CountBound& bound) {
    return countField(body, bound.key, bound.fallback, bound.least, bound.most);
}

bool bodyWantsTrue(std::string_view body, std::string_view key) {
    auto rest = valueAfterKey(body, key);
    // A quoted `"true"` begins with a quote and so reads as false, as does an absent key.
    return rest && rest->starts_with("true");
}

std::optional<JsonStringArrayIter> iterJsonStringArray(std::string_view body, std::string_view key) {
    auto rest = valueAfterKey(body, key);
    if (!rest || rest->empty() || rest->front() != '[') return std::nullopt;
    return JsonStringArrayIter(rest->substr(1));
}

std::optional<std::string_view> JsonStringArrayIter::next() {
    rest_ = base::trimLeft(rest_, kSeparators);
    // The bracket stays in rest_, so later calls end here again and failed_ stays unset.
    if (!rest_.empty() && rest_.front() == ']') return std::nullopt;
    if (!rest_.empty() && rest_.front() == '"') {
        std::string_view contents = rest_.substr(1);
        if (auto close = closingQuote(contents)) {
            rest_ = contents.substr(*close + 1);
            return contents.substr(0, *close);
        }
    }
    // Reached by an element that is no string, an unclosed string, or text that stops before the
    // bracket. Clearing rest_ sends later calls here again, so no element follows a failure.
    failed_ = true;
    rest_ = {};
    return std::nullopt;
}

std::optional<JsonObjectArrayIter> iterJsonObjectArray(std::string_view body, std::string_view key) {
    auto rest = valueAfterKey(body, key);
    if (!rest || rest->empty() || rest->front() != '[') return std::nullopt;
    return JsonObjectArrayIter(rest->substr(1));
}

std::optional<std::string_view> JsonObjectArrayIter::next() {
    rest_ = base::trimLeft(rest_, kSeparators);
    if (!rest_.empty() && rest_.front() == ']') return std::nullopt;
    if (!rest_.empty() && rest_.front() == '{') {
        // The text begins with a brace, so depth is 1 before a closer is met and cannot wrap below
        // zero. In `{"a":[1]}` it runs 1, 2, 1, 0, and the element ends at the last brace.
        std::size_t depth = 0;
        for (std::size_t i = 0; i < rest_.size(); ++i) {
            const char c = rest_[i];
            if (c == '"') {
                auto close = closingQuote(rest_.substr(i + 1));
                if (!close) break;
                // Lands on the closing quote, and the loop's own step then moves past it.
                i += *close + 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                const std::string_view element = rest_.substr(0, i + 1);
                rest_.remove_prefix(i + 1);
                return element;
            }
        }
    }
    failed_ = true;
    rest_ = {};
    return std::nullopt;
}

std::optional<std::span<float>> extractFloatArrayField(std::string_view body, std::string_view key,
                                                       std::span<float> out) {
    auto rest = valueAfterKey(body, key);
    if (!rest || rest->empty()) return std::nullopt;
    char closer = 0;
    if (rest->front() == '"') closer = '"';
    else if (rest->front() == '[') closer = ']';
    else return std::nullopt;
    // The first closer ends the list whatever the nesting: `[[1,2]]` leaves `[1,2`, whose piece
    // `[1` then fails to parse.
    std::size_t close = rest->find(closer, 1);
    if (close == std::string_view::npos) return std::nullopt;
    return parseFloatList(rest->substr(1, close - 1), out);
}

std::optional<std::span<float>> parseFloatList(std::string_view text, std::span<float> out) {
    std::size_t count = 0;
    while (true) {
        text = base::trimLeft(text, kSeparators);
        if (text.empty()) break;
        const std::size_t n = std::min(text.find_first_of(kSeparators), text.size());
        // Tested before the write, so a list exactly as long as `out` fits. One number more makes
        // the whole list absent, though `out` already holds the earlier ones.
        if (count == out.size()) return std::nullopt;
        // strtof needs a terminating zero, which a slice of the body does not have, hence the
        // copy. The test on `end` rejects `1x`, the finite test `nan` and `1e99`.
        std::string piece(text.substr(0, n));
        char* end = nullptr;
        float value = std::strtof(piece.c_str(), &end);
        if (end != piece.c_str() + piece.size() || !std::isfinite(value)) return std::nullopt;
        out[count++] = value;
        text.remove_prefix(n);
    }
    if (count == 0) return std::nullopt;
    return out.first(count);
}

}  // namespace gen
