#include "keel/keel_variant.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "keel/cpu/keel_dsv4_numerics.h"
#include "keel/cpu/keel_experts.h"
#include "keel/cpu/keel_lane_dots.h"
#include "keel/cpu/keel_quants.h"
#include "keel/cpu/keel_routing.h"
#include "keel/keel_conventions.h"
#include "keel/keel_variant_testing.h"

// clang-format off
keel_model_variant keel_variant_rows[3] = {
    {"DeepSeek V4 Flash", KEEL_ARCH_DEEPSEEK4, KEEL_VARIANT_FLASH,
     43, 4096, 129280, 64, 1, 512, 512, 64, 8, 1024, 1024, 256, 6, 1, 2048, 0, 3, 128, 64, 128, 512, 4, 20,
     0, 0, 0, 0, 0,
     1e-6f, 1e-6f, 1.5f, 10.0f, 10000.0f, 16.0f, 32.0f, 1.0f, 160000.0f, 65536},
    {"DeepSeek V4 Pro", KEEL_ARCH_DEEPSEEK4, KEEL_VARIANT_PRO,
     61, 7168, 129280, 128, 1, 512, 512, 64, 16, 1536, 1024, 384, 6, 1, 3072, 0, 3, 128, 64, 128, 1024, 4, 20,
     0, 0, 0, 0, 0,
     1e-6f, 1e-6f, 2.5f, 10.0f, 10000.0f, 16.0f, 32.0f, 1.0f, 160000.0f, 65536},
    {"GLM 5.2", KEEL_ARCH_GLM, KEEL_VARIANT_GLM,
     79, 6144, 154880, 64, 1, 576, 512, 64, 0, 2048, 0, 256, 8, 1, 2048, 12288, 0, 0, 32, 128, 2048, 0, 0,
     1, 3, 512, 256, 256,
     1e-5f, 0.0f, 2.5f, 0.0f, 8000000.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1048576},
};
// clang-format on

keel_model_variant keel_active_variant = keel_variant_rows[KEEL_VARIANT_FLASH];
std::uint32_t keel_layer_compress_ratio[KEEL_MAX_LAYERS];

