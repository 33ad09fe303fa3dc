#include "keel/keel_variant.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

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

// A u32 key (without its architecture prefix) and the field it must equal.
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

// GLM keys after block_count and context_length, in reading and comparing
// order; a key without a field must hold `fixed`.
struct GlmKey {
    const char* key;
    Field field;
    std::uint32_t fixed;
};
constexpr GlmKey kGlmKeys[] = {
    {"embedding_length", &keel_model_variant::n_embd, 0},
    {"vocab_size", &keel_model_variant::n_vocab, 0},
    {"feed_forward_length", &keel_model_variant::n_ff, 0},
    {"attention.head_count", &keel_model_variant::n_head, 0},
    {"attention.head_count_kv", &keel_model_variant::n_head_kv, 0},
    {"attention.key_length", &keel_model_variant::head_dim, 0},
    {"attention.value_length", &keel_model_variant::value_dim, 0},
    {"rope.dimension_count", &keel_model_variant::n_rot, 0},
    {"attention.q_lora_rank", &keel_model_variant::q_lora_rank, 0},
    {"attention.kv_lora_rank", &keel_model_variant::kv_lora_rank, 0},
    {"attention.key_length_mla", &keel_model_variant::key_length_mla, 0},
    {"attention.value_length_mla", &keel_model_variant::value_length_mla, 0},
    {"expert_count", &keel_model_variant::n_expert, 0},
    {"expert_used_count", &keel_model_variant::n_expert_used, 0},
    {"expert_feed_forward_length", &keel_model_variant::n_ff_exp, 0},
    {"expert_shared_count", &keel_model_variant::n_expert_shared, 0},
    {"expert_group_count", nullptr, 1},
    {"expert_group_used_count", nullptr, 1},
    {"expert_gating_func", nullptr, 2},
    {"leading_dense_block_count", &keel_model_variant::n_dense_lead, 0},
    {"nextn_predict_layers", &keel_model_variant::n_nextn_layer, 0},
    {"attention.indexer.head_count", &keel_model_variant::n_indexer_head, 0},
    {"attention.indexer.key_length", &keel_model_variant::indexer_head_dim, 0},
    {"attention.indexer.top_k", &keel_model_variant::indexer_top_k, 0},
};

// A float key, the field it must match and whether a file may leave it out.
struct FloatKey {
    const char* key;
    float keel_model_variant::*field;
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

std::string full_key(const char* arch, const char* key) { return std::string(arch) + "." + key; }

[[noreturn]] void missing_key(const std::string& key) {
    keel_fatal("keel: required metadata key is missing: %s\n", key.c_str());
}

void expect_u32(const char* key, std::uint32_t expected, std::uint32_t found) {
    if (found == expected) return;
    keel_fatal("keel: expected %s=%u for %s, got %u\n", key, expected, keel_active_variant.name, found);
}

// |found - expected| within max(|expected|, 1) millionths, in single precision.
bool float_matches(float found, float expected) {
    return std::fabs(found - expected) <= std::max(std::fabs(expected), 1.0f) * 1e-6f;
}

void expect_float(const char* key, float expected, float found) {
    if (float_matches(found, expected)) return;
    keel_fatal("keel: expected %s=%.9g for %s, got %.9g\n", key, static_cast<double>(expected),
               keel_active_variant.name, static_cast<double>(found));
}

void check_floats(const keel_model* model, const char* arch, const FloatKey* keys, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const float expected = keel_active_variant.*keys[i].field;
        float found = expected;
        if (!model_get_f32_compat(model, full_key(arch, keys[i].key).c_str(), &found) && keys[i].required)
            missing_key(full_key(arch, keys[i].key));
        expect_float(keys[i].key, expected, found);
    }
}

void expect_weights_norm(const keel_model* model, const char* arch) {
    if (required_bool(model, full_key(arch, "expert_weights_norm").c_str())) return;
    keel_fatal("keel: expected %s=%s for %s, got %s\n", "expert_weights_norm", "true",
               keel_active_variant.name, "false");
}

void validate_glm(const keel_model* model) {
    keel_active_variant = keel_variant_rows[KEEL_VARIANT_GLM];
    std::memset(keel_layer_compress_ratio, 0, sizeof keel_layer_compress_ratio);
    const char* arch = "glm-dsa";

    const std::uint32_t block_count = required_u32(model, full_key(arch, "block_count").c_str());
    std::uint64_t context_length = 0;
    if (!model_get_u64_compat(model, full_key(arch, "context_length").c_str(), &context_length))
        missing_key(full_key(arch, "context_length"));
    std::uint32_t found[std::size(kGlmKeys)];
    for (std::size_t i = 0; i < std::size(kGlmKeys); ++i)
        found[i] = required_u32(model, full_key(arch, kGlmKeys[i].key).c_str());

    expect_u32("block_count", keel_active_variant.n_layer, block_count);
    if (context_length != keel_active_variant.n_ctx_orig) {
        keel_fatal("keel: expected %s=%llu for %s, got %llu\n", "context_length",
                   static_cast<unsigned long long>(keel_active_variant.n_ctx_orig), keel_active_variant.name,
                   static_cast<unsigned long long>(context_length));
    }
    for (std::size_t i = 0; i < std::size(kGlmKeys); ++i) {
        const GlmKey& k = kGlmKeys[i];
        expect_u32(k.key, k.field != nullptr ? keel_active_variant.*k.field : k.fixed, found[i]);
    }
    check_floats(model, arch, kGlmFloats, std::size(kGlmFloats));
    expect_weights_norm(model, arch);
}

