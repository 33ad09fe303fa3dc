// The forwards of the two pixel-image families: the SigLIP-style tower
// (patch embedding, 2-D positions, padded transformer layers with 2-D rotary
// attention, average pooling, projector) and the encoder-free unified tower
// (one embedding per patch).
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "models/mlx_helpers.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "transformer/quantized_products.h"
#include "vision/vision.h"

namespace vision {
namespace {

// The constant is cast too, because a float32 scalar mixed into bfloat16 arithmetic would promote
// the whole result to float32.
mx::array bf16(float value) { return mx::astype(mx::array(value), mx::bfloat16); }

// Ids of every patch: columns i mod Wp and rows i div Wp (int32 [N]).
std::pair<mx::array, mx::array> patchIds(int Hp, int Wp) {
    std::vector<std::int32_t> cols(static_cast<std::size_t>(Hp) * Wp), rows(cols.size());
    // Row-major order, the same as the patch axis that patchify produces, so entry i of both lists
    // belongs to patch i: with Wp = 3, patch 4 gets column 1 and row 1.
    for (std::size_t i = 0; i < cols.size(); ++i) {
        cols[i] = static_cast<std::int32_t>(i % Wp);
        rows[i] = static_cast<std::int32_t>(i / Wp);
    }
    const int N = static_cast<int>(cols.size());
    return {mx::array(cols, {N}), mx::array(rows, {N})};
}

// Rows of `table` [P, D] at `ids`; an id outside the table contributes zeros.
mx::array lookupOrZero(const mx::array& table, const mx::array& ids) {
    const int P = table.shape(0);
    // The mask comes from the unclamped ids; the clamp only keeps the read inside the table. With
    // P = 4, id 5 reads row 3, which the mask then replaces by zeros. Negative ids would count as
    // inside, so ids must start at 0, as those of patchIds do.
    mx::array inside = mx::less(ids, mx::array(P));
    mx::array rows = mx::take(table, mx::minimum(ids, mx::array(P - 1)), 0);
    return mx::where(mx::expand_dims(inside, 1), rows, mx::zeros_like(rows));
}

// The tanh approximation of GELU. The caller passes 0.5 and 1 as bfloat16 arrays, so a bfloat16 g
// gives a bfloat16 result.
mx::array geluTanh(const mx::array& g, const mx::array& half, const mx::array& one) {
    mx::array cube = mx::power(g, bf16(3.0f));
    mx::array inner = mx::multiply(bf16(0.7978845834732056f), mx::add(g, mx::multiply(bf16(0.044715f), cube)));
    return mx::multiply(mx::multiply(half, g), mx::add(one, mx::tanh(inner)));
}

mx::array linearForward(const mx::array& x, const ClippedLinear& l) {
    mx::array in = x;
    // The bounds are empty arrays unless the layer is clipped, so the flag has to be tested before
    // they are used. Input bounds apply before the product, output bounds after it.
    if (l.clipped) in = mx::minimum(mx::maximum(in, l.input_min), l.input_max);
    mx::array y = mx::matmul(in, mx::transpose(l.weight));
    if (l.clipped) y = mx::minimum(mx::maximum(y, l.output_min), l.output_max);
    return y;
}

// RMS normalisation of each head vector of x [B, T, H, d].
mx::array headwiseRmsNorm(const mx::array& x, const mx::array& weight, float eps) {
    return mx::fast::rms_norm(x, weight, eps);
}

}  // namespace

mx::array patchify(const mx::array& pixels, int Hp, int Wp, int p) {
    const int B = pixels.shape(0);
    mx::array x = mx::reshape(pixels, {B, 3, Hp, p, Wp, p});
    // The new axis order is batch, patch row, patch column, row in patch, column in patch,
    // channel. Pixel (y, x) of channel c then sits at (y·p + x)·3 + c: with p = 2, y = 1, x = 0
    // and c = 2 the index is 8.
    x = mx::transpose(x, {0, 2, 4, 3, 5, 1});
    return mx::reshape(x, {B, Hp * Wp, p * p * 3});
}

mx::array VisionEncoder::quantLinear(const mx::array& x, const mx::array& weight, const mx::array& scales,
                                     const mx::array& biases, std::uint32_t bits, const mx::array& bias) const {
    mx::array y;
    if (!scales.valid()) {
        y = mx::matmul(x, mx::transpose(weight));
    } else {
        auto product = transformer::qmatmulBits(x, weight, scales, biases, bits, group_size,
                                                static_cast<std::uint8_t>(config.quant_mode));
        // The return type carries no error, so a failed product is thrown. The two pixel forwards
        // run inside mx::capture; a direct caller of this public method has to expect the
        // exception.
        if (!product) throw std::runtime_error(product.error().name + ": " + product.error().detail);
        y = *product;
    }
    return bias.valid() ? mx::add(y, bias) : y;
}

mx::array VisionEncoder::rmsNormNoScale(const mx::array& x) const {
    // A unit weight of x's own type keeps the activations in that type.
    return mx::fast::rms_norm(x, mx::ones({x.shape(-1)}, x.dtype()), eps);
}

mx::array VisionEncoder::applyMultidimensionalRope(const mx::array& x, const mx::array& positions) const {
    const int d = x.shape(-1), half = d / 2, quarter = d / 4;
    const int B = x.shape(0), T = x.shape(1), H = x.shape(2);
    std::vector<float> inv(static_cast<std::size_t>(quarter));
    // Despite the name these are divisors, theta^(2j / half), since the position is divided by
    // them below. With d = 64, half is 32 and quarter 16, so j = 8 and theta = 100 give 100^0.5 =
    // 10.
    for (int j = 0; j < quarter; ++j)
        inv[j] = static_cast<float>(std::pow(static_cast<double>(config.vision_rope_theta), j * 2.0 / half));
    mx::array freqs(inv, {quarter});
    std::vector<mx::array> parts;
    // The first half of a head vector turns with the column, the second with the row. d has to be
    // a multiple of 4, otherwise the 2·quarter cosines no longer match a slice of width half.
    for (int a = 0; a < 2; ++a) {
        mx::array slice = mx::slice(x, {0, 0, 0, a * half}, {B, T, H, (a + 1) * half});
        mx::array pos = mx::astype(mx::slice(positions, {0, 0, a}, {positions.shape(0), T, a + 1}), mx::float32);
        mx::array angle = mx::divide(pos, freqs);  // [B, T, quarter]
        mx::array cos = mx::concatenate({mx::cos(angle), mx::cos(angle)}, -1);
        mx::array sin = mx::concatenate({mx::sin(angle), mx::sin(angle)}, -1);
        // Angles are computed in float32 and rounded to bfloat16 only here, after the sine and
        // cosine. The added axis 2 shares them among the heads.
        cos = mx::expand_dims(mx::astype(cos, mx::bfloat16), 2);
        sin = mx::expand_dims(mx::astype(sin, mx::bfloat16), 2);
        // For a slice split into (u, w) this builds (−w, u), so component j rotates together with
        // component j + quarter; that pairing is why the angles are repeated above.
        mx::array rotated = mx::concatenate({mx::negative(mx::slice(slice, {0, 0, 0, quarter}, {B, T, H, half})),
                                             mx::slice(slice, {0, 0, 0, 0}, {B, T, H, quarter})},
                                            -1);
        parts.push_back(mx::add(mx::multiply(slice, cos), mx::multiply(rotated, sin)));
    }
    return mx::concatenate(parts, -1);
}

mx::array VisionEncoder::transformerLayer(const mx::array& h, const SiglipLayer& l, const mx::array& positions,
                                          const std::optional<mx::array>& mask, int B, int T) const {
    const int H = static_cast<int>(config.vision_num_heads), d = static_cast<int>(config.vision_head_dim);
    mx::array n = mx::fast::rms_norm(h, l.input_layernorm, eps);
    mx::array q = mx::reshape(linearForward(n, l.q_proj), {B, T, H, d});
    mx::array k = mx::reshape(linearForward(n, l.k_proj), {B, T, H, d});
    mx::array v = mx::reshape(linearForward(n, l.v_proj), {B, T, H, d});
    // Normalising comes before the rotation, which keeps lengths, so queries and keys enter the
    // scores with the scale their norms gave them. Values get a unit-weight norm and no rotation.
    q = applyMultidimensionalRope(headwiseRmsNorm(q, l.q_norm, eps), positions);
    k = applyMultidimensionalRope(headwiseRmsNorm(k, l.k_norm, eps), positions);
    v = mx::fast::rms_norm(v, mx::ones({d}, v.dtype()), eps);
    // The per-head norms fix the scale of the scores: no 1/√d factor.
    mx::array o = mx::fast::scaled_dot_product_attention(mx::transpose(q, {0, 2, 1, 3}), mx::transpose(k, {0, 2, 1, 3}),
                                                         mx::transpose(v, {0, 2, 1, 3}), 1.0f, "", mask);
    o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, T, H * d});
    o = mx::fast::rms_norm(linearForward(o, l.o_proj), l.post_attention_layernorm, eps);
    mx::array x = mx::add(h, o);
    n = mx::fast::rms_norm(x, l.pre_feedforward_layernorm, eps);
    mx::array g = geluTanh(linearForward(n, l.gate_proj), half, one);
    mx::array down = linearForward(mx::multiply(g, linearForward(n, l.up_proj)), l.down_proj);
    return mx::add(x, mx::fast::rms_norm(down, l.post_feedforward_layernorm, eps));
}

