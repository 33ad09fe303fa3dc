#include "audio/kokoro_generator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>

#include "audio/kokoro.h"
#include "audio/kokoro_encoder.h"
#include "audio/kokoro_prosody.h"
#include "mx/fft.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "video/ltx_audio.h"

namespace kokoro {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kVoicedHz = 10.0f;
constexpr float kSineAmp = 0.1f;
constexpr float kVoicedNoise = 0.003f;
constexpr float kUnvoicedNoise = 0.033333335f;  // 0.1 / 3
constexpr int kDilations[3] = {1, 3, 5};

std::string nameOf(std::initializer_list<std::string_view> parts) { return value(composeName(kNameBuffer, parts)); }
std::string indexed(std::string_view prefix, int i) { return nameOf({prefix, std::to_string(i)}); }

// The host values of an evaluated float32 array, in row-major order.
std::vector<float> hostValues(const mx::array& a) {
    mx::array c = mx::contiguous(mx::astype(a, mx::float32));
    c.eval();
    const float* p = c.data<float>();
    return std::vector<float>(p, p + c.size());
}

// Linear upsampling positions with half-sample alignment: for each output
// sample, the two neighbouring input indices and the weight of the second.
struct Interpolation {
    std::vector<std::int32_t> lower, upper;
    std::vector<float> frac;
};
Interpolation interpolation(int inputs, int factor) {
    const std::size_t n = static_cast<std::size_t>(inputs) * static_cast<std::size_t>(factor);
    Interpolation at{std::vector<std::int32_t>(n), std::vector<std::int32_t>(n), std::vector<float>(n)};
    for (std::size_t i = 0; i < n; ++i) {
        double pos = (static_cast<double>(i) + 0.5) / factor - 0.5;
        pos = std::clamp(pos, 0.0, static_cast<double>(inputs - 1));
        const auto i0 = static_cast<std::int32_t>(pos);
        at.lower[i] = i0;
        at.upper[i] = std::min(i0 + 1, inputs - 1);
        at.frac[i] = static_cast<float>(pos - i0);
    }
    return at;
}

// The transposed convolution "decoder.generator.ups.<i>" (weights stored [C_in, C_out, K]).
mx::array upsample(const weight_map::WeightMap& weights, int stage, const mx::array& x, int stride) {
    const std::string prefix = indexed("decoder.generator.ups.", stage);
    const mx::array weight = value(need(weights, nameOf({prefix, ".weight"})));
    const mx::array bias = value(need(weights, nameOf({prefix, ".bias"})));
    const int kernel = weight.shape(2);
    return value(ltx_audio::convTranspose1dMlx(x, mx::transpose(weight, {1, 2, 0}), &bias, stride,
                                               (kernel - stride) / 2, 0, 1));
}

int kernelOf(const weight_map::WeightMap& weights, const std::string& prefix) {
    return value(need(weights, nameOf({prefix, ".weight"}))).shape(2);
}

// The generator's first frame repeated before the others (its reflection):
// frame 1, or frame 0 when there is only one.
mx::array reflectOneFrame(const mx::array& x) {
    const int first = x.shape(1) > 1 ? 1 : 0;
    return mx::concatenate({value(sliceAxis(x, 1, first, first + 1)), x}, 1);
}

}  // namespace

base::Result<mx::array> curveConv(const weight_map::WeightMap& weights, std::string_view prefix, const mx::array& curve) {
    return guarded([&] {
        const mx::array x = mx::reshape(curve, {1, curve.shape(1), 1});
        return value(convNamed(weights, prefix, x, 2, 1, 1, true));
    });
}

base::Result<mx::array> sourceExcitation(float sampleRate, const mx::array& f0, int factor, std::uint64_t seed) {
    return guarded([&] {
        const mx::array key = mx::random::key(seed);
        const int inputs = f0.shape(1), samples = inputs * factor;
        const mx::array f = mx::reshape(f0, {1, inputs, 1});
        const mx::array harmonics =
            mx::reshape(mx::arange(1.0, kSourceHarmonics + 1.0, 1.0, mx::float32), {1, 1, kSourceHarmonics});
        mx::array rad = mx::multiply(mx::multiply(f, harmonics), 1.0f / sampleRate);
        rad = mx::subtract(rad, mx::floor(rad));
        const mx::array phase0 = mx::multiply(mx::cumsum(rad, 1), static_cast<float>(factor) * kTwoPi);
        const Interpolation at = interpolation(inputs, factor);
        const mx::array lower = mx::take(phase0, mx::array(at.lower.data(), {samples}), 1);
        const mx::array upper = mx::take(phase0, mx::array(at.upper.data(), {samples}), 1);
        const mx::array frac = mx::array(at.frac.data(), {1, samples, 1});
        const mx::array sines = mx::sin(mx::add(lower, mx::multiply(mx::subtract(upper, lower), frac)));
        const mx::array uv = mx::repeat(mx::astype(mx::greater(f, kVoicedHz), mx::float32), factor, 1);
        const mx::array noise = mx::random::normal({1, samples, kSourceHarmonics}, mx::float32, 0.0f, 1.0f, key);
        const mx::array noiseAmp =
            mx::add(mx::multiply(uv, kVoicedNoise), mx::multiply(mx::subtract(1.0f, uv), kUnvoicedNoise));
        return mx::add(mx::multiply(mx::multiply(sines, kSineAmp), uv), mx::multiply(noiseAmp, noise));
    });
}

