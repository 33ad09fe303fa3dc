// The settle of a finished latent and the repair of a supplied clip: the
// clip encoded (time-smeared around its held spans when asked), the frames
// and cells where motion breaks turned into a repaint mask, and the short
// low-noise pass that re-denoises them, every kept token spliced back bit for
// bit.
#include <algorithm>

#include "base/logger.h"
#include "models/mlx_helpers.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "video/ltx_generate_parts.h"
#include "video/ltx_refine.h"
#include "video/ltx_repair_masks.h"
#include "video/ltx_tokens.h"
#include "video/ltx_vae_decoder.h"
#include "video/ltx_vae_encoder.h"

namespace ltx_video {
namespace {

// Added to the sampler seed for the audio noise, while the video noise uses seed + 2, so the two
// draws start from different seeds. The sum is unsigned 64-bit and may wrap, which is harmless.
constexpr std::uint64_t kRefineAudioSeed = 0x9E3779B97F4A7C17ull;

// What either encoding path hands on. An empty plan means the clip went through at its own length;
// a plan means tokens and latent_frames describe the stretched clip, not the supplied one.
struct EncodedClip {
    mx::array tokens;
    std::uint32_t latent_frames = 0;
    std::optional<SmearPlan> plan;
    // Measured on the latent before smearing and holding H·W values, so it fits any frame count.
    // Empty when spatial freezing is off, the clip was too short or nothing was smeared.
    std::optional<std::vector<float>> static_mask;
};

// The frame count is read from axis 2 of the latent, because the patchified tokens no longer carry
// it as a separate axis.
base::Result<EncodedClip> encodeClip(const Component& encoder, const mx::array& clip) {
    LTX_ASSIGN(latent, vaeEncode(encoder, clip));
    LTX_ASSIGN(tokens, patchifyVideo(latent));
    return EncodedClip{std::move(tokens), static_cast<std::uint32_t>(latent.shape(2)), std::nullopt, std::nullopt};
}

// Encodes the clip up to twice: once as supplied, to find where motion breaks, and once more with
// the held frames repeated. The plan from the first encoding decides whether the second is needed
// at all.
base::Result<EncodedClip> encodeSmeared(const Component& encoder, const OneStageRequest& request, std::uint32_t steps,
                                        gen::ProgressHooks* hooks) {
    const RefineSettings& s = request.refine;
    const mx::array& clip = *request.resume_video;
    LTX_ASSIGN(source, vaeEncode(encoder, clip));
    const std::uint32_t f0 = source.shape(2), h = source.shape(3), w = source.shape(4);
    const std::uint32_t pixelFrames = clip.shape(2);
    LTX_ASSIGN(holds, jerkHolds(source, s.repair_bridge, s.repair_hold, s.repair_q));
    LTX_ASSIGN(plan, buildSmearPlan(holds, f0, pixelFrames));
    // With no frame held above 1 the smeared clip would equal the input, so the latent already
    // computed is reused and the plan stays empty. Later steps then treat the clip as an ordinary
    // repair.
    if (!plan.active) {
        base::logging::info("[ltx][smear] oracle held nothing — clip encodes unsmeared");
        LTX_ASSIGN(tokens, patchifyVideo(source));
        return EncodedClip{std::move(tokens), f0, std::nullopt, std::nullopt};
    }
    std::optional<std::vector<float>> staticMask;
    // The heat has to come from source here, since the smeared latent has a different number of
    // frames with repeats in it. A non-empty heat implies f0 is at least 4, so f0 - 3 counts its
    // windows without wrapping.
    if (s.repair_spatial) {
        LTX_ASSIGN(heat, jerkSpatialHeat(source));
        if (heat.empty())
            base::logging::info("[ltx][repair] spatial: clip too short to profile — no spatial freezing");
        else
            staticMask = spatialStaticMask(heat, f0 - 3, h, w, s.repair_freeze_grow, s.repair_feather,
                                           s.repair_freeze_threshold);
    }
    reportProgress(hooks, "Time-smearing + encoding", 0, steps);
    LTX_ASSIGN(smeared, takeFrames(clip, plan.src_frames));
    LTX_ASSIGN(latent, vaeEncode(encoder, smeared));
    base::logging::info("[ltx][smear] {} → {} pixel frames ({} → {} latent) — held spans get the extra budget",
                        pixelFrames, plan.out_frames, f0, plan.latent_frames);
    LTX_ASSIGN(tokens, patchifyVideo(latent));
    return EncodedClip{std::move(tokens), static_cast<std::uint32_t>(latent.shape(2)), std::move(plan),
                       std::move(staticMask)};
}

// x·m + other·(1 − m) with m [1, T, 1] from a per-token list, in x's type.
base::Result<mx::array> blend(const mx::array& x, const mx::array& other, const std::vector<float>& mask) {
    // The arithmetic runs in float32 and only the result is cast back, so low-precision inputs are
    // rounded once. For example x = 0.8, other = 0.4 and m = 0.25 give 0.2 + 0.3 = 0.5.
    return mlx_helpers::checked([&] {
        const mx::array m(mask.data(), {1, static_cast<int>(mask.size()), 1}, mx::float32);
        const mx::array out = mx::astype(x, mx::float32) * m + mx::astype(other, mx::float32) * (mx::array(1.0f) - m);
        return mx::astype(out, x.dtype());
    });
}

// The hot frames of a repair: the smear plan's grown, else the oracle's.
base::Result<std::vector<bool>> hotFrames(const RefineSettings& s, const mx::array& latent, const SmearPlan* plan) {
    // Without a plan the oracle runs on the latent itself. With one, quantile and bridging were
    // already applied when the holds were made, so the marks only need growing; they already count
    // smeared latent frames.
    if (plan == nullptr) return jerkHotFrames(latent, s.repair_bridge, s.repair_grow, s.repair_q);
    std::vector<bool> hot(plan->latent_marks.begin(), plan->latent_marks.end());
    growFlags(hot, s.repair_grow);
    return hot;
}

// The spatial mask inside hot frames: none, H·W values, or F'·H·W.
base::Result<std::vector<float>> spatialMask(const RefineSettings& s, const mx::array& latent,
                                             const RefineContext& context) {
    if (!s.repair_spatial) return std::vector<float>{};
    // This mask wins even when a time-varying one is asked for, because it was measured on the
    // clip before its frames were repeated.
    if (context.static_mask != nullptr) return *context.static_mask;
    const std::uint32_t f = latent.shape(2), h = latent.shape(3), w = latent.shape(4);
    LTX_ASSIGN(heat, jerkSpatialHeat(latent));
    if (heat.empty()) {
        base::logging::info("[ltx][repair] spatial: clip too short to profile — no spatial freezing");
        return std::vector<float>{};
    }
    // Both forms need f - 3 windows, which the empty check above guarantees to be at least one.
    // The time-varying mask has F'·H·W values, the static one H·W, and repairSoftMask tells them
    // apart by size.
    if (s.repair_time_varying)
        return spatialTimeVaryingMask(heat, f - 3, f, h, w, s.repair_freeze_grow, s.repair_feather,
                                      s.repair_freeze_threshold);
    return spatialStaticMask(heat, f - 3, h, w, s.repair_freeze_grow, s.repair_feather, s.repair_freeze_threshold);
}

// Positions are flat triples with the time first, so taking each third value leaves one time per
// token, in token order.
std::vector<float> timesOf(const std::vector<float>& positions) {
    std::vector<float> times;
    times.reserve(positions.size() / 3);
    for (std::size_t i = 0; i < positions.size(); i += 3) times.push_back(positions[i]);
    return times;
}

}  // namespace

// Prepares tokens, audio and the optional smear results that the settle starts from.
// request.resume_video must be set, as both encoding paths dereference it. The refusals come
// before the encoder runs, so they cost no work.
base::Result<RefineSource> encodeRefineSource(const LtxModels& models, const OneStageRequest& request,
                                              const LatentGeometry& geometry, bool has_tail,
                                              const std::optional<mx::array>& carried, std::uint32_t steps,
                                              gen::ProgressHooks* hooks) {
    reportProgress(hooks, "Encoding video for refine", 0, steps);
    if (models.vae_encoder == nullptr) return base::fail("NoVaeEncoder", "a refine source needs vae_encoder.safetensors");
    if (request.refine.repair_smear && has_tail)
        return base::fail("SmearWithRefs", "time smearing cannot carry a reference tail");
    base::Result<EncodedClip> clip = request.refine.repair_smear
                                         ? encodeSmeared(*models.vae_encoder, request, steps, hooks)
                                         : encodeClip(*models.vae_encoder, *request.resume_video);
    if (!clip) return std::unexpected(clip.error());
    std::optional<mx::array> audio;
    // The audio comes from the first source that exists: the checkpoint, then the carried
    // soundtrack, then zeros. From the checkpoint only the second half, the audio, is taken; the
    // video always comes from the clip encoded above.
    if (request.resume_latent_path) {
        LTX_ASSIGN(checkpoint, loadLatentCheckpoint(*request.resume_latent_path, geometry.frames, geometry.height,
                                                    geometry.width));
        audio = std::move(checkpoint.second);
    } else if (carried) {
        audio = mx::copy(*carried);
        base::logging::info("[ltx][repair] settling against the supplied soundtrack ({} audio tokens, carried clean)",
                            geometry.audio_tokens);
    } else {
        LTX_ASSIGN(zeros, mlx_helpers::checked([&] {
            return mx::zeros({1, static_cast<int>(geometry.audio_tokens), kLatentChannels}, mx::bfloat16);
        }));
        audio = std::move(zeros);
    }
    // MLX is lazy, so this is where pending work on both arrays is forced. A failure in it is
    // returned from this function instead of surfacing in a later step.
    LTX_TRY(mlx_helpers::checked([&] { mx::eval({clip->tokens, *audio}); }));
    return RefineSource{std::move(clip->tokens), clip->latent_frames, std::move(*audio), std::move(clip->plan),
                        std::move(clip->static_mask)};
}

// Returns no mask in two opposite situations: the whole clip should be settled, or there is
// nothing to repaint. refineRuns separates them from the settings, so the two functions must
// change together.
base::Result<std::optional<RepairMask>> repairMask(const RefineSettings& s, const mx::array& latent,
                                                   const RefineContext& context) {
    using Mask = std::optional<RepairMask>;
    // Tested before repair_only so that full regeneration wins when both are set. refineRuns then
    // still returns true although no mask exists.
    if (s.repair_full_regen && s.steps > 0) {
        base::logging::info("[ltx][repair] full regen (template mode): the whole smeared clip takes the settle — no "
                            "tokens frozen, ExactRecover still restores timing");
        return Mask{};
    }
    if (!s.repair_only || s.steps == 0) return Mask{};
    const std::size_t cells = static_cast<std::size_t>(latent.shape(3)) * latent.shape(4);
    LTX_ASSIGN(hot, hotFrames(s, latent, context.plan));
    const std::size_t hotCount = static_cast<std::size_t>(std::count(hot.begin(), hot.end(), true));
    // Past the two early returns repair_only is on and full regeneration is off, so an empty mask
    // makes refineRuns false and the latent is left alone.
    if (hotCount == 0) {
        base::logging::info("[ltx][repair] jerk oracle found no motion breaks — nothing to repaint, clip decodes unchanged");
        return Mask{};
    }
    LTX_ASSIGN(spatial, spatialMask(s, latent, context));
    std::vector<float> soft = repairSoftMask(hot, spatial, cells);
    // Counts fractional tokens too, since any weight above 0 is repainted. The count can be 0
    // although frames are hot, when the spatial mask is 0 in each of their cells.
    const std::size_t positive =
        static_cast<std::size_t>(std::count_if(soft.begin(), soft.end(), [](float v) { return v > 0.0f; }));
    if (positive == 0) {
        base::logging::info("[ltx][repair] spatial mask froze every hot-frame cell (threshold={:.2f}) — nothing to "
                            "repaint, clip decodes unchanged",
                            s.repair_freeze_threshold);
        return Mask{};
    }
    if (s.repair_spatial) {
        // The share is taken over hot frames only. With 2 hot frames of 100 cells and 30 positive
        // tokens the log shows 15.0%, however long the clip is.
        const std::size_t hotCells = cells * hotCount;
        base::logging::info("[ltx][repair] spatial mask: {:.1f}% of hot-frame cells repaint ({}/{} tokens, "
                            "threshold={:.2f} grow={} time_varying={})",
                            100.0 * static_cast<double>(positive) / static_cast<double>(hotCells), positive, hotCells,
                            s.repair_freeze_threshold, s.repair_freeze_grow, s.repair_time_varying);
    }
    return Mask{RepairMask{std::move(soft), hotCount}};
}

// Zero steps never run. Otherwise a repair-only request needs a mask or full regeneration, while a
// plain refine runs without either.
bool refineRuns(const RefineSettings& s, bool has_mask) {
    return s.steps > 0 && (has_mask || !s.repair_only || s.repair_full_regen);
}

// Noises the latent to the ladder's first sigma, samples it back down and, for a repair, puts the
// kept tokens back. The mask, source and sampler input all stay in token form until the final
// unpatchify, so their indices match.
base::Result<Refined> refineLatent(const LtxModels& models, const RefineSettings& s, const mx::array& latent,
                                   const mx::array& audio, const std::optional<RepairMask>& repair,
                                   const RefineContext& context, gen::ProgressHooks* hooks) {
    const std::vector<float>* mask = repair ? &repair->soft : nullptr;
    const std::vector<float> explicitLadder = s.sigmas.value_or(std::vector<float>{});
    const std::uint32_t rungs = refineRungs(s.steps, explicitLadder);
    const std::uint32_t total = context.main_steps + rungs;
    reportProgress(hooks, "Refining", context.main_steps, total);
    const int f = latent.shape(2), h = latent.shape(3), w = latent.shape(4);
    LTX_ASSIGN(source, patchifyVideo(latent));
    const int tokens = source.shape(1);
    // The mask may have been built for another frame count than this latent, smeared against
    // unsmeared for instance. Blending needs exactly one weight per token, so this is checked
    // before any noise is drawn.
    if (mask && mask->size() != static_cast<std::size_t>(tokens))
        return base::fail("SmearGeometryMismatch", std::to_string(mask->size()) + " mask entries for " +
                                                       std::to_string(tokens) + " tokens");
    // Noise is mixed at ladder[0], not at s.from, so the start matches the first sigma the sampler
    // sees. Without a given list, steps = 2 and from = 0.75 lead to 0.725, 0.421875, 0 and a start
    // at 0.725.
    const std::vector<float> ladder = refineLadder(s.steps, s.from, explicitLadder);
    const std::uint64_t seed = context.sampler.seed;
    LTX_ASSIGN(noise, mlxRandomNormal({1, tokens, kLatentChannels}, seed + 2));
    std::vector<float> hard;
    if (mask) {
        hard = repairHardMask(*mask);
        if (s.repair_feather > 0)
            base::logging::info("[ltx][repair] feather: {} edge tokens at fractional weight (radius {}) — the bit-exact "
                                "splice covers hard-frozen cells only",
                                fractionalEntries(*mask), s.repair_feather);
    }
    LTX_ASSIGN(noised, lerpToSigma(source, noise, ladder[0]));
    // Pulls each token back towards the source by its weight, so the noise it holds scales with
    // the mask. At sigma 0.725 a weight of 0.4 leaves 0.29 of noise, and a weight of 0 leaves the
    // source.
    if (mask) {
        LTX_ASSIGN(masked, blend(noised, source, *mask));
        noised = std::move(masked);
    }
    const bool carry = context.supplied_audio || context.sampler.hold_audio;
    std::optional<mx::array> carried;
    std::optional<mx::array> audioStart;
    // Carried audio enters the sampler without noise and is also passed as carried_audio below.
    // Otherwise the audio is noised to the same sigma as the video, so both start on the same
    // rung.
    if (carry) {
        carried = mx::copy(audio);
        audioStart = mx::copy(audio);
    } else {
        LTX_ASSIGN(audioNoise, mlxRandomNormal({1, audio.shape(1), audio.shape(2)}, seed + kRefineAudioSeed));
        LTX_ASSIGN(renoised, lerpToSigma(audio, audioNoise, ladder[0]));
        audioStart = std::move(renoised);
    }
    const std::vector<float> positions = computeVideoPositions(f, h, w, context.fps);

    // A copy, so the changes below do not reach the caller's sampler settings. Any override
    // already in it is cleared first, because it would hold times for some other token layout.
    LtxConfig record = context.sampler;
    record.cross_time_override.reset();
    // Smeared frames are stretched in time while the carried soundtrack is not. Cross-attention
    // therefore gets each token's source time; the list has one entry per planned token, hence the
    // frame check before it is built.
    if (context.plan != nullptr && carried) {
        if (static_cast<std::uint32_t>(f) != context.plan->latent_frames)
            return base::fail("SmearGeometryMismatch", "the refined latent has " + std::to_string(f) +
                                                           " frames, the smear plan " +
                                                           std::to_string(context.plan->latent_frames));
        record.cross_time_override = timesOf(smearedVideoPositions(*context.plan, h, w, context.fps));
        base::logging::info("[ltx][smear] world-clock cross-attention: {} smeared latent frames hear the soundtrack on "
                            "the source's {:.2f} s timeline — self-attention keeps the stretched clock",
                            context.plan->latent_frames, context.plan->pixel_frames / context.fps);
    }
    if (mask) record.use_keyframes_abs_pos_embedding = false;

    SampleInputs in{.video_context = context.video_context, .audio_context = context.audio_context,
                    .video_positions = positions, .audio_positions = context.audio_positions};
    if (mask) {
        // The sampler gets the soft weights and the unnoised source as pointers. Both outlive the
        // call, as do positions and carried, which are locals of this function.
        in.video_mask = mask;
        in.clean_video = &source;
    }
    if (carried) in.carried_audio = &*carried;
    LTX_ASSIGN(out, ditSampleCfg(*models.transformer, record, noised, *audioStart, ladder, in, hooks,
                                 {"Refining", context.main_steps, total}));
    mx::array video = std::move(out.first);
    if (mask) {
        // Blending and sampling go through rounded arithmetic, so kept tokens are copied from the
        // source afterwards. The hard mask counts every fractional token as repainted, which
        // leaves the feathered edge as sampled.
        LTX_ASSIGN(spliced, spliceKeptTokens(video, source, hard));
        video = std::move(spliced);
    }
    LTX_ASSIGN(refined, unpatchifyVideo(video, f, h, w));
    // Evaluation comes first so that the results exist and the graph behind them can be released;
    // only then can clearing the cache give back the buffers it used.
    LTX_TRY(mlx_helpers::checked([&] { mx::eval({refined, out.second}); }));
    mx::clear_cache();
    if (context.supplied_audio)
        base::logging::info("[ltx][refine] dub-safe settle: target audio positions, soundtrack carried clean");
    if (repair)
        base::logging::info("[ltx][repair] selective repaint settled: {} hot latent frames repainted, the rest spliced "
                            "back bit-exact",
                            repair->hot_frames);
    base::logging::info("[ltx][refine] {}-step refine settled {} frames at {}x{} latent", rungs, f, h, w);
    return Refined{std::move(refined), std::move(out.second)};
}

}  // namespace ltx_video