namespace {

using Field = std::uint32_t keel_model_variant::*;
using FloatField = float keel_model_variant::*;

// A u32 key (without its architecture prefix) and the field it fills.
struct U32Key {
    const char* key;
    Field field;
};

// Read before the two optional expert-group counts, then after them.
constexpr U32Key kDsv4Leading[] = {
    {"block_count", &keel_model_variant::n_layer},
    {"embedding_length", &keel_model_variant::n_embd},
    {"vocab_size", &keel_model_variant::n_vocab},
    {"attention.head_count", &keel_model_variant::n_head},
    {"attention.head_count_kv", &keel_model_variant::n_head_kv},
    {"attention.key_length", &keel_model_variant::head_dim},
    {"attention.value_length", &keel_model_variant::value_dim},
    {"rope.dimension_count", &keel_model_variant::n_rot},
    {"attention.q_lora_rank", &keel_model_variant::q_lora_rank},
    {"attention.output_lora_rank", &keel_model_variant::out_lora_rank},
    {"attention.output_group_count", &keel_model_variant::n_out_group},
    {"expert_count", &keel_model_variant::n_expert},
    {"expert_used_count", &keel_model_variant::n_expert_used},
    {"expert_feed_forward_length", &keel_model_variant::n_ff_exp},
    {"expert_shared_count", &keel_model_variant::n_expert_shared},
    {"hash_layer_count", &keel_model_variant::n_hash_layer},
};
constexpr U32Key kDsv4Trailing[] = {
    {"attention.sliding_window", &keel_model_variant::n_swa},
    {"attention.indexer.head_count", &keel_model_variant::n_indexer_head},
    {"attention.indexer.key_length", &keel_model_variant::indexer_head_dim},
    {"attention.indexer.top_k", &keel_model_variant::indexer_top_k},
    {"hyper_connection.count", &keel_model_variant::n_hc},
    {"hyper_connection.sinkhorn_iterations", &keel_model_variant::n_sinkhorn_iter},
};

// GLM keys after block_count and context_length, in reading order.
constexpr U32Key kGlmKeys[] = {
    {"embedding_length", &keel_model_variant::n_embd},
    {"vocab_size", &keel_model_variant::n_vocab},
    {"feed_forward_length", &keel_model_variant::n_ff},
    {"attention.head_count", &keel_model_variant::n_head},
    {"attention.head_count_kv", &keel_model_variant::n_head_kv},
    {"attention.key_length", &keel_model_variant::head_dim},
    {"attention.value_length", &keel_model_variant::value_dim},
    {"rope.dimension_count", &keel_model_variant::n_rot},
    {"attention.q_lora_rank", &keel_model_variant::q_lora_rank},
    {"attention.kv_lora_rank", &keel_model_variant::kv_lora_rank},
    {"attention.key_length_mla", &keel_model_variant::key_length_mla},
    {"attention.value_length_mla", &keel_model_variant::value_length_mla},
    {"expert_count", &keel_model_variant::n_expert},
    {"expert_used_count", &keel_model_variant::n_expert_used},
    {"expert_feed_forward_length", &keel_model_variant::n_ff_exp},
    {"expert_shared_count", &keel_model_variant::n_expert_shared},
    {"leading_dense_block_count", &keel_model_variant::n_dense_lead},
    {"nextn_predict_layers", &keel_model_variant::n_nextn_layer},
    {"attention.indexer.head_count", &keel_model_variant::n_indexer_head},
    {"attention.indexer.key_length", &keel_model_variant::indexer_head_dim},
    {"attention.indexer.top_k", &keel_model_variant::indexer_top_k},
};

// GLM keys of one value keel computes: a single expert group and the
// sigmoid gate.
struct GlmFixedKey {
    const char* key;
    std::uint32_t value;
    const char* takes;
};
constexpr GlmFixedKey kGlmFixed[] = {
    {"expert_group_count", 1, "1"},
    {"expert_group_used_count", 1, "1"},
    {"expert_gating_func", 2, "2 (sigmoid)"},
};

// A float key, the field it fills and whether a file may leave it out (the
// published value stays then).
struct FloatKey {
    const char* key;
    FloatField field;
    bool required;
};
constexpr FloatKey kDsv4Floats[] = {
    {"rope.freq_base", &keel_model_variant::rope_freq_base, true},
    {"rope.scaling.factor", &keel_model_variant::rope_scale_factor, false},
    {"rope.scaling.yarn_beta_fast", &keel_model_variant::yarn_beta_fast, false},
    {"rope.scaling.yarn_beta_slow", &keel_model_variant::yarn_beta_slow, false},
    {"attention.compress_rope_freq_base", &keel_model_variant::compress_rope_freq_base, true},
    {"expert_weights_scale", &keel_model_variant::expert_weight_scale, true},
    {"attention.layer_norm_rms_epsilon", &keel_model_variant::rms_eps, true},
    {"hyper_connection.epsilon", &keel_model_variant::hc_eps, true},
};
constexpr FloatKey kGlmFloats[] = {
    {"rope.freq_base", &keel_model_variant::rope_freq_base, true},
    {"attention.layer_norm_rms_epsilon", &keel_model_variant::rms_eps, true},
    {"expert_weights_scale", &keel_model_variant::expert_weight_scale, true},
};

// What the kernels size fixed arrays by: the router's logits, the routed
// slots of a token, the query lanes of the attention and indexer heads, the
// rotated pairs.
constexpr std::uint32_t kMaxExperts = KEEL_MAX_ROUTER_EXPERTS;
constexpr std::uint32_t kMaxExpertsUsed = KEEL_MAX_SLOTS;
constexpr std::uint32_t kMaxHeads = keel_max_lanes;
constexpr std::uint32_t kMaxRot = 2 * keel_max_rot_pairs;
// A K/V row's position-free part is rounded to FP8 in blocks of 64.
constexpr std::uint32_t kKvBlock = 64;
// The K-quant block the expert products quantise their inputs to, and the Q8_0 block.
constexpr std::uint32_t kSuperBlock = QK_K;
constexpr std::uint32_t kQ8Block = QK8_0;
// The indexer's rows go through a 128-point Hadamard transform.
constexpr std::uint32_t kIndexerWidth = 128;
// The hyper-connection streams the mixing is computed for.
constexpr std::uint32_t kStreams = 4;
// The compressed layers: 4 raw rows a compressed row over overlapping
// windows (with the indexer), or 128 over windows of their own.
constexpr std::uint32_t kIndexedRatio = 4, kWideRatio = 128;
// The layers' hyper-connection mixing is computed with this epsilon.
constexpr float kHcEps = 1e-6f;

std::string full_key(const char* arch, const char* key) { return std::string(arch) + "." + key; }

[[noreturn]] void missing_key(const std::string& key) {
    keel_fatal("keel: required metadata key is missing: %s\n", key.c_str());
}

// Ends the load unless `ok`: the key, its value and what keel takes.
void require(bool ok, const char* arch, const char* key, unsigned long long value, const std::string& takes) {
    if (ok) return;
    keel_fatal("keel: %s.%s=%llu cannot be computed; keel takes %s\n", arch, key, value, takes.c_str());
}

void require_float(bool ok, const char* arch, const char* key, float value, const char* takes) {
    if (ok) return;
    keel_fatal("keel: %s.%s=%.9g cannot be computed; keel takes %s\n", arch, key, static_cast<double>(value), takes);
}

std::string between(std::uint32_t low, std::uint32_t high) {
    return std::to_string(low) + " to " + std::to_string(high);
}

std::string multiple_of(std::uint32_t block) { return "a positive multiple of " + std::to_string(block); }

bool is_multiple(std::uint32_t value, std::uint32_t block) { return value != 0 && value % block == 0; }

// |found - expected| within max(|expected|, 1) millionths, in single precision.
bool float_matches(float found, float expected) {
    return std::fabs(found - expected) <= std::max(std::fabs(expected), 1.0f) * 1e-6f;
}

bool positive(float value) { return std::isfinite(value) && value > 0.0f; }

void read_u32s(const keel_model* model, const char* arch, const U32Key* keys, std::size_t count,
               keel_model_variant* v) {
    for (std::size_t i = 0; i < count; ++i)
        v->*keys[i].field = required_u32(model, full_key(arch, keys[i].key).c_str());
}

void read_floats(const keel_model* model, const char* arch, const FloatKey* keys, std::size_t count,
                 keel_model_variant* v) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!model_get_f32_compat(model, full_key(arch, keys[i].key).c_str(), &(v->*keys[i].field)) &&
            keys[i].required)
            missing_key(full_key(arch, keys[i].key));
    }
}

