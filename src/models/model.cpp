#include "models/model.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/switches.h"
#include "models/files.h"
#include "models/mlx_helpers.h"
#include "mx/io.h"
#include "mx/ops.h"

namespace model {

using Json = nlohmann::json;

std::string_view poolingName(Pooling pooling) {
    switch (pooling) {
        case Pooling::mean: return "mean";
        case Pooling::cls: return "cls";
        case Pooling::last_token: return "last_token";
    }
    return "mean";
}

void ModelConfig::appendEos(std::uint32_t id) {
    if (eos_count < kMaxEos) eos_token_ids[eos_count++] = id;
}

void ModelConfig::appendEosUnique(std::uint32_t id) {
    if (std::find(eos_token_ids.begin(), eos_token_ids.begin() + eos_count, id) != eos_token_ids.begin() + eos_count) return;
    appendEos(id);
}

void ModelConfig::ensureGemmaTerminators() {
    appendEosUnique(1);
    appendEosUnique(106);
}

void ModelConfig::ensureVediTerminators() {
    appendEosUnique(200001);
    appendEosUnique(200008);
}

namespace {

// A configuration that cannot be used; caught at the parser's boundary.
struct ConfigFailure {
    base::Error error;
};

[[noreturn]] void failWith(std::string name, std::string detail = {}) {
    throw ConfigFailure{base::Error{std::move(name), std::move(detail)}};
}

const Json* find(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool has(const Json& object, std::string_view key) { return find(object, key) != nullptr; }

const Json* findObject(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    return value && value->is_object() ? value : nullptr;
}

std::uint32_t low32(const Json& value) {
    if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
}

// int: only a JSON integer is taken; the low 32 bits are stored.
bool readInt(const Json& object, std::string_view key, std::uint32_t& field) {
    const Json* value = find(object, key);
    if (!value || !value->is_number_integer()) return false;
    field = low32(*value);
    return true;
}

// int*: the key must hold an unsigned 32-bit integer; null counts as absent,
// any other value is a configuration error.
bool readIntStrict(const Json& object, std::string_view key, std::uint32_t& field) {
    const Json* value = find(object, key);
    if (!value || value->is_null()) return false;
    bool ok = value->is_number_unsigned() ? value->get<std::uint64_t>() <= 0xFFFFFFFFull
              : value->is_number_integer() ? value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= 0xFFFFFFFFll
                                           : false;
    if (!ok) failWith("InvalidConfig", fmt::format("\"{}\" must be a non-negative integer below 2^32", key));
    field = low32(*value);
    return true;
}

// real: a float is narrowed, an integer converted, anything else gives 0.0.
float realOf(const Json& value) {
    if (value.is_number()) return static_cast<float>(value.get<double>());
    return 0.0f;
}

bool readReal(const Json& object, std::string_view key, float& field) {
    const Json* value = find(object, key);
    if (!value) return false;
    field = realOf(*value);
    return true;
}

bool readBool(const Json& object, std::string_view key, bool& field) {
    const Json* value = find(object, key);
    if (!value || !value->is_boolean()) return false;
    field = value->get<bool>();
    return true;
}

const std::string* findString(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// Appends an integer or each integer element of an array to the eos list.
void readEos(const Json& value, ModelConfig& cfg) {
    if (value.is_number_integer()) {
        cfg.appendEos(low32(value));
    } else if (value.is_array()) {
        for (const Json& item : value)
            if (item.is_number_integer()) cfg.appendEos(low32(item));
    }
}

// Treats null as absent and refuses other non-object values of an object key.
const Json* objectKey(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value || value->is_null()) return nullptr;
    if (!value->is_object()) failWith("InvalidConfig", fmt::format("\"{}\" must be an object", key));
    return value;
}

void readGenericKeys(const Json& root, const Json& text, ModelConfig& cfg) {
    readIntStrict(text, "vocab_size", cfg.vocab_size);
    readIntStrict(text, "hidden_size", cfg.hidden_size);
    if (readIntStrict(text, "intermediate_size", cfg.intermediate_size)) cfg.has_intermediate_size = true;
    readIntStrict(text, "num_hidden_layers", cfg.num_hidden_layers);
    readIntStrict(text, "num_attention_heads", cfg.num_attention_heads);
    readIntStrict(text, "num_key_value_heads", cfg.num_key_value_heads);
    readIntStrict(text, "head_dim", cfg.head_dim);
    readIntStrict(text, "max_position_embeddings", cfg.max_position_embeddings);
    readReal(text, "rms_norm_eps", cfg.rms_norm_eps);
    readReal(text, "rope_theta", cfg.rope_theta);
    readIntStrict(text, "query_pre_attn_scalar", cfg.query_pre_attn_scalar);
    readInt(text, "num_experts", cfg.num_experts);
    readInt(text, "num_experts_per_tok", cfg.num_experts_per_tok);
    readInt(text, "top_k_experts", cfg.num_experts_per_tok);
    readInt(text, "moe_intermediate_size", cfg.moe_intermediate_size);
    readInt(text, "shared_expert_intermediate_size", cfg.shared_expert_intermediate_size);
    readInt(text, "first_k_dense_replace", cfg.first_k_dense_replace);
    readBool(text, "norm_topk_prob", cfg.norm_topk_prob);
    readReal(text, "routed_scaling_factor", cfg.routed_scaling_factor);
    readIntStrict(text, "linear_num_key_heads", cfg.linear_num_key_heads);
    readIntStrict(text, "linear_num_value_heads", cfg.linear_num_value_heads);
    readIntStrict(text, "linear_key_head_dim", cfg.linear_key_head_dim);
    readIntStrict(text, "linear_value_head_dim", cfg.linear_value_head_dim);
    readIntStrict(text, "linear_conv_kernel_dim", cfg.linear_conv_kernel_dim);
    readIntStrict(text, "full_attention_interval", cfg.full_attention_interval);
    readBool(text, "attn_output_gate", cfg.attn_output_gate);
    bool bidirectional = false;
    if (readBool(text, "use_bidirectional_attention", bidirectional) && bidirectional) {
        cfg.bidirectional_attention = true;
        cfg.embedding_only = true;
    }
    if (const std::string* mode = findString(root, "pooling_mode")) {
        if (*mode == "mean") cfg.pooling = Pooling::mean;
        else if (*mode == "cls") cfg.pooling = Pooling::cls;
        else if (*mode == "last_token") cfg.pooling = Pooling::last_token;
        else failWith("UnsupportedPoolingMode");
    }
    if (const Json* bos = find(text, "bos_token_id"); bos && bos->is_number_integer()) {
        if (bos->is_number_unsigned() || bos->get<std::int64_t>() >= 0) cfg.bos_token_id = low32(*bos);
    }
    if (const Json* rope = findObject(text, "rope_parameters")) {
        readReal(*rope, "rope_theta", cfg.rope_theta);
        readReal(*rope, "partial_rotary_factor", cfg.partial_rotary_factor);
    }
    if (const Json* window = find(text, "sliding_window")) {
        if (window->is_null()) {
            cfg.sliding_window_enabled = false;
        } else {
            readIntStrict(text, "sliding_window", cfg.sliding_window);
            cfg.sliding_window_enabled = true;
        }
    }
    readIntStrict(text, "sliding_window_pattern", cfg.sliding_window_pattern);
    readReal(text, "rope_local_base_freq", cfg.rope_local_base_freq);
    if (const Json* scaling = findObject(text, "rope_scaling")) readReal(*scaling, "factor", cfg.rope_scaling_factor);
    if (const Json* types = find(text, "layer_types"); types && types->is_array()) {
        cfg.has_layer_types = true;
        for (std::size_t i = 0; i < types->size() && i < kMaxLayers; ++i)
            if ((*types)[i].is_string()) cfg.layer_is_full_attention[i] = (*types)[i].get<std::string>() == "full_attention";
    }
    readInt(text, "global_head_dim", cfg.global_head_dim);
    readInt(text, "num_global_key_value_heads", cfg.num_global_key_value_heads);
    readInt(text, "num_kv_shared_layers", cfg.num_kv_shared_layers);
    readBool(text, "attention_k_eq_v", cfg.attention_k_eq_v);
    readReal(text, "final_logit_softcapping", cfg.final_logit_softcapping);
    readInt(text, "hidden_size_per_layer_input", cfg.hidden_size_per_layer_input);

    // Nested rotary parameters: the object's own values win over the nested ones.
    if (const Json* rope = findObject(text, "rope_parameters")) {
        if (const Json* full = findObject(*rope, "full_attention")) {
            readReal(*full, "rope_theta", cfg.rope_theta);
            readReal(*full, "partial_rotary_factor", cfg.full_attention_partial_rotary_factor);
            const std::string* type = findString(*full, "rope_type");
            if (type && *type == "proportional") {
                cfg.rope_proportional = true;
                readReal(*full, "factor", cfg.rope_proportional_factor);
            }
        }
        if (const Json* sliding = findObject(*rope, "sliding_attention"))
            readReal(*sliding, "rope_theta", cfg.rope_local_base_freq);
        readReal(*rope, "rope_theta", cfg.rope_theta);
        readReal(*rope, "partial_rotary_factor", cfg.partial_rotary_factor);
    }

    readBool(root, "tie_word_embeddings", cfg.tie_word_embeddings);
    readBool(text, "tie_word_embeddings", cfg.tie_word_embeddings);
    if (cfg.max_position_embeddings == 0) readInt(root, "max_position_embeddings", cfg.max_position_embeddings);

    if (const Json* quant = objectKey(root, "quantization")) {
        readIntStrict(*quant, "bits", cfg.quant_bits);
        readIntStrict(*quant, "group_size", cfg.quant_group_size);
        if (const std::string* mode = findString(*quant, "mode")) {
            if (*mode == "affine") cfg.quant_mode = QuantMode::affine;
            else if (*mode == "nvfp4") cfg.quant_mode = QuantMode::nvfp4;
            else if (*mode == "mxfp4") cfg.quant_mode = QuantMode::mxfp4;
            else if (*mode == "mxfp8") cfg.quant_mode = QuantMode::mxfp8;
            else {
                base::logging::err("unsupported quantization mode '{}' (supported: affine, nvfp4, mxfp4, mxfp8)", *mode);
                failWith("UnsupportedQuantMode");
            }
        }
        if (cfg.quant_mode == QuantMode::affine && cfg.quant_bits != 0) {
            static constexpr std::uint32_t kBits[] = {2, 3, 4, 5, 6, 8};
            if (std::find(std::begin(kBits), std::end(kBits), cfg.quant_bits) == std::end(kBits)) {
                base::logging::err("unsupported affine quantization: {}-bit (this MLX runtime supports 2, 3, 4, 5, 6, 8)",
                             cfg.quant_bits);
                failWith("UnsupportedQuantBits");
            }
        }
    }

    if (const Json* eos = find(root, "eos_token_id")) readEos(*eos, cfg);

    if (const Json* vision = findObject(root, "vision_config")) {
        cfg.has_vision_config = true;
        readInt(*vision, "hidden_size", cfg.vision_hidden_size);
        readInt(*vision, "num_hidden_layers", cfg.vision_num_layers);
        readInt(*vision, "num_attention_heads", cfg.vision_num_heads);
        readInt(*vision, "head_dim", cfg.vision_head_dim);
        readInt(*vision, "global_head_dim", cfg.vision_head_dim);
        readInt(*vision, "intermediate_size", cfg.vision_intermediate_size);
        readInt(*vision, "patch_size", cfg.vision_patch_size);
        readInt(*vision, "pooling_kernel_size", cfg.vision_pooling_kernel_size);
        readInt(*vision, "default_output_length", cfg.vision_output_length);
        readInt(*vision, "position_embedding_size", cfg.vision_position_embedding_size);
        if (const Json* rope = findObject(*vision, "rope_parameters")) readReal(*rope, "rope_theta", cfg.vision_rope_theta);
        readBool(*vision, "use_clipped_linears", cfg.use_clipped_linears);
        readInt(*vision, "mm_embed_dim", cfg.mm_embed_dim);
        readInt(*vision, "model_patch_size", cfg.model_patch_size);
        readInt(*vision, "num_soft_tokens", cfg.vision_output_length);
        readInt(*vision, "mm_posemb_size", cfg.mm_posemb_size);
    }

    if (const Json* audio = findObject(root, "audio_config")) {
        readInt(*audio, "audio_embed_dim", cfg.audio_embed_dim);
        readInt(*audio, "audio_samples_per_token", cfg.audio_samples_per_token);
    }

    readInt(root, "audio_token_id", cfg.audio_token_id);
    readInt(root, "boa_token_id", cfg.boa_token_id);
    readInt(root, "eoa_token_index", cfg.eoa_token_id);
    if (cfg.eoa_token_id == 0) readInt(root, "eoa_token_id", cfg.eoa_token_id);
    readInt(root, "image_token_id", cfg.image_token_id);
    if (cfg.image_token_id == 0) readInt(root, "image_token_index", cfg.image_token_id);
    readInt(root, "boi_token_id", cfg.boi_token_id);
    readInt(root, "eoi_token_id", cfg.eoi_token_id);
}

// ---- family blocks ----

void setFlags(ModelConfig& cfg, bool qk_norm, bool post_attention_norms, bool scale_embeddings, bool silu) {
    cfg.qk_norm = qk_norm;
    cfg.post_attention_norms = post_attention_norms;
    cfg.scale_embeddings = scale_embeddings;
    cfg.silu_activation = silu;
}

std::uint32_t divideOrZero(std::uint32_t a, std::uint32_t b) { return b == 0 ? 0 : a / b; }

// The rotary and score-scale rules shared by the Qwen-like blocks.
void qwenLikeRotary(const Json& text, ModelConfig& cfg) {
    cfg.rope_scaling_factor = 1.0f;
    cfg.rope_local_base_freq = cfg.rope_theta;
    if (!has(text, "query_pre_attn_scalar")) cfg.query_pre_attn_scalar = cfg.head_dim;
}

void gemma3Block(const Json& root, const Json& text, ModelConfig& cfg) {
    if (!has(text, "num_attention_heads")) cfg.num_attention_heads = 8;
    if (!has(text, "num_key_value_heads")) cfg.num_key_value_heads = 4;
    if (!has(text, "head_dim")) cfg.head_dim = 256;
    cfg.model_type = "gemma3";
    cfg.weight_prefix = has(root, "text_config") ? "language_model.model" : "model";
    setFlags(cfg, true, true, true, false);
    cfg.tie_word_embeddings = true;
    const Json* scaling = find(text, "rope_scaling");
    bool has_factor = scaling && scaling->is_object() && has(*scaling, "factor");
    if (cfg.rope_scaling_factor == 1.0f && !has_factor) cfg.rope_scaling_factor = 8.0f;
    cfg.ensureGemmaTerminators();
}

void gemma4Block(std::string_view word, ModelConfig& cfg) {
    cfg.model_type = "gemma4";
    cfg.weight_prefix = "language_model.model";
    setFlags(cfg, true, true, true, false);
    cfg.gemma4_family = true;
    cfg.gemma4_unified = word.find("unified") != std::string_view::npos;
    cfg.rope_scaling_factor = 1.0f;
    cfg.ensureGemmaTerminators();
}

void diffusionGemmaBlock(const Json& root, ModelConfig& cfg) {
    cfg.model_type = "diffusion_gemma";
    cfg.weight_prefix = "model.decoder";
    setFlags(cfg, true, true, true, false);
    cfg.gemma4_family = true;
    cfg.attention_k_eq_v = true;
    cfg.rope_scaling_factor = 1.0f;
    readInt(root, "canvas_length", cfg.canvas_length);
    if (cfg.canvas_length == 0) cfg.canvas_length = 256;
    if (const Json* gen = findObject(root, "generation_config")) {
        readInt(*gen, "max_denoising_steps", cfg.max_denoising_steps);
        readReal(*gen, "t_min", cfg.t_min);
        readReal(*gen, "t_max", cfg.t_max);
        readReal(*gen, "confidence_threshold", cfg.confidence_threshold);
        readInt(*gen, "stability_threshold", cfg.stability_threshold);
        readInt(*gen, "pad_token_id", cfg.pad_token_id);
        if (const Json* sampler = findObject(*gen, "sampler_config")) readReal(*sampler, "entropy_bound", cfg.entropy_bound);
        if (cfg.eos_count == 0)
            if (const Json* eos = find(*gen, "eos_token_id")) readEos(*eos, cfg);
    }
    cfg.has_vision_config = false;
    cfg.ensureGemmaTerminators();
}

void vediBlock(const Json& root, const Json& text, ModelConfig& cfg) {
    cfg.model_type = "zazo_zireraz";
    cfg.weight_prefix = has(root, "text_config") ? "model.language_model" : "model";
    setFlags(cfg, false, true, false, true);
    cfg.vedi_family = true;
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
    if (const Json* vision = findObject(root, "vision_config")) {
        cfg.vedi_vision = true;
        readInt(*vision, "num_hidden_layers", cfg.tower_depth);
        readInt(*vision, "hidden_size", cfg.tower_hidden_size);
        readInt(*vision, "num_attention_heads", cfg.tower_num_heads);
        readInt(*vision, "intermediate_size", cfg.tower_intermediate_size);
        readInt(*vision, "patch_size", cfg.tower_patch_size);
        readInt(*vision, "patch_temporal", cfg.tower_temporal_patch_size);
        readInt(*vision, "merge_size", cfg.tower_spatial_merge_size);
        readInt(*vision, "pos_emb_height", cfg.tower_pos_emb_height);
        readReal(*vision, "layer_norm_eps", cfg.tower_layer_norm_eps);
        if (const Json* rope = findObject(*vision, "rope_parameters"))
            if (const Json* theta = find(*rope, "rope_theta"))
                cfg.tower_rope_theta = theta->is_number() ? theta->get<double>() : 0.0;
        if (const Json* types = find(*vision, "layer_types"); types && types->is_array()) {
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
    cfg.ensureVediTerminators();
}

void qwen35Block(const Json& root, const Json& text, ModelConfig& cfg) {
    cfg.model_type = "qwen3_5_moe";
    cfg.weight_prefix = "language_model.model";
    setFlags(cfg, true, false, false, true);
    cfg.sliding_window_enabled = false;
    cfg.attn_output_gate = true;
    qwenLikeRotary(text, cfg);
    if (const Json* vision = findObject(root, "vision_config")) {
        cfg.qwen_vision = true;
        readInt(*vision, "depth", cfg.tower_depth);
        readInt(*vision, "hidden_size", cfg.tower_hidden_size);
        readInt(*vision, "num_heads", cfg.tower_num_heads);
        readInt(*vision, "intermediate_size", cfg.tower_intermediate_size);
        readInt(*vision, "patch_size", cfg.tower_patch_size);
        readInt(*vision, "temporal_patch_size", cfg.tower_temporal_patch_size);
        readInt(*vision, "spatial_merge_size", cfg.tower_spatial_merge_size);
        readInt(*vision, "num_position_embeddings", cfg.tower_num_position_embeddings);
        readInt(*vision, "out_hidden_size", cfg.tower_out_hidden_size);
        if (cfg.tower_num_heads != 0) cfg.tower_head_dim = cfg.tower_hidden_size / cfg.tower_num_heads;
        if (cfg.tower_out_hidden_size == 0) cfg.tower_out_hidden_size = cfg.hidden_size;
    }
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

void qwen3MoeBlock(const Json& text, ModelConfig& cfg) {
    cfg.model_type = "qwen3_moe";
    cfg.weight_prefix = "model";
    setFlags(cfg, true, false, false, true);
    cfg.sliding_window_enabled = false;
    qwenLikeRotary(text, cfg);
}

void hyV3Block(const Json& text, ModelConfig& cfg) {
    cfg.model_type = "hy_v3";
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

void lagunaBlock(const Json& text, ModelConfig& cfg) {
    cfg.model_type = "laguna";
    cfg.weight_prefix = "model";
    setFlags(cfg, true, false, false, true);
    cfg.rope_scaling_factor = 1.0f;
    if (!has(text, "query_pre_attn_scalar")) cfg.query_pre_attn_scalar = cfg.head_dim;
    readReal(text, "partial_rotary_factor", cfg.partial_rotary_factor);
    readBool(text, "norm_topk_prob", cfg.norm_topk_prob);
    readReal(text, "moe_routed_scaling_factor", cfg.routed_scaling_factor);
    readReal(text, "moe_router_logit_softcapping", cfg.moe_router_logit_softcapping);
    if (cfg.moe_router_logit_softcapping > 0.0f) {
        base::logging::err("laguna: moe_router_logit_softcapping > 0 not supported in v1 (got {})", cfg.moe_router_logit_softcapping);
        failWith("UnsupportedLagunaConfig");
    }
    if (const std::string* gating = findString(text, "gating"); gating && *gating != "per-head" && *gating != "per_head") {
        base::logging::err("laguna: only per-head attention gating supported (got '{}')", *gating);
        failWith("UnsupportedLagunaConfig");
    }
    if (const Json* heads = find(text, "num_attention_heads_per_layer"); heads && heads->is_array()) {
        cfg.has_heads_per_layer = true;
        for (std::size_t i = 0; i < heads->size() && i < kMaxLayers; ++i)
            if ((*heads)[i].is_number_integer()) cfg.heads_per_layer[i] = low32((*heads)[i]);
    }
    if (const Json* rope = findObject(text, "rope_parameters")) {
        if (const Json* full = findObject(*rope, "full_attention")) {
            const std::string* type = findString(*full, "rope_type");
            if (type && *type == "yarn") {
                cfg.rope_yarn = true;
                readReal(*full, "factor", cfg.yarn_factor);
                readReal(*full, "beta_fast", cfg.yarn_beta_fast);
                readReal(*full, "beta_slow", cfg.yarn_beta_slow);
                if (cfg.yarn_factor > 1.0f) cfg.yarn_mscale = 0.1f * std::log(cfg.yarn_factor) + 1.0f;
                readInt(*full, "original_max_position_embeddings", cfg.original_max_position_embeddings);
            }
        }
    }
}

void inklingBlock(const Json& text, ModelConfig& cfg) {
    cfg.model_type = "inkling_mm_model";
    cfg.weight_prefix = "model.llm";
    setFlags(cfg, true, false, false, true);
    cfg.has_vision_config = false;
    cfg.rope_scaling_factor = 1.0f;
    cfg.moe_intermediate_size = cfg.intermediate_size;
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
    if (readBool(text, "use_sconv", use_sconv) && !use_sconv) cfg.sconv_kernel_size = 0;
    cfg.embed_norm = true;
    readBool(text, "use_embed_norm", cfg.embed_norm);
    if (readInt(text, "sliding_window_size", cfg.sliding_window)) cfg.sliding_window_enabled = true;
    if (const Json* local = find(text, "local_layer_ids"); local && local->is_array()) {
        cfg.has_layer_types = true;
        for (std::size_t i = 0; i < std::min<std::size_t>(cfg.num_hidden_layers, kMaxLayers); ++i)
            cfg.layer_is_full_attention[i] = true;
        for (const Json& id : *local) {
            if (!id.is_number_integer()) continue;
            if (id.is_number_unsigned() ? id.get<std::uint64_t>() < kMaxLayers
                                        : id.get<std::int64_t>() >= 0 && id.get<std::int64_t>() < 128)
                cfg.layer_is_full_attention[id.get<std::size_t>()] = false;
        }
    }
    readReal(text, "logits_mup_width_multiplier", cfg.logits_mup_width_multiplier);
    readInt(text, "unpadded_vocab_size", cfg.unpadded_vocab_size);
    readInt(text, "model_max_length", cfg.max_position_embeddings);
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

void deepseekV4Block(const Json& text, ModelConfig& cfg) {
    cfg.model_type = "deepseek_v4";
    cfg.weight_prefix = "";
    setFlags(cfg, false, false, false, true);
    readInt(text, "n_routed_experts", cfg.num_experts);
    readInt(text, "num_hash_layers", cfg.num_hash_layers);
    readReal(text, "routed_scaling_factor", cfg.routed_scaling_factor);
    readBool(text, "norm_topk_prob", cfg.norm_topk_prob);
    readInt(text, "q_lora_rank", cfg.q_lora_rank);
    readInt(text, "o_lora_rank", cfg.o_lora_rank);
    readInt(text, "o_groups", cfg.o_groups);
    readInt(text, "qk_rope_head_dim", cfg.qk_rope_head_dim);
    readInt(text, "index_n_heads", cfg.index_n_heads);
    readInt(text, "index_head_dim", cfg.index_head_dim);
    readInt(text, "index_topk", cfg.index_topk);
    readInt(text, "hc_mult", cfg.hc_mult);
    readInt(text, "hc_sinkhorn_iters", cfg.hc_sinkhorn_iters);
    readReal(text, "hc_eps", cfg.hc_eps);
    readReal(text, "swiglu_limit", cfg.swiglu_limit);
    readReal(text, "compress_rope_theta", cfg.compress_rope_theta);
    readInt(text, "num_nextn_predict_layers", cfg.num_nextn_predict_layers);
    readInt(text, "dspark_block_size", cfg.dspark_block_size);
    readInt(text, "dspark_noise_token_id", cfg.dspark_noise_token_id);
    readInt(text, "dspark_markov_rank", cfg.dspark_markov_rank);
    if (const Json* ids = find(text, "dspark_target_layer_ids"); ids && ids->is_array()) {
        for (std::size_t i = 0; i < ids->size() && i < cfg.dspark_target_layer_ids.size(); ++i)
            if ((*ids)[i].is_number_integer()) cfg.dspark_target_layer_ids[i] = static_cast<std::uint8_t>(low32((*ids)[i]));
        cfg.dspark_target_layer_count = static_cast<std::uint32_t>(std::min<std::size_t>(ids->size(), 8));
    }
    if (const Json* ratios = find(text, "compress_ratios"); ratios && ratios->is_array()) {
        for (std::size_t i = 0; i < ratios->size() && i < kMaxLayers; ++i)
            if ((*ratios)[i].is_number_integer()) cfg.compress_ratios[i] = static_cast<std::uint8_t>(low32((*ratios)[i]));
        cfg.compress_ratio_count = static_cast<std::uint32_t>(std::min<std::size_t>(ratios->size(), kMaxLayers));
    }
    if (const Json* scaling = findObject(text, "rope_scaling")) {
        cfg.rope_yarn = true;
        readReal(*scaling, "factor", cfg.yarn_factor);
        readReal(*scaling, "beta_fast", cfg.yarn_beta_fast);
        readReal(*scaling, "beta_slow", cfg.yarn_beta_slow);
        readInt(*scaling, "original_max_position_embeddings", cfg.original_max_position_embeddings);
    }
    if (const std::string* scoring = findString(text, "scoring_func"); scoring && *scoring != "sqrtsoftplus") {
        base::logging::err("deepseek_v4: scoring_func '{}' not supported (sqrtsoftplus only)", *scoring);
        failWith("UnsupportedDsv4Config");
    }
    if (const std::string* method = findString(text, "topk_method"); method && *method != "noaux_tc") {
        base::logging::err("deepseek_v4: topk_method '{}' not supported (noaux_tc only)", *method);
        failWith("UnsupportedDsv4Config");
    }
    if (const Json* shared = find(text, "n_shared_experts"); shared && shared->is_number_integer()) {
        bool one = shared->is_number_unsigned() ? shared->get<std::uint64_t>() == 1 : shared->get<std::int64_t>() == 1;
        if (!one) {
            base::logging::err("deepseek_v4: n_shared_experts {} not supported (exactly 1)", shared->dump());
            failWith("UnsupportedDsv4Config");
        }
    }
    if (cfg.num_key_value_heads != 1) {
        base::logging::err("deepseek_v4: num_key_value_heads {} not supported (single shared KV latent)", cfg.num_key_value_heads);
        failWith("UnsupportedDsv4Config");
    }
    if (cfg.num_nextn_predict_layers != 0 && cfg.dspark_block_size == 0) {
        base::logging::err(
            "deepseek_v4: this is the superseded PREVIEW checkpoint (num_nextn_predict_layers={}, no dspark_* config). "
            "Use DeepSeek-V4-Flash-0731 or later.",
            cfg.num_nextn_predict_layers);
        failWith("UnsupportedDsv4Config");
    }
}

void qwen3NextBlock(const Json& text, ModelConfig& cfg) {
    cfg.model_type = "qwen3_next";
    cfg.weight_prefix = "model";
    setFlags(cfg, true, false, false, true);
    cfg.sliding_window_enabled = false;
    cfg.attn_output_gate = true;
    readReal(text, "partial_rotary_factor", cfg.partial_rotary_factor);
    qwenLikeRotary(text, cfg);
}

void appendTextEosWhenEmpty(const Json& text, ModelConfig& cfg) {
    if (cfg.eos_count != 0) return;
    if (const Json* eos = find(text, "eos_token_id"); eos && eos->is_number_integer()) cfg.appendEos(low32(*eos));
}

void lfm2Block(const Json& root, const Json& text, ModelConfig& cfg) {
    cfg.model_type = "lfm2";
    cfg.weight_prefix = has(root, "text_config") ? "language_model.model" : "model";
    setFlags(cfg, true, false, false, true);
    cfg.sliding_window_enabled = false;
    cfg.is_hybrid = true;
    cfg.embed_norm = false;
    cfg.final_norm = true;
    cfg.rope_scaling_factor = 1.0f;
    cfg.rope_local_base_freq = cfg.rope_theta;
    if (cfg.head_dim == 256) cfg.head_dim = divideOrZero(cfg.hidden_size, cfg.num_attention_heads);
    cfg.query_pre_attn_scalar = cfg.head_dim;
    cfg.tie_word_embeddings = true;
    readBool(text, "tie_embedding", cfg.tie_word_embeddings);
    readReal(text, "norm_eps", cfg.rms_norm_eps);
    if (const Json* conv = find(text, "conv_dim")) cfg.conv_dim = conv->is_number_integer() ? low32(*conv) : 0;
    if (const Json* types = find(text, "layer_types"); types && types->is_array()) {
        for (std::size_t i = 0; i < types->size() && i < kMaxLayers; ++i)
            if ((*types)[i].is_string()) cfg.layer_kind[i] = (*types)[i].get<std::string>() == "conv" ? 1 : 0;
    }
    appendTextEosWhenEmpty(text, cfg);
}

void nemotronHBlock(const Json& text, ModelConfig& cfg) {
    cfg.model_type = "nemotron_h";
    cfg.weight_prefix = "backbone";
    setFlags(cfg, false, false, false, true);
    cfg.sliding_window_enabled = false;
    cfg.is_hybrid = true;
    cfg.final_norm = true;
    cfg.rope_scaling_factor = 1.0f;
    cfg.rope_local_base_freq = cfg.rope_theta;
    cfg.query_pre_attn_scalar = cfg.head_dim;
    // The Mamba-2 layers carry the position: the attention layers use none
    // unless the file asks for rotary ("rope_theta" alone does not).
    const std::string* position = findString(text, "position_embedding_type");
    cfg.hybrid_attention_rope = position && *position == "rope";
    if (!readReal(text, "rms_norm_eps", cfg.rms_norm_eps)) readReal(text, "layer_norm_epsilon", cfg.rms_norm_eps);
    auto intOr = [&](std::string_view key, std::uint32_t& field, std::uint32_t fallback) {
        if (const Json* value = find(text, key)) field = value->is_number_integer() ? low32(*value) : fallback;
    };
    intOr("mamba_num_heads", cfg.mamba_num_heads, 0);
    intOr("mamba_head_dim", cfg.mamba_head_dim, 0);
    intOr("n_groups", cfg.ssm_n_groups, 8);
    intOr("ssm_state_size", cfg.ssm_state_size, 128);
    intOr("conv_kernel", cfg.ssm_conv_kernel, 4);
    intOr("expand", cfg.mamba_expand, 2);
    intOr("chunk_size", cfg.ssm_chunk_size, 256);
    if (const Json* limit = find(text, "time_step_limit"); limit && limit->is_array() && limit->size() >= 2) {
        cfg.time_step_min = realOf((*limit)[0]);
        cfg.time_step_max = realOf((*limit)[1]);
    }
    if (const std::string* pattern = findString(text, "hybrid_override_pattern")) {
        for (std::size_t i = 0; i < pattern->size() && i < kMaxLayers; ++i) {
            char c = (*pattern)[i];
            cfg.layer_kind[i] = c == 'M' ? 2 : c == '-' ? 3 : c == 'E' ? 4 : 0;
        }
    }
    appendTextEosWhenEmpty(text, cfg);
}

void bertBlock(const Json& text, ModelConfig& cfg) {
    cfg.model_type = "bert";
    cfg.weight_prefix = "";
    setFlags(cfg, false, false, false, false);
    cfg.sliding_window_enabled = false;
    cfg.embedding_only = true;
    cfg.tie_word_embeddings = true;
    cfg.head_dim = divideOrZero(cfg.hidden_size, cfg.num_attention_heads);
    cfg.num_key_value_heads = cfg.num_attention_heads;
    cfg.query_pre_attn_scalar = cfg.head_dim;
    readReal(text, "layer_norm_eps", cfg.layer_norm_eps);
    if (const Json* types = find(text, "type_vocab_size"))
        cfg.type_vocab_size = types->is_number_integer() ? low32(*types) : 2;
}

void genericBlock(std::string_view word, const Json& text, ModelConfig& cfg) {
    bool known = word == "qwen3" || word == "qwen2" || word == "llama" || word == "mistral";
    cfg.model_type = known ? std::string(word) : "unknown";
    cfg.weight_prefix = "model";
    setFlags(cfg, cfg.model_type == "qwen3", false, false, false);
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

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

void applyFamilyBlock(std::string_view word, const Json& root, const Json& text, ModelConfig& cfg) {
    if (oneOf(word, {"gemma3", "gemma3_text"})) gemma3Block(root, text, cfg);
    else if (oneOf(word, {"gemma4", "gemma4_text", "gemma4_unified", "gemma4_unified_text"})) gemma4Block(word, cfg);
    else if (word == "diffusion_gemma") diffusionGemmaBlock(root, cfg);
    else if (oneOf(word, {"zazo_zireraz", "zazo_zireraz_text"})) vediBlock(root, text, cfg);
    else if (oneOf(word, {"qwen3_5_moe", "qwen3_5", "qwen3_5_moe_text", "qwen3_5_text"})) qwen35Block(root, text, cfg);
    else if (oneOf(word, {"qwen3_moe", "qwen3_moe_text"})) qwen3MoeBlock(text, cfg);
    else if (word == "hy_v3") hyV3Block(text, cfg);
    else if (word == "laguna") lagunaBlock(text, cfg);
    else if (word == "inkling_mm_model") inklingBlock(text, cfg);
    else if (word == "deepseek_v4") deepseekV4Block(text, cfg);
    else if (word == "qwen3_next") qwen3NextBlock(text, cfg);
    else if (word.starts_with("lfm2")) lfm2Block(root, text, cfg);
    else if (word == "nemotron_h") nemotronHBlock(text, cfg);
    else if (word == "bert") bertBlock(text, cfg);
    else genericBlock(word, text, cfg);
}

}  // namespace

base::Result<ModelConfig> parseConfigFromJson(std::string_view json) {
    Json root = Json::parse(json, nullptr, false);
    if (root.is_discarded()) return base::fail("SyntaxError", "config.json is not valid JSON");
    try {
        if (!root.is_object()) failWith("InvalidConfig", "the top level of config.json must be an object");
        ModelConfig cfg;
        std::string word = "gemma3";
        if (const Json* type = find(root, "model_type"); type && !type->is_null()) {
            if (!type->is_string()) failWith("InvalidConfig", "\"model_type\" must be a string");
            word = type->get<std::string>();
        }
        const Json* text = objectKey(root, "text_config");
        if (!text) text = &root;
        readGenericKeys(root, *text, cfg);
        applyFamilyBlock(word, root, *text, cfg);
        return cfg;
    } catch (const ConfigFailure& failure) {
        return std::unexpected(failure.error);
    } catch (const nlohmann::json::exception& e) {
        return base::fail("InvalidConfig", e.what());
    }
}


// ---- companion files ----

namespace {

constexpr std::size_t kConfigLimit = 10 * 1024 * 1024;
constexpr std::size_t kCompanionLimit = 1024 * 1024;

// The root object of an optional companion file; none when it is missing,
// unreadable, too long, malformed or not an object.
std::optional<Json> readCompanion(const std::string& folder, std::string_view name) {
    auto bytes = files::readWhole(files::join(folder, name), kCompanionLimit);
    if (!bytes) return std::nullopt;
    Json root = Json::parse(*bytes, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    return root;
}

std::optional<double> numberOf(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

void readGenerationDefaults(const std::string& folder, ModelConfig& cfg) {
    auto root = readCompanion(folder, "generation_config.json");
    if (!root) return;
    if (auto t = numberOf(*root, "temperature"); t && *t >= 0.0 && *t <= 2.0) cfg.temperature = static_cast<float>(*t);
    if (auto p = numberOf(*root, "top_p"); p && *p > 0.0 && *p <= 1.0) cfg.top_p = static_cast<float>(*p);
    if (const Json* k = find(*root, "top_k"); k && k->is_number_integer()) {
        bool in_range = k->is_number_unsigned() ? k->get<std::uint64_t>() >= 1 && k->get<std::uint64_t>() <= 1000
                                                : k->get<std::int64_t>() >= 1 && k->get<std::int64_t>() <= 1000;
        if (in_range) cfg.top_k = low32(*k);
    }
}

base::Result<void> readSentencePooling(const std::string& folder, ModelConfig& cfg) {
    auto root = readCompanion(folder, "1_Pooling/config.json");
    if (!root) return {};
    auto isTrue = [&](std::string_view key) {
        const Json* value = find(*root, key);
        return value && value->is_boolean() && value->get<bool>();
    };
    std::optional<Pooling> mode;
    if (isTrue("pooling_mode_lasttoken")) mode = Pooling::last_token;
    else if (isTrue("pooling_mode_cls_token")) mode = Pooling::cls;
    else if (isTrue("pooling_mode_mean_tokens")) mode = Pooling::mean;
    else {
        for (const auto& [key, value] : root->items())
            if (key.size() > 12 && key.starts_with("pooling_mode_")) return base::fail("UnsupportedPoolingMode");
        return {};
    }
    cfg.pooling = mode;
    base::logging::info("[embed] pooling from 1_Pooling/config.json: {}", poolingName(*mode));
    return {};
}

void applyFamilySampling(ModelConfig& cfg) {
    auto fill = [&](std::optional<std::uint32_t> k, float p) {
        if (k && !cfg.top_k) cfg.top_k = k;
        if (!cfg.top_p) cfg.top_p = p;
    };
    const std::string& t = cfg.model_type;
    if (t == "qwen3" || t == "qwen3_moe" || t == "qwen3_5_moe" || t == "qwen3_next") fill(20u, 0.95f);
    else if (t == "gemma3" || t == "gemma4" || t == "diffusion_gemma") fill(64u, 0.95f);
    else if (t == "inkling_mm_model") fill(std::nullopt, 0.95f);
}

// An image-processor value: an integer from 1 to 2^32 - 1.
std::optional<std::uint32_t> pixelValue(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        std::uint64_t v = value->get<std::uint64_t>();
        if (v >= 1 && v <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v);
        return std::nullopt;
    }
    std::int64_t v = value->get<std::int64_t>();
    if (v >= 1 && v <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(v);
    return std::nullopt;
}

void readImageLimits(const std::string& folder, ModelConfig& cfg) {
    std::optional<std::uint32_t> min_pixels, max_pixels, max_tokens;
    for (std::string_view name : {"processor_config.json", "preprocessor_config.json"}) {
        auto root = readCompanion(folder, name);
        if (!root) continue;
        const Json* lookup = findObject(*root, "image_processor");
        if (!lookup) lookup = &*root;
        auto file_min = pixelValue(*lookup, "min_pixels");
        auto file_max = pixelValue(*lookup, "max_pixels");
        auto file_tokens = pixelValue(*lookup, "max_image_tokens");
        if (const Json* size = findObject(*lookup, "size")) {
            if (!file_min) file_min = pixelValue(*size, "shortest_edge");
            if (!file_max) file_max = pixelValue(*size, "longest_edge");
        }
        if (file_min && file_max && *file_min > *file_max) continue;
        if (!min_pixels) min_pixels = file_min;
        if (!max_pixels) max_pixels = file_max;
        if (!max_tokens) max_tokens = file_tokens;
    }
    cfg.min_pixels = min_pixels.value_or(0);
    cfg.max_pixels = max_pixels.value_or(0);
    cfg.max_image_tokens = max_tokens.value_or(4096);
    if (min_pixels && max_pixels && *min_pixels > *max_pixels) {
        cfg.min_pixels = 0;
        cfg.max_pixels = 0;
        cfg.max_image_tokens = 4096;
    }
}

bool containsLower(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::optional<Pooling> poolingFromDirName(std::string_view name, std::string_view model_type) {
    if (name.size() > 256) return std::nullopt;
    std::string lowered(name);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (model_type.starts_with("qwen3")) {
        if (containsLower(lowered, "embedding")) return Pooling::last_token;
        return std::nullopt;
    }
    if (model_type == "bert") {
        if (containsLower(lowered, "bge-") || containsLower(lowered, "mxbai-embed")) return Pooling::cls;
    }
    return std::nullopt;
}

base::Result<ModelConfig> parseConfig(const std::string& folder) {
    auto bytes = files::readWhole(files::join(folder, "config.json"), kConfigLimit);
    if (!bytes) return std::unexpected(bytes.error());
    auto parsed = parseConfigFromJson(*bytes);
    if (!parsed) return parsed;
    ModelConfig cfg = *parsed;
    cfg.from_folder = true;

    readGenerationDefaults(folder, cfg);
    if (!cfg.pooling) {
        if (auto pooled = readSentencePooling(folder, cfg); !pooled) return std::unexpected(pooled.error());
    }
    if (!cfg.pooling) {
        if (auto mode = poolingFromDirName(files::lastComponent(folder), cfg.model_type)) {
            cfg.pooling = mode;
            base::logging::info("[embed] pooling inferred from checkpoint name: {}", poolingName(*mode));
        }
    }
    applyFamilySampling(cfg);
    if (cfg.model_type == "deepseek_v4" && cfg.temperature == 1.0f && cfg.top_p == 1.0f) {
        cfg.temperature = 0.6f;
        base::logging::info(
            "deepseek_v4: generation_config carries the source's wild 1.0/1.0 signature \xE2\x80\x94 resolving to the "
            "reference default temp 0.6");
    }
    if (cfg.qwen_vision || cfg.vedi_vision) readImageLimits(folder, cfg);
    return cfg;
}

base::Result<void> ModelConfig::populateUserTurnMarker(
    const std::function<base::Result<std::vector<std::uint32_t>>(std::string_view)>& encode,
    std::string_view chat_template) {
    static constexpr std::pair<std::string_view, std::string_view> kOpeners[] = {
        {"<|turn>", "<|turn>user\n"},
        {"<start_of_turn>", "<start_of_turn>user\n"},
        {"<|im_start|>", "<|im_start|>user\n"},
        {"<|start_header_id|>", "<|start_header_id|>user<|end_header_id|>\n\n"},
        {"<|start|>user<|message|>", "<|start|>user<|message|>"},
    };
    std::string_view marker;
    for (const auto& [opener, text] : kOpeners) {
        if (chat_template.find(opener) != std::string_view::npos) {
            marker = text;
            break;
        }
    }
    if (marker.empty()) return {};
    auto ids = encode(marker);
    if (!ids) return std::unexpected(ids.error());
    if (ids->empty() || ids->size() > kMaxUserTurnIds) {
        base::logging::warn("user turn marker '{}' encoded to {} tokens (cap 16); skipping", marker, ids->size());
        return {};
    }
    std::copy(ids->begin(), ids->end(), user_turn_ids.begin());
    user_turn_count = static_cast<std::uint8_t>(ids->size());
    base::logging::info("User turn marker: \"{}\" -> {} tokens", marker, ids->size());
    return {};
}

// ---- weight maps ----

namespace {

// 1-D float16 arrays converted to bfloat16 since the last report.
std::atomic<std::uint64_t> narrowed_count{0};

bool narrow1dEnabled() { return base::switches().f16_narrow_1d; }

bool startsWithAny(std::string_view name, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view prefix : prefixes)
        if (name.starts_with(prefix)) return true;
    return false;
}

bool alwaysDropped(std::string_view name) {
    return startsWithAny(name, {"audio_tower.", "language_model.audio_multi_modal_projector.", "model.encoder.vision_tower.",
                                "model.encoder.embed_vision."});
}

bool droppedWithoutVision(std::string_view name) {
    return startsWithAny(name, {"vision_tower.", "embed_vision.", "vision_embedder.", "embed_audio.",
                                "multi_modal_projector.", "language_model.multi_modal_projector.", "model.vision_tower.",
                                "model.vision_adapter.", "model.vision_projection.", "vision_adapter.",
                                "vision_projection."});
}

base::Error mlxError(const base::Error& error) {
    return base::Error{"MlxError", error.name + (error.detail.empty() ? "" : ": " + error.detail)};
}

}  // namespace

base::Result<void> loadSafetensorsFile(weight_map::WeightMap& map, const std::string& path, bool keep_vision) {
    auto opened = files::RegularFile::open(path);
    if (!opened) return base::fail("MlxError", path + ": " + opened.error().name);
    auto file = mx::load_safetensors(opened->fdPath());
    mlx_helpers::countCall();
    if (!file) return std::unexpected(mlxError(file.error()));
    for (auto& [name, array] : file->tensors) {
        if (alwaysDropped(name) || (!keep_vision && droppedWithoutVision(name))) continue;
        if (array.dtype() == mx::float16) {
            bool one_dim = array.ndim() == 1;
            bool table = !one_dim && (name.ends_with(".scales") || name.ends_with(".biases"));
            bool narrow = one_dim && narrow1dEnabled();
            if (table || narrow) {
                auto converted = mlx_helpers::checked([&] { return mx::astype(array, mx::bfloat16); });
                if (!converted) return std::unexpected(converted.error());
                array = std::move(*converted);
                if (narrow) narrowed_count.fetch_add(1, std::memory_order_relaxed);
            }
        }
        map.map.insert_or_assign(name, std::move(array));
    }
    return {};
}

base::Result<weight_map::WeightMap> loadWeightsOpt(const std::string& folder, bool keep_vision) {
    auto entries = files::listDir(folder);
    if (!entries) return std::unexpected(entries.error());
    weight_map::WeightMap map;
    std::size_t file_count = 0;
    for (const auto& entry : *entries) {
        if (entry.kind != files::EntryKind::file && entry.kind != files::EntryKind::symlink) continue;
        if (entry.name.size() < 12 || !entry.name.ends_with(".safetensors")) continue;
        std::string path = files::join(folder, entry.name);
        if (!files::regularFileSize(path)) continue;  // a link to a folder, FIFO or device, or a dangling link
        base::logging::info("Loading {}...", entry.name);
        if (auto loaded = loadSafetensorsFile(map, path, keep_vision); !loaded) return std::unexpected(loaded.error());
        ++file_count;
    }
    if (map.size() == 0) {
        base::logging::err(
            "no usable weights loaded from {} ({} *.safetensors file(s) found) \xE2\x80\x94 the checkpoint looks like an "
            "incomplete download (config/tokenizer present, weight shards missing). Re-download the model (e.g. `vantor "
            "pull <model>`) or delete the dir and re-fetch.",
            folder, file_count);
        return base::fail("NoWeightFiles", folder);
    }
    base::logging::info("Loaded {} weights from {} file(s)", map.size(), file_count);
    if (std::uint64_t narrowed = narrowed_count.exchange(0)) {
        base::logging::info("[dtype] narrowed {} 1-D f16 tables to bf16 (VANTOR_F16_NARROW_1D=0 disables)", narrowed);
    }
    return map;
}

base::Result<weight_map::WeightMap> loadWeightsSingleFile(const std::string& path) {
    weight_map::WeightMap map;
    if (auto loaded = loadSafetensorsFile(map, path, false); !loaded) return std::unexpected(loaded.error());
    if (map.size() == 0) {
        base::logging::err("no usable weights loaded from {} \xE2\x80\x94 corrupt or empty safetensors file?", path);
        return base::fail("NoWeightFiles", path);
    }
    return map;
}

bool hasWeightsUnder(const weight_map::WeightMap& map, std::string_view prefix) {
    for (const auto& [name, array] : map.map)
        if (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '.') return true;
    return false;
}

bool keepsRecurrentState(const ModelConfig& config) {
    return config.is_hybrid || config.full_attention_interval != 0 || config.model_type == "inkling_mm_model";
}

void resolveWeightPrefix(ModelConfig& config, const weight_map::WeightMap& map) {
    static constexpr std::string_view kCandidates[] = {"language_model.model", "model.language_model", "model"};
    const std::string configured = config.weight_prefix;
    if (std::find(std::begin(kCandidates), std::end(kCandidates), configured) == std::end(kCandidates)) return;
    if (hasWeightsUnder(map, configured)) return;
    for (std::string_view candidate : kCandidates) {
        if (candidate == configured || !hasWeightsUnder(map, candidate)) continue;
        config.weight_prefix = std::string(candidate);
        base::logging::info("weight prefix: config implies \"{}\", checkpoint uses \"{}\" \xE2\x80\x94 using the checkpoint's",
                      configured, candidate);
        return;
    }
}

}  // namespace model
