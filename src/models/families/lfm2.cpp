// LFM2 (every "lfm2..." word): gated short convolutions and attention layers,
// each followed by a gated feed-forward.
#include "models/config_json.h"

namespace model::families {

using namespace config_json;

void lfm2Config(const ConfigInput& in, ModelConfig& cfg) {
    const Json& text = in.text;
    cfg.weight_prefix = has(in.root, "text_config") ? "language_model.model" : "model";
    setFlags(cfg, true, false, false, true);
    cfg.sliding_window_enabled = false;
    cfg.embed_norm = false;
    cfg.final_norm = true;
    cfg.rope_scaling_factor = 1.0f;
    // Copies the global base, so rope_theta has to be read before this block runs.
    cfg.rope_local_base_freq = cfg.rope_theta;
    // A head size of 256 is treated as unset and derived: hidden size 1024 with 16 heads gives 64.
    // The query scalar below copies the result, so it must come after.
    if (cfg.head_dim == 256) cfg.head_dim = divideOrZero(cfg.hidden_size, cfg.num_attention_heads);
    cfg.query_pre_attn_scalar = cfg.head_dim;
    // Tied is the default here; tie_embedding is read afterwards so that the file can override it.
    cfg.tie_word_embeddings = true;
    readBool(text, "tie_embedding", cfg.tie_word_embeddings);
    readReal(text, "norm_eps", cfg.rms_norm_eps);
    if (const Json* conv = find(text, "conv_dim")) cfg.conv_dim = conv->is_number_integer() ? low32(*conv) : 0;
    if (const Json* types = find(text, "layer_types"); types && types->is_array()) {
        // "conv" is stored as 1 and other strings as 0, while an entry that is not a string leaves
        // its slot alone.
        for (std::size_t i = 0; i < types->size() && i < kMaxLayers; ++i)
            if ((*types)[i].is_string()) cfg.layer_kind[i] = (*types)[i].get<std::string>() == "conv" ? 1 : 0;
    }
    appendTextEosWhenEmpty(text, cfg);
}

}  // namespace model::families
