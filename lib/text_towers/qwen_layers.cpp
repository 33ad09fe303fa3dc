/*
 * Runs a pre-norm transformer decoder layer and builds the additive mask it attends with.
 * DecoderLayer sends the normalised state through Attention, then MLP, and adds each result back
 * to what went in. Constructors register submodules under string names and the forward pass
 * fetches them by the same strings, so the two must agree. Attention updates the caller's cache,
 * while the mask, rotation and query scale pass straight down to it.
 */
#include "text_towers/qwen_layers.h"

#include <cmath>
#include <limits>

#include "mx/compile.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/transforms.h"
#include "text_towers/rms_norm.h"

namespace qwen_layers {
namespace {

using mx::nn::Linear;
using rms_norm::RMSNorm;

std::shared_ptr<Linear> linear(int in, int out, bool bias) { return std::make_shared<Linear>(in, out, bias); }

// silu(a) · b as one compiled function, shared by every feed-forward block.
mx::array gate(const mx::array& a, const mx::array& b) {
    // The static closure is built on the first call and reused afterwards, so the blocks do not
    // each compile their own. SiLU is written out as a · sigmoid(a).
    static const mx::Closure compiled = mx::compile([](const std::vector<mx::array>& in) {
        return std::vector<mx::array>{mx::multiply(mx::multiply(in[0], mx::sigmoid(in[0])), in[1])};
    });
    return compiled({a, b})[0];
}

}  // namespace

Attention::Attention(const LayerShape& shape)
    : shape_(shape), scale_(1.0f / std::sqrt(static_cast<float>(shape.headDim))) {
    // The widths come from headDim, not from hidden / heads, so q may differ from hidden: 32 heads
    // of 128 give 4096, and 8 key/value heads give 1024.
    const int q = shape.heads * shape.headDim, kv = shape.kvHeads * shape.headDim;
    register_child("q_proj", linear(shape.hidden, q, shape.attentionBias));
    register_child("k_proj", linear(shape.hidden, kv, shape.attentionBias));
    register_child("v_proj", linear(shape.hidden, kv, shape.attentionBias));
    register_child("o_proj", linear(q, shape.hidden, shape.attentionBias));
    // Without head norms these two children do not exist, which is why the forward pass tests the
    // same flag before fetching them.
    if (!shape.headNorms) return;
    register_child("q_norm", std::make_shared<RMSNorm>(shape.headDim, shape.rmsNormEps));
    register_child("k_norm", std::make_shared<RMSNorm>(shape.headDim, shape.rmsNormEps));
}

mx::array Attention::operator()(const mx::array& x, const std::optional<mx::array>& mask, kv_cache::KVCache* cache,
                                const Rotation& rotate, const std::optional<mx::array>& queryScale) const {
    const int b = x.shape(0), l = x.shape(1), d = shape_.headDim;
    // Normalises while the layout is still [B, L, heads, D], so the last axis holds the values of
    // a single head.
    auto project = [&](const char* name, const char* norm, int heads) {
        mx::array h = mx::reshape(child_as<Linear>(name)(x), {b, l, heads, d});
        return shape_.headNorms ? child_as<RMSNorm>(norm)(h) : h;
    };
    mx::array q = project("q_proj", "q_norm", shape_.heads);
    mx::array k = project("k_proj", "k_norm", shape_.kvHeads);
    mx::array v = mx::reshape(child_as<Linear>("v_proj")(x), {b, l, shape_.kvHeads, d});
    q = rotate(mx::transpose(q, {0, 2, 1, 3}));
    if (queryScale) q = mx::multiply(q, *queryScale);
    k = rotate(mx::transpose(k, {0, 2, 1, 3}));
    v = mx::transpose(v, {0, 2, 1, 3});
    // Keys enter the cache already rotated and are not rotated again on later calls. The caller's
    // rotation must therefore count positions from the cache's current length.
    if (cache) std::tie(k, v) = cache->update(k, v);
    // Query head h reads key/value head h / (heads / kvHeads); the attention
    // kernel takes the groups as they are, without copies of the shared heads.
    const mx::array o = mx::fast::scaled_dot_product_attention(q, k, v, scale_, "", mask);
    // Heads go back behind L before the reshape; flattening [B, heads, L, D] directly would mix
    // values of different positions.
    return child_as<Linear>("o_proj")(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {b, l, shape_.heads * d}));
}

MLP::MLP(const LayerShape& shape) {
    register_child("gate_proj", linear(shape.hidden, shape.intermediate, shape.mlpBias));
    register_child("up_proj", linear(shape.hidden, shape.intermediate, shape.mlpBias));
    register_child("down_proj", linear(shape.intermediate, shape.hidden, shape.mlpBias));
}

mx::array MLP::operator()(const mx::array& x) const {
    return child_as<Linear>("down_proj")(gate(child_as<Linear>("gate_proj")(x), child_as<Linear>("up_proj")(x)));
}

DecoderLayer::DecoderLayer(const LayerShape& shape) {
    register_child("self_attn", std::make_shared<Attention>(shape));
    register_child("mlp", std::make_shared<MLP>(shape));
    register_child("input_layernorm", std::make_shared<RMSNorm>(shape.hidden, shape.rmsNormEps));
    register_child("post_attention_layernorm", std::make_shared<RMSNorm>(shape.hidden, shape.rmsNormEps));
}

mx::array DecoderLayer::operator()(const mx::array& x, const std::optional<mx::array>& mask, kv_cache::KVCache* cache,
                                   const Rotation& rotate, const std::optional<mx::array>& queryScale) const {
    const mx::array h = mx::add(
        x, child_as<Attention>("self_attn")(child_as<RMSNorm>("input_layernorm")(x), mask, cache, rotate, queryScale));
    return mx::add(h, child_as<MLP>("mlp")(child_as<RMSNorm>("post_attention_layernorm")(h)));
}

std::optional<mx::array> causalMask(int length, int offset, const std::optional<mx::array>& attentionMask) {
    // A lone new position may see every cached key and itself, so there is nothing to hide at any
    // offset.
    if (length == 1 && !attentionMask) return std::nullopt;
    const int total = length + offset;
    // Rows count new positions from 0 while columns count cached ones too, hence the added offset.
    // With length 3 and offset 2, row 0 keeps columns 0 to 2 and hides 3 and 4.
    const mx::array rows = mx::reshape(mx::arange(0.0, length, mx::float32), {length, 1});
    const mx::array cols = mx::reshape(mx::arange(0.0, total, mx::float32), {1, total});
    const mx::array causal =
        mx::reshape(mx::where(mx::less_equal(cols, mx::add(rows, mx::array(static_cast<float>(offset)))),
                              mx::array(0.0f), mx::array(-std::numeric_limits<float>::infinity())),
                    {1, 1, length, total});
    if (!attentionMask) return causal;
    const int batch = attentionMask->shape(0);
    // Any value other than 1 counts as padding. The penalty is finite so that a row whose visible
    // keys are all padding still has a defined softmax; −infinity throughout would give NaN.
    const mx::array pad = mx::where(mx::equal(*attentionMask, mx::array(1)), mx::array(0.0f), mx::array(-1e9f));
    return mx::add(causal, mx::reshape(pad, {batch, 1, 1, total}));
}

}  // namespace qwen_layers