bool dsv4_row_matches(const keel_model_variant& row, const keel_model_variant& found) {
    for (const U32Key& k : kDsv4Leading)
        if (row.*k.field != found.*k.field) return false;
    for (const U32Key& k : kDsv4Trailing)
        if (row.*k.field != found.*k.field) return false;
    return true;
}

void select_dsv4_row(const keel_model_variant& found) {
    for (std::uint32_t v : {KEEL_VARIANT_FLASH, KEEL_VARIANT_PRO}) {
        if (dsv4_row_matches(keel_variant_rows[v], found)) {
            keel_active_variant = keel_variant_rows[v];
            return;
        }
    }
    keel_fatal("keel: unsupported DeepSeek4 shape: layers=%u embd=%u heads=%u q_lora=%u out_groups=%u experts=%u "
               "ff_exp=%u indexer_top_k=%u\n",
               found.n_layer, found.n_embd, found.n_head, found.q_lora_rank, found.n_out_group, found.n_expert,
               found.n_ff_exp, found.indexer_top_k);
}

std::uint32_t expected_ratio(std::uint32_t layer) {
    if (layer < 2) return keel_active_variant.variant == KEEL_VARIANT_PRO ? 128 : 0;
    return layer % 2 == 0 ? 4 : 128;
}

void check_compress_ratios(const keel_model* model) {
    const char* key = "deepseek4.attention.compress_ratios";
    keel_array ratios{};
    if (!model_get_array(model, key, &ratios) || (ratios.type != KEEL_GGUF_U32 && ratios.type != KEEL_GGUF_I32)) {
        keel_fatal("keel: required int32/uint32 array metadata key is missing: %s\n", key);
    }
    const std::uint32_t n_layer = keel_active_variant.n_layer;
    if (ratios.count < n_layer) keel_die("deepseek4.attention.compress_ratios is shorter than the layer count");
    std::memset(keel_layer_compress_ratio, 0, sizeof keel_layer_compress_ratio);
    for (std::uint32_t layer = 0; layer < n_layer; ++layer) {
        const std::uint64_t at = ratios.offset + 4ull * layer;
        std::uint32_t ratio = model_read<std::uint32_t>(model, at);
        if (ratios.type == KEEL_GGUF_I32 && model_read<std::int32_t>(model, at) < 0)
            keel_die("metadata array contains a negative value");
        if (ratio != expected_ratio(layer)) {
            keel_fatal("keel: unexpected DeepSeek4 compression ratio at layer %u for %s: got %u, expected %u\n",
                       layer, keel_active_variant.name, ratio, expected_ratio(layer));
        }
        keel_layer_compress_ratio[layer] = ratio;
    }
}

void check_swiglu_clamps(const keel_model* model) {
    const char* key = "deepseek4.swiglu_clamp_exp";
    keel_array clamps{};
    if (!model_get_array(model, key, &clamps) || (clamps.type != KEEL_GGUF_F32 && clamps.type != KEEL_GGUF_F64)) {
        keel_fatal("keel: required float array metadata key is missing: %s\n", key);
    }
    if (clamps.count < keel_active_variant.n_layer) keel_die("deepseek4.swiglu_clamp_exp is shorter than the layer count");
    for (std::uint32_t layer = 0; layer < keel_active_variant.n_layer; ++layer) {
        const float clamp = clamps.type == KEEL_GGUF_F32
                                ? model_read<float>(model, clamps.offset + 4ull * layer)
                                : static_cast<float>(model_read<double>(model, clamps.offset + 8ull * layer));
        expect_float("swiglu_clamp_exp", keel_active_variant.swiglu_clamp, clamp);
    }
}

void check_original_context(const keel_model* model) {
    std::uint64_t original = keel_active_variant.n_ctx_orig;
    model_get_u64_compat(model, "deepseek4.rope.scaling.original_context_length", &original);
    if (original == keel_active_variant.n_ctx_orig) return;
    keel_fatal("keel: expected rope.scaling.original_context_length=%llu for %s, got %llu\n",
               static_cast<unsigned long long>(keel_active_variant.n_ctx_orig), keel_active_variant.name,
               static_cast<unsigned long long>(original));
}

// A u32 key that a file may leave out: absent, or of another type, reads as 0.
std::uint32_t optional_u32(const keel_model* model, const char* key) {
    std::uint32_t value = 0;
    model_get_u32(model, key, &value);
    return value;
}

void validate_dsv4(const keel_model* model) {
    const char* arch = "deepseek4";
    keel_model_variant found{};
    for (const U32Key& k : kDsv4Leading) found.*k.field = required_u32(model, full_key(arch, k.key).c_str());
    const std::uint32_t group_count = optional_u32(model, "deepseek4.expert_group_count");
    const std::uint32_t group_used = optional_u32(model, "deepseek4.expert_group_used_count");
    for (const U32Key& k : kDsv4Trailing) found.*k.field = required_u32(model, full_key(arch, k.key).c_str());

    select_dsv4_row(found);
    expect_u32("expert_group_count", 0, group_count);
    expect_u32("expert_group_used_count", 0, group_used);
    check_compress_ratios(model);
    check_swiglu_clamps(model);
    check_original_context(model);
    check_floats(model, arch, kDsv4Floats, std::size(kDsv4Floats));
    expect_weights_norm(model, arch);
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
