/*
 * Applies the single-stream layer as a residual step: normalise, shift and scale, run the parallel
 * attention, gate the result and add it to the input. The plain call can join text in front and
 * then returns just the image rows, while the extraction and cached calls take a sequence that is
 * already joined and return all of it. The container feeds the image stream from block to block
 * with the same text each time. The variant with its own rotary embedding shares the norm and gate
 * helpers but takes position ids instead of tables.
 */
#include "flux2/zedu2_single_transformer_block.h"

#include "flux2/zedu2_layers.h"
#include "flux2/zedu2_parallel_attention.h"
#include "mx/ops.h"

namespace zedu2_single_transformer_block {

using zedu2_parallel_attention::Zedu2ParallelSelfAttention;

namespace {

// The rows of [B, S, D] from `begin` on.
mx::array rowsFrom(const mx::array& a, int begin) {
    // With 4 text rows in a sequence of 10, begin = 4 keeps the last 6 rows.
    return mx::slice(a, {0, begin, 0}, {a.shape(0), a.shape(1), a.shape(2)});
}

// The owner's "norm" of x with set 0's shift and scale.
mx::array modulatedNormOf(const mx::nn::Module& owner, const mx::array& x, const Modulations& modParams) {
    // The norm is looked up by name in the given owner, which lets both block classes share this
    // helper. An empty list skips shift and scale; otherwise set 0 is read and further sets are
    // ignored.
    const mx::array n = zedu2_layers::call(owner, "norm", x);
    return modParams.empty() ? n : zedu2_modulation::applyModulation(n, modParams[0].shift, modParams[0].scale);
}

}  // namespace

Zedu2SingleTransformerBlock::Zedu2SingleTransformerBlock(int dim, int numHeads, int headDim, float mlpRatio) {
    register_child("norm", zedu2_layers::plainLayerNorm(dim));
    register_child("attn", std::make_shared<Zedu2ParallelSelfAttention>(dim, numHeads, headDim, mlpRatio));
}

mx::array Zedu2SingleTransformerBlock::modulatedNorm(const mx::array& x, const Modulations& modParams) const {
    return modulatedNormOf(*this, x, modParams);
}

mx::array Zedu2SingleTransformerBlock::gatedBranch(const mx::array& branch, const Modulations& modParams) {
    // An empty list passes the branch through ungated, matching modulatedNormOf, so a block
    // without modulation is a plain pre-norm residual block.
    return modParams.empty() ? branch : zedu2_modulation::applyGate(branch, modParams[0].gate);
}

mx::array Zedu2SingleTransformerBlock::operator()(const mx::array& hiddenStates,
                                                  const std::optional<mx::array>& encoderHiddenStates,
                                                  const std::optional<zedu2_rope::RotaryTables>& rotaryEmb,
                                                  const Modulations& modParams) const {
    // The text has to go in front, since rowsFrom later cuts off exactly its rows. Any rotary
    // tables must cover the joined length, text first.
    const mx::array s = encoderHiddenStates ? mx::concatenate({*encoderHiddenStates, hiddenStates}, 1) : hiddenStates;
    const mx::array a = gatedBranch(child_as<Zedu2ParallelSelfAttention>("attn")(modulatedNorm(s, modParams), rotaryEmb),
                                    modParams);
    if (!encoderHiddenStates) return mx::add(hiddenStates, a);
    // The residual is the image part alone, so the branch must lose its text rows before the
    // shapes match. What the layer computed for the text is dropped.
    return mx::add(hiddenStates, rowsFrom(a, encoderHiddenStates->shape(1)));
}

std::pair<mx::array, zedu2_kv_cache::LayerKVCacheEntry> Zedu2SingleTransformerBlock::callWithKVExtraction(
    const mx::array& hiddenStates, const std::optional<zedu2_rope::RotaryTables>& rotaryEmb,
    const Modulations& modParams, int textLen, int referenceTokenCount) const {
    // hiddenStates already holds text, reference and image rows here, so nothing is joined or cut.
    // The entry comes from the modulated input, which means the cached keys and values carry this
    // call's shift and scale.
    auto [a, entry] = child_as<Zedu2ParallelSelfAttention>("attn").callWithKVExtraction(
        modulatedNorm(hiddenStates, modParams), rotaryEmb, textLen, referenceTokenCount);
    return {mx::add(hiddenStates, gatedBranch(a, modParams)), std::move(entry)};
}

mx::array Zedu2SingleTransformerBlock::callWithKVCached(const mx::array& hiddenStates,
                                                        const std::optional<zedu2_rope::RotaryTables>& rotaryEmb,
                                                        const Modulations& modParams,
                                                        const zedu2_kv_cache::LayerKVCacheEntry& cachedKV,
                                                        int textLen) const {
    // hiddenStates holds text and image rows without the reference rows. textLen marks where the
    // cached keys and values are inserted, so it has to equal the number of leading text rows.
    const mx::array a = child_as<Zedu2ParallelSelfAttention>("attn").callWithKVCached(
        modulatedNorm(hiddenStates, modParams), rotaryEmb, cachedKV, textLen);
    return mx::add(hiddenStates, gatedBranch(a, modParams));
}

base::Result<std::unique_ptr<Zedu2SingleTransformerBlocks>> Zedu2SingleTransformerBlocks::create(
    int numBlocks, int dim, int numHeads, int headDim, float mlpRatio) {
    // The check runs before any block exists, because the block constructors convert the MLP width
    // to int without testing it.
    if (auto checked = zedu2_parallel_attention::checkBlockStack(numBlocks, dim, mlpRatio); !checked)
        return std::unexpected(checked.error());
    // The constructor is private, which std::make_unique could not reach, so new is called here
    // and its result is owned at once.
    return std::unique_ptr<Zedu2SingleTransformerBlocks>(
        new Zedu2SingleTransformerBlocks(numBlocks, dim, numHeads, headDim, mlpRatio));
}

Zedu2SingleTransformerBlocks::Zedu2SingleTransformerBlocks(int numBlocks, int dim, int numHeads, int headDim,
                                                           float mlpRatio) {
    std::vector<std::shared_ptr<mx::nn::Module>> blocks;
    // Each turn builds a separate module, so blocks do not share weights. A count of 0 registers
    // an empty list, and the container then returns its input unchanged.
    for (int i = 0; i < numBlocks; ++i)
        blocks.push_back(std::make_shared<Zedu2SingleTransformerBlock>(dim, numHeads, headDim, mlpRatio));
    register_list("blocks", std::move(blocks));
}

mx::array Zedu2SingleTransformerBlocks::operator()(const mx::array& hiddenStates, const mx::array& encoderHiddenStates,
                                                   const mx::array& temb,
                                                   const std::optional<zedu2_rope::RotaryTables>& rotaryEmb,
                                                   const zedu2_modulation::Zedu2Modulation* modulation) const {
    mx::array x = hiddenStates;
    // Only x moves on from block to block; encoderHiddenStates enters each one as it was given.
    // Without a modulation the blocks get an empty list and skip shift, scale and gate, and temb
    // goes unused. The cast to a reference throws std::bad_cast if a list element is of another
    // type.
    for (const auto& block : child_list("blocks"))
        x = dynamic_cast<const Zedu2SingleTransformerBlock&>(*block)(x, encoderHiddenStates, rotaryEmb,
                                                                    modulation ? (*modulation)(temb) : Modulations{});
    return x;
}

Zedu2SingleTransformerBlockWithRoPE::Zedu2SingleTransformerBlockWithRoPE(int dim, int numHeads, int headDim,
                                                                         float mlpRatio, std::vector<int> ropeAxesDims,
                                                                         float ropeTheta)
    : rope_(std::move(ropeAxesDims), ropeTheta, 8) {
    // rope_ is a plain member and not a registered child, so norm and attn are the children this
    // constructor adds.
    register_child("norm", zedu2_layers::plainLayerNorm(dim));
    register_child("attn", std::make_shared<zedu2_parallel_attention::Zedu2ParallelSelfAttentionSplit>(
                               dim, numHeads, headDim, mlpRatio));
}

mx::array Zedu2SingleTransformerBlockWithRoPE::operator()(const mx::array& hiddenStates,
                                                          const mx::array& encoderHiddenStates,
                                                          const mx::array& positionIds, const Modulations& modParams) {
    // Row i of positionIds must describe token i of this joined sequence, so its text rows come
    // first, as generateCombinedPositionIDs lays them out.
    const mx::array s = mx::concatenate({encoderHiddenStates, hiddenStates}, 1);
    // The lookup in rope_ may add or evict cache entries, which is why this operator is not const,
    // unlike that of the other block.
    const mx::array a = child_as<zedu2_parallel_attention::Zedu2ParallelSelfAttentionSplit>("attn")(
        modulatedNormOf(*this, s, modParams), rope_(positionIds));
    // The gate is applied to the whole branch before the cut; as it is the same for all rows, the
    // image rows come out the same as if they were cut first.
    return mx::add(hiddenStates, rowsFrom(Zedu2SingleTransformerBlock::gatedBranch(a, modParams),
                                          encoderHiddenStates.shape(1)));
}

}  // namespace zedu2_single_transformer_block
