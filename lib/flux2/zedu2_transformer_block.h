#pragma once
// The double-stream block of the FLUX.2 transformer: image and text streams
// with their own parameter-free layer norms, modulations, gated feed-forward
// layers and residual gates, meeting only in the joint attention. Set 0 of a
// stream's modulation list modulates and gates its attention half, set 1 its
// feed-forward half; a missing set leaves that half plain.
// Zedu2TransformerBlocks runs a list of such blocks, with the stream
// modulations given as modules.
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "flux2/zedu2_kv_cache.h"
#include "flux2/zedu2_modulation.h"
#include "flux2/zedu2_rope.h"
#include "mx/nn.h"

namespace zedu2_transformer_block {

using Modulations = std::vector<zedu2_modulation::ModulationParams>;

// norm1, norm2, norm1Context, norm2Context, attn, ff and ffContext; the
// feed-forward width is mlpRatio · dim (truncated).
class Zedu2TransformerBlock : public mx::nn::Module {
public:
    Zedu2TransformerBlock(int dim, int numHeads, int headDim, float mlpRatio = 3.0f);

    // (text stream, image stream), text first.
    std::pair<mx::array, mx::array> operator()(const mx::array& hiddenStates, const mx::array& encoderHiddenStates,
                                               const std::optional<zedu2_rope::RotaryTables>& rotaryEmb,
                                               const Modulations& imgModParams, const Modulations& txtModParams) const;
    // The image stream holds referenceTokenCount reference tokens first; they
    // stay in the returned image stream.
    std::tuple<mx::array, mx::array, zedu2_kv_cache::LayerKVCacheEntry> callWithKVExtraction(
        const mx::array& hiddenStates, const mx::array& encoderHiddenStates,
        const zedu2_rope::RotaryTables& rotaryEmb, const Modulations& imgModParams, const Modulations& txtModParams,
        int referenceTokenCount) const;
    std::pair<mx::array, mx::array> callWithKVCached(const mx::array& hiddenStates,
                                                     const mx::array& encoderHiddenStates,
                                                     const zedu2_rope::RotaryTables& rotaryEmb,
                                                     const Modulations& imgModParams, const Modulations& txtModParams,
                                                     const zedu2_kv_cache::LayerKVCacheEntry& cachedKV) const;

private:
    using Attention = std::function<std::pair<mx::array, mx::array>(const mx::array&, const mx::array&)>;
    // Steps around the attention: norms and modulation in, gates, residuals
    // and the feed-forward half out.
    std::pair<mx::array, mx::array> run(const mx::array& x, const mx::array& c, const Modulations& p,
                                        const Modulations& q, const Attention& attention) const;
};

// "blocks": numBlocks blocks built alike, run in order.
class Zedu2TransformerBlocks : public mx::nn::Module {
public:
    // invalidConfiguration for a negative numBlocks or a feed-forward width
    // that is not a valid integer.
    static base::Result<std::unique_ptr<Zedu2TransformerBlocks>> create(int numBlocks, int dim, int numHeads,
                                                                        int headDim, float mlpRatio = 3.0f);

    // (text stream, image stream); each block gets the lists the given
    // modulations make of temb, computed anew per block (an absent module
    // gives that stream no list). With no blocks the inputs come back.
    std::pair<mx::array, mx::array> operator()(const mx::array& hiddenStates, const mx::array& encoderHiddenStates,
                                               const mx::array& temb,
                                               const std::optional<zedu2_rope::RotaryTables>& rotaryEmb,
                                               const zedu2_modulation::Zedu2Modulation* imgModulation,
                                               const zedu2_modulation::Zedu2Modulation* txtModulation) const;

private:
    Zedu2TransformerBlocks(int numBlocks, int dim, int numHeads, int headDim, float mlpRatio);
};

}  // namespace zedu2_transformer_block