base::Result<mx::array> harmonicSource(float sampleRate, const weight_map::WeightMap& weights, const mx::array& f0,
                                       int factor, std::uint64_t seed) {
    return guarded([&] {
        const mx::array excitation = value(sourceExcitation(sampleRate, f0, factor, seed));
        const mx::array weight = value(need(weights, "decoder.generator.m_source.l_linear.weight"));
        const mx::array bias = value(need(weights, "decoder.generator.m_source.l_linear.bias"));
        const mx::array merged = mx::tanh(value(linear(excitation, weight, &bias)));
        return mx::reshape(merged, {1, merged.shape(1)});
    });
}

base::Result<mx::array> snake1d(const mx::array& x, const mx::array& alpha) {
    return guarded([&] {
        const mx::array a = mx::reshape(alpha, {1, 1, alpha.shape(1)});
        return mx::add(x, mx::divide(mx::square(mx::sin(mx::multiply(a, x))), a));
    });
}

base::Result<mx::array> adainResBlock1(const weight_map::WeightMap& weights, std::string_view prefix,
                                       const mx::array& x, const mx::array& style) {
    return guarded([&] {
        mx::array h = x;
        for (int k = 0; k < 3; ++k) {
            auto part = [&](std::string_view name) { return nameOf({prefix, name, std::to_string(k)}); };
            const int k1 = kernelOf(weights, part(".convs1."));
            mx::array y = value(adaIn(weights, part(".adain1."), h, style));
            y = value(snake1d(y, value(need(weights, part(".alpha1.")))));
            y = value(convNamed(weights, part(".convs1."), y, 1, (k1 - 1) * kDilations[k] / 2, kDilations[k], true));
            y = value(adaIn(weights, part(".adain2."), y, style));
            y = value(snake1d(y, value(need(weights, part(".alpha2.")))));
            const int k2 = kernelOf(weights, part(".convs2."));
            y = value(convNamed(weights, part(".convs2."), y, 1, (k2 - 1) / 2, 1, true));
            h = mx::add(h, y);
        }
        return h;
    });
}

std::vector<float> hannWindow(int n) {
    std::vector<float> w(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        w[static_cast<std::size_t>(i)] =
            0.5f * (1.0f - std::cos(kTwoPi * static_cast<float>(i) / static_cast<float>(n)));
    return w;
}

std::vector<float> stftFrames(std::span<const float> signal, int n, int hop, std::span<const float> window) {
    const std::int64_t length = static_cast<std::int64_t>(signal.size()), pad = n / 2;
    if (length == 0) return {};
    std::vector<float> padded(static_cast<std::size_t>(length + 2 * pad));
    for (std::int64_t j = 0; j < pad; ++j) padded[static_cast<std::size_t>(j)] = signal[std::min(pad - j, length - 1)];
    std::copy(signal.begin(), signal.end(), padded.begin() + pad);
    for (std::int64_t j = 0; j < pad; ++j)
        padded[static_cast<std::size_t>(pad + length + j)] = signal[std::max<std::int64_t>(length - 2 - j, 0)];
    const std::int64_t total = static_cast<std::int64_t>(padded.size());
    const std::int64_t count = total < n ? 0 : (total - n) / hop + 1;
    std::vector<float> frames(static_cast<std::size_t>(count * n));
    for (std::int64_t f = 0; f < count; ++f)
        for (int i = 0; i < n; ++i)
            frames[static_cast<std::size_t>(f * n + i)] = padded[static_cast<std::size_t>(f * hop + i)] * window[i];
    return frames;
}

std::vector<float> overlapAdd(std::span<const float> frames, int n, int hop, std::span<const float> window) {
    const std::int64_t count = static_cast<std::int64_t>(frames.size()) / n, pad = n / 2;
    if (count == 0) return {};
    const std::int64_t length = n + (count - 1) * hop;
    std::vector<float> sig(static_cast<std::size_t>(length)), wsum(static_cast<std::size_t>(length));
    for (std::int64_t m = 0; m < count; ++m)
        for (int i = 0; i < n; ++i) {
            const std::size_t at = static_cast<std::size_t>(m * hop + i);
            sig[at] += frames[static_cast<std::size_t>(m * n + i)] * window[i];
            wsum[at] += window[i] * window[i];
        }
    std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(length - 2 * pad, 0)));
    for (std::size_t k = 0; k < out.size(); ++k) {
        const std::size_t at = static_cast<std::size_t>(pad) + k;
        out[k] = wsum[at] > 1e-11f ? sig[at] / wsum[at] : 0.0f;
    }
    return out;
}

