#pragma once
// The recorded decode step. A one-token step of one sequence runs as a graph
// recorded once (mx::CompiledFunction) for each layout of the sequence's
// state and replayed at every later position without building it again. The
// recorded function is the family's forward run on the sequence state as
// inputs (the token, the step's position as an int32 scalar, the storage of
// every allocated cache layer and every recurrent state array) and returns
// the logits with the new storage and state; the cache and state table then
// hold those, and lengths and position counters advance on the host exactly
// as in a plain step. Steps the recording cannot serve (prefill, batches, a
// quantized cache, media, captures) run the plain forward.
//
// Inside the recording the forwards take every position-dependent value from
// ctx.traced_position through the helpers below, so the same graph is right
// at every position, and evaluate nothing.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "kv/kv_cache.h"
#include "mx/array.h"
#include "transformer/transformer.h"

namespace transformer {

// The rotary offset of a step at `position`: the recorded position when set.
mx::array rotaryOffset(const ForwardCtx& ctx, std::uint64_t position);
// The cache update of a step: KVCache::appendAt at the recorded position, or
// KVCache::update.
base::Result<kv::DenseKVView> appendKeysValues(ForwardCtx& ctx, std::uint32_t layer, const mx::array& keys,
                                               const mx::array& values, std::uint32_t window);
// The rotary angle row of a one-token step (cachedAngleRow), made from the
// recorded position inside a recording.
std::optional<mx::array> decodeAngleRow(const ForwardCtx& ctx, Transformer::RopeRow& slot, int width,
                                        std::optional<float> base, const std::optional<mx::array>& freqs,
                                        std::int64_t position);
// Attention over a view: its range of the storage when it has a position
// (then mode and mask are not needed: the range holds the window), else the
// view's arrays.
mx::array attendView(const mx::array& q, const kv::DenseKVView& view, float scale, const std::string& mode,
                     const std::optional<mx::array>& mask);
// Causal attention of the L query rows of q [B, H, L, D] over a dense view
// whose last L keys are theirs, each row computed as a one-token step of its
// sequence at its position computes it: over the keys up to its own (the
// last `window` of them when not 0), without a mask; all rows in one pass.
mx::array attendRowByRow(const mx::array& q, const kv::DenseKVView& view, float scale, int window = 0);
// Whether causal attention over this view takes attendRowByRow: a
// speculative verify pass (exact rows) of several tokens over a dense view.
bool attendsRowByRow(const Transformer& model, const kv::DenseKVView& view, int rows);

// Whether this step runs as the recorded decode step (VANTOR_TRACED_DECODE
// not "0", one token of one sequence on a dense cache whose allocated layers
// all hold the step's position, nothing else asked of the step).
bool tracedDecodeApplies(const Transformer& model, const ForwardCtx& ctx, const mx::array& tokens);
// The step: recorded at the first call of its state layout, replayed after.
// A step the recording refuses runs the plain forward. Errors: those of the
// plain forward.
base::Result<mx::array> forwardTracedDecode(Transformer& model, ForwardCtx& ctx, const mx::array& tokens);

}  // namespace transformer
