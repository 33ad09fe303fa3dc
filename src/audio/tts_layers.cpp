/*
 * Records a decoder pass for either stack; the StackConfig, layers and norm passed in decide
 * which. Each layer normalizes its input, projects queries, keys and values, rotates the first
 * two, attends, and hands the result to feedForward, which adds the residuals. The cached path
 * appends keys and values to a StackCache and reads its position once per pass, while the uncached
 * path starts at position 0 each time. Where a fused kernel returns no value the plain operations
 * take over; a kernel error is thrown by orFail instead.
 */
#include "audio/tts_layers.h"

#include <cmath>
#include <limits>

#include "audio/tts_products.h"
#include "base/switches.h"
#include "kv/kv_quant_cache.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "transformer/attention_blocks.h"
#include "transformer/feed_forward.h"
#include "transformer/step_failure.h"

namespace tts {
namespace {

using transformer::orFail;

mx::array silu(const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); }

// silu(gate) × up, by the fused kernel unless the stack runs plain operations.
mx::array swiglu(const mx::array& gate, const mx::array& up, const StackConfig& config) {
    if (!config.plainOps)
        if (auto fused = orFail(transformer::fusedSwiGLU(gate, up))) return std::move(*fused);
    return mx::multiply(silu(gate), up);
}

// [1, T, heads × d] → [1, heads, T, d].
mx::array heads(const mx::array& x, std::uint32_t count, std::uint32_t dim) {
    const int t = x.shape(1);
    // The last axis must be split before the swap: with 2 heads of 4, [1, 3, 8] becomes [1, 3, 2,
    // 4] and then [1, 2, 3, 4]. Reshaping straight to the final shape would mix positions between
    // heads.
    return mx::transpose(mx::reshape(x, {1, t, static_cast<int>(count), static_cast<int>(dim)}), {0, 2, 1, 3});
}

// Per-head RMS norm, then the half-split rotation at `offset`.
mx::array normRotate(const mx::array& x, const mx::array& weight, std::uint32_t count, const StackConfig& c,
                     std::uint64_t offset) {
    const int t = x.shape(1);
    // Splitting first makes the norm run over headDim values, so one weight of that length serves
    // every head.
    mx::array normed = mx::fast::rms_norm(
        mx::reshape(x, {1, t, static_cast<int>(count), static_cast<int>(c.headDim)}), weight, c.eps);
    // The rotation takes the second-to-last axis as the position, hence the transpose before it;
    // row i is rotated for position offset + i.
    return mx::fast::rope(mx::transpose(normed, {0, 2, 1, 3}), static_cast<int>(c.headDim), false, c.ropeTheta, 1.0f,
                          static_cast<int>(offset));
}

// 0 on and below the diagonal, −inf above it, as bfloat16 [T, T].
mx::array causalMask(int t) {
    std::vector<float> mask(static_cast<std::size_t>(t) * t, 0.0f);
    // For t = 3, row 0 masks columns 1 and 2, row 1 masks column 2 and row 2 masks nothing.
    for (int i = 0; i < t; ++i)
        for (int j = i + 1; j < t; ++j) mask[static_cast<std::size_t>(i) * t + j] = -std::numeric_limits<float>::infinity();
    return mx::astype(mx::array(mask, {t, t}), mx::bfloat16);
}

// The attention output projected back: [1, heads, T, d] → o([1, T, heads × d]).
mx::array attentionOut(const mx::array& attended, const QwenLayer& layer, const StackConfig& c) {
    const int t = attended.shape(2);
    // The transpose puts the heads of one position side by side again, so that the reshape joins
    // them and not neighbouring positions.
    return linearForward(layer.o, mx::reshape(mx::transpose(attended, {0, 2, 1, 3}),
                                              {1, t, static_cast<int>(c.heads * c.headDim)}));
}

// x times each linear: one pass over their weights unless the stack runs plain operations.
std::vector<mx::array> products(const mx::array& x, std::span<const TtsLinear* const> linears, const StackConfig& c) {
    // Callers pick results by index, so the output order has to follow the order of `linears` on
    // both paths.
    if (!c.plainOps) return sharedInputProducts(x, linears);
    std::vector<mx::array> out;
    for (const TtsLinear* l : linears) out.push_back(linearForward(*l, x));
    return out;
}

// The feed-forward half of a layer after the attention output.
mx::array feedForward(const mx::array& x, const mx::array& attention, const QwenLayer& layer, const StackConfig& c) {
    // The unnormalized sum is kept as the residual for the final add; only the normalized copy
    // goes through the gated projections.
    SumNorm r = addRmsNorm(x, attention, layer.postNorm, c);
    const TtsLinear* gateUp[] = {&layer.gate, &layer.up};
    std::vector<mx::array> projected = products(r.normed, gateUp, c);
    mx::array act = swiglu(projected[0], projected[1], c);
    return mx::add(r.sum, linearForward(layer.down, act));
}

// Keeps the dot products from growing with the head width; a headDim of 64 gives 0.125.
float scaleOf(const StackConfig& c) { return 1.0f / std::sqrt(static_cast<float>(c.headDim)); }

}  // namespace

