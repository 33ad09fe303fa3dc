#include "diffusion/riro_zadu_dit.h"

#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "diffusion/riro_zadu_ops.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace riro_zadu {
namespace {

constexpr float kEps = 1e-6f;
constexpr int kFramePairs = 8, kAxisPairs = 28, kRopePairs = kFramePairs + 2 * kAxisPairs;

mx::array silu(const mx::array& z) { return mx::multiply(z, mx::sigmoid(z)); }

mx::array plainNorm(const mx::array& x) { return layerNormLast(x, std::nullopt, std::nullopt, kEps); }

// Columns [from, to) of a [B, k·D] modulation, as [B, 1, to − from].
mx::array modPart(const mx::array& mod, int from, int to) {
    const int b = mod.shape(0);
    return mx::reshape(mx::slice(mod, {0, from}, {b, to}), {b, 1, to - from});
}

mx::array modulateSeqNoGate(const mx::array& x, const mx::array& scale, const mx::array& shift) {
    return mx::add(mx::multiply(x, mx::add(scalarLike(scale, 1.0f), scale)), shift);
}

// (x modulated by shift and scale, gate) from mod = [shift | scale | gate], each D wide.
std::pair<mx::array, mx::array> modulateSeq(const mx::array& x, const mx::array& mod, int offset, int d) {
    return {modulateSeqNoGate(x, modPart(mod, offset + d, offset + 2 * d), modPart(mod, offset, offset + d)),
            modPart(mod, offset + 2 * d, offset + 3 * d)};
}

mx::array gateAdd(const mx::array& x, const mx::array& gate, const mx::array& y) {
    return mx::add(x, mx::multiply(gate, y));
}

mx::array feedForward(const MfLinear& in, const MfLinear& out, const mx::array& x) { return out(geluTanh(in(x))); }

// Adjacent feature pairs of x [B, L, H, 128] rotated by cos and sin [L, 64], in float32.
mx::array applyRope(const mx::array& x, const mx::array& cos, const mx::array& sin) {
    const int b = x.shape(0), l = x.shape(1), h = x.shape(2), half = x.shape(3) / 2;
    const mx::array pairs = mx::reshape(mx::astype(x, mx::float32), {b, l, h, half, 2});
    const mx::array a = mx::squeeze(mx::slice(pairs, {0, 0, 0, 0, 0}, {b, l, h, half, 1}), 4);
    const mx::array o = mx::squeeze(mx::slice(pairs, {0, 0, 0, 0, 1}, {b, l, h, half, 2}), 4);
    const mx::array c = mx::reshape(cos, {1, l, 1, half}), s = mx::reshape(sin, {1, l, 1, half});
    const mx::array r0 = mx::subtract(mx::multiply(a, c), mx::multiply(o, s));
    const mx::array r1 = mx::add(mx::multiply(a, s), mx::multiply(o, c));
    const mx::array y = mx::reshape(mx::stack({r0, r1}, -1), {b, l, h, 2 * half});
    return x.dtype() == mx::float32 ? y : mx::astype(y, x.dtype());
}

// Text rows first, then image rows, as heads [B, H, T + N, 128].
mx::array concatHeadsFirst(const mx::array& text, const mx::array& image) {
    return mx::transpose(mx::concatenate({text, image}, 1), {0, 2, 1, 3});
}

struct Pass {
    const Dit& dit;
    mx::array cos, sin;  // [N, 64]

    mx::array heads(const mx::array& x) const {
        return mx::reshape(x, {x.shape(0), x.shape(1), dit.geometry.heads, kDitHeadDim});
    }

    // (image output [B, N, D], text output [B, T, D]).
    std::pair<mx::array, mx::array> jointAttn(const DitAttn& a, const mx::array& img, const mx::array& txt) const {
        const int b = img.shape(0), n = img.shape(1), t = txt.shape(1), d = dit.geometry.hidden;
        const mx::array q = applyRope(mx::fast::rms_norm(heads(a.toQ(img)), a.normQ, kEps), cos, sin);
        const mx::array k = applyRope(mx::fast::rms_norm(heads(a.toK(img)), a.normK, kEps), cos, sin);
        const mx::array v = heads(a.toV(img));
        const mx::array qt = mx::fast::rms_norm(heads(a.addQ(txt)), a.normAddedQ, kEps);
        const mx::array kt = mx::fast::rms_norm(heads(a.addK(txt)), a.normAddedK, kEps);
        const mx::array vt = heads(a.addV(txt));
        const float scale = 1.0f / std::sqrt(static_cast<float>(kDitHeadDim));
        mx::array o = mx::fast::scaled_dot_product_attention(concatHeadsFirst(qt, q), concatHeadsFirst(kt, k),
                                                             concatHeadsFirst(vt, v), scale);
        o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {b, t + n, d});
        const mx::array textRows = a.toAddOut(sliceContig(o, {0, 0, 0}, {b, t, d}, {1, 1, 1}));
        const mx::array imageRows = a.toOut(sliceContig(o, {0, t, 0}, {b, t + n, d}, {1, 1, 1}));
        return {imageRows, textRows};
    }

