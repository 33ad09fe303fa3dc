// Nemotron-H: Mamba-2 mixers, attention and squared-ReLU MLP layers (and
// expert layers) in the order of the hybrid override pattern.
#include "models/config_json.h"

namespace model::families {

using namespace config_json;

namespace {

void readMamba(const Json& text, ModelConfig& cfg) {
    auto intOr = [&](std::string_view key, std::uint32_t& field, std::uint32_t fallback) {
        if (const Json* value = find(text, key)) field = value->is_number_integer() ? low32(*value) : fallback;
    };
    intOr("mamba_num_heads", cfg.mamba_num_heads, 0);
    intOr("mamba_head_dim", cfg.mamba_head_dim, 0);
    intOr("n_groups", cfg.ssm_n_groups, 8);
    intOr("ssm_state_size", cfg.ssm_state_size, 128);
    intOr("conv_kernel", cfg.ssm_conv_kernel, 4);
    intOr("expand", cfg.mamba_expand, 2);
    intOr("chunk_size", cfg.ssm_chunk_size, 256);
    if (const Json* limit = find(text, "time_step_limit"); limit && limit->is_array() && limit->size() >= 2) {
        cfg.time_step_min = realOf((*limit)[0]);
        cfg.time_step_max = realOf((*limit)[1]);
    }
}

}  // namespace

void nemotronHConfig(const ConfigInput& in, ModelConfig& cfg) {
    const Json& text = in.text;
    cfg.weight_prefix = "backbone";
    setFlags(cfg, false, false, false, true);
    cfg.sliding_window_enabled = false;
    cfg.final_norm = true;
    cfg.rope_scaling_factor = 1.0f;
    cfg.rope_local_base_freq = cfg.rope_theta;
    cfg.query_pre_attn_scalar = cfg.head_dim;
    // The Mamba-2 layers carry the position: the attention layers use none
    // unless the file asks for rotary ("rope_theta" alone does not).
    const std::string* position = findString(text, "position_embedding_type");
    cfg.hybrid_attention_rope = position && *position == "rope";
    if (!readReal(text, "rms_norm_eps", cfg.rms_norm_eps)) readReal(text, "layer_norm_epsilon", cfg.rms_norm_eps);
    readMamba(text, cfg);
    if (const std::string* pattern = findString(text, "hybrid_override_pattern")) {
        for (std::size_t i = 0; i < pattern->size() && i < kMaxLayers; ++i) {
            char c = (*pattern)[i];
            cfg.layer_kind[i] = c == 'M' ? 2 : c == '-' ? 3 : c == 'E' ? 4 : 0;
        }
    }
    appendTextEosWhenEmpty(text, cfg);
}

}  // namespace model::families
