// The generic pre-norm decoders ("qwen2", "qwen3", "llama", "mistral", and
// any other word): one block, with query/key norms for Qwen 3.
#include "models/config_json.h"

namespace model::families {

using namespace config_json;

void genericConfig(const ConfigInput& in, ModelConfig& cfg) {
    const Json& text = in.text;
    cfg.weight_prefix = "model";
    setFlags(cfg, false, false, false, false);
    if (!has(text, "head_dim")) cfg.head_dim = divideOrZero(cfg.hidden_size, cfg.num_attention_heads);
    qwenLikeRotary(text, cfg);
    if (const std::string* act = findString(text, "hidden_act")) {
        if (*act == "silu") cfg.silu_activation = true;
        else if (*act == "gelu_pytorch_tanh") cfg.silu_activation = false;
    }
    // These families attend over the whole context unless the file asks for
    // a window: the Gemma default window would cut their attention short.
    const Json* use = find(text, "use_sliding_window");
    if (!has(text, "sliding_window") || (use && use->is_boolean() && !use->get<bool>()))
        cfg.sliding_window_enabled = false;
}

void qwen3Config(const ConfigInput& in, ModelConfig& cfg) {
    genericConfig(in, cfg);
    cfg.qk_norm = true;
}

}  // namespace model::families
