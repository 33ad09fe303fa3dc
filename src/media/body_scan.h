#pragma once
// Fields of a media request's JSON body, fetched on demand by scanning the
// raw text: the first occurrence of the quoted key wins (wherever it stands,
// nested objects included), then tabs, spaces and colons, then the value.
// Nothing is allocated: values are slices of the body (strings still
// escaped) or go into the caller's buffer. A value that does not fit the
// rule is absent; callers choose defaults or their own 400 texts. Counts
// (steps, frames, sides, durations) are read by countField instead, which
// refuses a value present but out of bounds or not a whole number.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <span>
#include <string_view>

namespace gen {

// The text behind the key's first occurrence and the tabs, spaces and colons
// after it; none when the key is absent or longer than 62 bytes.
std::optional<std::string_view> valueAfterKey(std::string_view body, std::string_view key);
// The raw contents of a string value (escapes kept).
std::optional<std::string_view> extractJsonString(std::string_view body, std::string_view key);
// An optional sign, then digits and points; no exponent ("5e-1" reads 5). Quoted numbers are absent.
std::optional<double> extractJsonFloat(std::string_view body, std::string_view key);
// Decimal digits only (no sign; "7.5" reads 7); absent above the 64-bit range.
std::optional<std::uint64_t> extractJsonInt(std::string_view body, std::string_view key);
// An optional minus sign, then decimal digits; absent outside the signed 64-bit range.
std::optional<std::int64_t> extractJsonSignedInt(std::string_view body, std::string_view key);
// The value behind the key's first occurrence as it was sent, for the
// "(got …)" of a refusal: a string with its quotes, else the text up to the
// next comma, brace, bracket or line break; at most 40 bytes.
std::string_view sentValue(std::string_view body, std::string_view key);

// A count field: none when the key is absent, null, or stands as no key (a
// string value such as "mode":"steps"); its value when that is a whole number
// (decimal digits only: no sign, point or exponent) from `least` to `most`;
// otherwise the 400 text base::rangeRefusal gives with what was sent.
std::expected<std::optional<std::uint64_t>, std::string> optionalCountField(std::string_view body,
                                                                            std::string_view key,
                                                                            std::uint64_t least, std::uint64_t most);
// The same with `fallback` for a count that is not given.
std::expected<std::uint64_t, std::string> countField(std::string_view body, std::string_view key,
                                                     std::uint64_t fallback, std::uint64_t least, std::uint64_t most);

// A count field as its reader bounds it, so the model list can show the
// same numbers the reader enforces.
struct CountBound {
    std::string_view key;
    std::uint64_t fallback, least, most;
};
std::expected<std::uint64_t, std::string> countField(std::string_view body, const CountBound& bound);

// Whether the value behind the key's first occurrence begins with the four bytes "true".
bool bodyWantsTrue(std::string_view body, std::string_view key);

// The string elements of an array value, one by one.
class JsonStringArrayIter {
public:
    explicit JsonStringArrayIter(std::string_view rest) : rest_(rest) {}
    // The next raw element; none at the closing bracket, or on a malformed array (then failed()).
    std::optional<std::string_view> next();
    bool failed() const { return failed_; }

private:
    std::string_view rest_;
    bool failed_ = false;
};

std::optional<JsonStringArrayIter> iterJsonStringArray(std::string_view body, std::string_view key);

// The object elements of an array value, one by one: each runs from "{" to
// where one depth counter (raised by "{" and "[", lowered by "}" and "]",
// strings skipped) returns to zero.
class JsonObjectArrayIter {
public:
    explicit JsonObjectArrayIter(std::string_view rest) : rest_(rest) {}
    // The next element's text, braces included; none at the closing bracket,
    // or on an element that is no object or an array the body ends inside (then failed()).
    std::optional<std::string_view> next();
    bool failed() const { return failed_; }

private:
    std::string_view rest_;
    bool failed_ = false;
};

std::optional<JsonObjectArrayIter> iterJsonObjectArray(std::string_view body, std::string_view key);

// A number list written as an array or a quoted string, parsed into `out`.
std::optional<std::span<float>> extractFloatArrayField(std::string_view body, std::string_view key,
                                                       std::span<float> out);
// Pieces split at tabs, line breaks, spaces and commas; absent when a piece
// does not parse or is not finite, when `out` is full, or when there is none.
std::optional<std::span<float>> parseFloatList(std::string_view text, std::span<float> out);

}  // namespace gen
