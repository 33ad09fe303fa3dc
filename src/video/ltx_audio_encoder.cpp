// The LTX audio encoder: a 16 kHz stereo soundtrack to the audio latent the
// generator is conditioned on (25 latent frames a second).
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "models/weight_map.h"
#include "mx/conv.h"
#include "mx/fft.h"
#include "mx/ops.h"
#include "transformer/step_failure.h"
#include "video/ltx_audio.h"

namespace ltx_audio {
namespace {

using transformer::orFail;

constexpr int kBins = kWindow / 2 + 1;  // 513
// Half a window of padding at each end centres frame f on sample 160·f of its channel.
constexpr int kReflect = kWindow / 2;   // 512

// The 64-band Slaney mel table over 0 … 8 kHz with area normalisation, as
// the product takes it: [513 bins, 64 bands].
std::vector<float> melTable() {
    // Each band needs a lower edge, a centre and an upper edge shared with its neighbours, so 64
    // bands take 66 points.
    constexpr int points = kMelBands + 2;
    double hz[points];
    for (int j = 0; j < points; ++j) {
        const double m = j * 45.245640471924965 / (points - 1);
        // The scale is linear up to 15 mels and exponential above. Both branches give 1000 Hz at
        // 15, so the edges rise without a jump, and the last point lands on 8000 Hz.
        hz[j] = m < 15.0 ? m * 200.0 / 3.0 : 1000.0 * std::exp((m - 15.0) * 1.8562979903656263 / 27.0);
    }
    std::vector<float> table(static_cast<std::size_t>(kMelBands) * kBins);
    for (int i = 0; i < kMelBands; ++i) {
        const double l = hz[i], c = hz[i + 1], u = hz[i + 2];
        for (int k = 0; k < kBins; ++k) {
            const double f = k * (kSampleRate / 2.0) / (kBins - 1);
            // The smaller of the two slopes forms a triangle that peaks at c, and the outer max
            // cuts it to zero outside l … u. The height 2 / (u − l) gives every triangle an area
            // of 1, so wide high bands do not outweigh narrow low ones.
            const double w = std::max(0.0, std::min((f - l) / (c - l), (u - f) / (u - c))) * 2.0 / (u - l);
            table[static_cast<std::size_t>(k) * kMelBands + i] = static_cast<float>(w);
        }
    }
    return table;
}

std::vector<float> hannWindow() {
    std::vector<float> w(kWindow);
    // Dividing by kWindow and not kWindow − 1 makes the window periodic: it is 0 at k = 0 and 1 at
    // k = 512, and the closing zero is left out.
    for (int k = 0; k < kWindow; ++k) w[k] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * k / kWindow)));
    return w;
}

// Frames of 1024 samples at hop 160 of both reflection-padded channels,
// left then right: [2F, 1024].
std::vector<float> framesOf(const float* samples, std::size_t n, int frames) {
    // The caller must ensure s ≥ 513. The reflections read sample 512 at the front and sample s −
    // 513 at the back, and the unsigned index would wrap for a shorter channel.
    const std::size_t s = n / 2;
    std::vector<float> padded(s + 2 * kReflect);
    std::vector<float> out(static_cast<std::size_t>(2 * frames) * kWindow);
    for (std::size_t channel = 0; channel < 2; ++channel) {
        const auto x = [&](std::size_t i) { return samples[2 * i + channel]; };
        // The mirror leaves the edge sample out: padded[0] is sample 512 and padded[511] is sample
        // 1, followed by sample 0 itself.
        for (std::size_t i = 0; i < kReflect; ++i) padded[i] = x(kReflect - i);
        for (std::size_t i = 0; i < s; ++i) padded[kReflect + i] = x(i);
        for (std::size_t j = 0; j < kReflect; ++j) padded[kReflect + s + j] = x(s - 2 - j);
        // The last frame starts at or before s, so it ends within the s + 1024 padded samples. For
        // n = 1026, s is 513 and frame 3 covers 480 … 1503 of 1537.
        for (int f = 0; f < frames; ++f) {
            std::copy_n(padded.begin() + static_cast<std::ptrdiff_t>(f) * kHop, kWindow,
                        out.begin() + (static_cast<std::ptrdiff_t>(channel) * frames + f) * kWindow);
        }
    }
    return out;
}

mx::array downsample(const weight_map::WeightMap& weights, int level, const mx::array& x) {
    const std::string key = fmt::format("audio_vae.encoder.down.{}.downsample.conv", level);
    orFail(weight_map::checkShape(weights, key + ".weight", {-1, -1, -1, x.shape(3)}));
    const mx::array* w = weights.find(key + ".weight");
    if (w == nullptr) throw transformer::StepFailure{{"MissingAudioWeight", key + ".weight"}};
    // Time is padded only in front, which keeps the step causal; frequency gets one zero at the
    // top. A 3 × 3 kernel at stride 2 then turns F rows into ⌈F/2⌉ and 64 frequency rows into 32.
    const mx::array p = mx::pad(x, {{0, 0}, {2, 0}, {0, 1}, {0, 0}});
    return orFail(conv2dMlx(p, *w, weights.find(key + ".bias"), 2, 2));
}

