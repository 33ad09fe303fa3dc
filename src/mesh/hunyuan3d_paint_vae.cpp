// The paint autoencoder's blocks, its encoder (photo and view maps to
// latents) and its decoder (latents to views).
#include <algorithm>
#include <cmath>
#include <string>

#include "base/error_names.h"
#include "mesh/hunyuan3d_paint.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace hunyuan3d_paint {

namespace {

using hunyuan3d_paint_unet::conv2d;
using hunyuan3d_paint_unet::groupNorm;
using hunyuan3d_paint_unet::silu;

// The epsilon passed to every group normalization here, in the encoder, decoder, resnet and
// attention blocks alike.
constexpr float kEps = 1e-6f;

mx::array conv(const mx::array& x, const Conv& c, int padding) { return conv2d(x, c.weight, c.bias, 1, padding); }

// Zero row and column at the bottom and right, then a 3 × 3 convolution of stride 2.
mx::array downsample(const mx::array& x, const Conv& c) {
    // Padding one side only still halves an even side: 512 becomes 513, and (513 - 3) / 2 + 1 =
    // 256. One pixel on both sides would also give 256, but would shift the sampling grid by a
    // pixel.
    const mx::array padded = mx::pad(x, {{0, 0}, {0, 1}, {0, 1}, {0, 0}});
    return conv2d(padded, c.weight, c.bias, 2, 0);
}

// Takes a channels-last image and returns channels-first latents. Four levels with a downsampling
// after the first three shrink each side by 8.
mx::array encode(const SdVae& v, const mx::array& image) {
    mx::array h = conv(image, v.encoderIn, 1);
    for (std::size_t level = 0; level < 4; ++level) {
        h = v.encoderResnets[2 * level].forward(h);
        h = v.encoderResnets[2 * level + 1].forward(h);
        if (level < 3) h = downsample(h, v.downsamplers[level]);
    }
    h = v.encoderMid1.forward(v.encoderMidAttn.forward(v.encoderMid0.forward(h)));
    h = conv(silu(groupNorm(kEps, h, v.encoderNormWeight, v.encoderNormBias)), v.encoderOut, 1);
    const mx::array moments = conv(h, v.quantConv, 0);
    const mx::Shape s = moments.shape();
    // Keeps the first kLatentChannels channels of the moments and drops the rest. No noise is
    // drawn, so the same image gives the same latent.
    const mx::array mean = mx::slice(moments, {0, 0, 0, 0}, {s[0], s[1], s[2], static_cast<int>(kLatentChannels)});
    const mx::array scaled = mx::multiply(mx::astype(mean, mx::float32), mx::array(v.scalingFactor));
    return mx::contiguous(mx::transpose(scaled, {0, 3, 1, 2}));
}

mx::array decode(const SdVae& v, const mx::array& latent) {
    // Undoes the scaling applied at the end of encode, then moves to channels-last half precision
    // for the convolutions.
    const mx::array z = mx::astype(
        mx::contiguous(mx::transpose(mx::multiply(latent, mx::array(1.0f / v.scalingFactor)), {0, 2, 3, 1})),
        mx::float16);
    mx::array h = conv(conv(z, v.postQuantConv, 0), v.decoderIn, 1);
    h = v.decoderMid1.forward(v.decoderMidAttn.forward(v.decoderMid0.forward(h)));
    for (std::size_t level = 0; level < 4; ++level) {
        for (std::size_t j = 0; j < 3; ++j) h = v.decoderResnets[3 * level + j].forward(h);
        // Each pixel is repeated along the height and width axes, doubling both, and the padded
        // convolution keeps that size. The last level has no upsampling, so the side grows by 8 in
        // all.
        if (level < 3) h = conv(mx::repeat(mx::repeat(h, 2, 1), 2, 2), v.upsamplers[level], 1);
    }
    h = conv(silu(groupNorm(kEps, h, v.decoderNormWeight, v.decoderNormBias)), v.decoderOut, 1);
    // decodeLatent walks the raw buffer as planar floats, so the transposed view must be made
    // contiguous and float32 here.
    return mx::astype(mx::contiguous(mx::transpose(h, {0, 3, 1, 2})), mx::float32);
}

}  // namespace

