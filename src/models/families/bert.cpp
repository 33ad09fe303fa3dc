// BERT: a bidirectional encoder with learned positions and token types,
// post-norm layers and no head; it returns embeddings only.
#include "models/config_json.h"

namespace model::families {

using namespace config_json;

void bertConfig(const ConfigInput& in, ModelConfig& cfg) {
    cfg.weight_prefix = "";
    setFlags(cfg, false, false, false, false);
    cfg.sliding_window_enabled = false;
    cfg.tie_word_embeddings = true;
    cfg.head_dim = divideOrZero(cfg.hidden_size, cfg.num_attention_heads);
    cfg.num_key_value_heads = cfg.num_attention_heads;
    cfg.query_pre_attn_scalar = cfg.head_dim;
    readReal(in.text, "layer_norm_eps", cfg.layer_norm_eps);
    if (const Json* types = find(in.text, "type_vocab_size"))
        cfg.type_vocab_size = types->is_number_integer() ? low32(*types) : 2;
}

}  // namespace model::families
