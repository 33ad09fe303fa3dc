#pragma once
// The regular expressions of the text-encoder library (ICU syntax): the
// first group of a pattern's first match, removing every match, and trimming
// white space and line breaks from both ends of a text.
#include <optional>
#include <string>
#include <string_view>

namespace text_patterns {

enum Flags : unsigned {
    none = 0,
    caseInsensitive = 1,
    dotMatchesLineBreaks = 2,
};

// Group 1 of the first match; none when nothing matches or the pattern does
// not compile.
std::optional<std::string> firstGroup(std::string_view text, std::string_view pattern, unsigned flags = none);

// The text with every match of the pattern taken out (unchanged when the
// pattern does not compile).
std::string removeAll(std::string_view text, std::string_view pattern);

// Lower-cased by Unicode's rules.
std::string lowercased(std::string_view text);

// Without the white space and line breaks (Unicode White_Space) at either end.
std::string trimmed(std::string_view text);

}  // namespace text_patterns