void require_weights_norm(const keel_model* model, const char* arch) {
    if (required_bool(model, full_key(arch, "expert_weights_norm").c_str())) return;
    keel_fatal("keel: %s.expert_weights_norm=false cannot be computed; keel takes true\n", arch);
}

// The routed experts, common to both families.
void check_experts(const keel_model_variant& v, const char* arch) {
    require(v.n_expert >= 1 && v.n_expert <= kMaxExperts, arch, "expert_count", v.n_expert, between(1, kMaxExperts));
    const std::uint32_t most_used = std::min(kMaxExpertsUsed, v.n_expert);
    require(v.n_expert_used >= 1 && v.n_expert_used <= most_used, arch, "expert_used_count", v.n_expert_used,
            between(1, most_used));
    require(is_multiple(v.n_ff_exp, kSuperBlock), arch, "expert_feed_forward_length", v.n_ff_exp,
            multiple_of(kSuperBlock));
    require(v.n_expert_shared == 1, arch, "expert_shared_count", v.n_expert_shared, "1");
}

void check_dsv4_shape(const keel_model_variant& v) {
    const char* a = "deepseek4";
    require(v.n_layer >= 1 && v.n_layer <= KEEL_MAX_LAYERS, a, "block_count", v.n_layer, between(1, KEEL_MAX_LAYERS));
    require(is_multiple(v.n_embd, kSuperBlock), a, "embedding_length", v.n_embd, multiple_of(kSuperBlock));
    require(v.n_vocab >= 1, a, "vocab_size", v.n_vocab, "1 or more");
    require(v.n_head_kv == 1, a, "attention.head_count_kv", v.n_head_kv, "1 (one K/V row shared by every head)");
    require(is_multiple(v.head_dim, kKvBlock) && v.head_dim >= kIndexerWidth, a, "attention.key_length", v.head_dim,
            multiple_of(kKvBlock) + " from " + std::to_string(kIndexerWidth));
    require(v.value_dim == v.head_dim, a, "attention.value_length", v.value_dim,
            "attention.key_length (" + std::to_string(v.head_dim) + ")");
    const std::uint32_t most_rot = std::min(kMaxRot, v.head_dim);
    require(is_multiple(v.n_rot, kKvBlock) && v.n_rot <= most_rot, a, "rope.dimension_count", v.n_rot,
            multiple_of(kKvBlock) + " up to " + std::to_string(most_rot));
    require(is_multiple(v.q_lora_rank, kQ8Block), a, "attention.q_lora_rank", v.q_lora_rank, multiple_of(kQ8Block));
    require(is_multiple(v.out_lora_rank, kQ8Block), a, "attention.output_lora_rank", v.out_lora_rank,
            multiple_of(kQ8Block));
    require(v.n_out_group >= 1 && v.n_out_group <= kMaxHeads, a, "attention.output_group_count", v.n_out_group,
            between(1, kMaxHeads));
    require(v.n_head <= kMaxHeads && is_multiple(v.n_head, v.n_out_group), a, "attention.head_count", v.n_head,
            multiple_of(v.n_out_group) + " (attention.output_group_count) up to " + std::to_string(kMaxHeads));
    check_experts(v, a);
    require(v.n_hash_layer <= v.n_layer, a, "hash_layer_count", v.n_hash_layer, between(0, v.n_layer));
    require(v.n_swa >= 1, a, "attention.sliding_window", v.n_swa, "1 or more");
    require(v.n_indexer_head >= 1 && v.n_indexer_head <= kMaxHeads, a, "attention.indexer.head_count",
            v.n_indexer_head, between(1, kMaxHeads));
    require(v.indexer_head_dim == kIndexerWidth, a, "attention.indexer.key_length", v.indexer_head_dim,
            std::to_string(kIndexerWidth));
    require(v.indexer_top_k >= 1, a, "attention.indexer.top_k", v.indexer_top_k, "1 or more");
    require(v.n_hc == kStreams, a, "hyper_connection.count", v.n_hc, std::to_string(kStreams));
    require(v.n_sinkhorn_iter >= 1, a, "hyper_connection.sinkhorn_iterations", v.n_sinkhorn_iter, "1 or more");
    require(v.n_ctx_orig >= 1, a, "rope.scaling.original_context_length", v.n_ctx_orig, "1 or more");
}

