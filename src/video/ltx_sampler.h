#pragma once
// One guided sampling pass of the LTX audio-video transformer: down a
// descending sigma ladder, both token streams denoised together. Each step
// asks the transformer for clean estimates under up to four guidance passes
// (conditional, unconditional, skip-layer perturbed, modality-isolated),
// combines them per stream, holds conditioned tokens at their clean values
// through the denoise masks, and steps the state with ER-SDE (up to third
// order) or Euler (optionally stochastic). Around each step it reports
// progress, renders latent previews, writes resumable step checkpoints and
// honours cancellation.
//
//   SampleInputs in{contexts.video, contexts.audio, videoPos, audioPos};
//   auto out = ltx_video::ditSampleCfg(engine.transformer, request, noiseV, noiseA, sigmas, in, hooks, {});
//
// Every noise draw derives from config.seed: ER-SDE seed + 0x5EED + i
// (video) and + 0x5EEE + i (audio), stochastic Euler + 0xA5A5 + i and
// + 0xA5A6 + i at step i.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "models/media_engines.h"
#include "mx/array.h"
#include "video/ltx_config.h"
#include "video/ltx_dit_block.h"

namespace ltx_video {

// One stream's guidance; the defaults guide nothing.
struct GuiderParams {
    std::vector<std::uint32_t> stg_blocks;  // layers whose self-attention the perturbed pass skips
    float cfg_scale = 1.0f;
    float stg_scale = 0.0f;
    float rescale = 0.0f;  // 0: off
    float modality_scale = 1.0f;
};

// The progress label of a pass: its text, the step it starts counting from
// and its total (0: the pass's step count).
struct ProgressLabel {
    std::string text = "Generating";
    std::uint32_t base = 0, total = 0;
};

// What a pass is conditioned on besides its state.
struct SampleInputs {
    const mx::array& video_context;
    const mx::array& audio_context;
    std::span<const float> video_positions;
    std::span<const float> audio_positions;
    const mx::array* negative_video_context = nullptr;  // null: the positive one
    const mx::array* negative_audio_context = nullptr;
    GuiderParams video_guider = {}, audio_guider = {};
    const std::vector<float>* video_mask = nullptr;  // per video token: 1 denoised, 0 held at clean_video
    const mx::array* clean_video = nullptr;
    const std::vector<float>* audio_mask = nullptr;
    const mx::array* clean_audio = nullptr;
    const DitMasks* masks = nullptr;
    const mx::array* carried_audio = nullptr;  // a clean soundtrack that replaces the audio estimate
};

// c + (cfg − 1)(c − u) + stg (c − p) + (modality − 1)(c − q), each term only
// when present and its scale not neutral (a NaN scale is off), then scaled
// by rescale · std(c) / (std(g) + 1e-8) + 1 − rescale when rescale ≠ 0.
mx::array guiderCalculate(const mx::array& cond, const std::optional<mx::array>& uncond,
                          const std::optional<mx::array>& perturbed, const std::optional<mx::array>& isolated,
                          const GuiderParams& params);

// The ER-SDE step's coefficients from σ to σn, computed in double.
struct ErSdeCoeffs {
    float r_alpha = 1, r = 0, c_denoised = 1, c_stage2 = 0, c_stage3 = 0, c_noise = 0;
};
ErSdeCoeffs erSdeCoeffs(float sigma, float sigmaNext);

// One stream's ER-SDE history: the λ and estimates of the last two steps.
struct ErSdeHistory {
    double lambda1 = -1.0, lambda2 = -1.0;
    std::optional<mx::array> d1, d2;
};
// The ER-SDE step of x with estimate d, its order limited by maxStage and
// by the history; the history is advanced. σn = 0 gives d.
mx::array erSdeStep(ErSdeHistory& history, float sigma, float sigmaNext, const mx::array& x, const mx::array& d,
                    const ErSdeCoeffs& c, std::uint64_t seed, int maxStage);
// x + (x − d)/σ · (target − σ); σ = 0 gives d.
mx::array eulerStep(float sigma, float target, const mx::array& x, const mx::array& d);

// The guided clean estimates of both streams at σ. Errors: those of ditX0.
base::Result<std::pair<mx::array, mx::array>> ditX0Guided(const DitWeights& weights, const LtxConfig& config,
                                                          const mx::array& video, const mx::array& audio, float sigma,
                                                          const SampleInputs& in);

// The pass from the initial state down `sigmas` (last 0; steps = size − 1);
// copies of the state when there is no step. hooks may be null (then no
// progress, preview, checkpoint or cancellation check). Errors: Cancelled,
// and those of ditX0. Resume and checkpoint problems are warnings only.
base::Result<std::pair<mx::array, mx::array>> ditSampleCfg(const DitWeights& weights, const LtxConfig& config,
                                                           const mx::array& video, const mx::array& audio,
                                                           std::span<const float> sigmas, const SampleInputs& in,
                                                           gen::ProgressHooks* hooks, const ProgressLabel& label);

// "<path without .safetensors>.part.safetensors". Errors: NameTooLong (the
// stem is 1,008 bytes or more), NoSpaceLeft (the whole path and its zero
// byte pass 1,024).
base::Result<std::string> checkpointTempPath(const std::string& path);

}  // namespace ltx_video
