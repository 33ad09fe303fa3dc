// The two-stage LTX run: stage 1 at a quarter of the tokens with the dev
// transformer, the latent upsampled x2 inside the encoder's statistics, the
// swap to the distilled transformer, stage 2 from the re-noised latent down
// the short fixed ladder, then decoding.
#include "base/logger.h"
#include "models/mlx_helpers.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "video/ltx_generate.h"
#include "video/ltx_generate_parts.h"
#include "video/ltx_repair_masks.h"
#include "video/ltx_res2s.h"
#include "video/ltx_text.h"
#include "video/ltx_tokens.h"
#include "video/ltx_two_stage.h"
#include "video/ltx_upsampler.h"
#include "video/ltx_vae_decoder.h"
#include "video/ltx_vae_encoder.h"

namespace ltx_video {
namespace {

// Must stay the ladder's first sigma: stage 2 starts its descent there, so its input has to carry
// that much noise.
constexpr float kStage2Start = kStage2Sigmas[0];

// Prompt contexts for the whole run. Both stages use the positive one; the negative one serves
// stage 1 only and is empty when the guidance scales do not call for it.
struct StageContexts {
    TextContexts positive;
    std::optional<TextContexts> negative;
};

base::Result<TextContexts> encodeIds(const LtxModels& models, const std::vector<std::uint32_t>& ids) {
    LTX_ASSIGN(contexts, encodeTextLtx(*models.connector, models.native_text, models.gemma_dir, ids));
    // MLX is lazy; evaluating here puts the remaining work, and any failure, in the encoding phase
    // rather than in the first sampling step.
    LTX_TRY(mlx_helpers::checked([&] { mx::eval({contexts.video, contexts.audio}); }));
    return contexts;
}

base::Result<StageContexts> stageContexts(const LtxModels& models, const TwoStageRequest& request) {
    LTX_ASSIGN(positive, encodeIds(models, request.prompt_ids));
    StageContexts c{std::move(positive), std::nullopt};
    if (needsNegativePrompt(request.video_guider.cfg_scale, request.audio_guider.cfg_scale)) {
        // Each encode loads the Gemma weights anew. Clearing the cache returns the buffers freed
        // by the first encode before the second one allocates its own.
        mx::clear_cache();
        LTX_ASSIGN(negative, encodeIds(models, request.negative_ids));
        c.negative = std::move(negative);
        mx::clear_cache();
    }
    return c;
}

// The stage-1 latent [1, Nv1, 128] as stage-2 tokens [1, Nv2, 128].
base::Result<mx::array> upscaleTokens(const LtxModels& models, const TwoStagePlan& plan, const mx::array& tokens,
                                      const TwoStageGeometry& g) {
    // Both components are checked before any work because they are dereferenced below. The tokens
    // are unfolded to a grid, taken out of the encoder's normalisation for the upsampler,
    // normalised again and refolded.
    if (models.vae_encoder == nullptr)
        return base::fail("MissingVaeWeight", "the upscale needs the latent statistics of vae_encoder.safetensors");
    if (plan.spatial_upsampler == nullptr) return base::fail("MissingUpsamplerWeight", "no spatial upsampler");
    LTX_ASSIGN(latent, unpatchifyVideo(tokens, static_cast<int>(g.frames), static_cast<int>(g.rows1),
                                       static_cast<int>(g.cols1)));
    LTX_ASSIGN(raw, latentStatsApply(*models.vae_encoder, latent, false));
    LTX_ASSIGN(bigger, upsampleLatentX2(*plan.spatial_upsampler, raw));
    LTX_ASSIGN(normalised, latentStatsApply(*models.vae_encoder, bigger, true));
    LTX_ASSIGN(upscaled, patchifyVideo(normalised));
    // Evaluated before returning because the caller swaps transformers next; a pending lazy graph
    // would keep its inputs in memory past that point.
    LTX_TRY(mlx_helpers::checked([&] { upscaled.eval(); }));
    return upscaled;
}

// The first-frame conditioning of a stage when the image is given and the
// clip has more than one latent frame.
base::Result<std::optional<I2VCond>> stageImage(const LtxModels& models, const std::optional<mx::array>& image,
                                                const mx::array& start, std::uint64_t cells) {
    using Cond = std::optional<I2VCond>;
    // With a single latent frame the image would cover every token and leave nothing to denoise,
    // which i2vFromTokens refuses, so the image is ignored. Testing this first means a missing
    // encoder is an error only when an image is really used.
    if (!image || static_cast<std::uint64_t>(start.shape(1)) <= cells) return Cond{};
    if (models.vae_encoder == nullptr) return base::fail("NoVaeEncoder", "a first frame needs vae_encoder.safetensors");
    LTX_ASSIGN(cond, buildI2VCond(*models.vae_encoder, *image, start, static_cast<int>(cells)));
    return Cond{std::move(cond)};
}

void applyImage(SampleInputs& in, const std::optional<I2VCond>& cond) {
    if (!cond) return;
    // These are pointers into cond, which must therefore outlive the sampling call that reads
    // them.
    in.video_mask = &cond->mask;
    in.clean_video = &cond->clean;
}

}  // namespace

// Runs the stages in a fixed order: encode, sample stage 1, upscale, swap transformers, sample
// stage 2, decode. A failing step returns its error at once. The request is taken by value, so the
// audio that in1 points to lives for the whole run.
base::Result<VideoFrames> generateVideoFramesTwoStage(const LtxModels& models, TwoStageRequest request,
                                                      gen::ProgressHooks* hooks) {
    const TwoStagePlan& plan = request.plan;
    std::optional<std::uint32_t> audioLength;
    // Given audio sets the token count instead of the clip's duration, so the audio positions
    // match its length.
    if (request.audio_conditioning) audioLength = static_cast<std::uint32_t>(request.audio_conditioning->shape(1));
    const TwoStageGeometry g =
        twoStageGeometry(request.frames, request.height, request.width, request.fps, plan.stage2_steps, audioLength);
    // Progress counts both stages on one scale, so stage 2 reports from s1 onwards.
    const std::uint32_t s1 = plan.stage1_steps, total = s1 + g.stage2_steps;
    base::logging::info("{}", twoStageLine(g, s1, plan.hq));
    const TwoStageSeeds seeds = twoStageSeeds(request.config.seed);

    reportProgress(hooks, "Encoding prompt", 0, total);
    LTX_ASSIGN(contexts, stageContexts(models, request));
    const std::vector<float> positions1 = computeVideoPositions(g.frames, g.rows1, g.cols1, request.fps);
    const std::vector<float> audioPositions = computeAudioPositions(g.audio_tokens);
    const std::vector<float> sigmas1 = dynamicShiftSchedule(s1, g.tokens1);
    LTX_ASSIGN(noise1, mlxRandomNormal({1, static_cast<int>(g.tokens1), kLatentChannels}, seeds.stage1_video));
    std::optional<mx::array> audioStart;
    if (request.audio_conditioning) {
        audioStart = mx::copy(*request.audio_conditioning);
    } else {
        LTX_ASSIGN(audioNoise, mlxRandomNormal({1, static_cast<int>(g.audio_tokens), kLatentChannels},
                                               seeds.stage1_audio));
        audioStart = std::move(audioNoise);
    }

    // The tokens of one latent frame, which is what the image replaces. A 704 x 1280 render has 11
    // x 20 = 220 cells here and 880 in stage 2.
    const std::uint64_t cells1 = static_cast<std::uint64_t>(g.rows1) * g.cols1;
    // Repeats the test in stageImage so that no image step is announced when the image will be
    // ignored.
    if (request.half_image && g.tokens1 > cells1) reportProgress(hooks, "Encoding image", 0, total);
    LTX_ASSIGN(image1, stageImage(models, request.half_image, noise1, cells1));
    if (image1) base::logging::info("[ltx] two-stage I2V: conditioned first frame ({} of {} tokens)", cells1, g.tokens1);

    SampleInputs in1{.video_context = contexts.positive.video, .audio_context = contexts.positive.audio,
                     .video_positions = positions1, .audio_positions = audioPositions};
    if (contexts.negative) {
        in1.negative_video_context = &contexts.negative->video;
        in1.negative_audio_context = &contexts.negative->audio;
    }
    in1.video_guider = request.video_guider;
    // Given audio is passed along as carried_audio, and the request's audio guider is replaced by
    // a default one.
    in1.audio_guider = request.audio_conditioning ? GuiderParams{} : request.audio_guider;
    in1.carried_audio = request.audio_conditioning ? &*request.audio_conditioning : nullptr;
    applyImage(in1, image1);
    // Binds a reference without copying, so start1 is valid only while image1 holds its value.
    const mx::array& start1 = image1 ? image1->start : noise1;
    const ProgressLabel label1{"Stage 1", 0, total};
    base::Result<std::pair<mx::array, mx::array>> stage1 =
        plan.hq ? ditSampleRes2s(*models.transformer, request.config, start1, *audioStart, sigmas1, in1, hooks, label1)
                : ditSampleCfg(*models.transformer, request.config, start1, *audioStart, sigmas1, in1, hooks, label1);
    if (!stage1) return std::unexpected(stage1.error());
    // Drops the stage-1 image tensors before the upscale. It has to follow sampling, since start1
    // and in1 point into image1; neither may be used from here on.
    image1.reset();

    reportProgress(hooks, "Upscaling", s1, total);
    LTX_ASSIGN(upscaled, upscaleTokens(models, plan, stage1->first, g));
    // Comes after the upscale, when stage 1 no longer needs its transformer. Stage 2 samples
    // through slot, not models.transformer.
    LTX_ASSIGN(slot, plan.swap());

    LTX_ASSIGN(noise2, mlxRandomNormal({1, static_cast<int>(g.tokens2), kLatentChannels}, seeds.stage2_video));
    LTX_ASSIGN(start2, lerpToSigma(upscaled, noise2, kStage2Start));
    const std::uint64_t cells2 = static_cast<std::uint64_t>(g.rows2) * g.cols2;
    // The image goes in after the re-noising so that its tokens stay clean; the other order would
    // bury them in noise.
    LTX_ASSIGN(image2, stageImage(models, request.full_image, start2, cells2));
    const mx::array& audio1 = stage1->second;
    // The shape is read from stage 1's audio, so the noise fits whatever length that stage
    // returned. The audio is noised to the same sigma as the video because both go down one
    // ladder.
    LTX_ASSIGN(audioNoise2, mlxRandomNormal({1, audio1.shape(1), audio1.shape(2)}, seeds.stage2_audio));
    LTX_ASSIGN(audioStart2, lerpToSigma(audio1, audioNoise2, kStage2Start));
    const std::vector<float> positions2 = computeVideoPositions(g.frames, g.rows2, g.cols2, request.fps);

    // Only the video positions are new, as the grid is finer while the audio tokens keep their
    // times. No guiders or negative contexts are set, so this stage runs on the positive prompt
    // with default guidance.
    SampleInputs in2{.video_context = contexts.positive.video, .audio_context = contexts.positive.audio,
                     .video_positions = positions2, .audio_positions = audioPositions};
    applyImage(in2, image2);
    const std::vector<float> ladder = stage2Ladder(g);
    LTX_ASSIGN(stage2, ditSampleCfg(*slot, request.config, image2 ? image2->start : start2, audioStart2, ladder, in2,
                                    hooks, {"Stage 2", s1, total}));

    reportProgress(hooks, "Decoding video", total, total);
    LTX_ASSIGN(latent, unpatchifyVideo(stage2.first, static_cast<int>(g.frames), static_cast<int>(g.rows2),
                                       static_cast<int>(g.cols2)));
    LTX_ASSIGN(video, vaeDecode(*models.vae_decoder, latent));
    LTX_ASSIGN(rgb, framesToU8(video));
    // Frame count, height and width come from the decoded tensor rather than the request, because
    // the grid rounds sizes down to multiples of 64 pixels.
    return VideoFrames{std::move(rgb), std::move(stage2.second), static_cast<std::uint32_t>(video.shape(2)),
                       static_cast<std::uint32_t>(video.shape(3)), static_cast<std::uint32_t>(video.shape(4))};
}

}  // namespace ltx_video
