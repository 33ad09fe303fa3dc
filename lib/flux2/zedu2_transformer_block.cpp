/*
 * Updates an image and a text stream together: the two meet in a joint attention and then pass
 * through separate feed-forward networks, each branch being normalised, modulated, gated and added
 * back to its stream. The private run holds this sequence once, and the three public calls differ
 * only in the attention function they give it: plain, recording reference keys and values, or
 * using recorded ones. Modulation sets are optional, and a missing set leaves a branch unmodulated
 * and ungated. The stack class chains such blocks and derives their sets from temb itself.
 */
#include "flux2/zedu2_transformer_block.h"

#include "flux2/zedu2_attention.h"
#include "flux2/zedu2_feed_forward.h"
#include "flux2/zedu2_layers.h"
#include "flux2/zedu2_parallel_attention.h"
#include "mx/ops.h"

namespace zedu2_transformer_block {
namespace {

using zedu2_layers::call;
using zedu2_modulation::applyGate;
using zedu2_modulation::applyModulation;

// A list too short for the requested set passes the normalised input through. With one set,
// attention is modulated and the feed-forward, which asks for set 1, is not.
mx::array modulated(const mx::array& n, const Modulations& p, std::size_t set) {
    return p.size() > set ? applyModulation(n, p[set].shift, p[set].scale) : n;
}

// A null modulation yields an empty list, which modulated and gated then treat as a plain residual
// block.
Modulations listOf(const zedu2_modulation::Zedu2Modulation* modulation, const mx::array& temb) {
    return modulation ? (*modulation)(temb) : Modulations{};
}

// Uses the same set index as the matching modulated call, so the shift, scale and gate of a branch
// come from one set. Without that set the branch is added at full strength.
mx::array gated(const mx::array& residual, const mx::array& branch, const Modulations& p, std::size_t set) {
    return mx::add(residual, p.size() > set ? applyGate(branch, p[set].gate) : branch);
}

}  // namespace

Zedu2TransformerBlock::Zedu2TransformerBlock(int dim, int numHeads, int headDim, float mlpRatio) {
    const int ff = zedu2_parallel_attention::mlpHiddenDim(dim, mlpRatio);
    // The norm1 pair precedes attention and the norm2 pair the feed-forward; the Context names
    // belong to the text stream.
    for (const char* key : {"norm1", "norm2", "norm1Context", "norm2Context"})
        register_child(key, zedu2_layers::plainLayerNorm(dim));
    register_child("attn", std::make_shared<zedu2_attention::Zedu2Attention>(dim, numHeads, headDim));
    register_child("ff", std::make_shared<zedu2_feed_forward::Zedu2FeedForward>(dim, ff));
    register_child("ffContext", std::make_shared<zedu2_feed_forward::Zedu2FeedForward>(dim, ff));
}

// p modulates the image stream and q the text stream. The attention function receives both
// normalised streams and is called exactly once, which callWithKVExtraction relies on.
std::pair<mx::array, mx::array> Zedu2TransformerBlock::run(const mx::array& x0, const mx::array& c0,
                                                           const Modulations& p, const Modulations& q,
                                                           const Attention& attention) const {
    const mx::array nx = modulated(call(*this, "norm1", x0), p, 0);
    const mx::array nc = modulated(call(*this, "norm1Context", c0), q, 0);
    // Attention returns image before text, the reverse of what run itself returns.
    const auto [ax, ac] = attention(nx, nc);
    mx::array x = gated(x0, ax, p, 0), c = gated(c0, ac, q, 0);
    // Reads the stream after the attention residual was added, not x0, so the feed-forward sees
    // what attention contributed.
    const mx::array ffInX = modulated(call(*this, "norm2", x), p, 1);
    const mx::array ffInC = modulated(call(*this, "norm2Context", c), q, 1);
    const auto& ff = child_as<zedu2_feed_forward::Zedu2FeedForward>("ff");
    const auto& ffContext = child_as<zedu2_feed_forward::Zedu2FeedForward>("ffContext");
    x = gated(x, ff(ffInX), p, 1);
    c = gated(c, ffContext(ffInC), q, 1);
    // Text comes first, and callers unpack it as (c, x).
    return {c, x};
}

std::pair<mx::array, mx::array> Zedu2TransformerBlock::operator()(
    const mx::array& hiddenStates, const mx::array& encoderHiddenStates,
    const std::optional<zedu2_rope::RotaryTables>& rotaryEmb, const Modulations& imgModParams,
    const Modulations& txtModParams) const {
    const auto& attn = child_as<zedu2_attention::Zedu2Attention>("attn");
    return run(hiddenStates, encoderHiddenStates, imgModParams, txtModParams,
               [&](const mx::array& nx, const mx::array& nc) { return attn(nx, nc, rotaryEmb); });
}

std::tuple<mx::array, mx::array, zedu2_kv_cache::LayerKVCacheEntry> Zedu2TransformerBlock::callWithKVExtraction(
    const mx::array& hiddenStates, const mx::array& encoderHiddenStates, const zedu2_rope::RotaryTables& rotaryEmb,
    const Modulations& imgModParams, const Modulations& txtModParams, int referenceTokenCount) const {
    const auto& attn = child_as<zedu2_attention::Zedu2Attention>("attn");
    // Carries the entry out of the lambda, as run returns just the two streams. It is filled
    // during run's single attention call, so it must not be read before run returns.
    std::optional<zedu2_kv_cache::LayerKVCacheEntry> entry;
    auto [c, x] = run(hiddenStates, encoderHiddenStates, imgModParams, txtModParams,
                      [&](const mx::array& nx, const mx::array& nc) {
                          auto [ax, ac, e] = attn.callWithKVExtraction(nx, nc, rotaryEmb, referenceTokenCount);
                          entry = std::move(e);
                          return std::pair{ax, ac};
                      });
    return {std::move(c), std::move(x), std::move(*entry)};
}

std::pair<mx::array, mx::array> Zedu2TransformerBlock::callWithKVCached(
    const mx::array& hiddenStates, const mx::array& encoderHiddenStates, const zedu2_rope::RotaryTables& rotaryEmb,
    const Modulations& imgModParams, const Modulations& txtModParams,
    const zedu2_kv_cache::LayerKVCacheEntry& cachedKV) const {
    const auto& attn = child_as<zedu2_attention::Zedu2Attention>("attn");
    // The cached keys and values enter through attention alone; normalisation, gating and the
    // feed-forwards work on the rows of the two given streams.
    return run(hiddenStates, encoderHiddenStates, imgModParams, txtModParams,
               [&](const mx::array& nx, const mx::array& nc) {
                   return attn.callWithKVCached(nx, nc, rotaryEmb, cachedKV);
               });
}

base::Result<std::unique_ptr<Zedu2TransformerBlocks>> Zedu2TransformerBlocks::create(int numBlocks, int dim,
                                                                                      int numHeads, int headDim,
                                                                                      float mlpRatio) {
    // The check comes first, so a rejected configuration returns its error without building a
    // block.
    if (auto checked = zedu2_parallel_attention::checkBlockStack(numBlocks, dim, mlpRatio); !checked)
        return std::unexpected(checked.error());
    return std::unique_ptr<Zedu2TransformerBlocks>(new Zedu2TransformerBlocks(numBlocks, dim, numHeads, headDim, mlpRatio));
}

Zedu2TransformerBlocks::Zedu2TransformerBlocks(int numBlocks, int dim, int numHeads, int headDim, float mlpRatio) {
    std::vector<std::shared_ptr<mx::nn::Module>> blocks;
    for (int i = 0; i < numBlocks; ++i)
        blocks.push_back(std::make_shared<Zedu2TransformerBlock>(dim, numHeads, headDim, mlpRatio));
    register_list("blocks", std::move(blocks));
}

std::pair<mx::array, mx::array> Zedu2TransformerBlocks::operator()(
    const mx::array& hiddenStates, const mx::array& encoderHiddenStates, const mx::array& temb,
    const std::optional<zedu2_rope::RotaryTables>& rotaryEmb, const zedu2_modulation::Zedu2Modulation* imgModulation,
    const zedu2_modulation::Zedu2Modulation* txtModulation) const {
    mx::array x = hiddenStates, c = encoderHiddenStates;
    // Each block's output feeds the next, and an empty list would return the inputs unchanged.
    // Both modulations are applied to the same temb for each block, so the blocks share equal
    // sets; a null modulation leaves its stream unmodulated in all of them.
    for (const auto& block : child_list("blocks"))
        std::tie(c, x) = dynamic_cast<const Zedu2TransformerBlock&>(*block)(x, c, rotaryEmb, listOf(imgModulation, temb),
                                                                            listOf(txtModulation, temb));
    return {c, x};
}

}  // namespace zedu2_transformer_block