base::Result<mx::array> sourceSpectrum(std::span<const float> source, int n, int hop) {
    return guarded([&] {
        const std::vector<float> frames = stftFrames(source, n, hop, hannWindow(n));
        const int count = static_cast<int>(frames.size() / static_cast<std::size_t>(n));
        const mx::array spectrum = mx::fft::rfft(mx::array(frames.data(), {1, count, n}), n, 2);
        const mx::array re = mx::real(spectrum), im = mx::imag(spectrum);
        const mx::array magnitude = mx::sqrt(mx::add(mx::square(re), mx::square(im)));
        return mx::concatenate({magnitude, mx::arctan2(im, re)}, 2);
    });
}

base::Result<std::vector<float>> generatorFromSpectrum(const weight_map::WeightMap& weights, const Config& config,
                                                       const mx::array& input, const mx::array& style,
                                                       const mx::array& har) {
    return guarded([&] {
        const int n = static_cast<int>(config.gen_istft_n_fft), hop = static_cast<int>(config.gen_istft_hop_size);
        const int rates[2] = {static_cast<int>(config.upsample_rates[0]), static_cast<int>(config.upsample_rates[1])};
        mx::array x = input;
        for (int stage = 0; stage < 2; ++stage) {
            x = value(leakyRelu(x, 0.1f));
            const int stride = stage == 0 ? rates[1] : 1, padding = stage == 0 ? (rates[1] + 1) / 2 : 0;
            mx::array xSource =
                value(convNamed(weights, indexed("decoder.generator.noise_convs.", stage), har, stride, padding, 1, true));
            xSource = value(adainResBlock1(weights, indexed("decoder.generator.noise_res.", stage), xSource, style));
            x = upsample(weights, stage, x, rates[stage]);
            if (stage == 1) x = reflectOneFrame(x);
            x = mx::add(x, xSource);
            mx::array sum;
            for (int k = 0; k < 3; ++k) {
                const mx::array r =
                    value(adainResBlock1(weights, indexed("decoder.generator.resblocks.", 3 * stage + k), x, style));
                sum = k == 0 ? r : mx::add(sum, r);
            }
            x = mx::multiply(sum, 0.33333334f);
        }
        x = value(leakyRelu(x, 0.01f));
        const int post = kernelOf(weights, "decoder.generator.conv_post");
        x = value(convNamed(weights, "decoder.generator.conv_post", x, 1, (post - 1) / 2, 1, true));
        const int bins = n / 2 + 1;
        const mx::array magnitude = mx::exp(value(sliceAxis(x, 2, 0, bins)));
        const mx::array phase = mx::sin(value(sliceAxis(x, 2, bins, 2 * bins)));
        const mx::complex64_t i(0.0f, 1.0f);
        const mx::array spectrum = mx::add(mx::multiply(magnitude, mx::cos(phase)),
                                           mx::multiply(mx::multiply(magnitude, mx::sin(phase)), mx::array(&i, {})));
        const std::vector<float> frames = hostValues(mx::fft::irfft(spectrum, n, 2));
        return overlapAdd(frames, n, hop, hannWindow(n));
    });
}

base::Result<std::vector<float>> generatorForward(const weight_map::WeightMap& weights, const Config& config,
                                                  const mx::array& x, const mx::array& style, const mx::array& f0,
                                                  std::uint64_t seed) {
    return guarded([&] {
        const int factor = static_cast<int>(config.upsample_rates[0] * config.upsample_rates[1] *
                                            config.gen_istft_hop_size);
        const mx::array source =
            value(harmonicSource(static_cast<float>(config.sample_rate), weights, f0, factor, seed));
        const int n = static_cast<int>(config.gen_istft_n_fft), hop = static_cast<int>(config.gen_istft_hop_size);
        const mx::array har = value(sourceSpectrum(hostValues(source), n, hop));
        return value(generatorFromSpectrum(weights, config, x, style, har));
    });
}

}  // namespace kokoro
