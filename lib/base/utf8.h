#pragma once
// UTF-8 checks and the one lossy rule for every byte that leaves the server:
// a broken sequence (cut short, overlong, a surrogate, above U+10FFFF, a
// stray continuation byte) becomes one U+FFFD for its lead byte and the
// continuation bytes that lead announced.
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Length of the well-formed sequence at text[i], or 0 when it is broken.
std::size_t utf8SequenceAt(std::string_view text, std::size_t i);

bool isValidUtf8(std::string_view text);

// `text` with every broken sequence replaced by U+FFFD (text unchanged when valid).
std::string lossyUtf8(std::string_view text);
void appendLossyUtf8(std::string& out, std::string_view text);

// Bytes at the end that begin a sequence not yet complete (0..3): a text
// that arrives piece by piece holds them back until the rest comes.
std::size_t utf8IncompleteTail(std::string_view text);

}  // namespace base
