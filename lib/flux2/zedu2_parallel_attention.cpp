/*
 * Runs attention and a gated MLP side by side on one input, in a fused form with shared
 * projections and in a split form with a layer per part. In the fused form, project makes the
 * heads and the MLP product, attend mixes the heads, and output joins both results and maps them
 * back to the model width. The extraction pass also hands out the reference tokens' keys and
 * values, which the cached pass splices into a shorter sequence that lacks those tokens.
 */
#include "flux2/zedu2_parallel_attention.h"

#include <cmath>
#include <limits>

#include "flux2/zedu2_attention.h"
#include "flux2/zedu2_error.h"
#include "flux2/zedu2_layers.h"
#include "mx/ops.h"

namespace zedu2_parallel_attention {
namespace {

using zedu2_attention::attend;
using zedu2_attention::positions;
using zedu2_attention::reshapeForAttention;
using zedu2_attention::reshapeFromAttention;
using zedu2_layers::call;
using zedu2_rope::RotaryTables;

// Columns [begin, begin + width) of the last axis of [B, S, N].
mx::array columns(const mx::array& a, int begin, int width) {
    return mx::slice(a, {0, 0, begin}, {a.shape(0), a.shape(1), begin + width});
}

// Heads normalised and, with tables, rotated over the whole sequence.
std::pair<mx::array, mx::array> normRotate(const mx::nn::Module& m, mx::array q, mx::array k,
                                           const std::optional<RotaryTables>& rotaryEmb) {
    // Normalisation comes before the rotation and works on the headDim values of each head. The
    // table rows are counted from 0 up to the sequence length (axis 2 of q), so row i of the
    // tables has to belong to token i of the sequence passed in.
    q = call(m, "normQ", q);
    k = call(m, "normK", k);
    if (rotaryEmb) {
        const RotaryTables t = zedu2_attention::tableRows(*rotaryEmb, 0, q.shape(2));
        q = zedu2_attention::rotate(q, t);
        k = zedu2_attention::rotate(k, t);
    }
    return {q, k};
}

}  // namespace

// Converting a float outside the int range is undefined in C++, so the product has to be in range
// here; checkBlockStack tests the same product beforehand.
int mlpHiddenDim(int dim, float mlpRatio) { return static_cast<int>(mlpRatio * static_cast<float>(dim)); }

base::Result<void> checkBlockStack(int numBlocks, int dim, float mlpRatio) {
    if (numBlocks < 0)
        return std::unexpected(
            zedu2_error::invalidConfiguration("the block count must not be negative, got " + std::to_string(numBlocks)));
    const float width = mlpRatio * static_cast<float>(dim);
    // INT_MAX becomes 2147483648.0 as a float, hence >= and not >: that value no longer fits an
    // int, while the next lower float, 2147483520, does. isfinite also stops NaN, which both
    // comparisons would let through.
    if (!std::isfinite(width) || width < 0.0f || width >= static_cast<float>(std::numeric_limits<int>::max()))
        return std::unexpected(zedu2_error::invalidConfiguration(
            "the MLP width " + std::to_string(dim) + " x " + std::to_string(mlpRatio) + " is not a valid integer"));
    return {};
}

Zedu2ParallelSelfAttention::Zedu2ParallelSelfAttention(int dim, int numHeads, int headDim, float mlpRatio)
    : numHeads_(numHeads), headDim_(headDim), mlpHidden_(mlpHiddenDim(dim, mlpRatio)) {
    const int inner = numHeads * headDim;
    // With dim 8, 2 heads of 4 and ratio 3, inner is 8 and the MLP width 24, so this layer maps 8
    // to 72 columns and toOut maps 32 back to 8.
    register_child("toQkvMlp", zedu2_layers::linear(dim, 3 * inner + 2 * mlpHidden_));
    register_child("normQ", std::make_shared<mx::nn::RMSNorm>(headDim, 1e-6f));
    register_child("normK", std::make_shared<mx::nn::RMSNorm>(headDim, 1e-6f));
    register_child("toOut", zedu2_layers::linear(inner + mlpHidden_, dim));
}

Zedu2ParallelSelfAttention::Parts Zedu2ParallelSelfAttention::project(
    const mx::array& hiddenStates, const std::optional<RotaryTables>& rotaryEmb) const {
    const int batch = hiddenStates.shape(0), seq = hiddenStates.shape(1), inner = numHeads_ * headDim_;
    const mx::array p = call(*this, "toQkvMlp", hiddenStates);
    // For inner 8 and MLP width 24, queries take columns 0 to 7, keys 8 to 15, values 16 to 23,
    // the gate 24 to 47 and up 48 to 71. Values are neither normalised nor rotated.
    auto heads = [&](int part) { return reshapeForAttention(columns(p, part * inner, inner), batch, seq, numHeads_, headDim_); };
    auto [q, k] = normRotate(*this, heads(0), heads(1), rotaryEmb);
    const mx::array gate = columns(p, 3 * inner, mlpHidden_), up = columns(p, 3 * inner + mlpHidden_, mlpHidden_);
    return {q, k, heads(2), mx::multiply(mx::nn::silu(gate), up)};
}

mx::array Zedu2ParallelSelfAttention::output(const mx::array& attended, const mx::array& mlp) const {
    // Batch and sequence length are read from the MLP part, because attended still has its heads
    // on an axis of their own. Attention must stay first in the join, since toOut's weights belong
    // to fixed column positions.
    const mx::array a = reshapeFromAttention(attended, mlp.shape(0), mlp.shape(1));
    return call(*this, "toOut", mx::concatenate({a, mlp}, 2));
}

mx::array Zedu2ParallelSelfAttention::operator()(const mx::array& hiddenStates,
                                                 const std::optional<RotaryTables>& rotaryEmb) const {
    const Parts p = project(hiddenStates, rotaryEmb);
    return output(attend(p.q, p.k, p.v), p.mlp);
}

std::pair<mx::array, zedu2_kv_cache::LayerKVCacheEntry> Zedu2ParallelSelfAttention::callWithKVExtraction(
    const mx::array& hiddenStates, const std::optional<RotaryTables>& rotaryEmb, int textLen,
    int referenceTokenCount) const {
    const Parts p = project(hiddenStates, rotaryEmb);
    const int seq = hiddenStates.shape(1), refEnd = textLen + referenceTokenCount;
    // The keys are stored already normalised and rotated, so the cached pass must not rotate them
    // again. With 4 text and 6 reference tokens in a sequence of 20, refEnd is 10: the entry holds
    // positions 4 to 9, and the mask is built for 10 output tokens.
    zedu2_kv_cache::LayerKVCacheEntry entry{positions(p.k, textLen, refEnd), positions(p.v, textLen, refEnd)};
    const mx::array mask = zedu2_attention::buildKVExtractionMask(textLen, referenceTokenCount, seq - refEnd, seq);
    return {output(attend(p.q, p.k, p.v, mask), p.mlp), std::move(entry)};
}

mx::array Zedu2ParallelSelfAttention::callWithKVCached(const mx::array& hiddenStates,
                                                       const std::optional<RotaryTables>& rotaryEmb,
                                                       const zedu2_kv_cache::LayerKVCacheEntry& cachedKV,
                                                       int textLen) const {
    const Parts p = project(hiddenStates, rotaryEmb);
    const int seq = hiddenStates.shape(1);
    // Keys and values are joined in the same order, so each key still meets its own value. With 4
    // text, 10 output and 6 cached tokens, 14 queries meet 20 keys and the result keeps 14 rows.
    // rotaryEmb therefore describes the text and output tokens only.
    const mx::array k = mx::concatenate({positions(p.k, 0, textLen), cachedKV.keys, positions(p.k, textLen, seq)}, 2);
    const mx::array v =
        mx::concatenate({positions(p.v, 0, textLen), cachedKV.values, positions(p.v, textLen, seq)}, 2);
    return output(attend(p.q, k, v), p.mlp);
}

Zedu2ParallelSelfAttentionSplit::Zedu2ParallelSelfAttentionSplit(int dim, int numHeads, int headDim, float mlpRatio)
    : numHeads_(numHeads), headDim_(headDim) {
    const int inner = numHeads * headDim, mlp = mlpHiddenDim(dim, mlpRatio);
    // These names are looked up again by string in operator(), so both places have to change
    // together.
    for (const char* key : {"toQ", "toK", "toV"}) register_child(key, zedu2_layers::linear(dim, inner));
    register_child("mlpGate", zedu2_layers::linear(dim, mlp));
    register_child("mlpUp", zedu2_layers::linear(dim, mlp));
    register_child("normQ", std::make_shared<mx::nn::RMSNorm>(headDim, 1e-6f));
    register_child("normK", std::make_shared<mx::nn::RMSNorm>(headDim, 1e-6f));
    register_child("toAttnOut", zedu2_layers::linear(inner, dim));
    register_child("mlpDown", zedu2_layers::linear(mlp, dim));
}

mx::array Zedu2ParallelSelfAttentionSplit::operator()(const mx::array& hiddenStates,
                                                      const std::optional<RotaryTables>& rotaryEmb) const {
    const int batch = hiddenStates.shape(0), seq = hiddenStates.shape(1);
    auto heads = [&](const char* key) {
        return reshapeForAttention(call(*this, key, hiddenStates), batch, seq, numHeads_, headDim_);
    };
    auto [q, k] = normRotate(*this, heads("toQ"), heads("toK"), rotaryEmb);
    const mx::array attended = reshapeFromAttention(attend(q, k, heads("toV")), batch, seq);
    const mx::array mlp = mx::multiply(mx::nn::silu(call(*this, "mlpGate", hiddenStates)), call(*this, "mlpUp", hiddenStates));
    // Without biases, this sum equals one projection of the joined columns: W·[a, m] = Wa·a +
    // Wm·m, with Wa and Wm the column blocks of W.
    return mx::add(call(*this, "toAttnOut", attended), call(*this, "mlpDown", mlp));
}

}  // namespace zedu2_parallel_attention
