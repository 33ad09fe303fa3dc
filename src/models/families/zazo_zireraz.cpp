// VEDI ("zazo_zireraz"): a dense decoder with a query-key scale factor, an
// output multiplier, layers without rotary embedding, and the VEDI vision
// tower.
#include "models/config_json.h"

namespace model::families {

using namespace config_json;

namespace {

void readVisionTower(const Json& root, const Json& vision, ModelConfig& cfg) {
    cfg.vedi_vision = true;
    readInt(vision, "num_hidden_layers", cfg.tower_depth);
    readInt(vision, "hidden_size", cfg.tower_hidden_size);
    readInt(vision, "num_attention_heads", cfg.tower_num_heads);
    readInt(vision, "intermediate_size", cfg.tower_intermediate_size);
    readInt(vision, "patch_size", cfg.tower_patch_size);
    readInt(vision, "patch_temporal", cfg.tower_temporal_patch_size);
    readInt(vision, "merge_size", cfg.tower_spatial_merge_size);
    readInt(vision, "pos_emb_height", cfg.tower_pos_emb_height);
    readReal(vision, "layer_norm_eps", cfg.tower_layer_norm_eps);
    if (const Json* rope = findObject(vision, "rope_parameters"))
        if (const Json* theta = find(*rope, "rope_theta")) cfg.tower_rope_theta = theta->is_number() ? theta->get<double>() : 0.0;
    if (const Json* types = find(vision, "layer_types"); types && types->is_array()) {
        for (std::size_t i = 0; i < types->size() && i < cfg.tower_layer_is_full_attention.size(); ++i)
            if ((*types)[i].is_string())
                cfg.tower_layer_is_full_attention[i] = (*types)[i].get<std::string>() == "full_attention";
    }
    if (cfg.tower_num_heads != 0) cfg.tower_head_dim = cfg.tower_hidden_size / cfg.tower_num_heads;
    cfg.tower_out_hidden_size = cfg.hidden_size;
    readInt(root, "projector_hidden_size", cfg.tower_projector_hidden_size);
    cfg.boi_token_id = 200080;
    cfg.eoi_token_id = 200081;
}

}  // namespace

void zazoZirerazConfig(const ConfigInput& in, ModelConfig& cfg) {
    const Json& text = in.text;
    cfg.weight_prefix = has(in.root, "text_config") ? "model.language_model" : "model";
    setFlags(cfg, false, true, false, true);
    cfg.qk_scale_factor = 3.87f;
    cfg.output_multiplier = 0.19611613f;
    cfg.post_norm_eps = 1e-8f;
    readReal(text, "qk_scale_factor", cfg.qk_scale_factor);
    readReal(text, "output_multiplier", cfg.output_multiplier);
    readReal(text, "post_norm_eps", cfg.post_norm_eps);
    if (!has(text, "rope_local_base_freq")) cfg.rope_local_base_freq = cfg.rope_theta;
    if (const Json* thetas = find(text, "layer_rope_theta"); thetas && thetas->is_array()) {
        for (std::size_t i = 0; i < thetas->size() && i < kMaxLayers; ++i)
            cfg.layer_no_rope[i] = realOf((*thetas)[i]) == 0.0f;
    }
    if (const Json* vision = findObject(in.root, "vision_config")) readVisionTower(in.root, *vision, cfg);
    cfg.ensureVediTerminators();
}

}  // namespace model::families
