#pragma once
// Where the tokenizer cuts text into pieces before merging, as each family's
// own tokenizer does. Characters take their Unicode classes (letter, mark,
// number, punctuation, symbol, White_Space); a byte that does not start a
// valid UTF-8 character is a one-byte letter.
//
// DeepSeek-V4 (the "deepseek-v3" pre-tokenizer) splits three times, each
// split keeping the text between its matches as pieces too: numbers of up
// to three characters, then runs of CJK ideographs and kana, then
//   [ASCII punctuation][A-Za-z]+ | [^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+ |
//   ' '?[\p{P}\p{S}]+[\r\n]* | \s*[\r\n]+ | \s+(?!\S) | \s+
// GLM (the "glm4" pre-tokenizer) splits once:
//   (?i:'s|'t|'re|'ve|'m|'ll|'d) | [^\r\n\p{L}\p{N}]?\p{L}+ | \p{N}{1,3} |
//   ' '?[^\s\p{L}\p{N}]+[\r\n]* | \s*[\r\n]+ | \s+(?!\S) | \s+
#include <cstddef>
#include <cstdint>

// Where the piece that starts at `position` (< length) ends, by the rules of
// the family `arch`; always after `position`. Pieces are asked for in order,
// each at the end of the one before.
std::size_t bpe_piece_end(std::uint32_t arch, const char* text, std::size_t length, std::size_t position);
