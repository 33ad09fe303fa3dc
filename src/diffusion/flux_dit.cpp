/*
 * Loads the transformer's weights and runs one evaluation of it. loadDit reads the dimensions from
 * the weight map first, because they decide how many blocks to allocate and whether the head width
 * is supported, and then fills the layers through a WeightTaker that remembers the first error.
 * Dit::forward embeds the time, image and text, builds a Pass with the rotary table, and sends the
 * tokens through the double blocks, the single blocks and the output projection. Text rows come
 * before image rows in the table, in the joint attention and in the joined sequence, so that order
 * has to change in all of these places or in none.
 */
#include "diffusion/flux_dit.h"

#include <cmath>
#include <string_view>

#include "base/logger.h"
#include "models/model.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace flux {
namespace {

constexpr std::uint32_t kMaxBlocks = 256;
constexpr std::uint32_t kRopeHeadDim = 128;  // 4 axes × 16 frequencies × 2
constexpr int kTimeFrequencies = 128;

mx::array silu(const mx::array& z) { return mx::multiply(z, mx::sigmoid(z)); }

// x[..., from:to] of a 3-D tensor.
mx::array lastRange(const mx::array& x, int from, int to) {
    return mx::slice(x, {0, 0, from}, {x.shape(0), x.shape(1), to});
}
// x[:, from:to, :].
mx::array tokenRange(const mx::array& x, int from, int to) {
    return mx::slice(x, {0, from, 0}, {x.shape(0), to, x.shape(2)});
}

// The first n slices of width D of the modulation vector [1, 1, k·D].
std::vector<mx::array> modChunks(const mx::array& mod, int d, int n) {
    // Each slice is [1, 1, D], so it broadcasts over the tokens of a stream. The caller must not
    // ask for more slices than the vector holds: 6 for a double block's stream, 3 for a single
    // block.
    std::vector<mx::array> chunks;
    for (int j = 0; j < n; ++j) chunks.push_back(lastRange(mod, j * d, (j + 1) * d));
    return chunks;
}

mx::array modulate(const mx::array& x, const mx::array& scale, const mx::array& shift) {
    // The 1 added to the scale makes a zero scale and zero shift leave x unchanged. Scale comes
    // before shift in the parameters, while the blocks' modulation vectors store shift first.
    return mx::add(mx::multiply(x, mx::add(scale, 1.0f)), shift);
}

// Stages of one forward pass that read the geometry.
struct Pass {
    // Borrowed from the Dit being evaluated, so a Pass must not outlive it.
    const DitGeometry& g;
    // L is text plus image tokens, text first. One table serves both kinds of block.
    mx::array cos, sin;  // [1, 1, L, 64]

    mx::array layerNormNA(const mx::array& x) const {
        // The two empty options mean no learned scale or bias; modulate supplies both from the
        // time instead. The statistics are computed in float32 because bfloat16 has only 8 bits of
        // precision.
        return mx::astype(mx::fast::layer_norm(mx::astype(x, mx::float32), std::nullopt, std::nullopt, g.layerNormEps),
                          mx::bfloat16);
    }

    // [1, N, D] → [1, H, N, head dim], RMS-normed per head in float32.
    mx::array splitHeads(const mx::array& x, const mx::array& norm) const {
        // The split into heads has to precede the norm: the norm weight is [headDim] and applies
        // to the last axis. The transpose then puts tokens on axis 2, where the double block joins
        // its streams. The batch size is fixed at 1.
        mx::array h = mx::reshape(x, {1, x.shape(1), static_cast<int>(g.heads), static_cast<int>(g.headDim)});
        h = mx::astype(mx::fast::rms_norm(mx::astype(h, mx::float32), norm, g.headNormEps), mx::bfloat16);
        return mx::transpose(h, {0, 2, 1, 3});
    }
    mx::array valueHeads(const mx::array& x) const {
        // Values get neither the norm nor the rotation; position enters attention through the
        // queries and keys alone.
        mx::array h = mx::reshape(x, {1, x.shape(1), static_cast<int>(g.heads), static_cast<int>(g.headDim)});
        return mx::transpose(h, {0, 2, 1, 3});
    }

