#pragma once
// Zedu2ParallelSelfAttention: the attention-plus-MLP layer of the FLUX.2
// single-stream blocks. One projection gives queries, keys, values, the MLP
// gate and the MLP up side by side; attention and silu(gate)·up run on the
// same input, and one projection maps [attention, MLP] back to the model
// width. Like the joint attention it has the reference extraction pass and
// the cached pass. Zedu2ParallelSelfAttentionSplit is the same computation
// with a separate layer per part.
#include <optional>
#include <utility>

#include "base/error.h"
#include "flux2/zedu2_kv_cache.h"
#include "flux2/zedu2_rope.h"
#include "mx/nn.h"

namespace zedu2_parallel_attention {

// The MLP width: mlpRatio · dim in 32-bit float, truncated (2.5 · 3 → 7).
int mlpHiddenDim(int dim, float mlpRatio);
// The arguments of a stack of blocks (both block kinds share the MLP width):
// invalidConfiguration for a negative numBlocks, or an MLP width product
// that is not finite, is negative or does not fit an int.
base::Result<void> checkBlockStack(int numBlocks, int dim, float mlpRatio);

// "toQkvMlp": dim → 3·inner + 2·mlp (columns: queries, keys, values, gate,
// up), "normQ", "normK" (RMS, eps 1e-6, width headDim), "toOut": inner + mlp
// → dim; inner = heads·headDim, no biases.
class Zedu2ParallelSelfAttention : public mx::nn::Module {
public:
    Zedu2ParallelSelfAttention(int dim, int numHeads, int headDim, float mlpRatio = 3.0f);

    // hiddenStates [B, S, dim], tables [S, D] → [B, S, dim].
    mx::array operator()(const mx::array& hiddenStates, const std::optional<zedu2_rope::RotaryTables>& rotaryEmb) const;
    // Sequence = text, R reference tokens, output tokens; reference queries
    // do not see output keys.
    std::pair<mx::array, zedu2_kv_cache::LayerKVCacheEntry> callWithKVExtraction(
        const mx::array& hiddenStates, const std::optional<zedu2_rope::RotaryTables>& rotaryEmb, int textLen,
        int referenceTokenCount) const;
    // Sequence = text, output tokens; keys and values = text, cached, output.
    mx::array callWithKVCached(const mx::array& hiddenStates, const std::optional<zedu2_rope::RotaryTables>& rotaryEmb,
                               const zedu2_kv_cache::LayerKVCacheEntry& cachedKV, int textLen) const;

    int mlpHidden() const { return mlpHidden_; }

private:
    struct Parts {
        mx::array q, k, v, mlp;  // heads [B, H, S, D]; the MLP output [B, S, mlp]
    };
    Parts project(const mx::array& hiddenStates, const std::optional<zedu2_rope::RotaryTables>& rotaryEmb) const;
    mx::array output(const mx::array& attended, const mx::array& mlp) const;

    int numHeads_, headDim_, mlpHidden_;
};

// toQ, toK, toV (dim → inner), mlpGate, mlpUp (dim → mlp), normQ, normK,
// toAttnOut (inner → dim), mlpDown (mlp → dim); toAttnOut(attention) +
// mlpDown(silu(gate)·up).
class Zedu2ParallelSelfAttentionSplit : public mx::nn::Module {
public:
    Zedu2ParallelSelfAttentionSplit(int dim, int numHeads, int headDim, float mlpRatio = 3.0f);
    mx::array operator()(const mx::array& hiddenStates, const std::optional<zedu2_rope::RotaryTables>& rotaryEmb) const;

private:
    int numHeads_, headDim_;
};

}  // namespace zedu2_parallel_attention