void check_dsv4_floats(const keel_model_variant& v) {
    const char* a = "deepseek4";
    require_float(positive(v.rope_freq_base), a, "rope.freq_base", v.rope_freq_base, "a positive number");
    require_float(std::isfinite(v.rope_scale_factor) && v.rope_scale_factor >= 0.0f, a, "rope.scaling.factor",
                  v.rope_scale_factor, "0 or more");
    require_float(positive(v.yarn_beta_fast), a, "rope.scaling.yarn_beta_fast", v.yarn_beta_fast, "a positive number");
    require_float(positive(v.yarn_beta_slow), a, "rope.scaling.yarn_beta_slow", v.yarn_beta_slow, "a positive number");
    require_float(std::isfinite(v.compress_rope_freq_base) && v.compress_rope_freq_base >= 0.0f, a,
                  "attention.compress_rope_freq_base", v.compress_rope_freq_base,
                  "0 (rope.freq_base) or a positive number");
    require_float(positive(v.expert_weight_scale), a, "expert_weights_scale", v.expert_weight_scale,
                  "a positive number");
    require_float(positive(v.rms_eps), a, "attention.layer_norm_rms_epsilon", v.rms_eps, "a positive number");
    require_float(float_matches(v.hc_eps, kHcEps), a, "hyper_connection.epsilon", v.hc_eps, "1e-06");
}

