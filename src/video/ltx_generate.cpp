// The one-stage LTX run: contexts, conditioning and token layout, the guided
// pass (or the latent it is replaced by), then saving, upsampling, the
// settle and decoding.
#include "video/ltx_generate.h"

#include "base/logger.h"
#include "models/mlx_helpers.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "video/ltx_engine.h"
#include "video/ltx_generate_parts.h"
#include "video/ltx_repair_masks.h"
#include "video/ltx_text.h"
#include "video/ltx_tokens.h"
#include "video/ltx_upsampler.h"
#include "video/ltx_vae_decoder.h"
#include "video/ltx_vae_encoder.h"

namespace ltx_video {
namespace {

// The negative pair stays empty when no negative prompt was encoded or cached; mainInputs then
// hands the sampler null pointers for it.
struct Contexts {
    mx::array video, audio;
    std::optional<mx::array> negative_video, negative_audio;
};

// Turns one prompt into its video and audio contexts. MLX arrays are lazy, so the eval makes the
// encoder's work happen here, and a failure returns from this call instead of surfacing in the
// first sampling step.
base::Result<TextContexts> encodePrompt(const LtxModels& models, const std::string& prompt) {
    const std::vector<std::uint32_t> ids = gen::ltxTokenizePadded(*models.tokenizer, prompt);
    LTX_ASSIGN(contexts, encodeTextLtx(*models.connector, models.native_text, models.gemma_dir, ids));
    LTX_TRY(mlx_helpers::checked([&] { mx::eval({contexts.video, contexts.audio}); }));
    return contexts;
}

// Takes the contexts from the request's cache or encodes them. It empties request.cached by moving
// the arrays out, so a second call on the same request would encode the prompt text instead.
base::Result<Contexts> promptContexts(const LtxModels& models, OneStageRequest& request, gen::ProgressHooks* hooks) {
    const bool guided = needsNegativePrompt(request.video_guider.cfg_scale, request.audio_guider.cfg_scale);
    if (request.cached) {
        CachedEmbeddings cached = std::move(*request.cached);
        request.cached.reset();
        // Cached contexts cannot be completed by encoding a missing negative, so guidance that
        // needs one is refused here, before anything is sampled.
        LTX_TRY(checkCachedNegatives(request.video_guider.cfg_scale, request.audio_guider.cfg_scale,
                                     cached.has_negatives));
        Contexts c{std::move(cached.video), std::move(cached.audio), std::nullopt, std::nullopt};
        // The flag decides, not the optionals: negative arrays in the cache are dropped when
        // has_negatives is false.
        if (cached.has_negatives) {
            c.negative_video = std::move(cached.negative_video);
            c.negative_audio = std::move(cached.negative_audio);
        }
        return c;
    }
    reportProgress(hooks, "Encoding prompt", 0, request.steps);
    LTX_ASSIGN(positive, encodePrompt(models, request.prompt));
    Contexts c{std::move(positive.video), std::move(positive.audio), std::nullopt, std::nullopt};
    // The second encoding is skipped when the two guidance scales do not call for a negative
    // prompt.
    if (guided) {
        LTX_ASSIGN(negative, encodePrompt(models, request.negative_prompt));
        c.negative_video = std::move(negative.video);
        c.negative_audio = std::move(negative.audio);
    }
    // MLX keeps freed buffers for reuse; clearing them gives back the text encoder's working
    // memory before the denoiser needs it.
    mx::clear_cache();
    return c;
}

// The ladder of noise levels for the main pass. An explicit ladder wins over the built-in schedule
// and is used as given, whatever request.steps says.
std::vector<float> mainSchedule(const OneStageRequest& request, const LatentGeometry& g) {
    if (request.sigmas) return *request.sigmas;
    std::vector<float> sigmas = oneStageSigmas(request.distilled, request.steps, g.video_tokens);
    // Informational: the requested count is not applied to the distilled ladder, and the run goes
    // on.
    if (request.distilled && request.steps != 8)
        base::logging::info("[ltx] distilled schedule is fixed at 8 steps (requested {})", request.steps);
    return sigmas;
}

// The audio side of the layout: the start, its clean values and mask for a
// lip-dub reference, the carried soundtrack when it is frozen.
struct AudioLayout {
    // The sequence the sampler starts from: na noise tokens, followed by the reference tokens for
    // a lip-dub.
    mx::array start;
    std::optional<mx::array> clean;
    // One value per token of start: 1 for a token to be generated, 0 for a reference token held at
    // its clean value. With na = 4 and Ra = 2 it is 1, 1, 1, 1, 0, 0.
    std::optional<std::vector<float>> mask;
    std::optional<mx::array> carried;
    std::uint32_t reference = 0;  // Ra of a lip-dub
};

// A supplied soundtrack has two roles, and audio_frozen picks between them. Without a soundtrack
// the flag has no effect here.
bool lipDub(const OneStageRequest& r) { return r.supplied_audio && !r.audio_frozen; }

// Chooses between a frozen soundtrack, a lip-dub reference and plain generated audio. It may
// rewrite request.audio_guider, so it has to run before mainInputs copies the guiders.
base::Result<AudioLayout> layoutAudio(OneStageRequest& request, const LatentGeometry& g, const mx::array& noise) {
    const int na = static_cast<int>(g.audio_tokens);
    if (request.supplied_audio && request.audio_frozen) {
        LTX_ASSIGN(carried, carriedAudio(*request.supplied_audio, na));
        // The soundtrack is given, not generated, so the caller's audio guidance is replaced by
        // the default parameters.
        request.audio_guider = GuiderParams{};
        base::logging::info("[ltx] audio: {} clean tokens FROZEN on the timeline (of {} audio slots)",
                            request.supplied_audio->shape(1), na);
        // The start is still the full noise; the clean soundtrack travels beside it in carried,
        // with no mask or clean sequence.
        return AudioLayout{noise, std::nullopt, std::nullopt, std::move(carried), 0};
    }
    if (lipDub(request)) {
        const mx::array& supplied = *request.supplied_audio;
        const int ra = supplied.shape(1);
        // The noise was drawn for na + ra tokens. The first na are kept and the reference takes
        // the place of the rest, so the length matches the audio positions.
        LTX_ASSIGN(head, sliceTokens(noise, 0, na));
        LTX_ASSIGN(start, concatTokens(head, mx::astype(supplied, head.dtype())));
        // Zeros fill the slots of the generated tokens, which have no clean value; they keep this
        // sequence aligned token for token with start and mask.
        LTX_ASSIGN(clean, mlx_helpers::checked([&] {
            return mx::concatenate({mx::zeros({1, na, supplied.shape(2)}, mx::bfloat16), mx::astype(supplied, mx::bfloat16)}, 1);
        }));
        std::vector<float> mask(static_cast<std::size_t>(na + ra), 0.0f);
        std::fill_n(mask.begin(), na, 1.0f);
        base::logging::info("[ltx] lip-dub: {} reference audio tokens appended at negative time", ra);
        return AudioLayout{std::move(start), std::move(clean), std::move(mask), std::nullopt,
                           static_cast<std::uint32_t>(ra)};
    }
    return AudioLayout{noise, std::nullopt, std::nullopt, std::nullopt, 0};
}

// The video sequence handed to the sampler: target then tail.
struct VideoLayout {
    mx::array start;
    std::optional<mx::array> clean;
    std::optional<std::vector<float>> mask;
};

// Appends the reference tail to the conditioned target. The order, target first, must match
// videoPositions, the tail start in samplerRecord and the cut after sampling.
base::Result<VideoLayout> layoutVideo(TargetConditioning target, const ReferenceTail& tail, const LatentGeometry& g,
                                      bool moving_reference) {
    // Without a tail the target passes through unchanged, and its clean values and mask may both
    // be absent.
    if (!tail.tokens) return VideoLayout{std::move(target.start), std::move(target.clean), std::move(target.mask)};
    const int nv = static_cast<int>(g.video_tokens), rv = static_cast<int>(tail.size());
    LTX_ASSIGN(start, concatTokens(target.start, mx::astype(*tail.tokens, target.start.dtype())));
    // A target with no pinned frames has no clean values, but the tail needs some, so zeros stand
    // in for the target's part to keep the lengths equal.
    LTX_ASSIGN(cleanTarget, mlx_helpers::checked([&] {
        return target.clean ? mx::astype(*target.clean, mx::bfloat16) : mx::zeros({1, nv, tail.tokens->shape(2)}, mx::bfloat16);
    }));
    LTX_ASSIGN(clean, concatTokens(cleanTarget, mx::astype(*tail.tokens, mx::bfloat16)));
    // Target tokens default to 1, fully generated, and the resize appends a 0 for each reference
    // token. With nv = 6 and rv = 2 that gives six ones and two zeros; a mask from a first frame
    // or keyframe keeps its own values in the first part.
    std::vector<float> mask = target.mask.value_or(std::vector<float>(static_cast<std::size_t>(nv), 1.0f));
    mask.resize(static_cast<std::size_t>(nv + rv), 0.0f);
    if (target.mask && moving_reference)
        base::logging::info("[ltx] combined conditioning: first frame + moving reference");
    return VideoLayout{std::move(start), std::move(clean), std::move(mask)};
}

// Builds the optional attention restrictions between target and reference tokens. A member left
// unset means that no restriction was asked for or that the tokens it concerns are not there.
base::Result<DitMasks> attentionMasks(const OneStageRequest& request, const LatentGeometry& g, std::uint32_t rv,
                                      std::uint32_t ra) {
    DitMasks masks;
    const int nv = static_cast<int>(g.video_tokens), na = static_cast<int>(g.audio_tokens);
    const float strength = request.reference_attention_strength;
    // A strength of 1 or more needs no bias. Below that the logged bias is strength − 1, so 0.70
    // is reported as −0.30.
    if (rv > 0 && strength < 1.0f) {
        LTX_ASSIGN(bias, buildRefAttnBias(strength, nv, nv + static_cast<int>(rv)));
        LTX_TRY(mlx_helpers::checked([&] { bias.eval(); }));
        masks.video_self = std::move(bias);
        base::logging::info("[ltx] reference attention strength {:.2f}: bias {:.2f} on {} ref x {} target token pairs",
                            strength, strength - 1.0f, rv, nv);
    }
    // Isolation needs references on both sides; with a video reference alone or a lip-dub alone
    // the flag does nothing.
    if (request.modality_isolation && rv > 0 && ra > 0) {
        const int vt = nv + static_cast<int>(rv), at = na + static_cast<int>(ra);
        // The same builder serves both directions: the second call swaps the video and audio
        // counts. Each side gives its noisy count and its total, for example 6 and 8 for 6 target
        // and 2 reference tokens.
        LTX_ASSIGN(a, buildModalityIsolationMask(nv, vt, na, at));
        LTX_ASSIGN(b, buildModalityIsolationMask(na, at, nv, vt));
        LTX_TRY(mlx_helpers::checked([&] { mx::eval({a, b}); }));
        masks.audio_to_video = std::move(a);
        masks.video_to_audio = std::move(b);
        base::logging::info("[ltx] Matrix M: cross-attention isolated to {} noisy video x {} noisy audio; {} ref video + "
                            "{} ref audio tokens blocked cross-modally",
                            nv, na, rv, ra);
    }
    return masks;
}

// A copy of the request's config adjusted to this run's token layout; request.config itself is not
// changed.
LtxConfig samplerRecord(const OneStageRequest& request, const LatentGeometry& g, std::uint32_t rv) {
    LtxConfig record = request.config;
    if (rv > 0) {
        record.use_keyframes_abs_pos_embedding = false;
        // The tail begins right after the last target token, as layoutVideo lays it out. With 6
        // target tokens the references start at index 6.
        record.reference_tail_start = static_cast<std::uint32_t>(g.video_tokens);
        if (record.source_phase_id != 0.0f && record.source_phase_scale != 0.0f && g.video_tokens > 0)
            base::logging::info("[ltx] source phase: reference tail [{}..{}) tagged id={:.2f} scale={:.2f}",
                                g.video_tokens, g.video_tokens + rv, record.source_phase_id, record.source_phase_scale);
    }
    // The flat token sequence does not tell its own grid, so the target's latent size is recorded
    // for previews; reference tokens are not counted in it.
    record.preview_latent_frames = g.frames;
    record.preview_latent_height = g.height;
    record.preview_latent_width = g.width;
    return record;
}

// The latent through one of the upsamplers inside the encoder's statistics.
base::Result<mx::array> upsample(const LtxModels& models, const mx::array& latent, bool temporal) {
    if (models.vae_encoder == nullptr)
        return base::fail("MissingVaeWeight", "upsampling needs the latent statistics of vae_encoder.safetensors");
    const Component* network = temporal ? models.temporal_upsampler : models.spatial_upsampler;
    if (network == nullptr)
        return base::fail("MissingUpsamplerWeight", temporal ? "no temporal upsampler" : "no spatial upsampler");
    // The network works on raw latent values: the statistics are undone with false before it and
    // applied again with true after it. Leaving out either step would hand the next stage values
    // on the wrong scale.
    LTX_ASSIGN(raw, latentStatsApply(*models.vae_encoder, latent, false));
    LTX_ASSIGN(bigger, temporal ? upsampleLatentTemporalX2(*network, raw) : upsampleLatentX2(*network, raw));
    LTX_ASSIGN(normalised, latentStatsApply(*models.vae_encoder, bigger, true));
    // Evaluating first lets the intermediate arrays go, so that clearing the cache can release
    // their buffers before the next stage.
    LTX_TRY(mlx_helpers::checked([&] { normalised.eval(); }));
    mx::clear_cache();
    return normalised;
}

// Formats a shape for the log, for example [1,128,3,4,6].
std::string shapeText(const mx::array& a) {
    std::string text = "[";
    for (std::size_t i = 0; i < a.ndim(); ++i) text += (i ? "," : "") + std::to_string(a.shape(static_cast<int>(i)));
    return text + "]";
}

// The main pass's conditioning of the laid-out sequences.
SampleInputs mainInputs(const OneStageRequest& request, const Contexts& contexts, const VideoLayout& video,
                        const AudioLayout& audio, const DitMasks& masks, std::span<const float> video_positions,
                        std::span<const float> audio_positions) {
    // The result borrows rather than owns: its optional parts are pointers and the positions are
    // spans. The layouts, contexts, masks and position vectors must outlive the sampling call, so
    // do not pass temporaries.
    SampleInputs in{.video_context = contexts.video, .audio_context = contexts.audio,
                    .video_positions = video_positions, .audio_positions = audio_positions};
    in.negative_video_context = contexts.negative_video ? &*contexts.negative_video : nullptr;
    in.negative_audio_context = contexts.negative_audio ? &*contexts.negative_audio : nullptr;
    in.video_guider = request.video_guider;
    in.audio_guider = request.audio_guider;
    in.video_mask = video.mask ? &*video.mask : nullptr;
    in.clean_video = video.clean ? &*video.clean : nullptr;
    in.audio_mask = audio.mask ? &*audio.mask : nullptr;
    in.clean_audio = audio.clean ? &*audio.clean : nullptr;
    in.masks = &masks;
    in.carried_audio = audio.carried ? &*audio.carried : nullptr;
    return in;
}

// The x2 and temporal upsamplings the request asks for; the frame rate doubles with the frames.
base::Result<void> upscaleLatent(const LtxModels& models, const OneStageRequest& request, mx::array& latent,
                                 float& fps) {
    // Space comes before time, so with both flags set the temporal network receives the already
    // enlarged latent. Both steps replace the caller's latent in place.
    if (request.upscale_2x) {
        LTX_ASSIGN(bigger, upsample(models, latent, false));
        latent = std::move(bigger);
        base::logging::info("[ltx][upscale] latent x2 → {} before decode", shapeText(latent));
    }
    if (request.temporal_upscale_2x) {
        LTX_ASSIGN(longer, upsample(models, latent, true));
        latent = std::move(longer);
        // Twice the frames over the same duration: 24 fps becomes 48.
        fps *= 2.0f;
        base::logging::info("[ltx][temporal] latent frame-doubled → {} (plays at {} fps)", shapeText(latent),
                            static_cast<int>(fps));
    }
    return {};
}

// Decodes the latent to pixels, undoes a smear when there is a plan, and converts to bytes. Audio
// is passed through as it came.
base::Result<VideoFrames> decodeFrames(const LtxModels& models, const mx::array& latent,
                                       const std::optional<mx::array>& audio, bool tiled, const SmearPlan* plan) {
    LTX_ASSIGN(video, tiled ? vaeDecodeTiledF(*models.vae_decoder, latent) : vaeDecode(*models.vae_decoder, latent));
    // A smeared clip was stretched in time before the repair; picking the frames listed by the
    // plan brings back the original timeline. It has to follow decoding because the plan's indices
    // are applied to decoded frames.
    if (plan != nullptr) {
        LTX_ASSIGN(recovered, takeFrames(video, plan->out_start));
        base::logging::info("[ltx][smear] exact recover: {} → {} frames", video.shape(2), recovered.shape(2));
        video = std::move(recovered);
    }
    LTX_ASSIGN(rgb, framesToU8(video));
    // The sizes come from axes 2, 3 and 4 of the decoded array, not from the request, so a 64 × 96
    // run with upscale_2x reports 128 × 192.
    return VideoFrames{std::move(rgb), audio, static_cast<std::uint32_t>(video.shape(2)),
                       static_cast<std::uint32_t>(video.shape(3)), static_cast<std::uint32_t>(video.shape(4))};
}

}  // namespace

// Takes the request by value because the run consumes it: cached contexts are moved out and the
// audio guider may be reset.
base::Result<VideoFrames> generateVideoFrames(const LtxModels& models, OneStageRequest request,
                                              gen::ProgressHooks* hooks) {
    const bool hasEncoder = models.vae_encoder != nullptr;
    // Runs before the prompt is encoded, so that an impossible mix of conditionings fails before
    // the costly work.
    LTX_TRY(checkConditioning({request.first_frame.has_value(), request.reference_sheet.has_value(),
                               !request.reference_streams.empty(), request.moving_reference.has_value(), hasEncoder}));
    const LatentGeometry g = latentGeometry(request.frames, request.height, request.width, request.fps);
    base::logging::info("{}", geometryLine(g, request.steps, request.distilled));
    // Needed even when a checkpoint or a source clip replaces the main pass, because the refine
    // pass below reads these contexts too.
    LTX_ASSIGN(contexts, promptContexts(models, request, hooks));

    // The tail's length rv feeds the positions, the noise shape, the masks and the layout, so the
    // references are encoded before all of these.
    LTX_ASSIGN(tail, encodeReferenceTail(models, request, g, hooks));
    const std::uint32_t rv = tail.size();
    std::vector<float> videoPositions = computeVideoPositions(g.frames, g.height, g.width, request.fps);
    videoPositions.insert(videoPositions.end(), tail.positions.begin(), tail.positions.end());
    std::vector<float> audioPositions = computeAudioPositions(g.audio_tokens);
    // A frozen soundtrack counts as 0 here: it occupies the timeline's own slots and adds no
    // tokens.
    const std::uint32_t ra = lipDub(request) ? static_cast<std::uint32_t>(request.supplied_audio->shape(1)) : 0;
    if (ra > 0) {
        const std::vector<float> reference = lipDubAudioPositions(ra);
        audioPositions.insert(audioPositions.end(), reference.begin(), reference.end());
    }
    const std::vector<float> sigmas = mainSchedule(request, g);
    // A ladder of n sigmas has n − 1 steps, so 9 values make 8 steps. The empty case is split off
    // because size() − 1 would wrap around.
    const std::uint32_t mainSteps = sigmas.empty() ? 0 : static_cast<std::uint32_t>(sigmas.size() - 1);
    const std::uint64_t seed = request.config.seed;
    // Video and audio draw from neighbouring seeds, which makes both repeatable from config.seed
    // without sharing one noise stream.
    LTX_ASSIGN(videoNoise, mlxRandomNormal({1, static_cast<int>(rv + g.video_tokens), kLatentChannels}, seed));
    LTX_ASSIGN(audioNoise, mlxRandomNormal({1, static_cast<int>(ra + g.audio_tokens), kLatentChannels}, seed + 1));

    LTX_ASSIGN(target, conditionTarget(models, request, g, videoNoise, hooks));
    LTX_ASSIGN(masks, attentionMasks(request, g, rv, ra));
    LTX_ASSIGN(video, layoutVideo(std::move(target), tail, g, request.moving_reference.has_value()));
    LTX_ASSIGN(audio, layoutAudio(request, g, audioNoise));
    const LtxConfig record = samplerRecord(request, g, rv);

    // Declared at this level because the smear plan and the static mask are later used through
    // pointers into it, up to the final decode.
    std::optional<RefineSource> source;
    // Initial values only: each of the three branches below replaces both arrays.
    mx::array videoOut = video.start, audioOut = audio.start;
    std::uint32_t latentFrames = g.frames;
    // A source clip takes precedence when a checkpoint path is set as well. Its frame count
    // replaces g.frames, since smearing can lengthen the clip.
    if (request.resume_video) {
        LTX_ASSIGN(encoded, encodeRefineSource(models, request, g, rv > 0, audio.carried, mainSteps, hooks));
        source = std::move(encoded);
        videoOut = source->tokens;
        audioOut = source->audio;
        latentFrames = source->latent_frames;
    } else if (request.resume_latent_path) {
        LTX_ASSIGN(checkpoint, loadLatentCheckpoint(*request.resume_latent_path, g.frames, g.height, g.width));
        videoOut = std::move(checkpoint.first);
        audioOut = std::move(checkpoint.second);
    } else {
        const SampleInputs in = mainInputs(request, contexts, video, audio, masks, videoPositions, audioPositions);
        LTX_ASSIGN(sampled, ditSampleCfg(*models.transformer, record, video.start, audio.start, sigmas, in, hooks,
                                         {"Generating", 0, mainSteps}));
        videoOut = std::move(sampled.first);
        audioOut = std::move(sampled.second);
    }

    // Removes the lip-dub reference from the end, leaving the generated audio: 28 sampled tokens
    // with 18 audio slots are cut to 18.
    if (request.supplied_audio && audioOut.shape(1) > static_cast<int>(g.audio_tokens)) {
        LTX_ASSIGN(cut, sliceTokens(audioOut, 0, static_cast<int>(g.audio_tokens)));
        audioOut = std::move(cut);
    }
    if (request.config.stream_path) {
        base::logging::info("[ltx][stream] denoise-only peak: {:.2f} GB",
                            static_cast<double>(mx::get_peak_memory()) / static_cast<double>(1ull << 30));
        // Restarting the counter keeps the denoiser's peak out of any later reading, which then
        // covers what follows.
        mx::reset_peak_memory();
    }
    reportProgress(hooks, "Decoding video", mainSteps, mainSteps);
    // The reference tail must be gone before the tokens are folded back into a frames × height ×
    // width grid. A source clip is exempt: its length follows its own frame count, and cutting a
    // stretched one to video_tokens would lose frames.
    if (rv > 0 && !source) {
        LTX_ASSIGN(cut, sliceTokens(videoOut, 0, static_cast<int>(g.video_tokens)));
        videoOut = std::move(cut);
    }
    LTX_ASSIGN(latent, unpatchifyVideo(videoOut, static_cast<int>(latentFrames), static_cast<int>(g.height),
                                       static_cast<int>(g.width)));
    // Saved before upsampling and refining, so the checkpoint has the grid that a later run of the
    // same size expects on resume.
    if (request.save_latent_path) {
        LTX_TRY(mlx_helpers::checked([&] { mx::eval({latent, audioOut}); }));
        saveLatentCheckpoint(*request.save_latent_path, latent, audioOut, request.fps);
    }
    float fps = request.fps;
    LTX_TRY(upscaleLatent(models, request, latent, fps));

    const SmearPlan* plan = source && source->plan ? &*source->plan : nullptr;
    // The audio positions are limited to the first audio_tokens entries, matching audioOut after
    // the lip-dub reference was cut. fps is the rate after any temporal doubling.
    const RefineContext refine{record,
                               contexts.video,
                               contexts.audio,
                               std::span<const float>(audioPositions.data(), g.audio_tokens),
                               mainSteps,
                               fps,
                               plan,
                               source && source->static_mask ? &*source->static_mask : nullptr,
                               request.supplied_audio.has_value()};
    // The mask is worked out first because its presence is one of the two things refineRuns
    // decides on. It is built on the upsampled latent, the same one the refine pass repaints.
    LTX_ASSIGN(mask, repairMask(request.refine, latent, refine));
    if (refineRuns(request.refine, mask.has_value())) {
        LTX_ASSIGN(refined, refineLatent(models, request.refine, latent, audioOut, mask, refine, hooks));
        latent = std::move(refined.latent);
        audioOut = std::move(refined.audio);
    }
    return decodeFrames(models, latent, audioOut, request.tiled_decode, plan);
}

}  // namespace ltx_video

namespace gen {

// The pointers lead into the engine, which must outlive the result. The transformer pointer names
// the slot, so it stays valid when ensureTransformer swaps the weights inside it.
ltx_video::LtxModels ltxModels(const LtxVideoEngine& engine) {
    ltx_video::LtxModels m;
    m.transformer = &engine.transformer;
    m.connector = &engine.connector;
    m.tokenizer = &engine.tokenizer;
    m.gemma_dir = engine.gemmaDir;
    m.native_text = engine.config.model_v25;
    m.vae_decoder = &engine.vaeDecoder;
    m.vae_encoder = engine.vaeEncoder ? &*engine.vaeEncoder : nullptr;
    // Null until the engine has loaded the network, so ensureUpsampler or ensureTemporalUpsampler
    // has to be called before this function for a run that upsamples.
    m.spatial_upsampler = engine.spatialUpsampler ? &*engine.spatialUpsampler : nullptr;
    m.temporal_upsampler = engine.temporalUpsampler ? &*engine.temporalUpsampler : nullptr;
    return m;
}

}  // namespace gen
