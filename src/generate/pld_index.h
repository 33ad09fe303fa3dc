#pragma once
// Prompt lookup's view of the token history: how much a prompt repeats
// itself (the handlers' gate before submission), the draft that followed the
// most recent earlier occurrence of the last few tokens, and how repetitive
// the recent text has become (whether a parked lookup should re-arm).
//
//   auto draft = pld_index::findDraft(context, 3, 5);   // the tokens that followed the last match
#include <cstdint>
#include <span>

#include "base/error.h"

namespace pld_index {

// The share of distinct token trigrams that occur more than once, in [0, 1]
// (0 below 3 tokens). Trigrams are told apart by a 64-bit FNV-1a hash over
// the three ids. Errors: OutOfMemory.
base::Result<float> ngramRepeatScore(std::span<const std::uint32_t> tokens);

// The tokens that followed the most recent earlier occurrence of the last
// `keyLen` tokens of `context` (at least 1), at most `cap` of them, up to the
// end of the context; empty when nothing matches or the context is no longer
// than the key. A view into `context`.
std::span<const std::uint32_t> findDraft(std::span<const std::uint32_t> context, std::uint32_t keyLen,
                                         std::uint32_t cap);

// Over the last `window` positions of `context` (none before position 3):
// the share whose preceding trigram also occurs earlier, ending at least one
// position before it.
double recentTrigramHitRate(std::span<const std::uint32_t> context, std::size_t window);

// Whether a parked lookup should re-arm: at least 16 tokens generated, and a
// hit rate of at least 0.25 over the last min(generated, 32) positions of the
// history followed by the generated tokens.
bool worthRearming(std::span<const std::uint32_t> history, std::span<const std::uint32_t> generated);

}  // namespace pld_index
