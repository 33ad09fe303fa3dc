#pragma once
// A text model's configuration: config.json with its family adjustments, the
// companion files of the model folder (generation defaults, pooling, image
// processor limits), the user-turn marker, and the safetensors weight maps.
//
//   auto cfg = model::parseConfig("/models/org/repo");
//   if (!cfg) base::logging::err("error: {}", cfg.error().name);
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/weight_map.h"

namespace model {

enum class QuantMode : std::uint8_t { affine = 0, nvfp4 = 1, mxfp4 = 2, mxfp8 = 3 };
enum class Pooling : std::uint8_t { mean = 0, cls = 1, last_token = 2 };

// "mean", "cls", "last_token".
std::string_view poolingName(Pooling pooling);

inline constexpr std::size_t kMaxLayers = 128;
inline constexpr std::size_t kMaxEos = 8;
inline constexpr std::size_t kMaxUserTurnIds = 16;

// The parsed configuration of one model folder. A plain value: its text fields
// hold words chosen by the parser, never text taken from the file.
struct ModelConfig {
    // Identity and naming.
    std::string model_type = "gemma3";
    std::string weight_prefix = "language_model.model";

    // Main sizes.
    std::uint32_t vocab_size = 262208;
    std::uint32_t hidden_size = 3840;
    std::uint32_t intermediate_size = 15360;
    std::uint32_t num_hidden_layers = 48;
    std::uint32_t num_attention_heads = 16;
    std::uint32_t num_key_value_heads = 8;
    std::uint32_t head_dim = 256;
    std::uint32_t max_position_embeddings = 0;
    bool has_intermediate_size = false;
    std::uint32_t query_pre_attn_scalar = 256;
    float rms_norm_eps = 1e-6f;
    float layer_norm_eps = 1e-12f;
    float final_logit_softcapping = 0.0f;
    std::uint32_t hidden_size_per_layer_input = 0;
    std::uint32_t num_kv_shared_layers = 0;
    std::uint32_t global_head_dim = 0;
    std::uint32_t num_global_key_value_heads = 0;
    bool attention_k_eq_v = false;
    bool attn_output_gate = false;
    bool tie_word_embeddings = false;
    std::uint32_t short_conv_cache_len = 3;

    // Attention layout and positions.
    float rope_theta = 1000000.0f;
    float rope_local_base_freq = 10000.0f;
    float partial_rotary_factor = 1.0f;
    float full_attention_partial_rotary_factor = 1.0f;
    float rope_scaling_factor = 1.0f;
    bool rope_proportional = false;
    float rope_proportional_factor = 1.0f;
    bool rope_yarn = false;
    float yarn_factor = 1.0f;
    float yarn_beta_fast = 32.0f;
    float yarn_beta_slow = 1.0f;
    float yarn_mscale = 1.0f;
    std::uint32_t original_max_position_embeddings = 0;
    std::uint32_t sliding_window = 1024;
    bool sliding_window_enabled = true;
    std::uint32_t sliding_window_pattern = 6;
    bool has_layer_types = false;
    std::array<bool, kMaxLayers> layer_is_full_attention{};
    // Hybrid layer codes: lfm2 1 = convolution; nemotron_h 2 Mamba, 3 MLP, 4 experts, 0 attention.
    std::array<std::uint8_t, kMaxLayers> layer_kind{};
    std::array<bool, kMaxLayers> layer_no_rope{};
    // Hybrid attention layers take the rotary embedding (nemotron_h only when
    // its configuration names "rope" as the position embedding).
    bool hybrid_attention_rope = true;
    std::array<std::uint32_t, kMaxLayers> heads_per_layer{};
    bool has_heads_per_layer = false;

    // Architecture flags.
    bool qk_norm = true;
    bool post_attention_norms = true;
    bool scale_embeddings = true;
    bool final_norm = true;
    bool embed_norm = false;
    bool silu_activation = false;
    bool bidirectional_attention = false;
    bool embedding_only = false;
    bool is_hybrid = false;
    bool gemma4_family = false;
    bool gemma4_unified = false;

    // Mixture of experts.
    std::uint32_t num_experts = 0;
    std::uint32_t num_experts_per_tok = 0;
    std::uint32_t moe_intermediate_size = 0;
    std::uint32_t shared_expert_intermediate_size = 0;
    std::uint32_t n_shared_experts = 0;
    float routed_scaling_factor = 1.0f;
    std::uint32_t first_k_dense_replace = 0;
    bool norm_topk_prob = true;
    float moe_router_logit_softcapping = 0.0f;

