#pragma once
// Text helpers over ASCII bytes, the same whatever the locale: trimming by a
// set of characters, lower-casing, and comparing or finding without regard
// to case. Bytes from 0x80 up are never changed or folded, so UTF-8 text
// passes through unharmed.
//
//   base::trim("  a b \r\n")                    // "a b"
//   base::trim(value, base::kSpaceTab)          // HTTP's optional white space only
//   base::equalsIgnoringCase(name, "Upgrade")   // "upgrade", "UPGRADE", ...
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The character sets the callers trim by. Each names exactly what it holds.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";  // std::isspace in the C locale
inline constexpr std::string_view kSpaceTab = " \t";                 // HTTP's optional white space
inline constexpr std::string_view kSpaceTabCrLf = " \t\r\n";         // JSON's white space
inline constexpr std::string_view kSpaceLf = " \n";                  // what models put around their markup

// `text` without the characters of `chars` at both ends, at the start, or at the end.
std::string_view trim(std::string_view text, std::string_view chars = kAsciiWhitespace);
std::string_view trimLeft(std::string_view text, std::string_view chars = kAsciiWhitespace);
std::string_view trimRight(std::string_view text, std::string_view chars = kAsciiWhitespace);

// 'A'..'Z' to 'a'..'z' (and back); every other byte unchanged.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string asciiLower(std::string_view text);

// Comparisons that fold 'A'..'Z' onto 'a'..'z' and nothing else.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);
// Where `word` first stands in `text` at or after `from`; npos when nowhere.
std::size_t findIgnoringCase(std::string_view text, std::string_view word, std::size_t from = 0);
bool containsIgnoringCase(std::string_view text, std::string_view word);

// The pieces of `text` between `separator`s, empty pieces left out.
std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator);

}  // namespace base
