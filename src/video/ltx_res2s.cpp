/*
 * Runs the video and audio latents down a sigma ladder with two denoiser evaluations per step, one
 * at the step's start and one at its midpoint. ditSampleRes2s drives the loop: res2sCoeffs weighs
 * the two estimates, sdeStep swaps part of the remaining noise for fresh res2sNoise, and
 * bongAnchor may move the start in between. Latents stay in float32 between evaluations, while
 * predict casts to bfloat16 for the model. predict signals failure by throwing DitFailure, so it
 * is called inside the body given to runDit.
 */
#include "video/ltx_res2s.h"

#include <cmath>
#include <vector>

#include "mx/ops.h"
#include "mx/random.h"

namespace ltx_video {
namespace {

constexpr double kSmallStep = 1e-10;
constexpr double kAnchorStep = -0.4999999851;
constexpr double kAnchorSigma = 0.03;
constexpr float kNoiseEps = 1e-8f;
constexpr std::uint64_t kSeedStride = 10000;

mx::array axpy(const mx::array& x, const mx::array& d, float a) { return mx::add(x, mx::multiply(d, mx::array(a))); }

// The two x0 estimates at σ on bfloat16 copies, back in float32.
std::pair<mx::array, mx::array> predict(const DitWeights& weights, const LtxConfig& config, const mx::array& v,
                                        const mx::array& a, float sigma, const SampleInputs& in) {
    auto x0 = ditX0Guided(weights, config, mx::astype(v, mx::bfloat16), mx::astype(a, mx::bfloat16), sigma, in);
    if (!x0) throw DitFailure{x0.error()};
    return {mx::astype(x0->first, mx::float32), mx::astype(x0->second, mx::float32)};
}

}  // namespace

// With h = ln(t/s) the weights reduce to a = 1 − √(t/s) and b1 + b2 = 1 − t/s. From s = 1 to t =
// 0.25 that gives a = 0.5, b1 ≈ −0.17 and b2 ≈ 0.92, the last two summing to 0.75. Both sigmas
// must be above 0; for h near 0 the quotients give way to their limits, which avoids 0/0.
Res2sCoeffs res2sCoeffs(double s, double t) {
    const double h = std::log(t / s);
    const double a21 = std::fabs(h / 2) >= kSmallStep ? 0.5 * std::expm1(h / 2) / (h / 2) : 0.5;
    double phi1 = 1.0, b2 = 1.0;
    if (std::fabs(h) >= kSmallStep) {
        phi1 = std::expm1(h) / h;
        b2 = 2.0 * (std::expm1(h) - h) / (h * h);
    }
    const double b1 = phi1 - b2;
    return {static_cast<float>(-h * a21), static_cast<float>(-h * b1), static_cast<float>(-h * b2)};
}

Res2sSeeds res2sSeeds(std::uint64_t seed, std::uint64_t k) {
    const std::uint64_t base = seed + kSeedStride * k;
    return {base + 1, base + 251, base + 2, base + 252};
}

// The first test holds for t/s above about 0.61. There a = 1 − √(t/s) stays below about 0.23,
// which keeps the divisor 1 − a in bongAnchor well away from 0.
bool res2sAnchors(double h, double s) { return h > kAnchorStep && s > kAnchorSigma; }

mx::array res2sNoise(const mx::Shape& shape, std::uint64_t seed) {
    mx::array z = mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
    z = mx::divide(mx::subtract(z, mx::mean(z)), mx::add(mx::sqrt(mx::var(z)), mx::array(kNoiseEps)));
    return mx::divide(mx::subtract(z, mx::mean(z, 1, true)), mx::add(mx::sqrt(mx::var(z, 1, true)), mx::array(kNoiseEps)));
}

mx::array sdeStep(const mx::array& x, const mx::array& y, const mx::array& z, float s, float t) {
    if (t == 0.0f) return y;
    // Half of t becomes fresh noise and √(t² − up²) of the old noise stays, so the total is still
    // t: for t = 0.5, up = 0.25 and down ≈ 0.433. Scaling by alpha then puts the clean part at
    // alpha − down = 1 − t.
    const float up = std::min(0.5f * t, 0.9999f * t);
    const float down = std::sqrt(std::max(t * t - up * up, 0.0f));
    const float alpha = (1.0f - t) + down;
    const float ratio = alpha > 0.0f ? down / alpha : t;
    if (up == 0.0f) return y;
    const mx::array v = s != t ? mx::divide(mx::subtract(x, y), mx::array(s - t)) : mx::zeros_like(x);
    const mx::array x0 = mx::subtract(x, mx::multiply(v, mx::array(s)));
    return mx::add(mx::multiply(axpy(x0, v, ratio), mx::array(alpha)), mx::multiply(z, mx::array(up)));
}

mx::array bongAnchor(const mx::array& xMid, const mx::array& x0, float a) {
    return mx::divide(mx::subtract(xMid, mx::multiply(x0, mx::array(a))), mx::array(1.0f - a));
}

base::Result<std::pair<mx::array, mx::array>> ditSampleRes2s(const DitWeights& weights, const LtxConfig& config,
                                                             const mx::array& video, const mx::array& audio,
                                                             std::span<const float> sigmas, const SampleInputs& in,
                                                             gen::ProgressHooks* hooks, const ProgressLabel& label) {
    std::vector<float> ladder(sigmas.begin(), sigmas.end());
    // A ladder 1, 0.5, 0 becomes 1, 0.5, 0.0011, 0. The step count still comes from sigmas, so the
    // loop ends at 0.0011 and does not take the logarithm of 0.
    const bool finishDenoised = !ladder.empty() && ladder.back() == 0.0f;
    if (finishDenoised) {
        ladder.back() = kRes2sTerminalSigma;
        ladder.push_back(0.0f);  // never stepped to
    }
    const std::size_t steps = sigmas.size() > 0 ? sigmas.size() - 1 : 0;
    const std::uint32_t total = label.total != 0 ? label.total : static_cast<std::uint32_t>(steps);
    const std::uint64_t seed = config.seed;
    return runDit([&]() -> std::pair<mx::array, mx::array> {
        mx::array xv = mx::astype(video, mx::float32), xa = mx::astype(audio, mx::float32);
        for (std::size_t k = 0; k < steps; ++k) {
            const float s = ladder[k], t = ladder[k + 1];
            const double h = std::log(static_cast<double>(t) / static_cast<double>(s));
            const Res2sCoeffs c = res2sCoeffs(s, t);
            const float m = std::sqrt(s * t);
            const Res2sSeeds seeds = res2sSeeds(seed, k);
            auto [x0v, x0a] = predict(weights, config, xv, xa, s, in);
            mx::array dv = mx::subtract(x0v, xv), da = mx::subtract(x0a, xa);
            const mx::array x2v = sdeStep(xv, axpy(xv, dv, c.a), res2sNoise(xv.shape(), seeds.video_mid), s, m);
            const mx::array x2a = sdeStep(xa, axpy(xa, da, c.a), res2sNoise(xa.shape(), seeds.audio_mid), s, m);
            // Moving the start means the differences must be taken again from it, since the
            // weighted sum and the closing sdeStep both build on xv and xa. The first estimates
            // are kept, so this costs no model call.
            if (res2sAnchors(h, s)) {
                xv = bongAnchor(x2v, x0v, c.a);
                xa = bongAnchor(x2a, x0a, c.a);
                dv = mx::subtract(x0v, xv);
                da = mx::subtract(x0a, xa);
            }
            auto [x0mv, x0ma] = predict(weights, config, x2v, x2a, m, in);
            const mx::array ev = mx::subtract(x0mv, xv), ea = mx::subtract(x0ma, xa);
            const mx::array zv = axpy(axpy(xv, dv, c.b1), ev, c.b2), za = axpy(axpy(xa, da, c.b1), ea, c.b2);
            xv = sdeStep(xv, zv, res2sNoise(xv.shape(), seeds.video_end), s, t);
            xa = sdeStep(xa, za, res2sNoise(xa.shape(), seeds.audio_end), s, t);
            // MLX evaluates lazily: without this the graph would grow across steps and progress
            // would be reported before the work was done.
            mx::eval({xv, xa});
            if (hooks != nullptr) {
                hooks->progress(label.text, label.base + static_cast<std::uint32_t>(k) + 1, total);
                if (hooks->cancelled()) throw DitFailure{{"Cancelled", {}}};
            }
        }
        if (finishDenoised) {
            auto [fv, fa] = predict(weights, config, xv, xa, kRes2sTerminalSigma, in);
            return {mx::astype(fv, mx::bfloat16), mx::astype(fa, mx::bfloat16)};
        }
        return {mx::astype(xv, mx::bfloat16), mx::astype(xa, mx::bfloat16)};
    });
}

}  // namespace ltx_video
