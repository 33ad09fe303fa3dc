#pragma once
// The res_2s sampler of the high-quality two-stage pipeline's first stage:
// a two-stage exponential integrator in data-prediction form. Each step
// evaluates the guided denoiser at σ and at the step's geometric midpoint,
// combines the two estimates with φ-function weights and re-injects fresh
// noise after each substep (an ancestral step); while the step is short and
// σ not yet small, the start is re-derived from the noisy midpoint
// (anchoring). Latents are held in float32 between steps.
//
// Noise of step k: video seed + 1 + 10000k (midpoint) and seed + 2 + 10000k
// (end), audio seed + 251 + 10000k and seed + 252 + 10000k.
#include <cstdint>
#include <span>
#include <utility>

#include "base/error.h"
#include "models/media_engines.h"
#include "mx/array.h"
#include "video/ltx_sampler.h"

namespace ltx_video {

// A final 0 of the ladder is stepped to this σ, then the estimate there is the result.
inline constexpr float kRes2sTerminalSigma = 0.0011f;

// The step coefficients (A, B1, B2) from s to t.
struct Res2sCoeffs {
    float a = 0, b1 = 0, b2 = 0;
};
Res2sCoeffs res2sCoeffs(double s, double t);
// Whether the step from s with log-ratio h anchors its start.
bool res2sAnchors(double h, double s);

// The noise seeds of step k: seed + 10000k + 1, + 251 (midpoint, video and
// audio), + 2, + 252 (end).
struct Res2sSeeds {
    std::uint64_t video_mid, audio_mid, video_end, audio_end;
};
Res2sSeeds res2sSeeds(std::uint64_t seed, std::uint64_t k);

// Standard normal noise of the seed, normalised globally then along axis 1 (float32).
mx::array res2sNoise(const mx::Shape& shape, std::uint64_t seed);
// The re-noised end of a substep from x (at s) to its deterministic end y (at t), noise z.
mx::array sdeStep(const mx::array& x, const mx::array& y, const mx::array& z, float s, float t);
// (x_mid − a x0) / (1 − a).
mx::array bongAnchor(const mx::array& xMid, const mx::array& x0, float a);

// The pass down `sigmas` with `config.seed`; both results bfloat16. Errors:
// Cancelled, and those of ditX0Guided.
base::Result<std::pair<mx::array, mx::array>> ditSampleRes2s(const DitWeights& weights, const LtxConfig& config,
                                                             const mx::array& video, const mx::array& audio,
                                                             std::span<const float> sigmas, const SampleInputs& in,
                                                             gen::ProgressHooks* hooks, const ProgressLabel& label);

}  // namespace ltx_video
