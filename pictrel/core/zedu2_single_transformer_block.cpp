/*
 * Computes one residual block: the input is normalised and modulated, passed through the parallel
 * attention layer, gated, and added back to the unnormalised input. The three entry points share
 * modulatedNorm and gatedBranch and differ in the attention call: plain, returning a key-value
 * entry, or consuming one. Only operator() can join text in front; the key-value forms take the
 * sequence as given plus its text length. The methods are const and keep no result between calls.
 */
#include "core/zedu2_single_transformer_block.h"

#include "core/zedu2_layers.h"
#include "core/zedu2_parallel_attention.h"
#include "mx/ops.h"

namespace zedu2_single_transformer_block {

using zedu2_parallel_attention::Zedu2ParallelSelfAttention;

// The forward methods look the children up by these same strings, and child_as expects "attn" to
// have exactly this type.
Zedu2SingleTransformerBlock::Zedu2SingleTransformerBlock(int dim, int numHeads, int headDim, float mlpRatio) {
    register_child("norm", zedu2_layers::plainLayerNorm(dim));
    register_child("attn", std::make_shared<Zedu2ParallelSelfAttention>(dim, numHeads, headDim, mlpRatio));
}

// An empty modParams means no modulation; otherwise set 0 alone is read. gatedBranch follows the
// same rule, so both must get the same list.
mx::array Zedu2SingleTransformerBlock::modulatedNorm(const mx::array& x, const Modulations& modParams) const {
    const mx::array n = zedu2_layers::call(*this, "norm", x);
    return modParams.empty() ? n : zedu2_modulation::applyModulation(n, modParams[0].shift, modParams[0].scale);
}

mx::array Zedu2SingleTransformerBlock::gatedBranch(const mx::array& branch, const Modulations& modParams) {
    return modParams.empty() ? branch : zedu2_modulation::applyGate(branch, modParams[0].gate);
}

mx::array Zedu2SingleTransformerBlock::operator()(const mx::array& hiddenStates,
                                                  const std::optional<mx::array>& encoderHiddenStates,
                                                  const std::optional<zedu2_rope::RotaryTables>& rotaryEmb,
                                                  const Modulations& modParams) const {
    // Axis 1 counts the rows. Text has to come first because the slice below drops the leading
    // rows.
    const mx::array s = encoderHiddenStates ? mx::concatenate({*encoderHiddenStates, hiddenStates}, 1) : hiddenStates;
    const mx::array a = gatedBranch(child_as<Zedu2ParallelSelfAttention>("attn")(modulatedNorm(s, modParams), rotaryEmb),
                                    modParams);
    if (!encoderHiddenStates) return mx::add(hiddenStates, a);
    const int textLen = encoderHiddenStates->shape(1);
    // With 512 text rows and 4096 image rows, `a` has 4608 rows and the slice keeps 512 to 4607,
    // matching hiddenStates for the addition.
    return mx::add(hiddenStates, mx::slice(a, {0, textLen, 0}, {a.shape(0), a.shape(1), a.shape(2)}));
}

std::pair<mx::array, zedu2_kv_cache::LayerKVCacheEntry> Zedu2SingleTransformerBlock::callWithKVExtraction(
    const mx::array& hiddenStates, const std::optional<zedu2_rope::RotaryTables>& rotaryEmb,
    const Modulations& modParams, int textLen, int referenceTokenCount) const {
    auto [a, entry] = child_as<Zedu2ParallelSelfAttention>("attn").callWithKVExtraction(
        modulatedNorm(hiddenStates, modParams), rotaryEmb, textLen, referenceTokenCount);
    // No rows are cut, so the attention output must have the shape of hiddenStates. `entry` is a
    // structured binding and would be copied without the explicit move.
    return {mx::add(hiddenStates, gatedBranch(a, modParams)), std::move(entry)};
}

mx::array Zedu2SingleTransformerBlock::callWithKVCached(const mx::array& hiddenStates,
                                                        const std::optional<zedu2_rope::RotaryTables>& rotaryEmb,
                                                        const Modulations& modParams,
                                                        const zedu2_kv_cache::LayerKVCacheEntry& cachedKV,
                                                        int textLen) const {
    const mx::array a = child_as<Zedu2ParallelSelfAttention>("attn").callWithKVCached(
        modulatedNorm(hiddenStates, modParams), rotaryEmb, cachedKV, textLen);
    return mx::add(hiddenStates, gatedBranch(a, modParams));
}

}  // namespace zedu2_single_transformer_block