    // Rotates adjacent pairs of [1, H, L, 128].
    mx::array applyRope(const mx::array& x) const {
        const mx::Shape s = x.shape();
        mx::array p = mx::reshape(mx::astype(x, mx::float32), {s[0], s[1], s[2], s[3] / 2, 2});
        mx::array x0 = mx::squeeze(mx::slice(p, {0, 0, 0, 0, 0}, {s[0], s[1], s[2], s[3] / 2, 1}), 4);
        mx::array x1 = mx::squeeze(mx::slice(p, {0, 0, 0, 0, 1}, {s[0], s[1], s[2], s[3] / 2, 2}), 4);
        // A plane rotation of each pair by its position's angle: at 90 degrees (cos 0, sin 1) the
        // pair (1, 0) becomes (0, 1). The table's head axis of size 1 broadcasts, so every head
        // turns alike. Stacking on a new last axis before the reshape puts the two halves of a
        // pair back next to each other.
        mx::array r0 = mx::subtract(mx::multiply(x0, cos), mx::multiply(x1, sin));
        mx::array r1 = mx::add(mx::multiply(x1, cos), mx::multiply(x0, sin));
        return mx::astype(mx::reshape(mx::stack({r0, r1}, -1), s), mx::bfloat16);
    }

    // Unmasked attention of [1, H, L, head dim] heads, back to [1, L, H · head dim].
    mx::array attention(const mx::array& q, const mx::array& k, const mx::array& v) const {
        // For 128-wide heads the scale is 1/sqrt(128), about 0.088. Without a mask, image tokens
        // also attend to the text stream's padding positions.
        const float scale = 1.0f / std::sqrt(static_cast<float>(g.headDim));
        mx::array a = mx::fast::scaled_dot_product_attention(q, k, v, scale);
        return mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {1, q.shape(2), q.shape(1) * q.shape(3)});
    }

    static mx::array feedForward(const mx::array& x, const QLinear& in, const QLinear& out) {
        mx::array h = in(x);
        // The input layer yields twice the inner width: the first half, through silu, gates the
        // second. With 18432 outputs, two halves of 9216 are multiplied and the output layer takes
        // 9216.
        const int f = h.shape(-1) / 2;
        return out(mx::multiply(silu(lastRange(h, 0, f)), lastRange(h, f, 2 * f)));
    }

    std::pair<mx::array, mx::array> doubleBlock(const DoubleBlock& b, mx::array img, mx::array txt,
                                                const mx::array& modImg, const mx::array& modTxt) const {
        const int d = static_cast<int>(g.hidden), nt = txt.shape(1), ni = img.shape(1);
        // Slices 0 to 2 are shift, scale and gate for attention, and 3 to 5 the same for the
        // feed-forward step.
        auto mi = modChunks(modImg, d, 6), mt = modChunks(modTxt, d, 6);
        mx::array ni1 = modulate(layerNormNA(img), mi[1], mi[0]);
        mx::array nt1 = modulate(layerNormNA(txt), mt[1], mt[0]);
        // Each stream has its own projections and norms, then both join on the token axis, text
        // first, to match the rows of the rotary table.
        mx::array q = mx::concatenate({splitHeads(b.addQProj(nt1), b.normAddedQ), splitHeads(b.toQ(ni1), b.normQ)}, 2);
        mx::array k = mx::concatenate({splitHeads(b.addKProj(nt1), b.normAddedK), splitHeads(b.toK(ni1), b.normK)}, 2);
        mx::array v = mx::concatenate({valueHeads(b.addVProj(nt1)), valueHeads(b.toV(ni1))}, 2);
        mx::array a = attention(applyRope(q), applyRope(k), v);
        // The joint result is cut back at nt: rows 0 to nt belong to the text, the following ni
        // rows to the image. Each part is scaled by its gate before the residual add.
        img = mx::add(img, mx::multiply(mi[2], b.toOut(tokenRange(a, nt, nt + ni))));
        txt = mx::add(txt, mx::multiply(mt[2], b.toAddOut(tokenRange(a, 0, nt))));
        // Runs on the stream already updated by attention, so it must stay after the attention
        // add.
        img = mx::add(img, mx::multiply(mi[5], feedForward(modulate(layerNormNA(img), mi[4], mi[3]), b.ffIn, b.ffOut)));
        txt = mx::add(txt, mx::multiply(mt[5], feedForward(modulate(layerNormNA(txt), mt[4], mt[3]), b.ffContextIn,
                                                           b.ffContextOut)));
        return {img, txt};
    }

