/*
 * Compresses RGB clips into normalised latents, and supplies the tensor and naming helpers that
 * the decoder and upsamplers also use. `encode` folds 4 × 4 pixel patches into channels,
 * alternates residual groups with downsamplers, keeps the latent channels of the last convolution
 * and normalises them. Time is padded only at the front throughout, which is what keeps the
 * network causal. Failures inside are thrown and become results in the public functions.
 */
#include "video/ltx_vae_encoder.h"

#include <fmt/format.h>

#include "base/error_names.h"
#include "mx/conv.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "transformer/step_failure.h"

namespace ltx_video {
namespace {

using transformer::orFail;

// Unlike the decoder's factors, rows and columns are given separately.
struct Factors {
    int t, h, w;
};
// The downsamplers between the residual groups (blocks 1, 3, 5, 7).
constexpr Factors kDownFactors[4] = {{1, 2, 2}, {2, 1, 1}, {2, 2, 2}, {2, 2, 2}};
// Odd blocks downsample, with block / 2 as the index into `kDownFactors`; even blocks are residual
// groups.
constexpr int kBlocks = 9;
// Patches shrink space by 4 and the downsamplers by 2 · 1 · 2 · 2 = 8, hence 32 overall.
constexpr int kPatch = 4;

// The kernel "<key>.weight" checked against [out, 3, 3, 3, in] (out < 0: any).
mx::array kernel(const Component& weights, std::string_view key, int in, int out) {
    const std::string name = orFail(vaeName(key, ".weight"));
    orFail(weight_map::checkShape(weights, name, {out, 3, 3, 3, in}));
    return orFail(vaeTensor(weights, name));
}

// An absent bias is not an error; the convolution's output is returned as it is.
mx::array withBias(const Component& weights, std::string_view key, mx::array y) {
    const mx::array* bias = weights.find(orFail(vaeName(key, ".bias")));
    return bias ? mx::add(y, *bias) : y;
}

mx::array causalConv(const Component& weights, std::string_view key, const mx::array& x, int out) {
    const mx::array k = kernel(weights, key, x.shape(4), out);
    // Two copies of frame 0 in front and nothing behind make output t depend on frames t − 2 to t.
    // Padding behind would let later frames leak into earlier latents.
    mx::array p = mx::pad(x, {{0, 0}, {2, 0}, {0, 0}, {0, 0}, {0, 0}}, mx::array(0), "edge");
    p = mx::pad(p, {{0, 0}, {0, 0}, {1, 1}, {1, 1}, {0, 0}});
    return withBias(weights, key, mx::conv3d(mx::contiguous(p), k));
}

// Passing c as the output width to both convolutions guarantees that h can be added to x.
mx::array resBlock(const Component& weights, const std::string& key, const mx::array& x) {
    const int c = x.shape(4);
    mx::array h = causalConv(weights, key + ".conv1.conv", silu(pixelNormFast(x)), c);
    h = causalConv(weights, key + ".conv2.conv", silu(pixelNormFast(h)), c);
    return mx::add(x, h);
}

mx::array resGroup(const Component& weights, int block, mx::array x) {
    const std::string prefix = fmt::format("vae_encoder.down_blocks.{}.res_blocks.", block);
    const int count = weight_map::numberedCount(weights, prefix);
    for (int r = 0; r < count; ++r) x = resBlock(weights, prefix + std::to_string(r), x);
    return x;
}

mx::array downsample(const Component& weights, int block, const Factors& f, const mx::array& x) {
    const std::string key = fmt::format("vae_encoder.down_blocks.{}.conv.conv", block);
    // Frame 0 is doubled so that an odd frame count divides by 2: 17 frames become 18, then 9, and
    // the later blocks give 5 and 3. The skip path below uses the same extended input, so both
    // paths have equal frame counts.
    const mx::array& in = f.t == 2 ? mx::concatenate({sliceAxis1(x, 0, 1), x}, 1) : x;
    const int factor = f.t * f.h * f.w, width = in.shape(4);
    // The convolution keeps the resolution; folding blocks into channels does the shrinking and
    // multiplies the kernel's output width by the factor.
    const mx::array h = spaceToDepth(causalConv(weights, key, in, -1), f.t, f.h, f.w);
    const int out = h.shape(4);
    // The skip path has width · factor channels and must average down to `out` in whole groups, so
    // anything else is reported against the kernel's shape.
    if ((width * factor) % out != 0 || width * factor < out) {
        const std::string name = orFail(vaeName(key, ".weight"));
        throw transformer::StepFailure{weight_map::shapeMismatch(
            name, weights.find(name)->shape(), fmt::format("[{} / k, 3, 3, 3, {}] with k dividing {}", out, width, factor))};
    }
    mx::array s = spaceToDepth(in, f.t, f.h, f.w);
    // With width 128, factor 4 and 64 kernel outputs, h has 256 channels and the folded input 512,
    // so g is 2 and skip channel j is the mean of channels 2j and 2j + 1. When g is 1 the folded
    // input is added directly.
    const int g = width * factor / out;
    if (g >= 2) {
        mx::Shape grouped = s.shape();
        grouped.back() = out;
        grouped.push_back(g);
        s = mx::mean(mx::reshape(s, grouped), -1);
    }
    return mx::contiguous(mx::add(h, s));
}

mx::array encode(const Component& weights, const mx::array& pixels) {
    mx::array x = transposeTo(pixels, {0, 2, 3, 4, 1});
    const int b = x.shape(0), f = x.shape(1), h = x.shape(2), w = x.shape(3);
    // The divisions truncate, so a height or width that is not a multiple of 4 makes this reshape
    // throw.
    x = mx::reshape(x, {b, f, h / kPatch, kPatch, w / kPatch, kPatch, 3});
    // The column offset precedes the row offset within the 48 channels: green at column 1, row 2
    // of a patch is channel 1 · 16 + 1 · 4 + 2 = 22. `decode` unfolds in the same order, so change
    // both together.
    x = mx::reshape(transposeTo(x, {0, 1, 2, 4, 6, 5, 3}), {b, f, h / kPatch, w / kPatch, 3 * kPatch * kPatch});
    x = causalConv(weights, "vae_encoder.conv_in.conv", x, -1);
    for (int block = 0; block < kBlocks; ++block) {
        x = block % 2 == 0 ? resGroup(weights, block, x) : downsample(weights, block, kDownFactors[block / 2], x);
        // Evaluating per block bounds the lazy graph, so earlier blocks' intermediates need not
        // all be held until the end.
        mx::eval(x);
    }
    x = causalConv(weights, "vae_encoder.conv_out.conv", silu(pixelNormFast(x)), -1);
    const mx::Shape& s = x.shape();
    // `conv_out` may give more channels than the latent has; only the first 128 are kept.
    x = mx::contiguous(mx::slice(x, {0, 0, 0, 0, 0}, {s[0], s[1], s[2], s[3], kLatentChannels}));
    const mx::Shape stats = {1, 1, 1, 1, kLatentChannels};
    const mx::array mean = mx::reshape(orFail(vaeTensor(weights, "vae_encoder.per_channel_statistics._mean_of_means")), stats);
    const mx::array std = mx::reshape(orFail(vaeTensor(weights, "vae_encoder.per_channel_statistics._std_of_means")), stats);
    x = mx::contiguous(transposeTo(mx::divide(mx::subtract(x, mean), std), {0, 4, 1, 2, 3}));
    mx::eval(x);
    return x;
}

}  // namespace

base::Result<std::string> vaeName(std::string_view key, std::string_view suffix) {
    // The comparison is >= to leave room for the terminator: 255 bytes pass, 256 fail.
    if (key.size() + suffix.size() >= static_cast<std::size_t>(kVaeNameLimit))
        return base::fail("NoSpaceLeft", std::string(key));
    std::string name(key);
    name += suffix;
    return name;
}

base::Result<mx::array> vaeTensor(const Component& weights, std::string_view name) {
    const mx::array* found = weights.find(name);
    if (found == nullptr) return base::fail("MissingVaeWeight", std::string(name));
    return *found;
}

mx::array spaceToDepth(const mx::array& x, int ft, int fh, int fw) {
    const mx::Shape& s = x.shape();
    // Sizes that the factors do not divide make the reshape throw, since the truncated quotients
    // no longer account for every element.
    const mx::array r = mx::reshape(x, {s[0], s[1] / ft, ft, s[2] / fh, fh, s[3] / fw, fw, s[4]});
    // With factors (2, 2, 2), channel 1 at offset (1, 0, 1) goes to channel 8 + 4 + 0 + 1 = 13.
    return mx::reshape(transposeTo(r, {0, 1, 3, 5, 7, 2, 4, 6}),
                       {s[0], s[1] / ft, s[2] / fh, s[3] / fw, s[4] * ft * fh * fw});
}

mx::array pixelNormFast(const mx::array& x) {
    // Divides by the root mean square without subtracting a mean; the unit weight means no learned
    // scale.
    return mx::fast::rms_norm(x, mx::ones({x.shape(-1)}, mx::bfloat16), 1e-8f);
}

mx::array sliceAxis1(const mx::array& x, int start, int stop) {
    // Axes other than 1 keep their full range.
    mx::Shape begin(x.ndim(), 0), end = x.shape();
    begin[1] = start;
    end[1] = stop;
    return mx::slice(x, begin, end);
}

mx::array transposeTo(const mx::array& x, const std::vector<int>& axes) { return mx::transpose(x, axes); }

mx::array silu(const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); }

base::Result<mx::array> encoderConvByKey(const Component& weights, std::string_view key, const mx::array& x) {
    return transformer::guarded([&] { return causalConv(weights, key, x, -1); });
}

base::Result<mx::array> vaeEncode(const Component& weights, const mx::array& pixels) {
    return transformer::guarded([&] { return encode(weights, pixels); });
}

base::Result<void> checkVaeEncoder(const Component& weights) {
    // 32 is the side that the factors reduce exactly to one position: 8 after patching, then 4, 4,
    // 2 and 1. The single frame stays one, as each time-halving block doubles it first.
    auto latent = vaeEncode(weights, mx::zeros({1, 3, 1, 32, 32}));
    if (!latent) return std::unexpected(latent.error());
    return {};
}

}  // namespace ltx_video
