/*
 * Turns a normalised latent back into pixels, and holds the conversions around that step: tokens
 * to latent, latent statistics on and off, and pixels to bytes. `decode` works channels last: it
 * undoes the normalisation, alternates residual groups with upsamplers, then unfolds the final
 * channels into 4 × 4 pixel patches. Each upsampler widens by convolution and moves the extra
 * channels into time and space. Internal helpers throw, and the public functions catch at their
 * boundary and return a result.
 */
#include "video/ltx_vae_decoder.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/error_names.h"
#include "mx/conv.h"
#include "mx/ops.h"
#include "transformer/step_failure.h"
#include "video/ltx_vae_encoder.h"

namespace ltx_video {
namespace {

using transformer::orFail;

// `t` multiplies frames; `s` applies to rows and columns alike.
struct Factors {
    int t, s;
};
// The upsamplers between the residual groups (blocks 1, 3, 5, 7).
constexpr Factors kUpFactors[4] = {{2, 2}, {2, 2}, {2, 1}, {1, 2}};
// Even blocks are residual groups and odd ones upsamplers, so block / 2 indexes `kUpFactors` for
// blocks 1, 3, 5 and 7.
constexpr int kBlocks = 9;
// The upsamplers enlarge space by 2 · 2 · 1 · 2 = 8, and this last patch step by 4 more, giving 32
// in all.
constexpr int kPatch = 4;

mx::array conv(const Component& weights, std::string_view key, const mx::array& x, int out) {
    const std::string name = orFail(vaeName(key, ".weight"));
    orFail(weight_map::checkShape(weights, name, {out, 3, 3, 3, x.shape(4)}));
    const mx::array kernel = orFail(vaeTensor(weights, name));
    // Time repeats the edge frames while space takes zeros, hence two pads; the convolution itself
    // then adds none, and a 3-wide kernel leaves F, H and W unchanged.
    mx::array p = mx::pad(x, {{0, 0}, {1, 1}, {0, 0}, {0, 0}, {0, 0}}, mx::array(0), "edge");
    p = mx::pad(p, {{0, 0}, {0, 0}, {1, 1}, {1, 1}, {0, 0}});
    mx::array y = mx::conv3d(mx::contiguous(p), kernel);
    const mx::array* bias = weights.find(orFail(vaeName(key, ".bias")));
    return bias ? mx::add(y, *bias) : y;
}

// Normalisation and SiLU come before each convolution, and both kernels are held to the width c so
// that the sum is valid. With no numbered blocks present, x passes through unchanged.
mx::array resGroup(const Component& weights, int block, mx::array x) {
    const std::string prefix = fmt::format("vae_decoder.up_blocks.{}.res_blocks.", block);
    const int count = weight_map::numberedCount(weights, prefix);
    for (int r = 0; r < count; ++r) {
        const std::string key = prefix + std::to_string(r);
        const int c = x.shape(4);
        mx::array h = conv(weights, key + ".conv1.conv", silu(pixelNormFast(x)), c);
        h = conv(weights, key + ".conv2.conv", silu(pixelNormFast(h)), c);
        x = mx::add(x, h);
    }
    return x;
}

mx::array upsample(const Component& weights, int block, const Factors& f, const mx::array& x) {
    const std::string key = fmt::format("vae_decoder.up_blocks.{}.conv.conv", block);
    const mx::array h = conv(weights, key, x, -1);
    const int factor = f.t * f.s * f.s;
    const mx::Shape& s = h.shape();
    // Checked before the reshape so that the error names the kernel and its shape. With factors
    // (2, 2) the factor is 8: 4096 outputs give 512 channels, while 4100 leave 4 over and fail.
    if (s[4] % factor != 0) {
        const std::string name = orFail(vaeName(key, ".weight"));
        // The lookup can be dereferenced because `conv` has already fetched this kernel.
        throw transformer::StepFailure{weight_map::shapeMismatch(
            name, weights.find(name)->shape(), fmt::format("[k·{}, 3, 3, 3, {}]", factor, x.shape(4)))};
    }
    const int c = s[4] / factor;
    mx::array y = mx::reshape(h, {s[0], s[1], s[2], s[3], c, f.t, f.s, f.s});
    // Interleaves each factor with its axis, the inverse of `spaceToDepth`: channel c · factor + a
    // · s² + b · s + e lands at offset (a, b, e).
    y = mx::reshape(transposeTo(y, {0, 1, 5, 2, 6, 3, 7, 4}), {s[0], s[1] * f.t, s[2] * f.s, s[3] * f.s, c});
    // Each time doubling maps F to 2F − 1, so three of them take 3 latent frames to 5, 9 and 17.
    if (f.t == 2) y = sliceAxis1(y, 1, y.shape(1));
    return mx::contiguous(y);
}

mx::array decode(const Component& weights, const mx::array& latent) {
    mx::array x = transposeTo(latent, {0, 2, 3, 4, 1});
    const mx::Shape stats = {1, 1, 1, 1, kLatentChannels};
    const mx::array mean = mx::reshape(orFail(vaeTensor(weights, "vae_decoder.per_channel_statistics.mean")), stats);
    const mx::array std = mx::reshape(orFail(vaeTensor(weights, "vae_decoder.per_channel_statistics.std")), stats);
    x = conv(weights, "vae_decoder.conv_in.conv", mx::add(mx::multiply(x, std), mean), -1);
    for (int block = 0; block < kBlocks; ++block) {
        x = block % 2 == 0 ? resGroup(weights, block, x) : upsample(weights, block, kUpFactors[block / 2], x);
        mx::eval(x);
    }
    x = conv(weights, "vae_decoder.conv_out.conv", silu(pixelNormFast(x)), 3 * kPatch * kPatch);
    const mx::Shape& s = x.shape();
    x = mx::reshape(x, {s[0], s[1], s[2], s[3], 3, kPatch, kPatch});
    // The last patch axis goes to rows and the one before it to columns, matching the encoder's
    // patch order. Channel 6 = 0 · 16 + 1 · 4 + 2 is red at row offset 2, column offset 1;
    // swapping the axes would transpose every patch.
    x = mx::reshape(transposeTo(x, {0, 1, 2, 6, 3, 5, 4}), {s[0], s[1], s[2] * kPatch, s[3] * kPatch, 3});
    x = mx::contiguous(transposeTo(x, {0, 4, 1, 2, 3}));
    mx::eval(x);
    return x;
}

}  // namespace

base::Result<mx::array> unpatchifyVideo(const mx::array& tokens, int frames, int height, int width) {
    return mx::capture([&] {
        // Tokens are already in frame, row, column order, so a reshape restores the grid; it
        // throws if the count differs from frames · height · width.
        const mx::array x = mx::reshape(tokens, {1, frames, height, width, tokens.shape(-1)});
        return mx::contiguous(transposeTo(x, {0, 4, 1, 2, 3}));
    });
}

base::Result<mx::array> latentStatsApply(const Component& encoder, const mx::array& latent, bool normalise) {
    return transformer::guarded([&] {
        // The latent is channels first here, so the statistics broadcast along axis 1, not the
        // last axis as in `decode`.
        const mx::Shape stats = {1, latent.shape(1), 1, 1, 1};
        const mx::array mean =
            mx::reshape(orFail(vaeTensor(encoder, "vae_encoder.per_channel_statistics._mean_of_means")), stats);
        const mx::array std =
            mx::reshape(orFail(vaeTensor(encoder, "vae_encoder.per_channel_statistics._std_of_means")), stats);
        return normalise ? mx::divide(mx::subtract(latent, mean), std) : mx::add(mx::multiply(latent, std), mean);
    });
}

base::Result<mx::array> convByKey(const Component& weights, std::string_view key, const mx::array& x) {
    return transformer::guarded([&] { return conv(weights, key, x, -1); });
}

base::Result<mx::array> vaeDecode(const Component& weights, const mx::array& latent) {
    return transformer::guarded([&] { return decode(weights, latent); });
}

base::Result<void> checkVaeDecoder(const Component& weights) {
    auto video = vaeDecode(weights, mx::zeros({1, kLatentChannels, 1, 1, 1}));
    if (!video) return std::unexpected(video.error());
    return {};
}

base::Result<std::vector<std::uint8_t>> framesToU8(const mx::array& video) {
    return transformer::guarded([&] {
        const mx::Shape& s = video.shape();
        mx::array x = mx::slice(video, {0, 0, 0, 0, 0}, {1, s[1], s[2], s[3], s[4]});
        // NaN must go before the cast to integers, which has no defined result for it.
        x = mx::where(mx::isnan(x), mx::array(-1.0f), x);
        // −1 gives 0, 0 gives ⌊127.5⌋ = 127 and 1 gives 255; clipping first keeps 2.0 at 255
        // instead of leaving the byte range.
        x = mx::floor(mx::multiply(mx::add(mx::clip(x, mx::array(-1.0f), mx::array(1.0f)), mx::array(1.0f)),
                                   mx::array(127.5f)));
        // A transpose may only change strides, so the copy below needs a contiguous, evaluated
        // array to read the bytes in order.
        x = mx::contiguous(transposeTo(mx::astype(x, mx::uint8), {0, 2, 3, 4, 1}));
        mx::eval(x);
        std::vector<std::uint8_t> bytes;
        try {
            bytes.resize(x.size());
        } catch (const std::bad_alloc&) {
            throw transformer::StepFailure{{base::errors::kOutOfMemory, "RGB24 frames"}};
        }
        if (!bytes.empty()) std::copy_n(x.data<std::uint8_t>(), bytes.size(), bytes.data());
        return bytes;
    });
}

}  // namespace ltx_video