    mx::array singleBlock(const SingleBlock& b, const mx::array& x, const mx::array& modSingle) const {
        const int d = static_cast<int>(g.hidden);
        // The MLP runs beside attention from a single projection. With D = 3072 and ratio 3, F is
        // 9216, so h is 3 · 3072 + 2 · 9216 = 27648 wide, and toOut takes 3072 + 9216 = 12288.
        const int f = static_cast<int>(g.mlpRatio * static_cast<float>(d));
        auto m = modChunks(modSingle, d, 3);
        mx::array h = b.toQkvMlp(modulate(layerNormNA(x), m[1], m[0]));
        mx::array q = applyRope(splitHeads(lastRange(h, 0, d), b.normQ));
        mx::array k = applyRope(splitHeads(lastRange(h, d, 2 * d), b.normK));
        mx::array v = valueHeads(lastRange(h, 2 * d, 3 * d));
        mx::array mlp = mx::multiply(silu(lastRange(h, 3 * d, 3 * d + f)), lastRange(h, 3 * d + f, 3 * d + 2 * f));
        mx::array o = b.toOut(mx::concatenate({attention(q, k, v), mlp}, -1));
        return mx::add(x, mx::multiply(m[2], o));
    }
};

// [cos(t·f_0) … cos(t·f_127), sin(t·f_0) … sin(t·f_127)], f_i = exp(−ln(10000) · i / 128).
mx::array timestepEmbedding(float t) {
    std::vector<float> e(2 * kTimeFrequencies);
    for (int i = 0; i < kTimeFrequencies; ++i) {
        // The constants are −ln(10000) and 1/128. At i = 64 the frequency is 0.01, so t = 1000
        // puts cos(10) in slot 64 and sin(10) in slot 192.
        const float f = std::exp(static_cast<float>(i) * -9.2103405f * 0.0078125f);
        e[i] = std::cos(t * f);
        e[kTimeFrequencies + i] = std::sin(t * f);
    }
    return mx::astype(mx::array(e.data(), {1, 2 * kTimeFrequencies}), mx::bfloat16);
}

std::uint32_t rowsOf(const weight_map::WeightMap& map, std::string_view name) {
    const mx::array* a = map.find(name);
    // Axis 0 of a packed weight is its output width; bit packing changes just the last axis. An
    // absent tensor gives 0, which readGeometry takes as "keep the default".
    return a && a->ndim() > 0 ? static_cast<std::uint32_t>(a->shape(0)) : 0;
}

std::uint32_t countBlocks(const weight_map::WeightMap& map, std::string_view prefix, std::string_view suffix) {
    std::uint32_t count = 0;
    while (count < kMaxBlocks) {
        std::string name(prefix);
        name += std::to_string(count);
        name += suffix;
        // Stops at the first gap: with blocks 0, 1 and 3 present the count is 2.
        if (!map.find(name)) break;
        ++count;
    }
    return count;
}

DitGeometry readGeometry(const weight_map::WeightMap& map, const DitGeometry& defaults) {
    DitGeometry g = defaults;
    // The width must be settled before the MLP ratio and the head count below, which divide by it
    // or into it.
    if (std::uint32_t d = rowsOf(map, "x_embedder.weight")) g.hidden = d;
    if (std::uint32_t joint = logicalInDim(map, "context_embedder")) g.jointWidth = joint;
    if (std::uint32_t hd = rowsOf(map, "transformer_blocks.0.attn.norm_q.weight")) g.headDim = hd;
    // These rows hold both halves of the gated layer, hence the division by 2: 18432 / 2 / 3072 =
    // 3. The ratio is read from double block 0 but sets the slice widths in the single blocks, so
    // both kinds must share it.
    if (std::uint32_t ffRows = rowsOf(map, "transformer_blocks.0.ff.linear_in.weight"))
        g.mlpRatio = static_cast<float>(ffRows / 2) / static_cast<float>(g.hidden);
    // 3072 / 128 gives 24 heads.
    g.heads = g.hidden % g.headDim == 0 ? g.hidden / g.headDim : defaults.heads;
    // A count of 0 keeps the default depth, and loading then fails on the first block tensor it
    // cannot find.
    if (std::uint32_t n = countBlocks(map, "transformer_blocks.", ".attn.to_q.weight")) g.doubleBlocks = n;
    if (std::uint32_t n = countBlocks(map, "single_transformer_blocks.", ".attn.to_out.weight")) g.singleBlocks = n;
    return g;
}

