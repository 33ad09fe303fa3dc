// Laguna: per-layer query head counts, per-head attention gating, partial
// rotary with YaRN on full-attention layers, and biased expert selection.
#include <cmath>

#include "base/logger.h"
#include "models/config_json.h"

namespace model::families {

using namespace config_json;

namespace {

// YaRN applies only when rope_parameters.full_attention exists and its rope_type is "yarn";
// otherwise it returns early with the YaRN fields unchanged.
void readYarn(const Json& text, ModelConfig& cfg) {
    const Json* rope = findObject(text, "rope_parameters");
    const Json* full = rope ? findObject(*rope, "full_attention") : nullptr;
    if (!full) return;
    const std::string* type = findString(*full, "rope_type");
    if (!type || *type != "yarn") return;
    cfg.rope_yarn = true;
    readReal(*full, "factor", cfg.yarn_factor);
    readReal(*full, "beta_fast", cfg.yarn_beta_fast);
    readReal(*full, "beta_slow", cfg.yarn_beta_slow);
    // Attention magnitude correction, using the natural logarithm: a factor of 32 gives 0.1 *
    // 3.466 + 1, about 1.347. At a factor of 1 or less the field keeps its earlier value. The
    // factor must be read first.
    if (cfg.yarn_factor > 1.0f) cfg.yarn_mscale = 0.1f * std::log(cfg.yarn_factor) + 1.0f;
    readInt(*full, "original_max_position_embeddings", cfg.original_max_position_embeddings);
}

}  // namespace

void lagunaConfig(const ConfigInput& in, ModelConfig& cfg) {
    const Json& text = in.text;
    cfg.weight_prefix = "model";
    setFlags(cfg, true, false, false, true);
    cfg.rope_scaling_factor = 1.0f;
    // Falls back to the head size, which gives the common 1/sqrt(head_dim) scale, unless the file
    // sets its own scalar.
    if (!has(text, "query_pre_attn_scalar")) cfg.query_pre_attn_scalar = cfg.head_dim;
    readReal(text, "partial_rotary_factor", cfg.partial_rotary_factor);
    readBool(text, "norm_topk_prob", cfg.norm_topk_prob);
    readReal(text, "moe_routed_scaling_factor", cfg.routed_scaling_factor);
    readReal(text, "moe_router_logit_softcapping", cfg.moe_router_logit_softcapping);
    // Zero means no softcapping and passes; a positive cap is refused.
    if (cfg.moe_router_logit_softcapping > 0.0f) {
        base::logging::err("laguna: moe_router_logit_softcapping > 0 not supported in v1 (got {})", cfg.moe_router_logit_softcapping);
        failWith("UnsupportedLagunaConfig");
    }
    // Both spellings of per-head are accepted, and a file that names no gating passes.
    if (const std::string* gating = findString(text, "gating"); gating && *gating != "per-head" && *gating != "per_head") {
        base::logging::err("laguna: only per-head attention gating supported (got '{}')", *gating);
        failWith("UnsupportedLagunaConfig");
    }
    // Slot i holds the query head count of layer i. Entries that are not integers leave their slot
    // unchanged, and those beyond kMaxLayers are ignored.
    if (const Json* heads = find(text, "num_attention_heads_per_layer"); heads && heads->is_array()) {
        cfg.has_heads_per_layer = true;
        for (std::size_t i = 0; i < heads->size() && i < kMaxLayers; ++i)
            if ((*heads)[i].is_number_integer()) cfg.heads_per_layer[i] = low32((*heads)[i]);
    }
    readYarn(text, cfg);
}

}  // namespace model::families