mx::array VaeResnet::forward(const mx::array& x) const {
    mx::array h = conv2d(silu(groupNorm(kEps, x, norm1Weight, norm1Bias)), conv1Weight, conv1Bias, 1, 1);
    h = conv2d(silu(groupNorm(kEps, h, norm2Weight, norm2Bias)), conv2Weight, conv2Bias, 1, 1);
    // Without a shortcut weight the input is added unchanged, so it must already have the channel
    // count of the second convolution's output.
    return mx::add(h, shortcutWeight ? conv2d(x, *shortcutWeight, shortcutBias, 1, 0) : x);
}

mx::array VaeAttn::forward(const mx::array& x) const {
    const mx::Shape s = x.shape();
    const int c = s[3];
    const mx::array n = groupNorm(kEps, x, normWeight, normBias);
    // Flattens the spatial grid into one sequence with batch and head count fixed at 1. An input
    // with more than one image would not fit this shape.
    auto seq = [&](const MixedLinear& proj) { return mx::reshape(proj.forward(n), {1, 1, s[1] * s[2], c}); };
    const float scale = 1.0f / std::sqrt(static_cast<float>(c));
    const mx::array o = mx::fast::scaled_dot_product_attention(seq(query), seq(key), seq(value), scale);
    return mx::add(x, projAttn.forward(mx::reshape(o, s)));
}

base::Result<mx::array> PaintEngine::encodeChw(std::span<const float> pixels, std::uint32_t side) const {
    // Zero needs its own test because 0 % kVaeScale is 0 and would pass the second one.
    if (side == 0 || side % kVaeScale != 0 || pixels.size() != 3 * static_cast<std::size_t>(side) * side)
        return base::fail("BadPaintInput", std::to_string(pixels.size()) + " values for a planar RGB image of side " +
                                               std::to_string(side));
    std::vector<float> centred(pixels.size());
    // Maps 0 … 1 to -1 … 1, the range that decodeLatent maps back.
    std::transform(pixels.begin(), pixels.end(), centred.begin(), [](float p) { return 2.0f * (p - 0.5f); });
    return mx::capture([&] {
        const int s = static_cast<int>(side);
        const mx::array image(centred.data(), {1, 3, s, s});
        return encode(vae, mx::astype(mx::contiguous(mx::transpose(image, {0, 2, 3, 1})), mx::float16));
    });
}

base::Result<mx::array> PaintEngine::encodeViewMaps(std::span<const float> maps, std::uint32_t side,
                                                    gen::ProgressHooks* hooks, std::uint32_t first) const {
    const std::size_t each = 3 * static_cast<std::size_t>(side) * side;
    // Checks only the total. The rules for the side itself are checked by encodeChw on the first
    // map.
    if (maps.size() != kViews * each)
        return base::fail("BadPaintInput", std::to_string(maps.size()) + " values for six maps of side " +
                                               std::to_string(side));
    std::vector<mx::array> latents;
    for (std::uint32_t m = 0; m < kViews; ++m) {
        auto latent = encodeChw(maps.subspan(m * each, each), side);
        if (!latent) return std::unexpected(latent.error());
        latents.push_back(std::move(*latent));
        if (hooks) {
            if (hooks->cancelled()) return base::fail(base::errors::kCancelled);
            // The caller's offset first places these maps within a longer run of 14 steps.
            hooks->progress("paint-encode", first + m, 14);
        }
    }
    return mx::capture([&] {
        mx::array stacked = mx::concatenate(latents, 0);
        // Evaluating inside the capture turns a failure of the computation into an error result
        // rather than leaving it to a later use of the array.
        stacked.eval();
        return stacked;
    });
}

base::Result<std::vector<float>> PaintEngine::decodeLatent(const mx::array& latent) const {
    auto decoded = mx::capture([&] {
        mx::array rgb = decode(vae, latent);
        rgb.eval();
        return rgb;
    });
    if (!decoded) return std::unexpected(decoded.error());
    // The one side stands for both height and width, so the latent must be square.
    const int side = decoded->shape(2);
    const std::size_t plane = static_cast<std::size_t>(side) * side;
    const float* planar = decoded->data<float>();
    std::vector<float> view(3 * plane);
    // Turns planes into interleaved RGB: pixel 0 takes planar[0], planar[plane] and planar[2 *
    // plane]. Values map from -1 … 1 to 0 … 1, and overshoot is cut, so 1.2 becomes 1.1 and then
    // 1.
    for (std::size_t p = 0; p < plane; ++p)
        for (std::size_t c = 0; c < 3; ++c) view[3 * p + c] = std::clamp(planar[c * plane + p] / 2.0f + 0.5f, 0.0f, 1.0f);
    return view;
}

}  // namespace hunyuan3d_paint