void takeDouble(WeightTaker& take, const std::string& p, DoubleBlock& b) {
    // No check is needed between these calls, since the taker skips its work after a failure. The
    // layer names must stay in step with those in Dit::loraModules.
    take.linear(p + ".attn.to_q", b.toQ);
    take.linear(p + ".attn.to_k", b.toK);
    take.linear(p + ".attn.to_v", b.toV);
    take.linear(p + ".attn.to_out", b.toOut);
    take.linear(p + ".attn.add_q_proj", b.addQProj);
    take.linear(p + ".attn.add_k_proj", b.addKProj);
    take.linear(p + ".attn.add_v_proj", b.addVProj);
    take.linear(p + ".attn.to_add_out", b.toAddOut);
    take.array(p + ".attn.norm_q.weight", b.normQ);
    take.array(p + ".attn.norm_k.weight", b.normK);
    take.array(p + ".attn.norm_added_q.weight", b.normAddedQ);
    take.array(p + ".attn.norm_added_k.weight", b.normAddedK);
    take.linear(p + ".ff.linear_in", b.ffIn);
    take.linear(p + ".ff.linear_out", b.ffOut);
    take.linear(p + ".ff_context.linear_in", b.ffContextIn);
    take.linear(p + ".ff_context.linear_out", b.ffContextOut);
}

void takeSingle(WeightTaker& take, const std::string& p, SingleBlock& b) {
    take.linear(p + ".attn.to_qkv_mlp_proj", b.toQkvMlp);
    take.linear(p + ".attn.to_out", b.toOut);
    take.array(p + ".attn.norm_q.weight", b.normQ);
    take.array(p + ".attn.norm_k.weight", b.normK);
}

}  // namespace

std::pair<mx::array, mx::array> buildRope(std::span<const PositionId> ids, float theta) {
    const std::size_t n = ids.size();
    std::vector<float> c(n * 64), s(n * 64);
    for (std::size_t t = 0; t < n; ++t) {
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 16; ++k) {
                // A coordinate of 0 gives angle 0, which leaves that axis's pairs unrotated. For
                // theta 2000, position 10 and k = 8 the angle is 10 / sqrt(2000), about 0.224; on
                // axis 2 it lands in column 16 · 2 + 8 = 40.
                const double angle = ids[t][j] * std::pow(static_cast<double>(theta), -k / 16.0);
                c[t * 64 + 16 * j + k] = static_cast<float>(std::cos(angle));
                s[t * 64 + 16 * j + k] = static_cast<float>(std::sin(angle));
            }
        }
    }
    const int rows = static_cast<int>(n);
    return {mx::array(c.data(), {rows, 64}), mx::array(s.data(), {rows, 64})};
}

base::Result<mx::array> Dit::forward(const mx::array& image, const mx::array& text,
                                     std::span<const PositionId> imageIds, float t,
                                     std::span<const PositionId> textIds) const {
    return mx::capture([&] {
        const int d = static_cast<int>(geometry.hidden), nt = text.shape(1), ni = image.shape(1);
        mx::array temb = mx::reshape(timeLinear2(silu(timeLinear1(timestepEmbedding(t)))), {1, 1, d});
        mx::array img = xEmbedder(image);
        mx::array txt = contextEmbedder(text);
        auto [tc, ts] = buildRope(textIds, geometry.ropeTheta);
        auto [ic, is] = buildRope(imageIds, geometry.ropeTheta);
        const int l = nt + ni;
        // The reshape to l rows fails unless the two id lists together hold one id per token.
        Pass pass{geometry, mx::reshape(mx::concatenate({tc, ic}, 0), {1, 1, l, 64}),
                  mx::reshape(mx::concatenate({ts, is}, 0), {1, 1, l, 64})};
        mx::array s = silu(temb);
        // Computed once per call from the time alone, and shared by all blocks of a kind.
        mx::array modImg = modulationImg(s), modTxt = modulationTxt(s), modSingle = modulationSingle(s);
        for (const DoubleBlock& b : doubleBlocks) std::tie(img, txt) = pass.doubleBlock(b, img, txt, modImg, modTxt);
        mx::array x = mx::concatenate({txt, img}, 1);
        for (const SingleBlock& b : singleBlocks) x = pass.singleBlock(b, x, modSingle);
        // The text rows have served as context and are dropped; the output covers the image
        // tokens.
        x = tokenRange(x, nt, l);
        mx::array e = normOut(s);
        // Here the scale is the first half and the shift the second, the reverse of the blocks'
        // modulation vectors.
        return projOut(modulate(pass.layerNormNA(x), lastRange(e, 0, d), lastRange(e, d, 2 * d)));
    });
}

