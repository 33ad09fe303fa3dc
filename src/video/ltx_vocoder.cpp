// The LTX vocoder: a stereo mel spectrogram to a waveform, 160 samples a
// frame, through six transposed-convolution stages of multi-receptive-field
// residual blocks with anti-aliased SnakeBeta activations.
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "mx/ops.h"
#include "transformer/step_failure.h"
#include "video/ltx_audio.h"

namespace ltx_audio {
namespace {

using transformer::orFail;

// Turns an absent tensor into a thrown StepFailure that carries its name, so callers must run
// under transformer::guarded. The returned reference points at the map's own array and needs the
// map to stay alive.
const mx::array& required(const weight_map::WeightMap& weights, const std::string& name) {
    const mx::array* found = weights.find(name);
    if (found == nullptr) throw transformer::StepFailure{{"MissingAudioWeight", name}};
    return *found;
}

// The convolution "<prefix>.weight" (+ optional bias) of x, its inputs checked against x's width.
mx::array conv(const weight_map::WeightMap& weights, const std::string& prefix, const mx::array& x, int padding,
               int dilation) {
    // Sequences are channels-last, so x's width is axis 2 and has to equal the weight's last axis.
    orFail(weight_map::checkShape(weights, prefix + ".weight", {-1, -1, x.shape(2)}));
    const mx::array& w = required(weights, prefix + ".weight");
    return orFail(conv1dMlx(x, w, weights.find(prefix + ".bias"), 1, padding, dilation, 1));
}

// Both resampling filters are read from the weights beside alpha and beta, so all four tensors
// must exist under the prefix.
mx::array act(const weight_map::WeightMap& weights, const std::string& prefix, const mx::array& x) {
    const mx::array& alpha = required(weights, prefix + ".act.alpha");
    const mx::array& beta = required(weights, prefix + ".act.beta");
    const mx::array& up = required(weights, prefix + ".upsample.filter");
    const mx::array& down = required(weights, prefix + ".downsample.lowpass.filter");
    return orFail(antiAliasSnakeBeta(x, alpha, beta, up, down));
}

// Upsamples by the stage's rate, then averages three residual blocks that differ in kernel size.
mx::array stage(const weight_map::WeightMap& weights, int i, const mx::array& in) {
    const int r = kVocoderRates[i];
    const std::string up = fmt::format("vocoder.ups.{}", i);
    orFail(weight_map::checkShape(weights, up + ".weight", {-1, -1, in.shape(2)}));
    const mx::array& w = required(weights, up + ".weight");
    // Padding of half of kernel − rate makes the output exactly rate times as long when that
    // difference is even. With rate 4 and kernel 8 the padding is 2, and T frames become (T − 1) ·
    // 4 − 4 + 8 = 4T.
    const mx::array x = orFail(convTranspose1dMlx(in, w, weights.find(up + ".bias"), r, (w.shape(1) - r) >> 1, 0, 1));
    std::optional<mx::array> acc;
    for (int j = 0; j < 3; ++j) {
        // Residual blocks are numbered straight through the stages, so stage 2 uses blocks 6, 7
        // and 8.
        const int n = 3 * i + j, kernel = kResKernels[j];
        // Each block restarts from the upsampled x, so the three run in parallel; inside a block
        // the dilations run in sequence, each adding its result to xr.
        mx::array xr = x;
        for (int k = 0; k < 3; ++k) {
            const int d = kResDilations[k];
            const std::string block = fmt::format("vocoder.resblocks.{}.", n);
            mx::array h = act(weights, block + fmt::format("acts1.{}", k), xr);
            // This padding preserves the length for an odd kernel, which the addition to xr
            // depends on: kernel 7 at dilation 3 spans 19 samples and pads 9 a side.
            h = conv(weights, block + fmt::format("convs1.{}", k), h, ((kernel - 1) * d) >> 1, d);
            h = act(weights, block + fmt::format("acts2.{}", k), h);
            h = conv(weights, block + fmt::format("convs2.{}", k), h, (kernel - 1) >> 1, 1);
            xr = mx::add(xr, h);
        }
        acc = acc ? mx::add(*acc, xr) : xr;
    }
    mx::array out = mx::divide(*acc, mx::array(3.0f));
    // Evaluating here keeps the lazy graph, and the activations it holds, down to one stage.
    mx::eval(out);
    return out;
}

mx::array run(const weight_map::WeightMap& weights, const mx::array& spectrogram) {
    const int t = spectrogram.shape(2), features = spectrogram.shape(1) * spectrogram.shape(3);
    // Moves time ahead of channels, then flattens so that each frame holds the first channel's
    // bins followed by the next channel's. Two channels of 64 bins give a width of 128. The fixed
    // leading 1 means the spectrogram must have a batch of one.
    mx::array x = mx::reshape(mx::contiguous(mx::transpose(spectrogram, {0, 2, 1, 3})), {1, t, features});
    x = conv(weights, "vocoder.conv_pre", x, 3, 1);
    for (int i = 0; i < static_cast<int>(std::size(kVocoderRates)); ++i) x = stage(weights, i, x);
    x = conv(weights, "vocoder.conv_post", act(weights, "vocoder.act_post", x), 3, 1);
    // Clamps samples to [−1, 1], since nothing bounds the output of the last convolution.
    x = mx::minimum(mx::maximum(x, mx::array(-1.0f)), mx::array(1.0f));
    mx::eval(x);
    return x;
}

}  // namespace

base::Result<mx::array> conv1dByKey(const weight_map::WeightMap& weights, std::string_view prefix, const mx::array& x,
                                    int padding, int dilation) {
    return transformer::guarded([&] { return conv(weights, std::string(prefix), x, padding, dilation); });
}

base::Result<mx::array> actByKey(const weight_map::WeightMap& weights, std::string_view prefix, const mx::array& x) {
    return transformer::guarded([&] { return act(weights, std::string(prefix), x); });
}

// Any StepFailure thrown in the stages, such as a missing weight, comes back as this call's error.
base::Result<mx::array> vocode(const weight_map::WeightMap& weights, const mx::array& spectrogram) {
    return transformer::guarded([&] { return run(weights, spectrogram); });
}

}  // namespace ltx_audio