    void block(const DitBlock& blk, const mx::array& s, mx::array& img, mx::array& txt) const {
        const int d = dit.geometry.hidden;
        const mx::array im = blk.imgMod(s), tm = blk.txtMod(s);
        const auto [imgA, imgG1] = modulateSeq(plainNorm(img), im, 0, d);
        const auto [txtA, txtG1] = modulateSeq(plainNorm(txt), tm, 0, d);
        const auto [imgAtt, txtAtt] = jointAttn(blk.attn, imgA, txtA);
        img = gateAdd(img, imgG1, imgAtt);
        txt = gateAdd(txt, txtG1, txtAtt);
        const auto [imgB, imgG2] = modulateSeq(plainNorm(img), im, 3 * d, d);
        img = gateAdd(img, imgG2, feedForward(blk.imgFfIn, blk.imgFfOut, imgB));
        const auto [txtB, txtG2] = modulateSeq(plainNorm(txt), tm, 3 * d, d);
        txt = gateAdd(txt, txtG2, feedForward(blk.txtFfIn, blk.txtFfOut, txtB));
    }
};

float roundedToBf16(float v) { return std::isnan(v) ? v : mx::bf16_bits_to_float(mx::float_to_bf16_bits(v)); }

// [cos(angle_0) … cos(angle_{half−1}), sin(angle_0) …] as [1, 2·half] in dtype.
mx::array timeEmbedding(float t, int half, mx::Dtype dtype) {
    const std::vector<double> angles = timeAngles(t, half, dtype);
    std::vector<float> e(2 * static_cast<std::size_t>(half));
    for (int k = 0; k < half; ++k) {
        e[k] = static_cast<float>(std::cos(angles[k]));
        e[half + k] = static_cast<float>(std::sin(angles[k]));
    }
    return mx::astype(mx::array(e.data(), {1, 2 * half}), dtype);
}

void takeLinear(WeightTaker& take, const std::string& name, int in, int out, MfLinear& into) {
    take.linear(name, in, out, true, into);
}

void takeAttn(WeightTaker& take, const std::string& p, int d, DitAttn& a) {
    takeLinear(take, p + "attn.to_q", d, d, a.toQ);
    takeLinear(take, p + "attn.to_k", d, d, a.toK);
    takeLinear(take, p + "attn.to_v", d, d, a.toV);
    takeLinear(take, p + "attn.add_q_proj", d, d, a.addQ);
    takeLinear(take, p + "attn.add_k_proj", d, d, a.addK);
    takeLinear(take, p + "attn.add_v_proj", d, d, a.addV);
    take.norm(p + "attn.norm_q", kDitHeadDim, a.normQ);
    take.norm(p + "attn.norm_k", kDitHeadDim, a.normK);
    take.norm(p + "attn.norm_added_q", kDitHeadDim, a.normAddedQ);
    take.norm(p + "attn.norm_added_k", kDitHeadDim, a.normAddedK);
    takeLinear(take, p + "attn.to_out.0", d, d, a.toOut);
    takeLinear(take, p + "attn.to_add_out", d, d, a.toAddOut);
}

void takeBlock(WeightTaker& take, const std::string& p, const DitGeometry& g, DitBlock& b) {
    const int d = g.hidden;
    takeLinear(take, p + "img_mod.1", d, 6 * d, b.imgMod);
    takeLinear(take, p + "txt_mod.1", d, 6 * d, b.txtMod);
    takeAttn(take, p, d, b.attn);
    takeLinear(take, p + "img_mlp.net.0.proj", d, g.feedForward, b.imgFfIn);
    takeLinear(take, p + "img_mlp.net.2", g.feedForward, d, b.imgFfOut);
    takeLinear(take, p + "txt_mlp.net.0.proj", d, g.feedForward, b.txtFfIn);
    takeLinear(take, p + "txt_mlp.net.2", g.feedForward, d, b.txtFfOut);
}

}  // namespace

base::Result<std::vector<float>> ditRopeAngles(std::uint32_t frames, std::uint32_t h, std::uint32_t w) {
    const std::uint64_t n = static_cast<std::uint64_t>(frames) * h * w;
    if (n > std::numeric_limits<std::uint64_t>::max() / (kRopePairs * sizeof(float)) ||
        n * kRopePairs > std::vector<float>().max_size())
        return base::fail("OutOfMemory", "a rotary table of " + std::to_string(n) + " rows");
    double f0[kFramePairs], f1[kAxisPairs];
    for (int k = 0; k < kFramePairs; ++k) f0[k] = std::pow(10000.0, -2.0 * k / 16.0);
    for (int k = 0; k < kAxisPairs; ++k) f1[k] = std::pow(10000.0, -2.0 * k / 56.0);
    const std::int64_t rowCentre = (h + 1) / 2, columnCentre = (w + 1) / 2;
    try {
        std::vector<float> angles(n * kRopePairs);
        float* out = angles.data();
        for (std::uint32_t p = 0; p < frames; ++p) {
            for (std::uint32_t r = 0; r < h; ++r) {
                for (std::uint32_t c = 0; c < w; ++c, out += kRopePairs) {
                    const double row = static_cast<double>(static_cast<std::int64_t>(r) - rowCentre);
                    const double column = static_cast<double>(static_cast<std::int64_t>(c) - columnCentre);
                    for (int k = 0; k < kFramePairs; ++k) out[k] = static_cast<float>(p * f0[k]);
                    for (int k = 0; k < kAxisPairs; ++k) {
                        out[kFramePairs + k] = static_cast<float>(row * f1[k]);
                        out[kFramePairs + kAxisPairs + k] = static_cast<float>(column * f1[k]);
                    }
                }
            }
        }
        return angles;
    } catch (const std::bad_alloc&) {
        return base::fail("OutOfMemory", "a rotary table of " + std::to_string(n) + " rows");
    }
}

