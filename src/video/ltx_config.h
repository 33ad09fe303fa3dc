#pragma once
// The LTX pack's model values as the engine holds them, and the transformer
// slot's record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/lora.h"
#include "video/ltx_video.h"

namespace ltx_video {

// The model settings of a pack: the published values, then what its
// config.json and quantize_config.json say.
struct LtxConfig {
    float norm_eps = 1e-6f;
    float timestep_scale = 1000.0f;
    std::uint32_t num_layers = 48;
    bool layers_configured = false;  // config.json gave num_layers
    std::uint32_t video_heads = 32, video_head_dim = 128;
    std::uint32_t audio_heads = 32, audio_head_dim = 64;
    std::uint32_t quant_bits = 4, quant_group_size = 64;
    bool model_v25 = false;  // "model_version" begins with "2.5"
    bool ff_bias = true, audio_ff_bias = true;
    bool use_keyframes_abs_pos_embedding = false;

    // Request settings, written into a copy for each request and pass.
    std::uint64_t seed = 0;
    std::optional<std::string> checkpoint_path;  // step checkpoints, and the resume source
    std::optional<std::string> stream_path;      // the transformer file layers are streamed from
    std::uint32_t resume_step = 0, checkpoint_every = 0;
    std::uint32_t preview_every = 0, preview_frames = 16;
    float sampler_eta = 0.0f;
    std::uint8_t sampler_max_stage = 3;
    bool use_er_sde = false;
    bool hold_audio = false;
    float source_phase_id = 0.0f, source_phase_scale = 1.0f;
    std::uint32_t reference_tail_start = 0;           // first video token of an appended reference tail
    std::optional<std::vector<float>> cross_time_override;  // per video token: its time in the exchange
    std::uint32_t preview_latent_frames = 0, preview_latent_height = 0, preview_latent_width = 0;
};

// The transformer slot: the active variant's weights, the adapter stack
// bound to it while a set is active, and the weights' quantization.
struct DitWeights {
    Component weights;
    const lora::Stack* loras = nullptr;
    std::uint32_t quant_bits = 4, quant_group_size = 64;
};

// The config.json and quantize_config.json values of a pack folder; a file
// that is missing, larger than 1 MiB or not a JSON object leaves the
// defaults, and so does a key of another type. bits outside 2-8 give 4, a
// group below 1 gives 64.
LtxConfig readPackConfig(const std::string& packDir);

}  // namespace ltx_video
