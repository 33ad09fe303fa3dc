// DeepSeek-V4: compressed multi-head latent attention with a sparse top-k
// index, hash-routed and sqrt-softplus scored experts with one shared
// expert, hyper-connections, and DSpark draft stages. The checks refuse the
// checkpoints this server cannot serve.
#include <algorithm>

#include "base/logger.h"
#include "models/config_json.h"

namespace model::families {

using namespace config_json;

namespace {

// Copies the family's own keys into cfg. It has to run before checkSupported, which reads the
// draft-stage counts filled in here.
void readGeometry(const Json& text, ModelConfig& cfg) {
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
    // Slot i belongs to entry i of the array. An entry that is not an integer leaves its slot as
    // it was but still counts, so later entries do not shift.
    if (const Json* ids = find(text, "dspark_target_layer_ids"); ids && ids->is_array()) {
        for (std::size_t i = 0; i < ids->size() && i < cfg.dspark_target_layer_ids.size(); ++i)
            if ((*ids)[i].is_number_integer()) cfg.dspark_target_layer_ids[i] = static_cast<std::uint8_t>(low32((*ids)[i]));
        // The count is capped at a literal 8 while the loop stops at the array's own size; the two
        // must be kept in step if that array is resized.
        cfg.dspark_target_layer_count = static_cast<std::uint32_t>(std::min<std::size_t>(ids->size(), 8));
    }
    // Ratios are stored by position, with the same treatment of non-integer entries. Whatever lies
    // beyond kMaxLayers is dropped, and the count is capped to match.
    if (const Json* ratios = find(text, "compress_ratios"); ratios && ratios->is_array()) {
        for (std::size_t i = 0; i < ratios->size() && i < kMaxLayers; ++i)
            if ((*ratios)[i].is_number_integer()) cfg.compress_ratios[i] = static_cast<std::uint8_t>(low32((*ratios)[i]));
        cfg.compress_ratio_count = static_cast<std::uint32_t>(std::min<std::size_t>(ratios->size(), kMaxLayers));
    }
    // The presence of a rope_scaling object is what turns YaRN on here; its type is not looked at,
    // whereas Laguna asks for rope_type "yarn".
    if (const Json* scaling = findObject(text, "rope_scaling")) {
        cfg.rope_yarn = true;
        readReal(*scaling, "factor", cfg.yarn_factor);
        readReal(*scaling, "beta_fast", cfg.yarn_beta_fast);
        readReal(*scaling, "beta_slow", cfg.yarn_beta_slow);
        readInt(*scaling, "original_max_position_embeddings", cfg.original_max_position_embeddings);
    }
}

// Keys the file leaves out pass the first three checks. The last two read cfg, so they judge the
// values in effect after parsing, whether or not the file named them.
void checkSupported(const Json& text, const ModelConfig& cfg) {
    if (const std::string* scoring = findString(text, "scoring_func"); scoring && *scoring != "sqrtsoftplus") {
        base::logging::err("deepseek_v4: scoring_func '{}' not supported (sqrtsoftplus only)", *scoring);
        failWith("UnsupportedDsv4Config");
    }
    if (const std::string* method = findString(text, "topk_method"); method && *method != "noaux_tc") {
        base::logging::err("deepseek_v4: topk_method '{}' not supported (noaux_tc only)", *method);
        failWith("UnsupportedDsv4Config");
    }
    if (const Json* shared = find(text, "n_shared_experts"); shared && shared->is_number_integer()) {
        // The JSON library stores signed and unsigned integers separately, so the value is read in
        // its own kind. Comparing at 64 bits keeps 4294967297 from being narrowed to 1 and
        // accepted.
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
    // Both conditions are needed: one next-token layer with block size 0 is refused, while one
    // layer with block size 5 passes, as does a file with neither.
    if (cfg.num_nextn_predict_layers != 0 && cfg.dspark_block_size == 0) {
        base::logging::err(
            "deepseek_v4: this is the superseded PREVIEW checkpoint (num_nextn_predict_layers={}, no dspark_* config). "
            "Use DeepSeek-V4-Flash-0731 or later.",
            cfg.num_nextn_predict_layers);
        failWith("UnsupportedDsv4Config");
    }
}

}  // namespace

// Runs after the generic keys were read, which the num_key_value_heads check relies on. Geometry
// comes before the checks.
void deepseekV4Config(const ConfigInput& in, ModelConfig& cfg) {
    cfg.weight_prefix = "";
    setFlags(cfg, false, false, false, true);
    readGeometry(in.text, cfg);
    checkSupported(in.text, cfg);
}

}  // namespace model::families
