// The audio autoencoder's encoder: a strided convolutional down-sampler with
// Snake-activated residual units, then a causal attention-and-MLP block whose
// attention is pooled to 32 features, and the projection to the latent.
#include <cmath>
#include <string>

#include "mx/fast.h"
#include "mx/ops.h"
#include "video/minimax_h3_audio.h"
#include "video/minimax_h3_audio_weights.h"

namespace minimax_h3_audio {
namespace {

using weight_map::WeightMap;

// The strides multiply to 800, the kSamplesPerStep that encode pads to, so each stage divides its
// length without remainder.
constexpr int kStrides[5] = {2, 4, 4, 5, 5};
constexpr int kDilations[3] = {1, 3, 9};
constexpr int kHeads = 8;

// x + sin(a·x)² / (a + 1e-9) with alpha as stored.
mx::array snake(const WeightMap& map, const std::string& prefix, const mx::array& x) {
    const mx::array& alpha = required(map, prefix + ".alpha");
    const mx::array a = mx::reshape(alpha, {1, 1, static_cast<int>(alpha.size())});
    const mx::array s = mx::sin(mx::multiply(a, x));
    // The small constant keeps a zero alpha finite: the sine is then 0, and the term is 0 / 1e-9 =
    // 0.
    return mx::add(x, mx::divide(mx::multiply(s, s), mx::add(a, mx::array(1e-9f))));
}

mx::array layerNorm(const WeightMap& map, const std::string& prefix, const mx::array& x) {
    return mx::fast::layer_norm(x, required(map, prefix + ".weight"), required(map, prefix + ".bias"), 1e-5f);
}

mx::array linear(const WeightMap& map, const std::string& prefix, const mx::array& x) {
    // The weight is stored as [out, in], so its axis 1 is checked against x's width and it is
    // transposed before the product.
    const mx::array& weight = requiredFitting(map, prefix + ".weight", 2, 1, x.shape(-1));
    mx::array y = mx::matmul(x, mx::contiguous(mx::transpose(weight, {1, 0})));
    if (const mx::array* bias = optionalBias(map, prefix)) y = mx::add(y, *bias);
    return y;
}

// Frames [c, T − c) of x [B, T, C].
mx::array trimmed(const mx::array& x, int c) {
    return mx::contiguous(mx::slice(x, {0, c, 0}, {x.shape(0), x.shape(1) - c, x.shape(2)}));
}

// Applies three residual units at dilations 1, 3 and 9, then a strided convolution that shortens
// the sequence. Stages count from 1 because block 0 is the input convolution, hence kStrides[b −
// 1].
mx::array stage(const WeightMap& map, int b, mx::array x) {
    const std::string stagePrefix = "encoder.block." + std::to_string(b);
    for (int r = 0; r < 3; ++r) {
        const int d = kDilations[r];
        const std::string p = stagePrefix + ".block." + std::to_string(r);
        mx::array y = snake(map, p + ".block.0", x);
        // Padding 3d preserves the length for a kernel of 7, whose reach is 6d: dilation 9 pads 27
        // a side.
        y = conv(map, p + ".block.1", y, 1, 3 * d, d);
        y = snake(map, p + ".block.2", y);
        y = conv(map, p + ".block.3", y, 1, 0, 1);
        // If the convolutions shortened y, x is cropped equally at both ends so that the sum lines
        // up; 4 missing frames trim 2 from each end.
        const int c = (x.shape(1) - y.shape(1)) >> 1;
        if (c >= 1) x = trimmed(x, c);
        x = mx::add(y, x);
    }
    const int s = kStrides[b - 1];
    x = snake(map, stagePrefix + ".block.3", x);
    // With a kernel of twice the stride, this padding gives exactly T / s steps when s divides T:
    // T = 100 and s = 5 pad 3 and give 20.
    return conv(map, stagePrefix + ".block.4", x, s, (s + 1) >> 1, 1);
}

// The projection block "pre_block" on x [B, T, D] (D a multiple of 256).
mx::array attnProjection(const WeightMap& map, const mx::array& x) {
    const int batch = x.shape(0);
    const int t = x.shape(1);
    const int d = x.shape(2);
    const mx::array a = linear(map, "pre_block.proj", layerNorm(map, "pre_block.norm3", x));
    const mx::array h = layerNorm(map, "pre_block.norm1", x);
    // The weights hold one bias each for q, k and v. Joined in that order, they match the three
    // consecutive D-wide parts of the qkv product.
    const mx::array bias = mx::concatenate({required(map, "pre_block.attn.q_bias"),
                                            required(map, "pre_block.attn.zero_k_bias"),
                                            required(map, "pre_block.attn.v_bias")},
                                           0);
    const mx::array& qkvWeight = requiredFitting(map, "pre_block.attn.qkv.weight", 2, 1, d);
    mx::array qkv = mx::matmul(h, mx::transpose(qkvWeight, {1, 0}));
    qkv = mx::add(qkv, bias);
    // Moves the q/k/v axis to the front, giving [3, B, heads, T, D / heads], so that part(i) can
    // slice one of them out.
    qkv = mx::contiguous(mx::transpose(mx::reshape(qkv, {batch, t, 3, kHeads, d / kHeads}), {2, 0, 3, 1, 4}));
    const auto part = [&](int i) {
        return mx::reshape(mx::slice(qkv, {i, 0, 0, 0, 0}, {i + 1, batch, kHeads, t, d / kHeads}),
                           {batch, kHeads, t, d / kHeads});
    };
    const mx::array positions = mx::arange(t);
    // Entry (i, j) is true when i ≥ j, so a step sees itself and earlier steps. The others get
    // −infinity, which the softmax turns into weight 0.
    const mx::array keep = mx::greater_equal(mx::reshape(positions, {t, 1}), mx::reshape(positions, {1, t}));
    const mx::array mask = mx::astype(
        mx::reshape(mx::where(keep, mx::array(0.0f), mx::array(-INFINITY)), {1, 1, t, t}), h.dtype());
    const float scale = 1.0f / std::sqrt(static_cast<float>(d / kHeads));
    const mx::array o = mx::fast::scaled_dot_product_attention(part(0), part(1), part(2), scale, "", mask);
    // Averages over the heads instead of concatenating them, leaving [B, T, D / 8].
    mx::array pooled = mx::mean(o, 1);
    // Averages neighbouring features in groups of D / 256 to reach 32. For D = 2048, the 256
    // features left per step form 32 groups of 8, which is why D must be a multiple of 256.
    pooled = mx::mean(mx::reshape(pooled, {batch, t, kLatentFeatures, d / (kHeads * kLatentFeatures)}), 3);
    const mx::array y1 = mx::add(a, linear(map, "pre_block.attn.proj", pooled));
    // Two layer norms with separate weights run back to back here, norm2 first.
    const mx::array m = layerNorm(map, "pre_block.mlp.norm", layerNorm(map, "pre_block.norm2", y1));
    const mx::array u = linear(map, "pre_block.mlp.w0", m);
    const mx::array cube = mx::multiply(mx::multiply(u, u), u);
    const mx::array inner = mx::multiply(mx::array(0.7978846f), mx::add(u, mx::multiply(mx::array(0.044715f), cube)));
    // The tanh approximation of GELU: u = 1 gives inner ≈ 0.834 and g ≈ 0.841. The result then
    // gates the w1 projection elementwise before w2.
    const mx::array g = mx::multiply(mx::multiply(mx::array(0.5f), u), mx::add(mx::array(1.0f), mx::tanh(inner)));
    return mx::add(y1, linear(map, "pre_block.mlp.w2", mx::multiply(g, linear(map, "pre_block.mlp.w1", m))));
}

}  // namespace

base::Result<mx::array> encode(const WeightMap& map, const mx::array& samples) {
    if (samples.ndim() != 2) return base::fail("BadAudioShape", "the audio is not [channels, samples]");
    return run([&] {
        const int channels = samples.shape(0);
        const int n = samples.shape(1);
        mx::array x = mx::astype(samples, mx::float32);
        // Rounds up to whole latent steps: 1000 samples become 1600, while 800 stay 800 and skip
        // the padding.
        const int padded = (n + kSamplesPerStep - 1) / kSamplesPerStep * kSamplesPerStep;
        if (padded > n) x = mx::concatenate({x, mx::zeros({channels, padded - n}, mx::float32)}, 1);
        x = mx::reshape(x, {channels, padded, 1});
        x = conv(map, "encoder.block.0", x, 1, 3, 1);
        for (int b = 1; b <= 5; ++b) x = stage(map, b, x);
        x = snake(map, "encoder.block.6", x);
        x = conv(map, "encoder.block.7", x, 1, 1, 1);
        x = attnProjection(map, x);
        x = conv(map, "mean_proj", x, 1, 0, 1);
        const mx::array mean = mx::reshape(required(map, "latents_mean"), {1, 1, kLatentFeatures});
        const mx::array std = mx::reshape(required(map, "latents_std"), {1, 1, kLatentFeatures});
        // Must mirror the multiply and add at the start of decode, which uses the same two
        // tensors.
        x = mx::divide(mx::subtract(x, mean), std);
        const int steps = x.shape(1);
        // Turns [C, T, 32] into [32, C, T] and adds the leading 1, the layout decode takes.
        return mx::reshape(mx::contiguous(mx::transpose(x, {2, 0, 1})), {1, kLatentFeatures, channels, steps});
    });
}

}  // namespace minimax_h3_audio
