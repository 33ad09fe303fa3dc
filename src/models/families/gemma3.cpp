// Gemma 3: the dense decoder with sandwich norms, norm weights stored as
// offsets from one, a scaled embedding and a tied head.
#include "models/config_json.h"

namespace model::families {

using namespace config_json;

void gemma3Config(const ConfigInput& in, ModelConfig& cfg) {
    const Json& text = in.text;
    if (!has(text, "num_attention_heads")) cfg.num_attention_heads = 8;
    if (!has(text, "num_key_value_heads")) cfg.num_key_value_heads = 4;
    if (!has(text, "head_dim")) cfg.head_dim = 256;
    cfg.weight_prefix = has(in.root, "text_config") ? "language_model.model" : "model";
    setFlags(cfg, true, true, true, false);
    cfg.tie_word_embeddings = true;
    const Json* scaling = find(text, "rope_scaling");
    bool has_factor = scaling && scaling->is_object() && has(*scaling, "factor");
    if (cfg.rope_scaling_factor == 1.0f && !has_factor) cfg.rope_scaling_factor = 8.0f;
    cfg.ensureGemmaTerminators();
}

}  // namespace model::families
