#pragma once
// Text helpers of the training captions: trimming white space and line
// breaks (Unicode's white-space characters, not only ASCII), and counting or
// cutting text in user-perceived characters (grapheme clusters, so "é"
// written as e and a combining accent is one character).
#include <cstddef>
#include <string>
#include <string_view>

namespace caption_text {

// Without white space and line breaks at either end. Valid UTF-8 expected.
std::string trimmed(std::string_view text);

// User-perceived characters in valid UTF-8 text.
std::size_t characterCount(std::string_view text);

// The first `count` user-perceived characters (all of a shorter text).
std::string characterPrefix(std::string_view text, std::size_t count);

}  // namespace caption_text