void check_glm_shape(const keel_model_variant& v) {
    const char* a = "glm-dsa";
    require(v.n_layer >= 1 && v.n_layer <= KEEL_MAX_LAYERS, a, "block_count", v.n_layer, between(1, KEEL_MAX_LAYERS));
    require(v.n_ctx_orig >= 1, a, "context_length", v.n_ctx_orig, "1 or more");
    require(is_multiple(v.n_embd, kSuperBlock), a, "embedding_length", v.n_embd, multiple_of(kSuperBlock));
    require(v.n_vocab >= 1, a, "vocab_size", v.n_vocab, "1 or more");
    require(is_multiple(v.n_ff, kSuperBlock), a, "feed_forward_length", v.n_ff, multiple_of(kSuperBlock));
    require(v.n_head >= 1 && v.n_head <= kMaxHeads, a, "attention.head_count", v.n_head, between(1, kMaxHeads));
    require(v.n_head_kv == 1, a, "attention.head_count_kv", v.n_head_kv, "1 (one latent row shared by every head)");
    require(v.n_rot >= 2 && v.n_rot % 2 == 0 && v.n_rot <= kMaxRot, a, "rope.dimension_count", v.n_rot,
            "an even number from 2 to " + std::to_string(kMaxRot));
    require(is_multiple(v.q_lora_rank, kQ8Block), a, "attention.q_lora_rank", v.q_lora_rank, multiple_of(kQ8Block));
    require(is_multiple(v.kv_lora_rank, kQ8Block), a, "attention.kv_lora_rank", v.kv_lora_rank,
            multiple_of(kQ8Block));
    const std::uint32_t key = v.kv_lora_rank + v.n_rot;
    require(v.head_dim == key, a, "attention.key_length", v.head_dim,
            "attention.kv_lora_rank + rope.dimension_count (" + std::to_string(key) + ")");
    require(v.value_dim == v.kv_lora_rank, a, "attention.value_length", v.value_dim,
            "attention.kv_lora_rank (" + std::to_string(v.kv_lora_rank) + ")");
    require(v.key_length_mla > v.n_rot, a, "attention.key_length_mla", v.key_length_mla,
            "more than rope.dimension_count (" + std::to_string(v.n_rot) + ")");
    require(v.value_length_mla >= 1, a, "attention.value_length_mla", v.value_length_mla, "1 or more");
    check_experts(v, a);
    require(v.n_nextn_layer < v.n_layer, a, "nextn_predict_layers", v.n_nextn_layer, between(0, v.n_layer - 1));
    const std::uint32_t main_layers = v.n_layer - v.n_nextn_layer;
    require(v.n_dense_lead <= main_layers, a, "leading_dense_block_count", v.n_dense_lead, between(0, main_layers));
    require(v.n_indexer_head >= 1 && v.n_indexer_head <= kMaxHeads, a, "attention.indexer.head_count",
            v.n_indexer_head, between(1, kMaxHeads));
    require(is_multiple(v.indexer_head_dim, kQ8Block), a, "attention.indexer.key_length", v.indexer_head_dim,
            multiple_of(kQ8Block));
    require(v.indexer_top_k >= 1, a, "attention.indexer.top_k", v.indexer_top_k, "1 or more");
    require_float(positive(v.rope_freq_base), a, "rope.freq_base", v.rope_freq_base, "a positive number");
    require_float(positive(v.rms_eps), a, "attention.layer_norm_rms_epsilon", v.rms_eps, "a positive number");
    require_float(positive(v.expert_weight_scale), a, "expert_weights_scale", v.expert_weight_scale,
                  "a positive number");
}

bool same_u32s(const keel_model_variant& a, const keel_model_variant& b, const U32Key* keys, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (a.*keys[i].field != b.*keys[i].field) return false;
    return true;
}

bool same_floats(const keel_model_variant& a, const keel_model_variant& b, const FloatKey* keys, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!float_matches(a.*keys[i].field, b.*keys[i].field)) return false;
    return true;
}

// The name of a shape no published model has, kept for the process.
const char* shape_name(const char* family, const keel_model_variant& v) {
    static char name[96];
    std::snprintf(name, sizeof name, "%s (%u layers of %u)", family, v.n_layer, v.n_embd);
    return name;
}