void StackCache::rewind() {
    for (kv::KVEntry& e : kv.layers) {
        kv::clearEntryViews(e);
        e.len = 0;
    }
    // Reset together with the layer lengths: position() feeds the rotary offset, so a stale value
    // would rotate the next sequence as if it continued the old one.
    kv.offset = 0;
}

StackConfig talkerStack(const TtsModel& m) {
    const TtsConfig& c = m.config;
    // Filled by position in the order StackConfig declares its members. The four widths share one
    // type, so a swapped pair would still compile.
    return StackConfig{m.talkerEps,          c.hidden_size, c.num_attention_heads, c.num_key_value_heads,
                       c.head_dim,           c.rms_norm_eps, c.rope_theta,         false};
}

StackConfig predictorStack(const TtsModel& m) {
    const TtsConfig& c = m.config;
    return StackConfig{m.cpEps,   c.cp_hidden_size,  c.cp_num_attention_heads, c.cp_num_key_value_heads,
                       c.cp_head_dim, c.cp_rms_norm_eps, c.cp_rope_theta,     false};
}

mx::array embed(const mx::array& table, std::span<const std::uint32_t> ids) {
    // The ids become int32 row numbers, and take does not check bounds, so each id must be below
    // the table's row count.
    std::vector<std::int32_t> rows(ids.begin(), ids.end());
    const int n = static_cast<int>(rows.size());
    return mx::reshape(mx::take(table, mx::array(rows, {n}), 0), {1, n, table.shape(-1)});
}

mx::array embedIdArr(const mx::array& table, const mx::array& id) {
    // The id stays an array, so a freshly sampled code can be looked up without evaluating it
    // first. The inner reshape accepts any one-element shape.
    return mx::reshape(mx::take(table, mx::reshape(id, {1}), 0), {1, 1, table.shape(-1)});
}

mx::array linearForward(const TtsLinear& l, const mx::array& x) {
    // A quantized weight keeps its [out, in] layout and is multiplied as transposed (the `true`);
    // loadLinear has already turned a dense one into [in, out], so matmul takes it as it is.
    mx::array y = l.quantized() ? mx::quantized_matmul(x, l.weight, *l.scales, l.biases, true,
                                                       static_cast<int>(l.groupSize), static_cast<int>(l.bits), "affine")
                                : mx::matmul(x, l.weight);
    return l.bias ? mx::add(y, *l.bias) : y;
}

mx::array projectText(const TtsModel& m, std::span<const std::uint32_t> ids) {
    return linearForward(m.textFc2, silu(linearForward(m.textFc1, embed(m.textEmbedding, ids))));
}

SumNorm addRmsNorm(const mx::array& x, const mx::array& y, const mx::array& weight, const StackConfig& c) {
    // epsArray is only tested for presence here; the kernel gets the value from c.eps.
    if (!c.plainOps && base::switches().tts_add_rmsnorm && c.epsArray)
        if (auto fused = orFail(transformer::fusedAddRmsNormUngated(x, y, weight, c.eps)))
            return SumNorm{std::move(fused->sum), std::move(fused->normed)};
    mx::array sum = mx::add(x, y);
    return SumNorm{sum, mx::fast::rms_norm(sum, weight, c.eps)};
}