std::vector<double> timeAngles(float t, int half, mx::Dtype dtype) {
    const bool rounded = dtype != mx::float32;
    const double time = rounded ? roundedToBf16(t) : t;
    std::vector<double> angles(static_cast<std::size_t>(half));
    for (int k = 0; k < half; ++k) {
        const double phi = std::exp(-std::log(10000.0) * k / half);
        angles[k] = time * (rounded ? roundedToBf16(static_cast<float>(phi)) : phi) * 1000.0;
    }
    return angles;
}

base::Result<mx::array> Dit::forward(const mx::array& latents, const mx::array& text, std::uint32_t frames,
                                     std::uint32_t h, std::uint32_t w, float t) const {
    const std::uint64_t tokens = static_cast<std::uint64_t>(frames) * h * w;
    if (latents.ndim() != 3 || static_cast<std::uint64_t>(latents.shape(1)) != tokens)
        return base::fail("MlxError", "the latents do not hold " + std::to_string(frames) + "x" + std::to_string(h) +
                                          "x" + std::to_string(w) + " tokens");
    auto angles = ditRopeAngles(frames, h, w);
    if (!angles) return std::unexpected(angles.error());
    return mx::capture([&] {
        const mx::array table(angles->data(), {static_cast<int>(tokens), kRopePairs});
        const Pass pass{*this, mx::cos(table), mx::sin(table)};
        const int batch = latents.shape(0);
        mx::array emb = timeEmbedding(t, geometry.timeWidth / 2, dtype);
        if (batch > 1) emb = mx::broadcast_to(emb, {batch, geometry.timeWidth});
        const mx::array s = silu(timeLinear2(silu(timeLinear1(emb))));
        mx::array img = imgIn(mx::astype(latents, dtype));
        mx::array txt = txtIn(mx::fast::rms_norm(mx::astype(text, dtype), txtNorm, kEps));
        for (const DitBlock& blk : blocks) pass.block(blk, s, img, txt);
        const int d = geometry.hidden;
        const mx::array e = normOut(s);
        return projOut(modulateSeqNoGate(plainNorm(img), modPart(e, 0, d), modPart(e, d, 2 * d)));
    });
}

base::Result<Dit> loadDit(const weight_map::WeightMap& map, const DitGeometry& geometry, mx::Dtype dtype) {
    if (geometry.heads <= 0 || geometry.hidden != geometry.heads * kDitHeadDim)
        return base::fail("RiroZaduGeometry", "a transformer " + std::to_string(geometry.hidden) + " wide with " +
                                                  std::to_string(geometry.heads) + " heads of 128");
    Dit dit;
    dit.geometry = geometry;
    dit.dtype = dtype;
    const DitGeometry& g = geometry;
    WeightTaker take(map, dtype);
    takeLinear(take, "img_in", g.tokenWidth, g.hidden, dit.imgIn);
    take.norm("txt_norm", g.textWidth, dit.txtNorm);
    takeLinear(take, "txt_in", g.textWidth, g.hidden, dit.txtIn);
    takeLinear(take, "time_text_embed.timestep_embedder.linear_1", g.timeWidth, g.hidden, dit.timeLinear1);
    takeLinear(take, "time_text_embed.timestep_embedder.linear_2", g.hidden, g.hidden, dit.timeLinear2);
    for (int i = 0; i < g.blocks && !take.failed(); ++i)
        takeBlock(take, "transformer_blocks." + std::to_string(i) + ".", g, dit.blocks.emplace_back());
    takeLinear(take, "norm_out.linear", g.hidden, 2 * g.hidden, dit.normOut);
    takeLinear(take, "proj_out", g.hidden, g.tokenWidth, dit.projOut);
    if (take.failed()) return std::unexpected(take.error());
    return dit;
}

mx::array packLatents(const mx::array& x) {
    const int c = x.shape(1), h = x.shape(2), w = x.shape(3);
    return mx::reshape(mx::transpose(x, {0, 2, 3, 1}), {1, h * w, c});
}

mx::array unpackLatents(const mx::array& tokens, int h, int w) {
    return mx::transpose(mx::reshape(tokens, {1, h, w, tokens.shape(2)}), {0, 3, 1, 2});
}

mx::array initNoisePacked(std::uint64_t seed, int h, int w, mx::Dtype dtype) {
    const mx::array noise = mx::random::normal({1, 128, h, w}, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
    return packLatents(mx::astype(noise, dtype));
}

}  // namespace riro_zadu
