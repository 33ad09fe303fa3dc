/*
 * Wraps array operations so that failures come back as results instead of exceptions. The work
 * sits in throwing helpers in the unnamed namespace, which can therefore call one another
 * directly. Public functions that look weights up and convolve run their helper under
 * transformer::guarded, because a missing weight is thrown as a StepFailure; those that only take
 * arrays use mx::capture. A helper called outside such a wrapper would let its exception escape.
 */
#include "video/ltx_audio.h"

#include "mx/conv.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "transformer/step_failure.h"

namespace ltx_audio {
namespace {

mx::array withBias(const mx::array& y, const mx::array* bias) {
    if (bias == nullptr) return y;
    return mx::add(y, mx::reshape(*bias, {1, 1, -1}));
}

// Frames [start, stop) of x [B, T, C].
mx::array frames(const mx::array& x, int start, int stop) {
    return mx::slice(x, {0, start, 0}, {x.shape(0), stop, x.shape(2)});
}

// The taps may lie along axis 1 or 2, but the leading axis must be 1 for the reshape to hold: [1,
// 1, 12] for 64 channels becomes [64, 12, 1]. The broadcast repeats one row, and contiguous lays
// the copies out in memory for the convolution.
mx::array depthwise(const mx::array& filter, int channels) {
    const int taps = filter.shape(1) * filter.shape(2);
    return mx::contiguous(mx::broadcast_to(mx::reshape(filter, {1, taps, 1}), {channels, taps, 1}));
}

// The front padding is fixed at 5 frames, so the result has T + 5 + right frames;
// antiAliasSnakeBeta counts on this when it trims.
mx::array padded(const mx::array& x, int right) {
    const int t = x.shape(1);
    return mx::concatenate({mx::repeat(frames(x, 0, 1), 5, 1), x, mx::repeat(frames(x, t - 1, t), right, 1)}, 1);
}

using transformer::orFail;

// rank must be at least 1 and equal the rank of y; rank 4 gives the bias the shape [1, 1, 1, C].
mx::array biased(const mx::array& y, const mx::array* bias, int rank) {
    if (bias == nullptr) return y;
    mx::Shape shape(static_cast<std::size_t>(rank), 1);
    shape.back() = -1;
    return mx::add(y, mx::reshape(*bias, shape));
}

mx::array required(const weight_map::WeightMap& weights, const std::string& name) {
    const mx::array* found = weights.find(name);
    if (found == nullptr) throw transformer::StepFailure{{"MissingAudioWeight", name}};
    return *found;
}

// The weight of ones leaves the normalised values unscaled, so no tensor is looked up.
mx::array norm(const mx::array& x) { return mx::fast::rms_norm(x, mx::ones({x.shape(-1)}, mx::bfloat16), 1e-6f); }
mx::array silu(const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); }

mx::array causal(const weight_map::WeightMap& weights, std::string_view name, const mx::array& x) {
    const std::string key(name);
    // Only the input width is pinned, to the channels of x; the output width and kernel size are
    // read from the weight itself.
    orFail(weight_map::checkShape(weights, key + ".weight", {-1, -1, -1, x.shape(3)}));
    const mx::array w = required(weights, key + ".weight");
    const int kh = w.shape(1), kw = w.shape(2);
    // With all the time padding in front, row t of the output sees rows t − kH + 1 to t and
    // nothing later, and the row count is kept. An odd kW keeps the frequency count too: kW = 3
    // adds one zero on each side.
    const mx::array p = kh == 1 ? x : mx::pad(x, {{0, 0}, {kh - 1, 0}, {kw / 2, kw / 2}, {0, 0}});
    return biased(mx::conv2d(mx::contiguous(p), mx::contiguous(w)), weights.find(key + ".bias"), 4);
}

mx::array resnet(const weight_map::WeightMap& weights, std::string_view name, const mx::array& x) {
    const std::string key(name);
    mx::array h = causal(weights, key + ".conv1.conv", silu(norm(x)));
    h = causal(weights, key + ".conv2.conv", silu(norm(h)));
    // The presence of the weight decides the branch. Without it x is added as it came in, so conv2
    // must give back the width of x.
    const bool shortcut = weights.find(key + ".nin_shortcut.conv.weight") != nullptr;
    return mx::add(shortcut ? causal(weights, key + ".nin_shortcut.conv", x) : x, h);
}

}  // namespace

base::Result<mx::array> causalConv2d(const weight_map::WeightMap& weights, std::string_view name, const mx::array& x) {
    return transformer::guarded([&] { return causal(weights, name, x); });
}

base::Result<mx::array> resnetBlock2d(const weight_map::WeightMap& weights, std::string_view name, const mx::array& x) {
    return transformer::guarded([&] { return resnet(weights, name, x); });
}

base::Result<mx::array> pixelNorm(const mx::array& x) {
    return mx::capture([&] { return norm(x); });
}

base::Result<mx::array> siluA(const mx::array& x) {
    return mx::capture([&] { return silu(x); });
}