mx::array qwenLayerCached(const mx::array& x, const QwenLayer& layer, const StackConfig& c, StackCache& cache,
                          std::uint32_t index, std::uint64_t offset, const std::optional<mx::array>& angles) {
    const int t = x.shape(1);
    mx::array h = mx::fast::rms_norm(x, layer.inputNorm, c.eps);
    const TtsLinear* qkv[] = {&layer.q, &layer.k, &layer.v};
    std::vector<mx::array> projected = products(h, qkv, c);
    mx::array q = projected[0], k = projected[1];
    mx::array v = heads(projected[2], c.kvHeads, c.headDim);
    std::optional<transformer::QkPair> fused;
    // The kernel takes the flat projections and does the head split, norm and rotation for queries
    // and keys at once. Values are never rotated, so they are split separately above.
    if (angles)
        fused = orFail(transformer::fusedQkNormRope(q, k, layer.qNorm, layer.kNorm, *angles, std::nullopt, c.eps,
                                                    static_cast<int>(c.heads), static_cast<int>(c.kvHeads),
                                                    static_cast<int>(c.headDim)));
    if (fused) {
        q = std::move(fused->q);
        k = std::move(fused->k);
    } else {
        q = normRotate(q, layer.qNorm, c.heads, c, offset);
        k = normRotate(k, layer.kNorm, c.kvHeads, c, offset);
    }
    // Keys are cached after rotation, so earlier positions are not rotated again in later steps.
    // The view from finishAppend is what the new queries attend to.
    if (auto staged = cache.kv.stageAppend(index, k, v); !staged) throw transformer::StepFailure{staged.error()};
    const kv::DenseKVView seen = orFail(cache.kv.finishAppend(index, static_cast<std::uint64_t>(t), 0));
    // A single new position may look at everything cached, so it needs no mask. The mask for
    // several positions is T × T, which fits the keys only if the cache was empty before this
    // step.
    mx::array attended = t > 1 ? mx::fast::scaled_dot_product_attention(q, seen.keys, seen.values, scaleOf(c), "",
                                                                         causalMask(t))
                               : mx::fast::scaled_dot_product_attention(q, seen.keys, seen.values, scaleOf(c));
    return feedForward(x, attentionOut(attended, layer, c), layer, c);
}

mx::array qwenStackCached(const mx::array& x, const std::vector<QwenLayer>& layers, const mx::array& norm,
                          const StackConfig& c, StackCache& cache) {
    const int t = x.shape(1);
    // Read before the loop so that all layers rotate by the same offset even though they append to
    // the cache as they run.
    const std::uint64_t offset = cache.position();
    std::optional<mx::array> angles;
    // The angle row depends only on the position, so it is computed once and shared by the layers.
    // If a condition fails, `angles` stays empty and each layer uses normRotate.
    if (t == 1 && c.headDim == 128 && base::switches().qk_norm_rope_fused && !c.plainOps)
        angles = orFail(transformer::ropeAngleRow(128, c.ropeTheta, std::nullopt, static_cast<int>(offset)));
    mx::array h = x;
    // The loop index also selects the cache entry, so the cache must have been built with at least
    // this many layers.
    for (std::size_t i = 0; i < layers.size(); ++i)
        h = qwenLayerCached(h, layers[i], c, cache, static_cast<std::uint32_t>(i), offset, angles);
    return mx::fast::rms_norm(h, norm, c.eps);
}

mx::array qwenStackForward(const mx::array& x, const std::vector<QwenLayer>& layers, const mx::array& norm,
                           const StackConfig& c) {
    mx::array h = x;
    for (const QwenLayer& layer : layers) {
        mx::array n = mx::fast::rms_norm(h, layer.inputNorm, c.eps);
        // The offset is 0 because the whole sequence is passed on every call. With plainOps set,
        // feedForward also avoids the fused kernels, so the pass can be traced into a compiled
        // graph.
        mx::array q = normRotate(linearForward(layer.q, n), layer.qNorm, c.heads, c, 0);
        mx::array k = normRotate(linearForward(layer.k, n), layer.kNorm, c.kvHeads, c, 0);
        mx::array v = heads(linearForward(layer.v, n), c.kvHeads, c.headDim);
        mx::array attended = mx::fast::scaled_dot_product_attention(q, k, v, scaleOf(c), "causal");
        h = feedForward(h, attentionOut(attended, layer, c), layer, c);
    }
    return mx::fast::rms_norm(h, norm, c.eps);
}

mx::array sumCodecEmbedsLazy(const TtsModel& m, const std::vector<mx::array>& codes) {
    mx::array sum = embedIdArr(m.codecEmbedding, codes[0]);
    // Predictor tables start at code 1, hence g − 1: code 15 is looked up in table 14. `codes`
    // must hold at least code 0.
    for (std::size_t g = 1; g < codes.size(); ++g) sum = mx::add(sum, embedIdArr(m.predictorEmbeddings[g - 1], codes[g]));
    return sum;
}

}  // namespace tts
