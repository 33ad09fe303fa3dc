#pragma once
// The LTX pack's model values as the engine holds them, and the transformer
// slot's record.
#include <cstdint>

#include "models/lora.h"
#include "video/ltx_video.h"

namespace ltx_video {

// The model settings of a pack: the published values, then what its
// config.json and quantize_config.json say.
struct LtxConfig {
    float norm_eps = 1e-6f;
    float timestep_scale = 1000.0f;
    std::uint32_t num_layers = 48;
    std::uint32_t video_heads = 32, video_head_dim = 128;
    std::uint32_t audio_heads = 32, audio_head_dim = 64;
    std::uint32_t quant_bits = 4, quant_group_size = 64;
    bool model_v25 = false;  // "model_version" begins with "2.5"
    bool ff_bias = true, audio_ff_bias = true;
    bool use_keyframes_abs_pos_embedding = false;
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
