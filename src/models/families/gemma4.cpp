// Gemma 4: local and global layers of their own head size, optional experts
// beside the dense MLP, and the unified variant with the encoder-free vision
// tower.
#include "models/config_json.h"

namespace model::families {

using namespace config_json;

void gemma4Config(const ConfigInput& in, ModelConfig& cfg) {
    cfg.weight_prefix = "language_model.model";
    setFlags(cfg, true, true, true, false);
    cfg.gemma4_family = true;
    cfg.gemma4_unified = in.word.find("unified") != std::string_view::npos;
    cfg.rope_scaling_factor = 1.0f;
    cfg.ensureGemmaTerminators();
}

}  // namespace model::families