mx::array VisionEncoder::siglipForward(const mx::array& pixels) const {
    const int p = static_cast<int>(config.vision_patch_size), k = static_cast<int>(config.vision_pooling_kernel_size);
    const int B = pixels.shape(0), Hp = pixels.shape(2) / p, Wp = pixels.shape(3) / p, N = Hp * Wp;
    // forward has already refused an N above this budget, and also a k of 0, which would break the
    // divisions below.
    const int budget = k * k * static_cast<int>(config.vision_output_length);

    // 1-3. Patches scaled to [−1, 1], projected, plus the column and row embeddings.
    mx::array x = mx::subtract(mx::multiply(mx::astype(patchify(pixels, Hp, Wp, p), mx::bfloat16), bf16(2.0f)), one);
    mx::array h = mx::matmul(x, mx::transpose(patch_proj));
    auto [cols, rows] = patchIds(Hp, Wp);
    mx::array column_table = mx::squeeze(mx::slice(pos_table, {0, 0, 0}, {1, pos_table.shape(1), pos_table.shape(2)}), 0);
    mx::array row_table = mx::squeeze(mx::slice(pos_table, {1, 0, 0}, {2, pos_table.shape(1), pos_table.shape(2)}), 0);
    h = mx::add(h, mx::add(lookupOrZero(column_table, cols), lookupOrZero(row_table, rows)));

    // 4-6. Padding to the patch budget, with positions (−1, −1) and masked keys.
    const int pad = budget - N, T = pad > 0 ? budget : N;
    std::vector<std::int32_t> pos(static_cast<std::size_t>(T) * 2, -1);
    for (int i = 0; i < N; ++i) {
        pos[2 * i] = i % Wp;
        pos[2 * i + 1] = i / Wp;
    }
    mx::array positions(pos, {1, T, 2});
    std::optional<mx::array> mask;
    if (pad > 0) {
        h = mx::concatenate({h, mx::zeros({B, pad, h.shape(2)}, mx::bfloat16)}, 1);
        // Added to the scores before the softmax: 0 leaves a key alone, −∞ gives it weight zero.
        // The shape [1, 1, 1, T] broadcasts over batch, heads and queries, so padded tokens still
        // run as queries but are not attended to.
        std::vector<float> additive(static_cast<std::size_t>(T), 0.0f);
        std::fill(additive.begin() + N, additive.end(), -std::numeric_limits<float>::infinity());
        mask = mx::astype(mx::array(additive, {1, 1, 1, T}), mx::bfloat16);
    }

    // 7-8. The layers.
    auto trace = mlx_helpers::DtypeTrace::begin(
        "siglip-vision", h,
        layers.empty() ? std::optional<const mx::array*>(nullptr) : std::optional<const mx::array*>(&layers[0].q_proj.weight));
    for (std::size_t i = 0; i < layers.size(); ++i) {
        h = transformerLayer(h, layers[i], positions, mask, B, T);
        trace.layer(h, i);
    }
    trace.end(h);
    // The padding must go before pooling, whose matrix has rows for the N real patches only.
    if (pad > 0) h = mx::slice(h, {0, 0, 0}, {B, N, h.shape(2)});

    // 10. Average pooling over k × k windows; an edge window still divides by k².
    const int Ho = (Hp + k - 1) / k, Wo = (Wp + k - 1) / k, M = Ho * Wo;
    std::vector<float> pool(static_cast<std::size_t>(N) * M, 0.0f);
    // A patch puts its weight in the column of its window. With Wp = 4, k = 2 and Wo = 2, patch 6
    // lies at column 2 and row 1, so it adds a quarter of its value to token 1.
    for (int i = 0; i < N; ++i) pool[static_cast<std::size_t>(i) * M + (i % Wp) / k + (i / Wp) / k * Wo] = 1.0f / (k * k);
    mx::array Q = mx::astype(mx::array(pool, {N, M}), mx::bfloat16);
    mx::array pooled = mx::transpose(mx::matmul(mx::transpose(h, {0, 2, 1}), Q), {0, 2, 1});

    // 11-14. Scale, standardise, normalise, project.
    pooled = mx::multiply(pooled, bf16(std::sqrt(static_cast<float>(config.vision_hidden_size))));
    // std_scale alone decides, so std_bias has to be present with it. The √hidden factor matters
    // here because the bias is an absolute offset; the RMS norm that follows takes out the overall
    // scale.
    if (std_scale.valid()) pooled = mx::multiply(mx::subtract(pooled, std_bias), std_scale);
    pooled = rmsNormNoScale(pooled);
    return quantLinear(pooled, projector, projector_scales, projector_biases, proj_bits);
}