// The published ratios of a DeepSeek-V4 row: the first two layers keep the
// window alone (Pro compresses them by 128), then 4 and 128 alternate.
std::uint32_t published_ratio(std::uint32_t variant, std::uint32_t layer) {
    if (layer < 2) return variant == KEEL_VARIANT_PRO ? 128 : 0;
    return layer % 2 == 0 ? 4 : 128;
}

bool published_ratios(std::uint32_t variant, std::uint32_t n_layer) {
    for (std::uint32_t layer = 0; layer < n_layer; ++layer)
        if (keel_layer_compress_ratio[layer] != published_ratio(variant, layer)) return false;
    return true;
}

void validate_glm(const keel_model* model) {
    const char* arch = "glm-dsa";
    keel_model_variant found = keel_variant_rows[KEEL_VARIANT_GLM];
    std::memset(keel_layer_compress_ratio, 0, sizeof keel_layer_compress_ratio);

    found.n_layer = required_u32(model, full_key(arch, "block_count").c_str());
    if (!model_get_u64_compat(model, full_key(arch, "context_length").c_str(), &found.n_ctx_orig))
        missing_key(full_key(arch, "context_length"));
    read_u32s(model, arch, kGlmKeys, std::size(kGlmKeys), &found);
    for (const GlmFixedKey& k : kGlmFixed) {
        const std::uint32_t value = required_u32(model, full_key(arch, k.key).c_str());
        require(value == k.value, arch, k.key, value, k.takes);
    }
    read_floats(model, arch, kGlmFloats, std::size(kGlmFloats), &found);
    check_glm_shape(found);
    require_weights_norm(model, arch);

    const keel_model_variant& glm = keel_variant_rows[KEEL_VARIANT_GLM];
    const bool published = same_u32s(found, glm, kGlmKeys, std::size(kGlmKeys)) && found.n_layer == glm.n_layer &&
                           found.n_ctx_orig == glm.n_ctx_orig &&
                           same_floats(found, glm, kGlmFloats, std::size(kGlmFloats));
    if (!published) {
        found.name = shape_name("GLM", found);
        found.variant = KEEL_VARIANT_GLM_OTHER;
    }
    keel_active_variant = found;
}

// The per-layer ratios into keel_layer_compress_ratio, on any layer: 0
// keeps the raw window alone, 4 or 128 raw rows make one compressed row.
void read_compress_ratios(const keel_model* model, std::uint32_t n_layer) {
    const char* key = "deepseek4.attention.compress_ratios";
    keel_array ratios{};
    if (!model_get_array(model, key, &ratios) || (ratios.type != KEEL_GGUF_U32 && ratios.type != KEEL_GGUF_I32)) {
        keel_fatal("keel: required int32/uint32 array metadata key is missing: %s\n", key);
    }
    if (ratios.count < n_layer) keel_die("deepseek4.attention.compress_ratios is shorter than the layer count");
    std::memset(keel_layer_compress_ratio, 0, sizeof keel_layer_compress_ratio);
    for (std::uint32_t layer = 0; layer < n_layer; ++layer) {
        const std::uint64_t at = ratios.offset + 4ull * layer;
        const std::uint32_t ratio = model_read<std::uint32_t>(model, at);
        if (ratios.type == KEEL_GGUF_I32 && model_read<std::int32_t>(model, at) < 0)
            keel_die("metadata array contains a negative value");
        if (ratio != 0 && ratio != kIndexedRatio && ratio != kWideRatio) {
            keel_fatal("keel: compression ratio %u at layer %u cannot be computed; keel takes 0 (the window alone), "
                       "%u or %u\n",
                       ratio, layer, kIndexedRatio, kWideRatio);
        }
        keel_layer_compress_ratio[layer] = ratio;
    }
}

