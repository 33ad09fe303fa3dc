#pragma once
// The two LTX runs a video request is rendered by.
//
// generateVideoFrames, the one-stage run: the prompt (or cached contexts),
// the visual conditioning (a reference sheet or reference streams, a moving
// reference clip, a first frame, keyframes) and the audio conditioning (a
// soundtrack frozen on the timeline or appended as a lip-dub reference) are
// laid out as the joint video and audio token sequences; one guided pass
// samples them, unless a latent checkpoint or an encoded source clip takes
// its place; the latent may then be saved, upsampled in space or time,
// refined or repaired, and is decoded to RGB24 frames.
//
// generateVideoFramesTwoStage: stage 1 samples at half the width and height
// with the dev transformer, the latent is upsampled x2, the stage record's
// swap brings in the distilled transformer, and stage 2 settles the latent
// at full size in at most three steps.
//
//   auto models = gen::ltxModels(engine);
//   ltx_video::OneStageRequest request{.config = engine.config, .frames = 17, .height = 64, .width = 96, .steps = 4};
//   request.prompt = "a red fox";
//   auto clip = ltx_video::generateVideoFrames(models, std::move(request), &hooks);   // clip->rgb: 17·64·96·3 bytes
//
// Every noise draw derives from config.seed. Progress labels go to the hooks
// when they are given; their cancel probe is read after each sampling step.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/media_engines.h"
#include "mx/array.h"
#include "tokenizer/tokenizer.h"
#include "video/ltx_config.h"
#include "video/ltx_pipeline.h"
#include "video/ltx_sampler.h"
#include "video/ltx_video.h"

namespace gen {
class LtxVideoEngine;
}

namespace ltx_video {

// The networks a run borrows from the engine.
struct LtxModels {
    const DitWeights* transformer = nullptr;
    const Component* connector = nullptr;
    const tokenizer::Tokenizer* tokenizer = nullptr;
    std::string gemma_dir;
    bool native_text = false;  // the text encoder's native route (a 2.5 pack)
    const Component* vae_decoder = nullptr;
    const Component* vae_encoder = nullptr;  // every pixel conditioning; the latent statistics
    const Component* spatial_upsampler = nullptr;
    const Component* temporal_upsampler = nullptr;
};

// One image pinned at a pixel frame (a multiple of 8).
struct Keyframe {
    mx::array image;  // [1, 3, 1, h, w] in [−1, 1]
    std::uint32_t frame_index = 0;
    float strength = 1.0f;  // clamped to [0, 1]
};

// Prompt contexts computed before the run; the run takes them over.
struct CachedEmbeddings {
    mx::array video, audio;
    std::optional<mx::array> negative_video, negative_audio;
    bool has_negatives = false;
};

// The settle after a finished latent and the repair of a supplied clip.
struct RefineSettings {
    std::uint32_t steps = 0;  // refine rungs, at most 3; 0: no refine pass
    float from = 1.0f;        // the ladder's highest sigma
    std::optional<std::vector<float>> sigmas;  // an explicit ladder ending in 0
    bool repair_only = false;                  // repaint only the frames where motion breaks
    float repair_q = 0.8f;                     // the jerk oracle's quantile
    std::uint32_t repair_bridge = 6, repair_grow = 0, repair_hold = 4;
    bool repair_smear = false;    // stretch held spans in time before repairing
    bool repair_spatial = false;  // freeze still cells inside broken frames
    float repair_freeze_threshold = 0.6f;
    std::uint32_t repair_freeze_grow = 0;
    bool repair_time_varying = false;
    std::uint32_t repair_feather = 0;
    bool repair_full_regen = false;  // repaint the whole (smeared) clip
};

// The inputs of a one-stage run. Pixel arrays are [1, 3, frames, h, w] in [−1, 1].
struct OneStageRequest {
    LtxConfig config;  // the engine's model values and the sampler's request settings, seed included
    float reference_attention_strength = 1.0f;  // 1: no bias between reference and target tokens
    float first_frame_strength = 1.0f;
    float fps = 24.0f;
    std::optional<mx::array> first_frame;      // image-to-video
    std::optional<mx::array> reference_sheet;  // one static IC-LoRA reference, at the target size
    std::vector<mx::array> reference_streams;  // separate IC-LoRA references, each at the target size
    std::optional<mx::array> moving_reference; // a control or lip-dub clip at 1/d of the target size
    std::uint32_t reference_downscale = 1;     // d, 1 to 4
    bool modality_isolation = false;
    std::optional<mx::array> supplied_audio;  // an encoded soundtrack [1, Ra, 128]
    bool audio_frozen = false;                // held on the timeline instead of appended (lip-dub)
    std::string prompt, negative_prompt;
    std::optional<CachedEmbeddings> cached;
    std::uint32_t frames = 0, height = 0, width = 0, steps = 0;
    bool distilled = false;
    GuiderParams video_guider, audio_guider;