std::vector<std::pair<std::string, QLinear*>> Dit::loraModules() {
    // The pointers lead into the storage of the two block vectors, so they dangle once those
    // vectors are destroyed or reallocated. Double blocks come first: 5 double and 20 single
    // blocks give 5 · 12 + 20 · 2 = 100 entries.
    std::vector<std::pair<std::string, QLinear*>> modules;
    for (std::size_t i = 0; i < doubleBlocks.size(); ++i) {
        DoubleBlock& b = doubleBlocks[i];
        const std::string p = "transformer_blocks." + std::to_string(i) + ".";
        for (auto [name, layer] : {std::pair{"attn.to_q", &b.toQ}, std::pair{"attn.to_k", &b.toK},
                                   std::pair{"attn.to_v", &b.toV}, std::pair{"attn.to_out", &b.toOut},
                                   std::pair{"attn.add_q_proj", &b.addQProj}, std::pair{"attn.add_k_proj", &b.addKProj},
                                   std::pair{"attn.add_v_proj", &b.addVProj}, std::pair{"attn.to_add_out", &b.toAddOut},
                                   std::pair{"ff.linear_in", &b.ffIn}, std::pair{"ff.linear_out", &b.ffOut},
                                   std::pair{"ff_context.linear_in", &b.ffContextIn},
                                   std::pair{"ff_context.linear_out", &b.ffContextOut}})
            modules.emplace_back(p + name, layer);
    }
    for (std::size_t i = 0; i < singleBlocks.size(); ++i) {
        const std::string p = "single_transformer_blocks." + std::to_string(i) + ".";
        modules.emplace_back(p + "attn.to_qkv_mlp_proj", &singleBlocks[i].toQkvMlp);
        modules.emplace_back(p + "attn.to_out", &singleBlocks[i].toOut);
    }
    return modules;
}

base::Result<Dit> loadDit(const std::string& packFolder, const DitGeometry& defaults) {
    auto map = model::loadWeightsOpt(packFolder + "/transformer", false);
    if (!map) return std::unexpected(map.error());
    Dit dit;
    dit.geometry = readGeometry(*map, defaults);
    const DitGeometry& g = dit.geometry;
    base::logging::info("[flux] dit: inner={} heads={}x{} double={} single={} joint={}", g.hidden, g.heads, g.headDim,
                        g.doubleBlocks, g.singleBlocks, g.jointWidth);
    // The rotary table has 64 columns, one per pair of head values, so another head width could
    // not be multiplied with it in applyRope. Checking here rejects the pack before its layers are
    // taken.
    if (g.headDim != kRopeHeadDim) {
        base::logging::err("[flux] dit: head dim {} is not supported (the rotary table covers {})", g.headDim,
                           kRopeHeadDim);
        return base::fail("UnsupportedFluxHeadDim", "head dim " + std::to_string(g.headDim));
    }
    WeightTaker take(*map);
    take.linear("x_embedder", dit.xEmbedder);
    take.linear("context_embedder", dit.contextEmbedder);
    take.linear("time_guidance_embed.linear_1", dit.timeLinear1);
    take.linear("time_guidance_embed.linear_2", dit.timeLinear2);
    take.linear("double_stream_modulation_img.linear", dit.modulationImg);
    take.linear("double_stream_modulation_txt.linear", dit.modulationTxt);
    take.linear("single_stream_modulation.linear", dit.modulationSingle);
    take.linear("norm_out.linear", dit.normOut);
    take.linear("proj_out", dit.projOut);
    dit.doubleBlocks.resize(g.doubleBlocks);
    for (std::uint32_t i = 0; i < g.doubleBlocks; ++i)
        takeDouble(take, "transformer_blocks." + std::to_string(i), dit.doubleBlocks[i]);
    dit.singleBlocks.resize(g.singleBlocks);
    for (std::uint32_t i = 0; i < g.singleBlocks; ++i)
        takeSingle(take, "single_transformer_blocks." + std::to_string(i), dit.singleBlocks[i]);
    // One check covers every take above, and the error names the first missing tensor.
    if (take.failed()) return std::unexpected(take.error());
    return dit;
}

}  // namespace flux
