// Qwen 3.5 ("qwen3_5_moe", "qwen3_5"): gated full attention every few layers
// between gated delta-net layers, optional experts, multimodal rotary
// sections and the Qwen-VL vision tower.
#include "models/config_json.h"

namespace model::families {

using namespace config_json;

namespace {

void readVisionTower(const Json& vision, ModelConfig& cfg) {
    cfg.qwen_vision = true;
    readInt(vision, "depth", cfg.tower_depth);
    readInt(vision, "hidden_size", cfg.tower_hidden_size);
    readInt(vision, "num_heads", cfg.tower_num_heads);
    readInt(vision, "intermediate_size", cfg.tower_intermediate_size);
    readInt(vision, "patch_size", cfg.tower_patch_size);
    readInt(vision, "temporal_patch_size", cfg.tower_temporal_patch_size);
    readInt(vision, "spatial_merge_size", cfg.tower_spatial_merge_size);
    readInt(vision, "num_position_embeddings", cfg.tower_num_position_embeddings);
    readInt(vision, "out_hidden_size", cfg.tower_out_hidden_size);
    if (cfg.tower_num_heads != 0) cfg.tower_head_dim = cfg.tower_hidden_size / cfg.tower_num_heads;
    if (cfg.tower_out_hidden_size == 0) cfg.tower_out_hidden_size = cfg.hidden_size;
}

}  // namespace

void qwen35MoeConfig(const ConfigInput& in, ModelConfig& cfg) {
    const Json& root = in.root;
    const Json& text = in.text;
    cfg.weight_prefix = "language_model.model";
    setFlags(cfg, true, false, false, true);
    cfg.sliding_window_enabled = false;
    cfg.attn_output_gate = true;
    qwenLikeRotary(text, cfg);
    if (const Json* vision = findObject(root, "vision_config")) readVisionTower(*vision, cfg);
    if (const Json* rope = findObject(text, "rope_parameters")) {
        readBool(*rope, "mrope_interleaved", cfg.mrope_interleaved);
        if (const Json* section = find(*rope, "mrope_section"); section && section->is_array()) {
            for (std::size_t i = 0; i < 3 && i < section->size(); ++i)
                if ((*section)[i].is_number_integer()) cfg.mrope_section[i] = low32((*section)[i]);
        }
    }
    readInt(root, "video_token_id", cfg.video_token_id);
    readInt(root, "vision_start_token_id", cfg.vision_start_token_id);
    readInt(root, "vision_end_token_id", cfg.vision_end_token_id);
}

}  // namespace model::families
