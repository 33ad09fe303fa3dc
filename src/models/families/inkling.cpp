// Inkling ("inkling_mm_model"): attention without rotary embedding (short
// convolutions, relative-position logits and logarithmic query scaling carry
// position), local and global layers of one geometry, sigmoid-routed experts
// with shared experts, and a padded vocabulary.
#include <algorithm>

#include "base/logger.h"
#include "models/config_json.h"

namespace model::families {

using namespace config_json;

namespace {

// Converts a list of local layers into per-layer flags: with four layers and ids [0, 2], the flags
// become false, true, false, true. Without an array, has_layer_types and the flags stay untouched.
void readLocalLayers(const Json& text, ModelConfig& cfg) {
    const Json* local = find(text, "local_layer_ids");
    if (!local || !local->is_array()) return;
    cfg.has_layer_types = true;
    // All layers start as global, so those not listed keep full attention. num_hidden_layers must
    // already be set.
    for (std::size_t i = 0; i < std::min<std::size_t>(cfg.num_hidden_layers, kMaxLayers); ++i)
        cfg.layer_is_full_attention[i] = true;
    for (const Json& id : *local) {
        if (!id.is_number_integer()) continue;
        // The range is tested in the number's own signedness before the conversion to an index.
        // Otherwise -1 would wrap to a huge size_t and write far outside the array.
        if (id.is_number_unsigned() ? id.get<std::uint64_t>() < kMaxLayers
                                    : id.get<std::int64_t>() >= 0 && id.get<std::int64_t>() < 128)
            cfg.layer_is_full_attention[id.get<std::size_t>()] = false;
    }
}

// The sliding-attention geometry must equal the global one, and the gate
// activation must be sigmoid.
void checkSupported(const Json& text, const ModelConfig& cfg) {
    // Starting from the global values makes a file without the swa keys compare equal and pass.
    std::uint32_t swa_heads = cfg.num_attention_heads;
    std::uint32_t swa_kv_heads = cfg.num_key_value_heads;
    std::uint32_t swa_head_dim = cfg.head_dim;
    readIntStrict(text, "swa_num_attention_heads", swa_heads);
    readIntStrict(text, "swa_num_key_value_heads", swa_kv_heads);
    readIntStrict(text, "swa_head_dim", swa_head_dim);
    if (swa_heads != cfg.num_attention_heads || swa_kv_heads != cfg.num_key_value_heads || swa_head_dim != cfg.head_dim) {
        base::logging::err("inkling: sliding-attention geometry {}/{}/{} differs from global {}/{}/{} \xE2\x80\x94 not supported",
                     swa_heads, swa_kv_heads, swa_head_dim, cfg.num_attention_heads, cfg.num_key_value_heads, cfg.head_dim);
        failWith("UnsupportedInklingConfig");
    }
    if (const std::string* activation = findString(text, "gate_activation"); activation && *activation != "sigmoid") {
        base::logging::err("inkling: gate_activation '{}' not supported (sigmoid only)", *activation);
        failWith("UnsupportedInklingConfig");
    }
}

}  // namespace

// Several steps depend on order: values from the generic keys are moved before being overwritten,
// and checkSupported comes last.
void inklingConfig(const ConfigInput& in, ModelConfig& cfg) {
    const Json& text = in.text;
    cfg.weight_prefix = "model.llm";
    setFlags(cfg, true, false, false, true);
    cfg.has_vision_config = false;
    cfg.rope_scaling_factor = 1.0f;
    // In this family the generic intermediate_size is the expert width, so it is saved before the
    // dense width replaces it. With intermediate_size 1024 and dense_intermediate_size 4096,
    // experts get 1024 and dense layers 4096; swapping the two steps would give both 4096.
    cfg.moe_intermediate_size = cfg.intermediate_size;
    // Under the usual scalar^-0.5 attention scale, squaring makes the scale 1/head_dim: a head
    // size of 64 gives 4096, hence 1/64.
    cfg.query_pre_attn_scalar = cfg.head_dim * cfg.head_dim;
    if (readInt(text, "dense_intermediate_size", cfg.intermediate_size)) cfg.has_intermediate_size = true;
    readInt(text, "dense_mlp_idx", cfg.first_k_dense_replace);
    readInt(text, "n_routed_experts", cfg.num_experts);
    readInt(text, "n_shared_experts", cfg.n_shared_experts);
    readReal(text, "route_scale", cfg.routed_scaling_factor);
    readInt(text, "d_rel", cfg.d_rel);
    readInt(text, "rel_extent", cfg.rel_extent);
    readInt(text, "log_scaling_n_floor", cfg.log_scaling_n_floor);
    readReal(text, "log_scaling_alpha", cfg.log_scaling_alpha);
    readInt(text, "sconv_kernel_size", cfg.sconv_kernel_size);
    bool use_sconv = true;
    // A kernel size of 0 stands for no short convolution. This must follow the read of
    // sconv_kernel_size, which would otherwise restore the size.
    if (readBool(text, "use_sconv", use_sconv) && !use_sconv) cfg.sconv_kernel_size = 0;
    cfg.embed_norm = true;
    readBool(text, "use_embed_norm", cfg.embed_norm);
    // The window is switched on here just when the file gives its size; otherwise the earlier
    // setting stands.
    if (readInt(text, "sliding_window_size", cfg.sliding_window)) cfg.sliding_window_enabled = true;
    readLocalLayers(text, cfg);
    readReal(text, "logits_mup_width_multiplier", cfg.logits_mup_width_multiplier);
    readInt(text, "unpadded_vocab_size", cfg.unpadded_vocab_size);
    readInt(text, "model_max_length", cfg.max_position_embeddings);
    // Needs the final global head counts and head size in cfg to compare against.
    checkSupported(text, cfg);
}

}  // namespace model::families