// One SwiGLU clamp for every layer: the kernels read a single value.
float read_swiglu_clamp(const keel_model* model, std::uint32_t n_layer) {
    const char* key = "deepseek4.swiglu_clamp_exp";
    keel_array clamps{};
    if (!model_get_array(model, key, &clamps) || (clamps.type != KEEL_GGUF_F32 && clamps.type != KEEL_GGUF_F64)) {
        keel_fatal("keel: required float array metadata key is missing: %s\n", key);
    }
    if (clamps.count < n_layer) keel_die("deepseek4.swiglu_clamp_exp is shorter than the layer count");
    const auto at = [&](std::uint32_t layer) {
        if (clamps.type == KEEL_GGUF_F32) return model_read<float>(model, clamps.offset + 4ull * layer);
        return static_cast<float>(model_read<double>(model, clamps.offset + 8ull * layer));
    };
    const float first = at(0);
    require_float(positive(first), "deepseek4", "swiglu_clamp_exp[0]", first, "a positive number");
    for (std::uint32_t layer = 1; layer < n_layer; ++layer) {
        const float clamp = at(layer);
        if (float_matches(clamp, first)) continue;
        keel_fatal("keel: deepseek4.swiglu_clamp_exp[%u]=%.9g cannot be computed; keel takes one clamp for every "
                   "layer (%.9g at layer 0)\n",
                   layer, static_cast<double>(clamp), static_cast<double>(first));
    }
    return first;
}

// A u32 key that a file may leave out: absent, or of another type, reads as 0.
std::uint32_t optional_u32(const keel_model* model, const char* key) {
    std::uint32_t value = 0;
    model_get_u32(model, key, &value);
    return value;
}

// The published DeepSeek-V4 row that the file equals in every number, or null.
const keel_model_variant* published_dsv4(const keel_model_variant& found) {
    for (std::uint32_t v : {KEEL_VARIANT_FLASH, KEEL_VARIANT_PRO}) {
        const keel_model_variant& row = keel_variant_rows[v];
        if (same_u32s(found, row, kDsv4Leading, std::size(kDsv4Leading)) &&
            same_u32s(found, row, kDsv4Trailing, std::size(kDsv4Trailing)) &&
            same_floats(found, row, kDsv4Floats, std::size(kDsv4Floats)) &&
            float_matches(found.swiglu_clamp, row.swiglu_clamp) &&
            found.n_ctx_orig == row.n_ctx_orig && published_ratios(v, found.n_layer))
            return &row;
    }
    return nullptr;
}

void validate_dsv4(const keel_model* model) {
    const char* arch = "deepseek4";
    keel_model_variant found = keel_variant_rows[KEEL_VARIANT_FLASH];
    read_u32s(model, arch, kDsv4Leading, std::size(kDsv4Leading), &found);
    const std::uint32_t group_count = optional_u32(model, "deepseek4.expert_group_count");
    const std::uint32_t group_used = optional_u32(model, "deepseek4.expert_group_used_count");
    read_u32s(model, arch, kDsv4Trailing, std::size(kDsv4Trailing), &found);
    model_get_u64_compat(model, "deepseek4.rope.scaling.original_context_length", &found.n_ctx_orig);
    read_floats(model, arch, kDsv4Floats, std::size(kDsv4Floats), &found);

    check_dsv4_shape(found);
    require(group_count == 0, arch, "expert_group_count", group_count, "0 (no expert groups)");
    require(group_used == 0, arch, "expert_group_used_count", group_used, "0 (no expert groups)");
    read_compress_ratios(model, found.n_layer);
    found.swiglu_clamp = read_swiglu_clamp(model, found.n_layer);
    check_dsv4_floats(found);
    require_weights_norm(model, arch);

    if (const keel_model_variant* row = published_dsv4(found)) {
        found.name = row->name;
        found.variant = row->variant;
    } else {
        found.name = shape_name("DeepSeek V4", found);
        found.variant = KEEL_VARIANT_DSV4_OTHER;
    }
    keel_active_variant = found;
}

}  // namespace

int config_validate_model(const keel_model* model) {
    keel_text arch{};
    const bool glm = model_get_string(model, "general.architecture", &arch) && arch.len == 7 &&
                     std::memcmp(arch.data, "glm-dsa", 7) == 0;
    if (glm)
        validate_glm(model);
    else
        validate_dsv4(model);
    return 1;
}

bool keel_glm_indexer_layer(std::uint32_t layer) {
    return layer < keel_active_variant.n_dense_lead || (layer > 5 && layer % 4 == 2);
}