base::Result<mx::array> conv2dMlx(const mx::array& x, const mx::array& weight, const mx::array* bias, int strideH,
                                  int strideW) {
    return mx::capture([&] {
        return biased(mx::conv2d(mx::contiguous(x), mx::contiguous(weight), {strideH, strideW}), bias, 4);
    });
}

base::Result<mx::array> addBiasLast(const mx::array& y, const mx::array* bias, int rank) {
    return mx::capture([&] { return biased(y, bias, rank); });
}

base::Result<std::pair<mx::array, mx::array>> audioLatentStats(const weight_map::WeightMap& weights) {
    // The mean and the deviation are resolved separately, so a map may spell one each way. An
    // error names the first spelling, though both were tried.
    const auto either = [&](const char* a, const char* b) -> const mx::array* {
        const mx::array* found = weights.find(a);
        return found ? found : weights.find(b);
    };
    const mx::array* mean = either("audio_vae.per_channel_statistics._mean_of_means",
                                   "audio_vae.per_channel_statistics.mean-of-means");
    if (mean == nullptr) return base::fail("MissingAudioWeight", "audio_vae.per_channel_statistics._mean_of_means");
    const mx::array* std = either("audio_vae.per_channel_statistics._std_of_means",
                                  "audio_vae.per_channel_statistics.std-of-means");
    if (std == nullptr) return base::fail("MissingAudioWeight", "audio_vae.per_channel_statistics._std_of_means");
    return std::pair{*mean, *std};
}

base::Result<mx::array> sliceAxis(const mx::array& x, int axis, int start, int stop) {
    return mx::capture([&] {
        mx::Shape begin(x.ndim(), 0), end = x.shape();
        // axis is used directly as an index, so it must lie in 0 … ndim − 1; a negative axis is
        // not counted from the end.
        begin[static_cast<std::size_t>(axis)] = start;
        end[static_cast<std::size_t>(axis)] = stop;
        return mx::slice(x, begin, end);
    });
}

base::Result<mx::array> depthwiseFilter(const mx::array& filter, int channels) {
    return mx::capture([&] { return depthwise(filter, channels); });
}

base::Result<mx::array> replicatePad(const mx::array& x, int right) {
    return mx::capture([&] { return padded(x, right); });
}

base::Result<mx::array> antiAliasSnakeBeta(const mx::array& x, const mx::array& alpha, const mx::array& beta,
                                           const mx::array& upFilter, const mx::array& downFilter) {
    return mx::capture([&] {
        const int c = x.shape(2);
        // With 12 taps, T frames become T + 10 after padding and 2·(T + 9) + 12 = 2T + 30 after
        // the transposed convolution. Groups equal to the channel count keep the channels apart.
        mx::array y = mx::conv_transpose1d(mx::contiguous(padded(x, 5)), depthwise(upFilter, c), 2, 0, 1, 0, c);
        // Up-sampling by 2 puts a zero between samples, which halves the level after filtering;
        // the factor restores it.
        y = mx::multiply(y, mx::array(2.0f));
        // Dropping 15 frames at each end removes what the padding produced and leaves 2T. Filters
        // of another length would need other trims.
        y = mx::contiguous(frames(y, 15, y.shape(1) - 15));
        // The length of alpha shapes beta as well, so both must have the same number of values.
        const int ca = alpha.shape(0);
        const mx::array a = mx::exp(mx::reshape(alpha, {1, 1, ca}));
        const mx::array b = mx::exp(mx::reshape(beta, {1, 1, ca}));
        const mx::array s = mx::sin(mx::multiply(y, a));
        // The small term keeps the divisor above zero when e^beta underflows.
        y = mx::add(y, mx::multiply(mx::multiply(s, s), mx::divide(mx::array(1.0f), mx::add(b, mx::array(1e-9f)))));
        // Padding 5 in front and 6 behind gives 2T + 11 frames, and 12 taps at stride 2 give ⌊(2T
        // − 1) / 2⌋ + 1 = T.
        return mx::conv1d(mx::contiguous(padded(y, 6)), depthwise(downFilter, c), 2, 0, 1, c);
    });
}

base::Result<mx::array> conv1dMlx(const mx::array& x, const mx::array& weight, const mx::array* bias, int stride,
                                  int padding, int dilation, int groups) {
    return mx::capture([&] {
        // The length is kept at stride 1 when padding is dilation × (K − 1) / 2: K = 7 at dilation
        // 3 needs padding 9.
        return withBias(mx::conv1d(mx::contiguous(x), mx::contiguous(weight), stride, padding, dilation, groups),
                        bias);
    });
}

base::Result<mx::array> convTranspose1dMlx(const mx::array& x, const mx::array& weight, const mx::array* bias,
                                           int stride, int padding, int outputPadding, int groups) {
    return mx::capture([&] {
        // The literal 1 is the dilation, which sits between padding and outputPadding. Stride 2, K
        // = 4 and padding 1 turn 10 frames into 9·2 − 2 + 4 = 20.
        return withBias(mx::conv_transpose1d(mx::contiguous(x), mx::contiguous(weight), stride, padding, 1,
                                             outputPadding, groups),
                        bias);
    });
}

}  // namespace ltx_audio
