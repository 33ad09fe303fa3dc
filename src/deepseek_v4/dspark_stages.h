#pragma once
// The DSpark draft stages of a DeepSeek-V4 model: S extra blocks that
// attend to the main model's KV as projected from the states of a few
// target layers, run once over a block of B positions (the current token,
// then noise tokens), and draft tokens one by one from the main head's
// logits plus a low-rank bigram correction, stopping where the confidence
// head falls below the threshold.
//
//   auto draft = deepseek_v4::dsparkDraft(model, state, t);    // t: the current token
//   // draft->tokens: t, then draft->drafted tokens
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "deepseek_v4/attention.h"
#include "deepseek_v4/dsv4_model.h"
#include "mx/array.h"

namespace deepseek_v4 {

// A drafted block: tokens[0] is the current token, tokens[1 … drafted] the
// drafts (B + 1 entries, the rest 0); row i of logits (B × V) chose token
// i + 1; the confidence logits as far as they were computed (B entries);
// the head phase's nanoseconds while profiling.
struct DsparkDraft {
    std::vector<std::uint32_t> tokens;
    std::uint64_t drafted = 0;
    std::vector<float> logits;
    std::vector<float> confidences;
    std::uint64_t head_ns = 0;
};

// Appends the stage KV rows of n absorbed positions: captures [n, D × m]
// (the m target layers' states side by side) through the main projection
// and norm, then for every stage its KV row (kvRows with the positions'
// plain rotary rows [n, R/2]); keeps row n − 1 of captures as the last
// captured row. Errors: MlxError (the stages before a failing one keep
// their rows).
base::Result<void> appendDsparkMainKv(Dsv4Model& model, DecodeState& state, const mx::array& captures,
                                      std::uint64_t n, const RotaryRows& plain);

// Stage s's attention for the normalised block input x [B, D] at the state's
// position p: queries and block keys rotated at p …, keys the last
// min(p, sliding_window) rows of the stage's buffer followed by the block's
// rows, no mask inside the block, the stage's sink. [B, D]. Errors:
// MlxError.
base::Result<mx::array> dsparkAttentionG(Dsv4Model& model, const DecodeState& state, std::uint32_t stage,
                                         const mx::array& x, const RotaryRows& rotary);

// Drafts a block from the current token t (not yet absorbed). The state is
// only read. Errors: MlxError, NoData, OutOfMemory.
base::Result<DsparkDraft> dsparkDraft(Dsv4Model& model, const DecodeState& state, std::uint32_t token);

}  // namespace deepseek_v4