mx::array VisionEncoder::unifiedForward(const mx::array& pixels) const {
    const int p = static_cast<int>(patch_size);
    const int Hp = pixels.shape(2) / p, Wp = pixels.shape(3) / p, N = Hp * Wp;
    constexpr float kLnEps = 1e-5f;
    mx::array x = mx::astype(patchify(pixels, Hp, Wp, p), mx::bfloat16);
    x = mx::fast::layer_norm(x, patch_ln1_weight, patch_ln1_bias, kLnEps);
    x = quantLinear(x, patch_dense, patch_dense_scales, patch_dense_biases, patch_dense_bits, patch_dense_bias);
    x = mx::fast::layer_norm(x, patch_ln2_weight, patch_ln2_bias, kLnEps);
    auto [cols, rows] = patchIds(Hp, Wp);
    const int P = pos_embedding.shape(0), D = pos_embedding.shape(2);
    mx::array column_table = mx::reshape(mx::slice(pos_embedding, {0, 0, 0}, {P, 1, D}), {P, D});
    mx::array row_table = mx::reshape(mx::slice(pos_embedding, {0, 1, 0}, {P, 2, D}), {P, D});
    // A plain take has no fallback for ids past the table, so this relies on forward refusing more
    // than P rows or columns. The sum is the same for every image of the batch, hence the leading
    // axis of 1 below.
    mx::array pos = mx::add(mx::take(column_table, cols, 0), mx::take(row_table, rows, 0));
    x = mx::add(x, mx::reshape(pos, {1, N, D}));
    x = mx::fast::layer_norm(x, pos_norm_weight, pos_norm_bias, kLnEps);
    x = rmsNormNoScale(x);
    return quantLinear(x, embed_projection, embed_projection_scales, embed_projection_biases, projection_bits);
}