    // Linear attention (gated delta-net) and state-space layers.
    std::uint32_t linear_num_key_heads = 0;
    std::uint32_t linear_num_value_heads = 0;
    std::uint32_t linear_key_head_dim = 128;
    std::uint32_t linear_value_head_dim = 128;
    std::uint32_t linear_conv_kernel_dim = 4;
    std::uint32_t full_attention_interval = 0;
    std::uint32_t mamba_num_heads = 0;
    std::uint32_t mamba_head_dim = 0;
    std::uint32_t ssm_n_groups = 8;
    std::uint32_t ssm_state_size = 128;
    std::uint32_t ssm_conv_kernel = 4;
    std::uint32_t mamba_expand = 2;
    std::uint32_t ssm_chunk_size = 256;
    float time_step_min = 0.0f;
    float time_step_max = std::numeric_limits<float>::infinity();
    std::uint32_t conv_dim = 0;

    // DeepSeek-V4 geometry.
    std::uint32_t q_lora_rank = 0;
    std::uint32_t o_lora_rank = 0;
    std::uint32_t o_groups = 0;
    std::uint32_t qk_rope_head_dim = 0;
    std::uint32_t index_n_heads = 0;
    std::uint32_t index_head_dim = 0;
    std::uint32_t index_topk = 0;
    std::uint32_t num_hash_layers = 0;
    std::uint32_t hc_mult = 0;
    std::uint32_t hc_sinkhorn_iters = 0;
    float hc_eps = 1e-6f;
    float swiglu_limit = 0.0f;
    float compress_rope_theta = 0.0f;
    std::array<std::uint8_t, kMaxLayers> compress_ratios{};
    std::uint32_t compress_ratio_count = 0;
    std::uint32_t num_nextn_predict_layers = 0;
    std::uint32_t dspark_block_size = 0;
    std::uint32_t dspark_noise_token_id = 0;
    std::uint32_t dspark_markov_rank = 0;
    std::array<std::uint8_t, 8> dspark_target_layer_ids{};
    std::uint32_t dspark_target_layer_count = 0;

    // Other family values.
    std::uint32_t d_rel = 0;
    std::uint32_t rel_extent = 0;
    std::uint32_t log_scaling_n_floor = 0;
    float log_scaling_alpha = 0.1f;
    std::uint32_t sconv_kernel_size = 0;
    float logits_mup_width_multiplier = 1.0f;
    std::uint32_t unpadded_vocab_size = 0;
    float qk_scale_factor = 0.0f;
    float output_multiplier = 0.0f;
    float post_norm_eps = 0.0f;
    std::uint32_t canvas_length = 0;
    std::uint32_t max_denoising_steps = 48;
    float t_min = 0.4f;
    float t_max = 0.8f;
    float confidence_threshold = 0.005f;
    std::uint32_t stability_threshold = 1;
    float entropy_bound = 0.1f;
    std::uint32_t pad_token_id = 0;
    std::uint32_t type_vocab_size = 0;

    // Quantization (bits 0: not quantized).
    std::uint32_t quant_bits = 0;
    std::uint32_t quant_group_size = 64;
    QuantMode quant_mode = QuantMode::affine;

    // Special tokens.
    std::optional<std::uint32_t> bos_token_id;
    std::array<std::uint32_t, kMaxEos> eos_token_ids{};
    std::uint32_t eos_count = 0;
    std::uint32_t image_token_id = 0;
    std::uint32_t boi_token_id = 0;
    std::uint32_t eoi_token_id = 0;
    std::uint32_t video_token_id = 0;
    std::uint32_t vision_start_token_id = 0;
    std::uint32_t vision_end_token_id = 0;
    std::uint32_t audio_token_id = 0;
    std::uint32_t boa_token_id = 0;
    std::uint32_t eoa_token_id = 0;
    std::array<std::uint32_t, kMaxUserTurnIds> user_turn_ids{};
    std::uint8_t user_turn_count = 0;

    std::optional<Pooling> pooling;

    // Sampling defaults of generation_config.json.
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint32_t> top_k;

    // Gemma-style vision configuration.
    bool has_vision_config = false;
    std::uint32_t vision_hidden_size = 768;
    std::uint32_t vision_num_layers = 16;
    std::uint32_t vision_num_heads = 12;
    std::uint32_t vision_head_dim = 64;
    std::uint32_t vision_intermediate_size = 3072;
    std::uint32_t vision_patch_size = 16;
    std::uint32_t vision_pooling_kernel_size = 3;
    std::uint32_t vision_output_length = 280;
    std::uint32_t vision_position_embedding_size = 10240;
    float vision_rope_theta = 100.0f;
    bool use_clipped_linears = true;
    std::uint32_t mm_embed_dim = 0;
    std::uint32_t model_patch_size = 0;
    std::uint32_t mm_posemb_size = 0;

