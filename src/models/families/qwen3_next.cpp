// Qwen3-Next: gated full attention every few layers between gated delta-net
// layers, with experts and partial rotary.
#include "models/config_json.h"

namespace model::families {

using namespace config_json;

void qwen3NextConfig(const ConfigInput& in, ModelConfig& cfg) {
    cfg.weight_prefix = "model";
    setFlags(cfg, true, false, false, true);
    cfg.sliding_window_enabled = false;
    cfg.attn_output_gate = true;
    readReal(in.text, "partial_rotary_factor", cfg.partial_rotary_factor);
    qwenLikeRotary(in.text, cfg);
}

}  // namespace model::families
