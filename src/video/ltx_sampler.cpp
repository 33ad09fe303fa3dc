/*
 * Denoises video and audio token latents together down a sigma ladder. ditSampleCfg is the loop:
 * for each step ditX0Guided runs up to four transformer passes and merges them through
 * guiderCalculate, then either an Euler or an ER-SDE update moves both streams to the next sigma.
 * The new latents are evaluated before report publishes progress, previews and checkpoints and
 * asks about cancellation. Inside a runDit body errors travel as DitFailure exceptions; elsewhere
 * they are returned as results. A run can start partway down the ladder from a checkpoint.
 */
#include "video/ltx_sampler.h"

#include <cmath>
#include <filesystem>

#include "base/logger.h"
#include "mx/io.h"
#include "mx/ops.h"
#include "video/ltx_dit_forward.h"
#include "video/ltx_preview.h"
#include "video/ltx_tokens.h"

namespace ltx_video {
namespace {

// Scales this close to neutral count as off, which also spares the extra transformer pass they
// would need.
constexpr float kScaleOff = 1e-4f;
constexpr std::size_t kPathBuffer = 1024;
constexpr std::size_t kStemLimit = 1008;
constexpr std::string_view kExtension = ".safetensors";
constexpr std::uint64_t kErSdeVideoSeed = 0x5EED, kErSdeAudioSeed = 0x5EEE;
constexpr std::uint64_t kEulerVideoSeed = 0xA5A5, kEulerAudioSeed = 0xA5A6;

// A scale counts when it is a number and differs from its neutral value.
bool active(float scale, float neutral) { return !std::isnan(scale) && std::fabs(scale - neutral) > kScaleOff; }

mx::array addScaledDiff(const mx::array& acc, const mx::array& a, const mx::array& b, float s) {
    return mx::add(acc, mx::multiply(mx::subtract(a, b), mx::array(s)));
}

// x·m + other·(1 − m), in x's element type.
mx::array applyDenoiseMask(const mx::array& x, const mx::array& other, const mx::array& m) {
    const mx::array keep = mx::subtract(mx::array(1.0f), m);
    return mx::astype(mx::add(mx::multiply(mx::astype(x, mx::float32), m), mx::multiply(mx::astype(other, mx::float32), keep)),
                      x.dtype());
}

// One value per token, shaped [1, N, 1] so that it broadcasts over the channels.
mx::array maskArray(const std::vector<float>& mask) {
    return mx::array(mask, {1, static_cast<int>(mask.size()), 1});
}

// Noise-to-signal ratio σ/(1 − σ): 0.5 gives 1, 0.9999 gives about 9999. At σ = 1 the quotient has
// no finite value, so 0 is returned instead.
double lambdaOf(double sigma) { return 1.0 - sigma > 1e-6 ? sigma / (1.0 - sigma) : 0.0; }

double noiseScaler(double lambda) { return lambda > 0.0 ? lambda * (std::exp(std::pow(lambda, 0.3)) + 10.0) : 0.0; }

// Unwraps a result inside a runDit body, where an error has to leave as an exception.
mx::array orThrow(base::Result<mx::array> r) {
    if (!r) throw DitFailure{r.error()};
    return std::move(*r);
}

// The stochastic Euler step of one stream: to s' then re-noised to σn, or a plain step.
struct EulerResult {
    mx::array plain;  // the deterministic result
    // Empty when no noise was added; the plain result is then the whole step.
    std::optional<mx::array> noised;
};
// Steps below sigmaNext, then adds noise to climb back to it. For sigma 0.8, sigmaNext 0.4 and eta
// 1 the target is 0.2, a = 0.6/0.8 = 0.75 and std = √(0.16 − 0.0225) ≈ 0.371. The old noise
// 0.75·0.2 = 0.15 and the new 0.371 combine to 0.4, and the clean part is 0.8·0.75 = 0.6, as
// sigmaNext demands. With eta 0 the step is plain.
EulerResult eulerStream(float sigma, float sigmaNext, float eta, const mx::array& x, const mx::array& d,
                        std::uint64_t seed) {
    if (eta > 0.0f && sigmaNext > 0.0f && sigma > 0.0f) {
        const float target = sigmaNext * (eta * (sigmaNext / sigma - 1.0f) + 1.0f);
        // The rescaling divides by 1 − target, so a target next to 1 falls through to the plain
        // step.
        if (1.0f - target > 1e-6f) {
            mx::array plain = eulerStep(sigma, target, x, d);
            const float a = (1.0f - sigmaNext) / (1.0f - target);
            const float std = std::sqrt(std::max(sigmaNext * sigmaNext - a * a * target * target, 0.0f));
            const mx::array noise = orThrow(mlxRandomNormal(x.shape(), seed));
            mx::array noised = mx::astype(
                mx::add(mx::multiply(mx::astype(plain, mx::float32), mx::array(a)),
                        mx::multiply(mx::astype(noise, mx::float32), mx::array(std))),
                x.dtype());
            return {std::move(plain), std::move(noised)};
        }
    }
    return {eulerStep(sigma, sigmaNext, x, d), std::nullopt};
}

struct Resumed {
    mx::array video, audio;
    std::uint32_t step = 0;
};

// The step checkpoint to resume from, or nothing (with the warnings) when it is unusable.
std::optional<Resumed> resumeFrom(const LtxConfig& config, const mx::array& video, const mx::array& audio,
                                  std::size_t steps) {
    // An unusable checkpoint is not an error: the caller gets nothing back and begins at step 0.
    auto unusable = [](const std::string& name) {
        base::logging::warn("[ltx][latent] step checkpoint unusable (error.{}) — rendering from step 0", name);
        return std::nullopt;
    };
    auto file = mx::load_safetensors(*config.checkpoint_path);
    if (!file) return unusable("MissingLatentCheckpoint");
    const mx::array* v = file->find("video_tokens");
    const mx::array* a = file->find("audio_tokens");
    if (v == nullptr || a == nullptr) return unusable("MissingLatentCheckpoint");
    // Compares token count and channel width but not the batch axis. The rank test comes first so
    // that the shape lookups are valid.
    auto sameTokens = [](const mx::array& stored, const mx::array& wanted) {
        return stored.ndim() == 3 && stored.shape(1) == wanted.shape(1) && stored.shape(2) == wanted.shape(2);
    };
    if (!sameTokens(*v, video) || !sameTokens(*a, audio)) {
        // The warning describes the first stream that does not fit, video before audio. A stored
        // array may have any rank, hence the guarded lookups.
        const bool videoFits = sameTokens(*v, video);
        const mx::array& s = videoFits ? *a : *v;
        const mx::array& w = videoFits ? audio : video;
        base::logging::warn("[ltx][latent] step checkpoint is {}x{} tokens but this request is {}x{}",
                            s.ndim() > 1 ? s.shape(1) : 0, s.ndim() > 2 ? s.shape(2) : 0, w.shape(1), w.shape(2));
        return unusable("LatentCheckpointShapeMismatch");
    }
    mx::array rv = mx::astype(*v, video.dtype()), ra = mx::astype(*a, audio.dtype());
    // Forces the stored tokens now, before the sampling loop can replace the file they came from.
    mx::eval({rv, ra});
    base::logging::info("[ltx][latent] resumed at step {} of {}", config.resume_step, steps);
    // The step number is the one in the config, not the one in the file's metadata, so the two
    // must agree for the tokens to match their sigma.
    return Resumed{std::move(rv), std::move(ra), config.resume_step};
}

base::Result<void> writeCheckpoint(const std::string& path, const mx::array& video, const mx::array& audio,
                                   std::uint32_t step) {
    // Writing to a sibling file and renaming it means a failed or interrupted write leaves the
    // previous checkpoint at path as it was. Both names share a directory, so the rename stays
    // within it.
    auto temp = checkpointTempPath(path);
    if (!temp) return std::unexpected(temp.error());
    if (!mx::save_safetensors(*temp, {{"video_tokens", video}, {"audio_tokens", audio}}, {{"step", std::to_string(step)}}))
        return base::fail("CheckpointWriteFailed", *temp);
    std::error_code ec;
    std::filesystem::rename(*temp, path, ec);
    if (ec) return base::fail("CheckpointWriteFailed", path + ": " + ec.message());
    return {};
}

// Progress, preview, checkpoint, then the cancel probe. Returns false when cancelled.
bool report(gen::ProgressHooks& hooks, const LtxConfig& config, const ProgressLabel& label, std::uint32_t total,
            std::size_t i, std::size_t sigmaCount, const mx::array& video, const mx::array& audio) {
    const auto step = static_cast<std::uint32_t>(i + 1);
    hooks.progress(label.text, label.base + step, total);
    const bool generating = label.text == "Generating";
    // A preview is due on each multiple of preview_every and also on the last step: with 9 sigmas
    // that is i = 7, step 8. Any zero dimension or interval turns previews off.
    if (generating && config.preview_latent_frames != 0 && config.preview_latent_height != 0 &&
        config.preview_latent_width != 0 && config.preview_every != 0 &&
        (step % config.preview_every == 0 || i + 2 == sigmaCount)) {
        emitLatentPreview(video,
                          {config.preview_latent_frames, config.preview_latent_height, config.preview_latent_width},
                          config.preview_frames, label.base + step, total, hooks);
    }
    // The last step is left out, as nothing would remain to resume: 8 steps with an interval of 4
    // write one checkpoint, after step 4. A failed write is logged and sampling goes on.
    if (generating && config.checkpoint_every != 0 && config.checkpoint_path && step % config.checkpoint_every == 0 &&
        i + 2 < sigmaCount) {
        if (auto written = writeCheckpoint(*config.checkpoint_path, video, audio, step); !written)
            base::logging::warn("[ltx][latent] step checkpoint failed at {}: {}", step, written.error().describe());
    }
    return !hooks.cancelled();
}

}  // namespace

// Starts from cond and adds one scaled difference per guidance kind. With cond 2, uncond 1 and
// cfg_scale 3 the result is 2 + 2·1 = 4. An optional array may be present because the other stream
// asked for that pass, so each term checks its own scale as well.
mx::array guiderCalculate(const mx::array& cond, const std::optional<mx::array>& uncond,
                          const std::optional<mx::array>& perturbed, const std::optional<mx::array>& isolated,
                          const GuiderParams& p) {
    mx::array g = mx::astype(cond, mx::float32);
    if (uncond && active(p.cfg_scale, 1.0f)) g = addScaledDiff(g, cond, *uncond, p.cfg_scale - 1.0f);
    if (perturbed && active(p.stg_scale, 0.0f)) g = addScaledDiff(g, cond, *perturbed, p.stg_scale);
    if (isolated && active(p.modality_scale, 1.0f)) g = addScaledDiff(g, cond, *isolated, p.modality_scale - 1.0f);
    // Pulls the spread of the guided result back towards that of cond, since large scales inflate
    // it. If cond has deviation 1, the result 2 and rescale is 0.5, the factor is 0.5·0.5 + 0.5 =
    // 0.75. The deviations are taken over the whole array, and the small constant guards against a
    // flat one.
    if (p.rescale != 0.0f && !std::isnan(p.rescale)) {
        const mx::array sc = mx::sqrt(mx::var(mx::astype(cond, mx::float32)));
        const mx::array sg = mx::sqrt(mx::var(g));
        const mx::array f = mx::add(mx::multiply(mx::divide(sc, mx::add(sg, mx::array(1e-8f))), mx::array(p.rescale)),
                                    mx::array(1.0f - p.rescale));
        g = mx::multiply(g, f);
    }
    return mx::astype(g, cond.dtype());
}

// Works in λ = σ/(1 − σ). From 0.5 to 0.2, λ goes from 1 to 0.25, r_alpha = 0.8/0.5 = 1.6 and r ≈
// 0.235, so c_denoised ≈ 0.61 and c_noise ≈ 0.069. The clean weight is then 1.6·0.235·0.5 + 0.61 ≈
// 0.8 = 1 − sigmaNext. A sigma within 1e-6 of 1 has no finite λ and yields the default
// coefficients.
ErSdeCoeffs erSdeCoeffs(float sigma, float sigmaNext) {
    const double as = 1.0 - static_cast<double>(sigma), at = 1.0 - static_cast<double>(sigmaNext);
    if (as <= 1e-6) return {};
    const double ls = sigma / as;
    const double lt = at <= 1e-6 ? 0.0 : sigmaNext / at;
    const double nss = noiseScaler(ls), nst = noiseScaler(lt);
    double s = 0.0, su = 0.0;
    // Left-endpoint sums over 200 slices from lt to ls, approximating the integrals of 1/n(λ) and
    // (λ − ls)/n(λ) with n = noiseScaler. When lt is 0 the first sample has n = 0 and is skipped,
    // avoiding a division by zero.
    for (int k = 0; k < 200; ++k) {
        const double lk = lt + (ls - lt) * k / 200.0;
        const double nk = noiseScaler(lk);
        if (lk > 0.0 && nk > 0.0) {
            s += (ls - lt) / nk / 200.0;
            su += (ls - lt) * (lk - ls) / nk / 200.0;
        }
    }
    const double r = nss > 0.0 ? nst / nss : 0.0;
    const double dt = lt - ls;
    // This is the variance the decayed old noise leaves open. Rounding can push it slightly below
    // 0, so it is clamped before the root.
    const double var = lt * lt - r * r * ls * ls;
    return {static_cast<float>(at / as),
            static_cast<float>(r),
            static_cast<float>((1.0 - r) * at),
            static_cast<float>((dt + nst * s) * at),
            static_cast<float>(at * (dt * dt / 2.0 + nst * su)),
            static_cast<float>(at * std::sqrt(std::max(var, 0.0)))};
}

// Extrapolates from the current and up to two earlier estimates, as maxStage allows. Each stream
// needs its own history, passed along in step order; a fresh one gives a first-stage step, then at
// most second-stage, then third.
mx::array erSdeStep(ErSdeHistory& h, float sigma, float sigmaNext, const mx::array& x, const mx::array& d,
                    const ErSdeCoeffs& c, std::uint64_t seed, int maxStage) {
    const double ls = lambdaOf(sigma);
    mx::array out;
    if (sigmaNext == 0.0f) {
        out = mx::astype(d, x.dtype());
    } else {
        const mx::array df = mx::astype(d, mx::float32);
        mx::array y = mx::add(mx::multiply(mx::astype(x, mx::float32), mx::array(c.r_alpha * c.r)),
                              mx::multiply(df, mx::array(c.c_denoised)));
        // The correction is a slope over λ, so two estimates at practically the same λ are skipped
        // rather than divided by zero.
        if (maxStage >= 2 && h.d1 && std::fabs(ls - h.lambda1) > 1e-9 && c.c_stage2 != 0.0f) {
            y = mx::add(y, mx::multiply(mx::subtract(df, *h.d1),
                                        mx::array(static_cast<float>(c.c_stage2 / (ls - h.lambda1)))));
        }
        if (maxStage >= 3 && h.d1 && h.d2 && std::fabs(ls - h.lambda1) > 1e-9 && std::fabs(h.lambda1 - h.lambda2) > 1e-9 &&
            c.c_stage3 != 0.0f) {
            // Difference of two slopes; dividing it by half the λ span gives the second
            // derivative. Estimates 5, 4, 1 at λ = 1, 2, 4 have slopes −1 and −1.5, so dd = 0.5,
            // and 0.5/−1.5 ≈ −0.33.
            const mx::array dd =
                mx::subtract(mx::multiply(mx::subtract(df, *h.d1), mx::array(static_cast<float>(1.0 / (ls - h.lambda1)))),
                             mx::multiply(mx::subtract(*h.d1, *h.d2),
                                          mx::array(static_cast<float>(1.0 / (h.lambda1 - h.lambda2)))));
            y = mx::add(y, mx::multiply(dd, mx::array(static_cast<float>(c.c_stage3 / ((ls - h.lambda2) / 2.0)))));
        }
        if (c.c_noise > 0.0f) {
            const mx::array noise = orThrow(mlxRandomNormal(x.shape(), seed));
            y = mx::add(y, mx::multiply(mx::astype(noise, mx::float32), mx::array(c.c_noise)));
        }
        out = mx::astype(y, x.dtype());
    }
    // The older slot must be filled before the newer one is overwritten. d is stored in float32 so
    // that later differences keep their precision.
    h.lambda2 = h.lambda1;
    h.lambda1 = ls;
    h.d2 = std::move(h.d1);
    h.d1 = mx::astype(d, mx::float32);
    return out;
}

// Follows the line from x through the estimate d. With x = 1, d = 0.2 and sigma 0.8 the slope is
// 1, so target 0.4 gives 0.6 and target 0 gives d itself. At sigma 0 there is no slope, and d is
// returned.
mx::array eulerStep(float sigma, float target, const mx::array& x, const mx::array& d) {
    if (sigma == 0.0f) return mx::astype(d, x.dtype());
    const mx::array xf = mx::astype(x, mx::float32);
    const mx::array slope = mx::divide(mx::subtract(xf, mx::astype(d, mx::float32)), mx::array(sigma));
    return mx::astype(mx::add(xf, mx::multiply(slope, mx::array(target - sigma))), x.dtype());
}

base::Result<std::pair<mx::array, mx::array>> ditX0Guided(const DitWeights& weights, const LtxConfig& config,
                                                          const mx::array& video, const mx::array& audio, float sigma,
                                                          const SampleInputs& in) {
    const GuiderParams& gv = in.video_guider;
    const GuiderParams& ga = in.audio_guider;
    // Carried audio is already finished, so its stream is presented to the transformer at sigma 0
    // whatever the video's sigma is.
    const std::optional<float> audioSigma = in.carried_audio != nullptr ? std::optional<float>(0.0f) : std::nullopt;
    auto call = [&](const mx::array& vc, const mx::array& ac, const DitPass& pass) {
        const DitInputs dit{video, audio, vc, ac, sigma, in.video_positions, in.audio_positions, in.video_mask,
                            audioSigma, in.audio_mask, in.masks, &pass};
        return ditX0(weights, config, dit);
    };
    const DitPass plain;
    auto cond = call(in.video_context, in.audio_context, plain);
    if (!cond) return cond;
    std::optional<mx::array> uv, ua, pv, pa, qv, qa;
    // A pass covers both streams, so one active scale is enough to run it. A missing negative
    // context falls back to the positive one for that stream.
    if (active(gv.cfg_scale, 1.0f) || active(ga.cfg_scale, 1.0f)) {
        auto u = call(in.negative_video_context != nullptr ? *in.negative_video_context : in.video_context,
                      in.negative_audio_context != nullptr ? *in.negative_audio_context : in.audio_context, plain);
        if (!u) return u;
        uv = u->first;
        ua = u->second;
    }
    // Perturbation needs both an active scale and a list of blocks. If just one stream qualifies,
    // the pass still runs, and a stream whose scale is off keeps its block list unset.
    const bool stgV = active(gv.stg_scale, 0.0f) && !gv.stg_blocks.empty();
    const bool stgA = active(ga.stg_scale, 0.0f) && !ga.stg_blocks.empty();
    if (stgV || stgA) {
        DitPass perturbed;
        if (active(gv.stg_scale, 0.0f)) perturbed.video_stg_blocks = gv.stg_blocks;
        if (active(ga.stg_scale, 0.0f)) perturbed.audio_stg_blocks = ga.stg_blocks;
        auto p = call(in.video_context, in.audio_context, perturbed);
        if (!p) return p;
        pv = p->first;
        pa = p->second;
    }
    if (active(gv.modality_scale, 1.0f) || active(ga.modality_scale, 1.0f)) {
        DitPass isolated;
        isolated.isolate_modalities = true;
        auto q = call(in.video_context, in.audio_context, isolated);
        if (!q) return q;
        qv = q->first;
        qa = q->second;
    }
    return runDit([&] {
        mx::array v = guiderCalculate(cond->first, uv, pv, qv, gv);
        mx::array a = guiderCalculate(cond->second, ua, pa, qa, ga);
        // Blending comes after guidance, so tokens with mask 0 end up as the clean latent whatever
        // the scales did to them. Carried audio is applied last and replaces the audio estimate
        // outright.
        if (in.video_mask != nullptr && in.clean_video != nullptr) v = applyDenoiseMask(v, *in.clean_video, maskArray(*in.video_mask));
        if (in.audio_mask != nullptr && in.clean_audio != nullptr) a = applyDenoiseMask(a, *in.clean_audio, maskArray(*in.audio_mask));
        if (in.carried_audio != nullptr) a = mx::copy(*in.carried_audio);
        return std::pair{std::move(v), std::move(a)};
    });
}

// Turns run.safetensors into run.part.safetensors. The suffixes add 17 bytes, so a stem of 1006
// bytes just fits the limit with its terminator, 1007 fails with NoSpaceLeft and 1008 or more with
// NameTooLong.
base::Result<std::string> checkpointTempPath(const std::string& path) {
    std::string_view stem = path;
    if (stem.ends_with(kExtension)) stem.remove_suffix(kExtension.size());
    if (stem.size() >= kStemLimit) return base::fail("NameTooLong", std::to_string(stem.size()) + "-byte checkpoint name");
    std::string temp = std::string(stem) + ".part" + std::string(kExtension);
    if (temp.size() + 1 > kPathBuffer) return base::fail("NoSpaceLeft", temp);
    return temp;
}

base::Result<std::pair<mx::array, mx::array>> ditSampleCfg(const DitWeights& weights, const LtxConfig& config,
                                                           const mx::array& video, const mx::array& audio,
                                                           std::span<const float> sigmas, const SampleInputs& in,
                                                           gen::ProgressHooks* hooks, const ProgressLabel& label) {
    const std::size_t n = sigmas.size();
    const std::uint32_t steps = n > 0 ? static_cast<std::uint32_t>(n - 1) : 0;
    const std::uint32_t total = label.total != 0 ? label.total : steps;
    mx::array v = video, a = audio;
    std::size_t start = 0;
    // Resuming applies to the "Generating" pass alone and needs at least one step left: with 9
    // sigmas the highest usable resume_step is 7.
    if (config.resume_step != 0 && config.checkpoint_path && label.text == "Generating" && config.resume_step + 1 < n) {
        if (auto resumed = resumeFrom(config, video, audio, steps)) {
            v = std::move(resumed->video);
            a = std::move(resumed->audio);
            start = resumed->step;
        }
    }
    const std::optional<mx::array> videoMask =
        in.video_mask != nullptr ? std::optional<mx::array>(maskArray(*in.video_mask)) : std::nullopt;
    // Held or carried audio still takes part in each denoiser call but is copied from step to step
    // unchanged.
    const bool stepAudio = !config.hold_audio && in.carried_audio == nullptr;
    ErSdeHistory historyV, historyA;
    for (std::size_t i = start; i + 1 < n; ++i) {
        float sigma = sigmas[i];
        const float sigmaNext = sigmas[i + 1];
        // ER-SDE divides by 1 − sigma, so a start at 1 is nudged down. The denoiser call below
        // sees the same lowered value.
        if (config.use_er_sde && i == 0 && sigma >= 1.0f) sigma = 0.9999f;
        auto estimate = ditX0Guided(weights, config, v, a, sigma, in);
        if (!estimate) return std::unexpected(estimate.error());
        auto stepped = runDit([&] {
            const auto& [dv, da] = *estimate;
            mx::array nv, na;
            if (config.use_er_sde) {
                const ErSdeCoeffs c = erSdeCoeffs(sigma, sigmaNext);
                const int stage = config.sampler_max_stage;
                // The seed depends on the step index and not on how many steps have run, so a
                // resumed run draws the same noise for step i as an uninterrupted one.
                nv = erSdeStep(historyV, sigma, sigmaNext, v, dv, c, config.seed + kErSdeVideoSeed + i, stage);
                // The update scales and re-noises all tokens alike; blending with the previous
                // latent keeps tokens with mask 0 where they were.
                if (videoMask) nv = applyDenoiseMask(nv, v, *videoMask);
                na = stepAudio ? erSdeStep(historyA, sigma, sigmaNext, a, da, c, config.seed + kErSdeAudioSeed + i, stage)
                               : mx::copy(a);
            } else {
                EulerResult ev = eulerStream(sigma, sigmaNext, config.sampler_eta, v, dv, config.seed + kEulerVideoSeed + i);
                // Masked tokens take the result without noise, so re-noising does not disturb what
                // the mask protects.
                nv = ev.noised ? (videoMask ? applyDenoiseMask(*ev.noised, ev.plain, *videoMask) : *ev.noised) : ev.plain;
                if (stepAudio) {
                    EulerResult ea =
                        eulerStream(sigma, sigmaNext, config.sampler_eta, a, da, config.seed + kEulerAudioSeed + i);
                    na = ea.noised ? *ea.noised : ea.plain;
                } else {
                    na = mx::copy(a);
                }
            }
            // Evaluating here bounds the lazy graph to one step and gives the preview and
            // checkpoint finished arrays.
            mx::eval({nv, na});
            return std::pair{std::move(nv), std::move(na)};
        });
        if (!stepped) return std::unexpected(stepped.error());
        v = std::move(stepped->first);
        a = std::move(stepped->second);
        if (hooks != nullptr && !report(*hooks, config, label, total, i, n, v, a)) return base::fail("Cancelled");
    }
    if (start == 0 && n < 2) {
        v = mx::copy(video);
        a = mx::copy(audio);
    }
    return std::pair{std::move(v), std::move(a)};
}

}  // namespace ltx_video
