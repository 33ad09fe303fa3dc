#pragma once
// The single-stream block of the FLUX.2 transformer: a parameter-free layer
// norm, shift and scale of modulation set 0, the parallel attention-and-MLP
// layer, its gate and a residual addition over the joined text-then-image
// sequence; with the reference extraction and cached forms.
#include <optional>
#include <utility>
#include <vector>

#include "core/zedu2_kv_cache.h"
#include "core/zedu2_modulation.h"
#include "core/zedu2_rope.h"
#include "mx/nn.h"

namespace zedu2_single_transformer_block {

using Modulations = std::vector<zedu2_modulation::ModulationParams>;

// "norm" and "attn" (Zedu2ParallelSelfAttention).
class Zedu2SingleTransformerBlock : public mx::nn::Module {
public:
    Zedu2SingleTransformerBlock(int dim, int numHeads, int headDim, float mlpRatio = 3.0f);

    // With encoderHiddenStates [B, St, D] the text is joined in front and only
    // the rows of hiddenStates are returned; without, hiddenStates is the
    // whole sequence and all of it is returned.
    mx::array operator()(const mx::array& hiddenStates, const std::optional<mx::array>& encoderHiddenStates,
                         const std::optional<zedu2_rope::RotaryTables>& rotaryEmb, const Modulations& modParams) const;
    // Sequence = text (textLen rows), reference rows, image rows; every row
    // is returned.
    std::pair<mx::array, zedu2_kv_cache::LayerKVCacheEntry> callWithKVExtraction(
        const mx::array& hiddenStates, const std::optional<zedu2_rope::RotaryTables>& rotaryEmb,
        const Modulations& modParams, int textLen, int referenceTokenCount) const;
    mx::array callWithKVCached(const mx::array& hiddenStates, const std::optional<zedu2_rope::RotaryTables>& rotaryEmb,
                               const Modulations& modParams, const zedu2_kv_cache::LayerKVCacheEntry& cachedKV,
                               int textLen) const;

    // norm(x) with set 0's shift and scale, and the gate applied to a branch.
    mx::array modulatedNorm(const mx::array& x, const Modulations& modParams) const;
    static mx::array gatedBranch(const mx::array& branch, const Modulations& modParams);
};

}  // namespace zedu2_single_transformer_block
