#pragma once
// The shape of the model the engine runs, read from the opened file.
// config_validate_model reads every shape number, float constant and
// per-layer table of a DeepSeek-V4 or GLM file, takes each value keel's
// kernels compute and installs the result as the active variant: every later
// part of the engine sizes itself from the active variant. A value the
// kernels cannot take ends the process with a line naming the key, its value
// and what keel takes. A file equal in every number to a published model
// (DeepSeek V4 Flash or Pro, GLM 5.2) is named after it; the published
// values also stand for the keys a file may leave out.
#include <cstdint>

#include "keel/keel_gguf.h"

enum : std::uint32_t { KEEL_ARCH_DEEPSEEK4 = 0, KEEL_ARCH_GLM = 1 };
// The published models, then a DeepSeek-V4 or GLM shape of another size.
enum : std::uint32_t {
    KEEL_VARIANT_FLASH = 0,
    KEEL_VARIANT_PRO = 1,
    KEEL_VARIANT_GLM = 2,
    KEEL_VARIANT_DSV4_OTHER = 3,
    KEEL_VARIANT_GLM_OTHER = 4,
};

// The most blocks a file may have (GLM 5.2's count).
constexpr std::uint32_t KEEL_MAX_LAYERS = 79;

struct keel_model_variant {
    const char* name;
    std::uint32_t arch;
    std::uint32_t variant;
    std::uint32_t n_layer;
    std::uint32_t n_embd;
    std::uint32_t n_vocab;
    std::uint32_t n_head;
    std::uint32_t n_head_kv;
    std::uint32_t head_dim;
    std::uint32_t value_dim;
    std::uint32_t n_rot;
    std::uint32_t n_out_group;
    std::uint32_t q_lora_rank;
    std::uint32_t out_lora_rank;
    std::uint32_t n_expert;
    std::uint32_t n_expert_used;
    std::uint32_t n_expert_shared;
    std::uint32_t n_ff_exp;
    std::uint32_t n_ff;
    std::uint32_t n_hash_layer;
    std::uint32_t n_swa;
    std::uint32_t n_indexer_head;
    std::uint32_t indexer_head_dim;
    std::uint32_t indexer_top_k;
    std::uint32_t n_hc;
    std::uint32_t n_sinkhorn_iter;
    std::uint32_t n_nextn_layer;
    std::uint32_t n_dense_lead;
    std::uint32_t kv_lora_rank;
    std::uint32_t key_length_mla;
    std::uint32_t value_length_mla;
    float rms_eps;
    float hc_eps;
    float expert_weight_scale;
    float swiglu_clamp;
    float rope_freq_base;
    float rope_scale_factor;
    float yarn_beta_fast;
    float yarn_beta_slow;
    float compress_rope_freq_base;
    std::uint64_t n_ctx_orig;
};

// The active variant and the per-layer compression ratios (0 for a layer
// that keeps only the raw window; 4 or 128 raw rows per compressed row),
// written by validation and read everywhere else.
extern keel_model_variant keel_active_variant;
extern std::uint32_t keel_layer_compress_ratio[KEEL_MAX_LAYERS];

// Whether GLM layer `layer` of the active variant carries a compact indexer:
// every layer of the leading dense block, then every fourth layer from 6.
bool keel_glm_indexer_layer(std::uint32_t layer);

// Validates the opened model and installs its variant and ratios; nonzero on
// success, and the process ends on a value keel cannot take.
int config_validate_model(const keel_model* model);
