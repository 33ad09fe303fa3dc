/*
 * Implements the transformer that predicts the output for noisy image tokens from text states and
 * a noise level, together with its mask, position and patch helpers. The twelve states of each
 * text token are first fused into one, refined across tokens and projected to the model width.
 * Text and image tokens then pass through the main blocks as one sequence, text first, and only
 * the image part is returned. The rotary tables and the joint mask must follow that same order and
 * length. The noise level reaches the blocks and the output layer through scale, shift and gate
 * values.
 */
#include "diffusion/krea_dit.h"

#include <cmath>
#include <string>

#include "mx/fast.h"
#include "mx/ops.h"

namespace krea {
namespace {

constexpr float kNormEps = 1e-5f;
// Added to the attention scores. It is finite on purpose: a fully masked row then yields equal
// weights, where minus infinity would make the softmax NaN.
constexpr float kMasked = -1.0e9f;

mx::array rms(const mx::array& x, const mx::array& weight) { return mx::fast::rms_norm(x, weight, kNormEps); }
mx::array silu(const mx::array& z) { return mx::multiply(z, mx::sigmoid(z)); }

// [B, L, heads · 128] → [B, heads, L, 128].
mx::array heads(const mx::array& t, int count) {
    return mx::transpose(mx::reshape(t, {t.shape(0), t.shape(1), count, kHeadDim}), {0, 2, 1, 3});
}

// The j-th chunk of width d of the last axis.
mx::array chunk(const mx::array& m, int j, int d) { return sliceAxis(m, -1, j * d, (j + 1) * d); }

// The gate is as wide as the queries because it multiplies the joined heads before the output
// projection.
void takeAttention(Taker& take, const std::string& p, std::uint32_t dim, int heads, int kvHeads, Attention& a) {
    const auto q = static_cast<std::uint32_t>(heads * kHeadDim), kv = static_cast<std::uint32_t>(kvHeads * kHeadDim);
    take.linear(p + ".wq", dim, q, a.wq);
    take.linear(p + ".wk", dim, kv, a.wk);
    take.linear(p + ".wv", dim, kv, a.wv);
    take.linear(p + ".gate", dim, q, a.gate);
    take.linear(p + ".wo", q, dim, a.wo);
    take.norm(p + ".qknorm.qnorm.scale", kHeadDim, a.qNorm);
    take.norm(p + ".qknorm.knorm.scale", kHeadDim, a.kNorm);
    a.heads = heads;
    a.kvHeads = kvHeads;
}

void takeSwiGLU(Taker& take, const std::string& p, std::uint32_t dim, std::uint32_t hidden, SwiGLU& m) {
    take.linear(p + ".gate", dim, hidden, m.gate);
    take.linear(p + ".up", dim, hidden, m.up);
    take.linear(p + ".down", hidden, dim, m.down);
}

// Text blocks pass the same count for heads and kvHeads, so keys and values are not shared between
// heads here.
void takeTextFusion(Taker& take, const std::string& p, const DitConfig& c, TextFusionBlock& b) {
    const int heads = static_cast<int>(c.textHeads);
    take.norm(p + ".prenorm.scale", c.textDim, b.prenorm);
    take.norm(p + ".postnorm.scale", c.textDim, b.postnorm);
    takeAttention(take, p + ".attn", c.textDim, heads, heads, b.attn);
    takeSwiGLU(take, p + ".mlp", c.textDim, c.textMlpHidden(), b.mlp);
}

// The modulation tensor is taken in its stored shape; loadDit reshapes it once everything was
// found.
void takeBlock(Taker& take, const std::string& p, const DitConfig& c, DitBlock& b) {
    take.array(p + ".mod.lin", b.modulation, mx::bfloat16);
    take.norm(p + ".prenorm.scale", c.dim, b.prenorm);
    take.norm(p + ".postnorm.scale", c.dim, b.postnorm);
    takeAttention(take, p + ".attn", c.dim, static_cast<int>(c.heads), static_cast<int>(c.kvHeads), b.attn);
    takeSwiGLU(take, p + ".mlp", c.dim, c.mlpHidden, b.mlp);
}

}  // namespace

// The scale is an offset from 1, so zero scale and zero shift leave x unchanged.
mx::array modulate(const mx::array& x, const mx::array& scale, const mx::array& shift) {
    return mx::add(mx::multiply(x, mx::add(scale, 1.0f)), shift);
}

// The tanh approximation of GELU: x = 1 gives an inner value of 0.834, a tanh of 0.682 and a
// result of 0.841.
mx::array geluTanh(const mx::array& x) {
    mx::array inner =
        mx::multiply(mx::add(x, mx::multiply(mx::multiply(mx::multiply(x, x), x), 0.044715f)), 0.7978846f);
    return mx::multiply(mx::multiply(x, 0.5f), mx::add(mx::tanh(inner), 1.0f));
}

// Cosines fill the first half and sines the second, with frequencies falling from 1 towards
// 1/10000. At sigma 0 the cosines are 1 and the sines 0. The width should be even so that the two
// halves fill it exactly.
mx::array timeFeatures(float sigma, std::uint32_t width) {
    const std::uint32_t half = width / 2;
    const float t = sigma * 1000.0f;
    std::vector<float> e(2 * half);
    for (std::uint32_t k = 0; k < half; ++k) {
        const float f = std::exp((static_cast<float>(k) * -9.2103405f) / static_cast<float>(half));
        e[k] = std::cos(t * f);
        e[half + k] = std::sin(t * f);
    }
    return mx::astype(mx::array(e.data(), {1, 1, static_cast<int>(width)}), mx::bfloat16);
}

mx::array applyRope(const mx::array& x, const RopeTables& rope) {
    const mx::Shape s = x.shape();
    const int l = s[2], half = kHeadDim / 2;
    // Pairs neighbouring features, 2i with 2i + 1, so the 128 features of a head form 64 rotating
    // pairs. This differs from the conditioner's tower, which pairs i with i + 64.
    mx::array p = mx::reshape(mx::astype(x, mx::float32), {s[0], s[1], l, half, 2});
    mx::array e = mx::squeeze(sliceAxis(p, 4, 0, 1), 4);
    mx::array o = mx::squeeze(sliceAxis(p, 4, 1, 2), 4);
    // Shaped to broadcast over batch and heads; the tables need exactly one row per token of x.
    mx::array cos = mx::reshape(rope.cos, {1, 1, l, half}), sin = mx::reshape(rope.sin, {1, 1, l, half});
    // A plane rotation of (e, o) by the table's angle, done in float32. Angle 0 returns the pair
    // as it was.
    mx::array e2 = mx::subtract(mx::multiply(e, cos), mx::multiply(o, sin));
    mx::array o2 = mx::add(mx::multiply(o, cos), mx::multiply(e, sin));
    return mx::astype(mx::reshape(mx::stack({e2, o2}, -1), s), mx::bfloat16);
}

// Queries and keys are normalised per head before the rotation; values are neither normalised nor
// rotated. With fewer key and value heads, MLX shares each of them among several query heads, so
// heads must be a multiple of kvHeads. A null rope or mask skips that step.
mx::array attention(const Attention& attn, const mx::array& x, const RopeTables* rope, const mx::array* mask) {
    const int b = x.shape(0), l = x.shape(1);
    mx::array q = rms(heads(attn.wq(x), attn.heads), attn.qNorm);
    mx::array k = rms(heads(attn.wk(x), attn.kvHeads), attn.kNorm);
    mx::array v = heads(attn.wv(x), attn.kvHeads);
    mx::array g = attn.gate(x);
    if (rope) {
        q = applyRope(q, *rope);
        k = applyRope(k, *rope);
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
    mx::array o = mask ? mx::fast::scaled_dot_product_attention(q, k, v, scale, "", *mask)
                       : mx::fast::scaled_dot_product_attention(q, k, v, scale);
    o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {b, l, attn.heads * kHeadDim});
    // The gate is computed from the input, not from the attention result, and its sigmoid scales
    // each feature between 0 and 1.
    return attn.wo(mx::multiply(o, mx::sigmoid(g)));
}

mx::array swiglu(const SwiGLU& mlp, const mx::array& x) { return mlp.down(mx::multiply(silu(mlp.gate(x)), mlp.up(x))); }

// Both halves normalise their input and add their result to the unnormalised stream; the second
// half sees the output of the first.
mx::array textFusion(const TextFusionBlock& block, const mx::array& x, const mx::array* mask) {
    mx::array h = mx::add(x, attention(block.attn, rms(x, block.prenorm), nullptr, mask));
    return mx::add(h, swiglu(block.mlp, rms(h, block.postnorm)));
}

mx::array blockForward(const DitBlock& block, const mx::array& h, const mx::array& tmod, const RopeTables& rope,
                       const mx::array& jointMask) {
    const int d = h.shape(2);
    // The step's shared modulation plus this block's learned offset, 6d wide. Chunks 0, 1 and 2
    // are scale, shift and gate for the attention, and 3, 4 and 5 the same for the MLP. A zero
    // gate passes the stream through unchanged.
    mx::array m = mx::add(tmod, block.modulation);
    mx::array a =
        attention(block.attn, modulate(rms(h, block.prenorm), chunk(m, 0, d), chunk(m, 1, d)), &rope, &jointMask);
    mx::array x = mx::add(h, mx::multiply(chunk(m, 2, d), a));
    mx::array f = swiglu(block.mlp, modulate(rms(x, block.postnorm), chunk(m, 3, d), chunk(m, 4, d)));
    return mx::add(x, mx::multiply(chunk(m, 5, d), f));
}

base::Result<mx::array> Dit::forward(const mx::array& x, const mx::array& c, float sigma, const RopeTables& rope,
                                     const mx::array& jointMask, const mx::array& textMask) const {
    return mx::capture([&] {
        const int t = c.shape(1), n = x.shape(1), td = c.shape(3);
        // temb, of width d, also feeds the output layer below, while tmod is its projection to 6d
        // for the blocks.
        mx::array temb = tmlp2(geluTanh(tmlp0(timeFeatures(sigma, config.timeFreqDim))));
        mx::array tmod = tproj1(geluTanh(temb));

        // Each text token becomes its own batch entry with 12 positions, so these blocks attend
        // across layers and not across tokens. No padding mask is needed at this point.
        mx::array s = mx::reshape(c, {t, kTextLayers, td});
        for (const TextFusionBlock& b : layerwise) s = textFusion(b, s, nullptr);
        // Moves the layer axis last so that the projector can reduce 12 values to 1 for each
        // feature, leaving [1, t, td].
        s = mx::transpose(mx::reshape(s, {1, t, kTextLayers, td}), {0, 1, 3, 2});
        s = mx::reshape(projector(s), {1, t, td});
        // Here the tokens attend to each other, so padding has to be masked.
        for (const TextFusionBlock& b : refiner) s = textFusion(b, s, &textMask);
        mx::array txt = txtmlp3(geluTanh(txtmlp1(rms(s, txtmlpNorm))));

        mx::array h = mx::concatenate({txt, first(x)}, 1);
        for (const DitBlock& b : blocks) h = blockForward(b, h, tmod, rope, jointMask);
        // Broadcasts [1, 1, d] against [1, 2, d]: row 0 becomes the scale and row 1 the shift.
        mx::array m2 = mx::add(temb, lastModulation);
        mx::array out = lastLinear(modulate(rms(h, lastNorm), sliceAxis(m2, 1, 0, 1), sliceAxis(m2, 1, 1, 2)));
        // The first t outputs belong to the text and are dropped.
        return sliceAxis(out, 1, t, t + n);
    });
}

base::Result<Dit> loadDit(const weight_map::WeightMap& map, const DitConfig& config) {
    Dit dit;
    dit.config = config;
    const std::uint32_t d = config.dim;
    Taker take(map);
    const auto tokens = static_cast<std::uint32_t>(kTokenWidth);
    take.linear("first", tokens, d, dit.first);
    take.linear("tmlp.0", config.timeFreqDim, d, dit.tmlp0);
    take.linear("tmlp.2", d, d, dit.tmlp2);
    // Six values per feature, matching the six chunks that blockForward cuts.
    take.linear("tproj.1", d, 6 * d, dit.tproj1);
    // Block by block, up to the first missing tensor: a depth a pack's names
    // claim is not allocated before its blocks are there.
    for (std::uint32_t i = 0; i < config.depth && !take.failed(); ++i)
        takeBlock(take, "blocks." + std::to_string(i), config, dit.blocks.emplace_back());
    for (int j = 0; j < 2; ++j)
        takeTextFusion(take, "txtfusion.layerwise_blocks." + std::to_string(j), config, dit.layerwise[j]);
    take.linear("txtfusion.projector", static_cast<std::uint32_t>(kTextLayers), 1, dit.projector);
    for (int j = 0; j < 2; ++j)
        takeTextFusion(take, "txtfusion.refiner_blocks." + std::to_string(j), config, dit.refiner[j]);
    take.norm("txtmlp.0.scale", config.textDim, dit.txtmlpNorm);
    take.linear("txtmlp.1", config.textDim, d, dit.txtmlp1);
    take.linear("txtmlp.3", d, d, dit.txtmlp3);
    take.norm("last.norm.scale", d, dit.lastNorm);
    take.linear("last.linear", d, tokens, dit.lastLinear);
    take.array("last.modulation.lin", dit.lastModulation, mx::bfloat16);
    // Comes before the reshapes below, which need the modulation tensors to be present.
    if (take.failed()) return std::unexpected(take.error());
    auto shaped = mx::capture([&] {
        // Gives the stored tensors the ranks that forward broadcasts over: [1, 1, 6d] for each
        // block and [1, 2, d] for the output layer.
        for (DitBlock& b : dit.blocks) b.modulation = mx::reshape(b.modulation, {1, 1, -1});
        dit.lastModulation = mx::reshape(dit.lastModulation, {1, 2, -1});
    });
    if (!shaped) return std::unexpected(shaped.error());
    return dit;
}

// Each token gets 64 angles: 16 for an axis fixed at 0, 24 for its row and 24 for its column. Text
// tokens sit at row 0, column 0 and so are not rotated. With 10 text tokens and 64 columns, the
// image token at row 2, column 3 is entry 10 + 2 · 64 + 3 = 141.
RopeTables buildRopeTables(int text, int rows, int cols, float theta) {
    const int n = text + rows * cols;
    const double base = theta;
    std::vector<float> c(static_cast<std::size_t>(n) * 64), s(c.size());
    auto fill = [&](int token, int a1, int a2) {
        float* ct = c.data() + static_cast<std::size_t>(token) * 64;
        float* st = s.data() + static_cast<std::size_t>(token) * 64;
        auto put = [&](int column, double angle) {
            ct[column] = static_cast<float>(std::cos(angle));
            st[column] = static_cast<float>(std::sin(angle));
        };
        for (int k = 0; k < 16; ++k) put(k, 0.0);  // the first axis is 0 for every token
        for (int k = 0; k < 24; ++k) {
            // Computed in double and narrowed only after the cosine and sine. The frequency starts
            // at 1 for k = 0 and reaches 1 / sqrt(theta) at k = 12.
            const double f = std::pow(base, -2.0 * k / 48.0);
            put(16 + k, a1 * f);
            put(40 + k, a2 * f);
        }
    };
    for (int j = 0; j < text; ++j) fill(j, 0, 0);
    for (int r = 0; r < rows; ++r)
        for (int col = 0; col < cols; ++col) fill(text + r * cols + col, r, col);
    return {mx::array(c.data(), {n, 64}), mx::array(s.data(), {n, 64})};
}

// A pair is open only if both tokens are real. For {1, 1, 0}, entry (0, 1) is 0, entry (0, 2) is
// masked and the whole of row 2 is masked.
mx::array buildOuterMask(std::span<const std::int32_t> valid) {
    const std::size_t n = valid.size();
    std::vector<float> m(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) m[i * n + j] = valid[i] != 0 && valid[j] != 0 ? 0.0f : kMasked;
    const int rows = static_cast<int>(n);
    return mx::astype(mx::array(m.data(), {1, 1, rows, rows}), mx::bfloat16);
}

// Both sides must be multiples of p. Within a token the order is channel, then row, then column:
// [1, 16, 128, 128] with p = 2 becomes [1, 4096, 64].
mx::array patchify(const mx::array& x, int p) {
    const mx::Shape s = x.shape();
    const int b = s[0], c = s[1], h = s[2] / p, w = s[3] / p;
    mx::array t = mx::transpose(mx::reshape(x, {b, c, h, p, w, p}), {0, 2, 4, 1, 3, 5});
    return mx::reshape(t, {b, h * w, c * p * p});
}

// The inverse of patchify for a batch of one with kLatentChannels channels. The transpose places
// each in-patch axis behind its grid axis, so the final reshape joins them into full sides.
mx::array unpatchify(const mx::array& tokens, int rows, int cols, int p) {
    mx::array t = mx::reshape(tokens, {1, rows, cols, kLatentChannels, p, p});
    return mx::reshape(mx::transpose(t, {0, 3, 1, 4, 2, 5}), {1, kLatentChannels, rows * p, cols * p});
}

}  // namespace krea
