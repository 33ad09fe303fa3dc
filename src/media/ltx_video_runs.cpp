/*
 * Lays a finished run description onto the request record of one of two generators and starts it
 * over the engine's networks. Both runs only copy and choose: no value is checked here, so the
 * request must already have been read and validated, and its inputs prepared. The one-stage run
 * carries prompt text, optional cached embeddings and the resume and refine settings, while the
 * two-stage run carries token ids and a plan for its second stage. The caller's progress hooks are
 * passed on by pointer, and the generator's result is returned unchanged.
 */
#include "media/ltx_video_runs.h"

#include <utility>

#include "video/ltx_engine.h"
#include "video/ltx_generate.h"

namespace gen {

namespace {

// Copies field by field, so a setting added to LtxRepair reaches the generator only once it has a
// line here.
ltx_video::RefineSettings refineSettings(const LtxVideoRequest& r) {
    const LtxRepair& p = r.repair;
    ltx_video::RefineSettings s;
    s.steps = r.refineSteps;
    s.from = r.refineFrom;
    s.sigmas = r.refineSigmas;
    s.repair_only = p.only;
    s.repair_q = p.q;
    s.repair_bridge = p.bridge;
    s.repair_grow = p.grow;
    s.repair_hold = p.hold;
    s.repair_smear = p.smear;
    s.repair_spatial = p.spatial;
    s.repair_freeze_threshold = p.freezeThreshold;
    s.repair_freeze_grow = p.freezeGrow;
    s.repair_time_varying = p.timeVarying;
    s.repair_feather = p.feather;
    s.repair_full_regen = p.fullRegen;
    return s;
}

base::Result<ltx_video::VideoFrames> runOneStage(LtxVideoEngine& engine, const LtxRun& run, ProgressHooks& hooks) {
    const LtxVideoRequest& r = run.request;
    const LtxInputs& in = run.inputs;
    ltx_video::OneStageRequest q;
    q.config = run.options;
    q.reference_attention_strength = in.referenceAttention;
    q.first_frame_strength = run.firstFrameStrength;
    q.fps = r.frameRate;
    q.first_frame = in.firstFrame;
    q.reference_sheet = in.icReference;
    q.reference_streams = in.icReferences;
    // A lipdub strip wins over a control strip when both are present, as the record has one moving
    // reference.
    q.moving_reference = in.lipdubStrip ? in.lipdubStrip : in.controlStrip;
    q.reference_downscale = in.controlStrip ? in.controlDownscale : 1;
    q.modality_isolation = in.modalityIsolation;
    q.supplied_audio = in.audioCond;
    q.audio_frozen = in.audioFrozen;
    q.prompt = r.prompt;
    q.negative_prompt = std::string(kLtxNegativePrompt);
    if (run.embeds) {
        const CachedEmbeds& e = *run.embeds;
        // Filled by position, so the order must follow the record's fields. The last value is true
        // only when a negative video embedding was cached.
        q.cached = ltx_video::CachedEmbeddings{e.positiveVideo, e.positiveAudio, e.negativeVideo, e.negativeAudio,
                                               e.negativeVideo.has_value()};
    }
    q.frames = r.numFrames;
    q.height = r.height;
    q.width = r.width;
    q.steps = r.steps;
    q.distilled = engine.distilled;
    q.video_guider = r.video;
    q.audio_guider = r.audio;
    q.sigmas = r.sigmas;
    for (const LtxKeyframe& k : in.keyframes) q.keyframes.push_back({k.image, k.frameIndex, k.strength});
    q.resume_latent_path = r.resumeLatentPath;
    q.save_latent_path = r.saveLatentPath;
    q.resume_video = r.resumeVideo;
    q.refine = refineSettings(r);
    q.upscale_2x = r.upscale;
    q.temporal_upscale_2x = r.temporal;
    q.tiled_decode = run.tiledDecode;
    q.reference_first_frame_only = in.referenceFirstFrameOnly;
    return ltx_video::generateVideoFrames(ltxModels(engine), std::move(q), &hooks);
}

base::Result<ltx_video::VideoFrames> runTwoStage(LtxVideoEngine& engine, const LtxRun& run, ProgressHooks& hooks) {
    const LtxVideoRequest& r = run.request;
    const LtxInputs& in = run.inputs;
    ltx_video::TwoStageRequest q;
    q.config = run.options;
    q.half_image = in.firstFrameHalf;
    q.full_image = in.firstFrame;
    q.audio_conditioning = in.audioCond;
    q.prompt_ids = in.promptTokens;
    q.negative_ids = in.negativeTokens;
    q.frames = r.numFrames;
    q.height = r.height;
    q.width = r.width;
    q.fps = r.frameRate;
    // Points into the engine's own optional, so the upsampler must stay in place until the run
    // ends; null when none is loaded.
    q.plan.spatial_upsampler = engine.spatialUpsampler ? &*engine.spatialUpsampler : nullptr;
    // The callback holds the engine by pointer, so the engine must outlive every call the
    // generator makes to it.
    q.plan.swap = [swap = Stage2Swap{&engine}]() { return swap.swap(); };
    q.plan.stage1_steps = r.steps;
    q.plan.stage2_steps = r.stage2Steps;
    q.plan.hq = r.pipeline == LtxPipeline::twoStageHq;
    q.video_guider = r.video;
    q.audio_guider = r.audio;
    return ltx_video::generateVideoFramesTwoStage(ltxModels(engine), std::move(q), &hooks);
}

}  // namespace

// Positional as well: one-stage first, two-stage second.
LtxRuns ltxPipelineRuns() { return {runOneStage, runTwoStage}; }

}  // namespace gen
