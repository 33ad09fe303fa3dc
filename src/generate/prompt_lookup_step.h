#pragma once
// Prompt-lookup decoding: the draft is what followed the most recent earlier
// occurrence of the last few tokens of the conversation and the reply so
// far, verified in one forward pass of the target model.
//
// Two gates park it when it costs time on novel text: the yield gate (few
// drafts kept per step since arming) and the runtime gate (few drafted
// tokens surviving verification). Parked, it takes plain pipelined steps and
// every 32 of them looks at the recent text again, re-arming once it repeats
// itself. The plain steps between those looks may be taken by a decode step
// shared with other sequences (SpeculativeStep::nextStepIsPlain).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "generate/speculative_step.h"

namespace generate {

// Verification passes before the runtime gate may park a drafter
// (SPEC_GATE_WARMUP, 1..64, default 5), and plain steps since arming before
// the yield gate may park prompt lookup (SPEC_YIELD_WARMUP, 1..256, default 8).
std::uint32_t specGateWarmup();
std::uint32_t specYieldWarmup();
// An unsigned decimal (a leading '+' and single underscores between digits
// allowed) within [lo, hi]; otherwise the fallback.
std::uint32_t parseWarmup(const std::optional<std::string>& text, std::uint32_t fallback, std::uint32_t lo,
                          std::uint32_t hi);

// maxDraft is cut to 15; a key length of 0 counts as 1.
std::unique_ptr<SpeculativeStep> makePromptLookupStep(std::uint32_t maxDraft, std::uint32_t keyLen);

}  // namespace generate