mx::array encode(const weight_map::WeightMap& weights, const mx::array& spectrogram, int budget) {
    mx::array x = orFail(causalConv2d(weights, "audio_vae.encoder.conv_in.conv", spectrogram));
    const int levels = weight_map::numberedCount(weights, "audio_vae.encoder.down.");
    for (int i = 0; i < levels; ++i) {
        const std::string level = fmt::format("audio_vae.encoder.down.{}.block.", i);
        const int blocks = weight_map::numberedCount(weights, level);
        for (int j = 0; j < blocks; ++j) x = orFail(resnetBlock2d(weights, level + std::to_string(j), x));
        // The last level does not down-sample, so three levels halve twice: F becomes ⌈F/4⌉ and 64
        // frequency rows become 16.
        if (i < levels - 1) x = downsample(weights, i, x);
        mx::eval(x);
    }
    x = orFail(resnetBlock2d(weights, "audio_vae.encoder.mid.block_1", x));
    x = orFail(resnetBlock2d(weights, "audio_vae.encoder.mid.block_2", x));
    x = orFail(causalConv2d(weights, "audio_vae.encoder.conv_out.conv", orFail(siluA(orFail(pixelNorm(x))))));
    // Only the first half of the output channels, the means, goes into the latent.
    const int t = x.shape(1), bins = x.shape(2), means = x.shape(3) / 2;
    x = mx::slice(x, {0, 0, 0, 0}, {1, t, bins, means});
    // Channels move ahead of frequency before flattening, so channel c at row b lands at c × bins
    // + b. The decoder's reshape relies on this order, and so do the statistics, one value per
    // position.
    x = mx::reshape(mx::contiguous(mx::transpose(x, {0, 1, 3, 2})), {1, t, means * bins});
    const auto [mean, std] = orFail(audioLatentStats(weights));
    // The small term avoids a division by zero where a deviation is 0.
    x = mx::divide(mx::subtract(x, mx::reshape(mean, {1, 1, -1})),
                   mx::add(mx::reshape(std, {1, 1, -1}), mx::array(1e-8f)));
    mx::eval(x);
    // A negative budget counts as 0 and gives a latent without frames.
    if (t > budget) x = mx::slice(x, {0, 0, 0}, {1, std::max(budget, 0), x.shape(2)});
    x = mx::contiguous(mx::astype(x, mx::bfloat16));
    mx::eval(x);
    return x;
}

}  // namespace

base::Result<mx::array> logMelSpectrogram(const float* samples, std::size_t n) {
    // n counts both channels. The test must come before framing, which reads the samples without
    // checking bounds.
    if (n < static_cast<std::size_t>(kShortestInput)) return base::fail("AudioTooShort", std::to_string(n));
    return mx::capture([&] {
        // One second is 32,000 interleaved values, which gives 101 frames.
        const int frames = static_cast<int>(n / (2 * kHop)) + 1;
        const mx::array framed(framesOf(samples, n, frames), {2 * frames, kWindow});
        const mx::array windowed = mx::multiply(framed, mx::array(hannWindow(), {kWindow}));
        const mx::array spectrum = mx::fft::rfft(windowed, kWindow, 1);
        const mx::array magnitudes =
            mx::sqrt(mx::add(mx::square(mx::real(spectrum)), mx::square(mx::imag(spectrum))));
        const mx::array table(melTable(), {kBins, kMelBands});
        // The floor keeps the logarithm finite: silence becomes ln(1e-5), about −11.5.
        mx::array mel = mx::log(mx::maximum(mx::matmul(magnitudes, table), mx::array(1e-5f)));
        // The split into two channels works because framesOf puts all left frames before the right
        // ones. The transpose then moves the channel last, as the 2-D convolutions expect.
        mel = mx::contiguous(mx::transpose(mx::reshape(mel, {1, 2, frames, kMelBands}), {0, 2, 3, 1}));
        mx::eval(mel);
        return mel;
    });
}

base::Result<mx::array> encodeAudioCond(const weight_map::WeightMap& weights, const float* samples, std::size_t n,
                                        int budget) {
    // The spectrogram is made first, so input that is too short fails before a weight is looked
    // up.
    auto spectrogram = logMelSpectrogram(samples, n);
    if (!spectrogram) return std::unexpected(spectrogram.error());
    return transformer::guarded([&] { return encode(weights, *spectrogram, budget); });
}

}  // namespace ltx_audio
