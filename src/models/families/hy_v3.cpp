// Hy3 ("hy_v3"): experts routed by sigmoid scores with a selection bias and
// an always-on shared MLP, the first layers dense.
#include "models/config_json.h"

namespace model::families {

using namespace config_json;

void hyV3Config(const ConfigInput& in, ModelConfig& cfg) {
    const Json& text = in.text;
    cfg.weight_prefix = "model";
    setFlags(cfg, true, false, false, true);
    cfg.sliding_window_enabled = false;
    qwenLikeRotary(text, cfg);
    readBool(text, "qk_norm", cfg.qk_norm);
    readBool(text, "route_norm", cfg.norm_topk_prob);
    readReal(text, "router_scaling_factor", cfg.routed_scaling_factor);
    readInt(text, "first_k_dense_replace", cfg.first_k_dense_replace);
    if (cfg.moe_intermediate_size == 0) readInt(text, "expert_hidden_dim", cfg.moe_intermediate_size);
    std::uint32_t shared = 0;
    if (readInt(text, "num_shared_experts", shared)) cfg.shared_expert_intermediate_size = shared * cfg.moe_intermediate_size;
    cfg.appendEosUnique(120025);
}

}  // namespace model::families