    // Qwen-VL and VEDI style vision tower.
    bool qwen_vision = false;
    bool vedi_vision = false;
    std::uint32_t tower_depth = 0;
    std::uint32_t tower_hidden_size = 0;
    std::uint32_t tower_num_heads = 0;
    std::uint32_t tower_head_dim = 0;
    std::uint32_t tower_intermediate_size = 0;
    std::uint32_t tower_patch_size = 16;
    std::uint32_t tower_temporal_patch_size = 2;
    std::uint32_t tower_spatial_merge_size = 2;
    std::uint32_t tower_out_hidden_size = 0;
    std::uint32_t tower_num_position_embeddings = 0;
    float tower_layer_norm_eps = 1e-5f;
    std::uint32_t tower_pos_emb_height = 0;
    std::uint32_t tower_projector_hidden_size = 0;
    double tower_rope_theta = 10000.0;
    std::array<bool, 64> tower_layer_is_full_attention{};
    bool mrope_interleaved = false;
    std::array<std::uint32_t, 3> mrope_section{};
    // Image limits of the processor configuration.
    std::uint32_t min_pixels = 0;
    std::uint32_t max_pixels = 0;
    std::uint32_t max_image_tokens = 0;

    // Audio.
    std::uint32_t audio_embed_dim = 0;
    std::uint32_t audio_samples_per_token = 640;

    // Values the server keeps beside the file's: a per-model context size
    // override (0 none), the automatic context size once computed (0 not yet),
    // whether the memory pre-flight widens its feed-forward estimate, and
    // whether the record was read from a model folder.
    std::uint32_t ctx_size_override = 0;
    std::uint32_t auto_context_size = 0;
    bool widen_ffn_estimate = false;
    bool from_folder = false;

    // Appends 1 then 106 (Gemma) / 200001 then 200008 (VEDI), each only when
    // missing and while fewer than 8 ids are held.
    void ensureGemmaTerminators();
    void ensureVediTerminators();
    // Appends an eos id while fewer than 8 are held (duplicates allowed).
    void appendEos(std::uint32_t id);
    // Appends an eos id unless present or the list is full.
    void appendEosUnique(std::uint32_t id);

    // Fills user_turn_ids with the encoding of the user-turn marker that the
    // chat template's turn opener implies. Only the encoder's error is returned.
    base::Result<void> populateUserTurnMarker(
        const std::function<base::Result<std::vector<std::uint32_t>>(std::string_view)>& encode,
        std::string_view chat_template);
};

// Whether the model keeps per-sequence recurrent state besides its keys and
// values (state-space, linear-attention and short-convolution layers), so a
// stored prefix needs that state too.
bool keepsRecurrentState(const ModelConfig& config);

// Parses the text of a config.json. Errors: SyntaxError (not JSON),
// InvalidConfig (a key of the wrong JSON type), UnsupportedPoolingMode,
// UnsupportedQuantMode, UnsupportedQuantBits, UnsupportedLagunaConfig,
// UnsupportedInklingConfig, UnsupportedDsv4Config.
base::Result<ModelConfig> parseConfigFromJson(std::string_view json);

// Reads folder/config.json (at most 10 MiB) and the companion files.
// Errors: those of reading config.json (FileNotFound, AccessDenied,
// IsDir, StreamTooLong), of parseConfigFromJson, and UnsupportedPoolingMode
// from 1_Pooling/config.json.
base::Result<ModelConfig> parseConfig(const std::string& folder);

// The pooling a folder name implies for an embedding model of this type.
std::optional<Pooling> poolingFromDirName(std::string_view name, std::string_view model_type);

// ---- weight maps ----

// Adds the tensors of one safetensors file to `map`: audio towers and
// encoder-side vision towers are always dropped, the other vision and audio
// tower tensors unless `keep_vision`; float16 ".scales"/".biases" matrices
// and 1-D float16 arrays become bfloat16 (the latter unless
// VANTOR_F16_NARROW_1D=0). Errors: MlxError. On error the tensors added so
// far stay in the map.
base::Result<void> loadSafetensorsFile(weight_map::WeightMap& map, const std::string& path, bool keep_vision);

// Every regular "*.safetensors" file directly in `folder` (listing order; no
// index file is read). Errors: the folder's open error, MlxError,
// NoWeightFiles (no tensor was kept).
base::Result<weight_map::WeightMap> loadWeightsOpt(const std::string& folder, bool keep_vision);

// One file with the same filtering (towers dropped). Errors: MlxError, NoWeightFiles.
base::Result<weight_map::WeightMap> loadWeightsSingleFile(const std::string& path);

// Whether some name is `prefix` + "." + something.
bool hasWeightsUnder(const weight_map::WeightMap& map, std::string_view prefix);

// Replaces the configuration's language-model prefix by the one the
// checkpoint uses when they differ ("language_model.model",
// "model.language_model" or "model").
void resolveWeightPrefix(ModelConfig& config, const weight_map::WeightMap& map);

}  // namespace model
