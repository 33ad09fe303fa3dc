#pragma once
// The single-stream block of the FLUX.2 transformer: a parameter-free layer
// norm, shift and scale of modulation set 0, the parallel attention-and-MLP
// layer, its gate and a residual addition over the joined text-then-image
// sequence; with the reference extraction and cached forms. Beside it: a
// container running a list of such blocks, and a variant that owns its
// rotary embedding and uses the split-projection parallel attention.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "flux2/zedu2_kv_cache.h"
#include "flux2/zedu2_modulation.h"
#include "flux2/zedu2_rope.h"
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

// "blocks": numBlocks blocks built alike, run in order.
class Zedu2SingleTransformerBlocks : public mx::nn::Module {
public:
    // invalidConfiguration for a negative numBlocks or an MLP width that is
    // not a valid integer.
    static base::Result<std::unique_ptr<Zedu2SingleTransformerBlocks>> create(int numBlocks, int dim, int numHeads,
                                                                              int headDim, float mlpRatio = 3.0f);

    // The image stream: each block joins the text in front of the current
    // image stream and returns the image rows; its list is what the given
    // modulation makes of temb, computed anew per block. With no blocks
    // hiddenStates comes back.
    mx::array operator()(const mx::array& hiddenStates, const mx::array& encoderHiddenStates, const mx::array& temb,
                         const std::optional<zedu2_rope::RotaryTables>& rotaryEmb,
                         const zedu2_modulation::Zedu2Modulation* modulation) const;

private:
    Zedu2SingleTransformerBlocks(int numBlocks, int dim, int numHeads, int headDim, float mlpRatio);
};

// "norm" and "attn" (Zedu2ParallelSelfAttentionSplit), with its own rotary
// embedding (a table cache of 8 entries) over the given axes and theta.
class Zedu2SingleTransformerBlockWithRoPE : public mx::nn::Module {
public:
    Zedu2SingleTransformerBlockWithRoPE(int dim, int numHeads, int headDim, float mlpRatio,
                                        std::vector<int> ropeAxesDims, float ropeTheta);

    // hiddenStates [B, Si, D] after encoderHiddenStates [B, St, D], with
    // positionIds [St + Si, axes] for the joined sequence → [B, Si, D].
    mx::array operator()(const mx::array& hiddenStates, const mx::array& encoderHiddenStates,
                         const mx::array& positionIds, const Modulations& modParams);

private:
    zedu2_rope::Zedu2RoPE rope_;
};

}  // namespace zedu2_single_transformer_block