    std::optional<std::vector<float>> sigmas;  // the main ladder, else the one-stage schedule
    std::vector<Keyframe> keyframes;
    std::optional<std::string> resume_latent_path, save_latent_path;
    std::optional<mx::array> resume_video;  // the clip a refine or repair starts from
    RefineSettings refine;
    bool upscale_2x = false, temporal_upscale_2x = false;
    bool tiled_decode = false;
    bool reference_first_frame_only = false;  // keep latent frame 0 of the moving reference
};

// The one-stage run. Errors: IncompatibleVideoConditioning, NoVaeEncoder,
// MissingNegativeEmbeds, ReferenceVideoShapeMismatch, MissingKeyframeEncoder,
// InvalidKeyframePosition, MissingLatentCheckpoint,
// LatentCheckpointShapeMismatch, MissingVaeWeight, MissingUpsamplerWeight,
// SmearWithRefs, SmearTooLong, SmearGeometryMismatch, Cancelled, MlxError,
// and those of the text encoder, the transformer and the autoencoders.
base::Result<VideoFrames> generateVideoFrames(const LtxModels& models, OneStageRequest request,
                                              gen::ProgressHooks* hooks);

// The stages of a two-stage run.
struct TwoStagePlan {
    const Component* spatial_upsampler = nullptr;
    // Brings in the stage-2 transformer and returns its slot (gen::Stage2Swap).
    std::function<base::Result<DitWeights*>()> swap;
    std::uint32_t stage1_steps = 0, stage2_steps = 0;  // stage 2: 0 means 3, at most 3
    bool hq = false;                                   // stage 1 with the res_2s sampler
};

// The inputs of a two-stage run; models.transformer holds the dev transformer.
struct TwoStageRequest {
    LtxConfig config;                         // seed included
    std::optional<mx::array> half_image;      // the first frame at height/2 × width/2
    std::optional<mx::array> full_image;      // and at height × width
    std::optional<mx::array> audio_conditioning;  // an encoded soundtrack [1, Na, 128]
    std::vector<std::uint32_t> prompt_ids, negative_ids;  // gen::ltxTokenizePadded windows
    std::uint32_t frames = 0, height = 0, width = 0;
    float fps = 24.0f;
    TwoStagePlan plan;
    GuiderParams video_guider, audio_guider;
};

// The two-stage run. Errors: MissingVaeWeight (no encoder statistics),
// MissingUpsamplerWeight, Cancelled, MlxError, the swap's, and those of the
// text encoder, the samplers and the autoencoders.
base::Result<VideoFrames> generateVideoFramesTwoStage(const LtxModels& models, TwoStageRequest request,
                                                      gen::ProgressHooks* hooks);

}  // namespace ltx_video

namespace gen {

// The engine's networks as a run borrows them; the upsamplers that are loaded.
ltx_video::LtxModels ltxModels(const LtxVideoEngine& engine);

}  // namespace gen