base::Result<mx::array> VisionEncoder::forward(const mx::array& pixels) const {
    if (qwen || vedi) return base::fail("PixelsMissingPatchGrid", "this tower takes patch rows with a grid");
    const int p = static_cast<int>(unified ? patch_size : config.vision_patch_size);
    // The order matters: the rank is known before the shape is read, and p == 0 is caught before
    // the remainders would divide by it. The lower bounds ensure at least one patch.
    if (!pixels.valid() || pixels.ndim() != 4 || pixels.shape(1) != 3 || p == 0 || pixels.shape(2) < p ||
        pixels.shape(3) < p || pixels.shape(2) % p != 0 || pixels.shape(3) % p != 0)
        return base::fail("InvalidPixels", "pixels must be [B, 3, H, W] with H and W multiples of " + std::to_string(p));
    const std::int64_t Hp = pixels.shape(2) / p, Wp = pixels.shape(3) / p;
    if (!unified && config.vision_pooling_kernel_size == 0)
        return base::fail("InvalidVisionConfig", "pooling_kernel_size is 0");
    if (unified) {
        if (Hp > pos_embedding.shape(0) || Wp > pos_embedding.shape(0))
            return base::fail("TooManyPatches", "the image has more patch rows or columns than the position table");
        return mx::capture([&] { return unifiedForward(pixels); });
    }
    // The first factor is widened so that the whole product is formed in 64 bits.
    const std::int64_t budget = std::int64_t{config.vision_pooling_kernel_size} * config.vision_pooling_kernel_size *
                                config.vision_output_length;
    if (Hp * Wp > budget)
        return base::fail("TooManyPatches", std::to_string(Hp * Wp) + " patches exceed the budget of " +
                                                std::to_string(budget));
    return mx::capture([&] { return siglipForward(pixels); });
}

}  // namespace vision
