// Qwen 3 with experts: the Qwen decoder whose MLPs are expert blocks.
#include "models/config_json.h"

namespace model::families {

using namespace config_json;

void qwen3MoeConfig(const ConfigInput& in, ModelConfig& cfg) {
    cfg.weight_prefix = "model";
    setFlags(cfg, true, false, false, true);
    cfg.sliding_window_enabled = false;
    qwenLikeRotary(in.text, cfg);
}

}  // namespace model::families
