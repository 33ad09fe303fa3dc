#include "keel/cpu/keel_cpu_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keel/cpu/keel_lane_dots.h"
#include "keel/keel_conventions.h"

namespace {

constexpr float kEmptyScore = -1e30f;

float* zeroed(std::uint64_t count) { return reinterpret_cast<float*>(xmalloc_zeroed(count)); }

float* filledWithEmptyScores(std::uint64_t count) {
    auto* values = static_cast<float*>(xmalloc(count * sizeof(float)));
    std::fill_n(values, count, kEmptyScore);
    return values;
}

template <class T>
T* plain(std::uint64_t count) {
    return static_cast<T*>(xmalloc(count * sizeof(T)));
}

std::uint32_t window(std::uint32_t ctx) { return std::max<std::uint32_t>(1, std::min(keel_active_variant.n_swa, ctx)); }

}  // namespace

void kv_cache_init(kv_cache* cache, std::uint32_t ctx, std::uint32_t raw_cap) {
    const keel_model_variant& v = keel_active_variant;
    std::memset(cache, 0, sizeof *cache);
    if (raw_cap == 0) raw_cap = window(ctx);
    cache->head_dim = v.head_dim;
    for (std::uint32_t l = 0; l < v.n_layer; ++l) {
        kv_cache_layer& layer = cache->layers[l];
        layer.raw_cap = std::max<std::uint32_t>(1, std::min(raw_cap, ctx));
        layer.raw_rows = zeroed(std::uint64_t{layer.raw_cap} * v.head_dim);
        layer.ratio = v.arch == KEEL_ARCH_GLM ? 0 : keel_layer_compress_ratio[l];
        if (layer.ratio == 0) continue;
        layer.comp_cap = ctx / layer.ratio + 2;
        layer.comp_rows = zeroed(std::uint64_t{layer.comp_cap} * v.head_dim);
        const std::uint64_t width = layer.ratio == 4 ? 2 * v.head_dim : v.head_dim;
        const std::uint64_t rows = layer.ratio == 4 ? 8 : layer.ratio;
        layer.attn_state_kv = zeroed(rows * width);
        layer.attn_state_score = filledWithEmptyScores(rows * width);
        if (layer.ratio != 4) continue;
        layer.index_rows = zeroed(std::uint64_t{layer.comp_cap} * v.indexer_head_dim);
        layer.indexer_state_kv = zeroed(8 * 2 * std::uint64_t{v.indexer_head_dim});
        layer.indexer_state_score = filledWithEmptyScores(8 * 2 * std::uint64_t{v.indexer_head_dim});
    }
}

void kv_cache_free(kv_cache* cache) {
    for (std::uint32_t l = 0; l < keel_active_variant.n_layer && l < KEEL_MAX_LAYERS; ++l) {
        kv_cache_layer& layer = cache->layers[l];
        for (float* array : {layer.raw_rows, layer.comp_rows, layer.attn_state_kv, layer.attn_state_score,
                             layer.index_rows, layer.indexer_state_kv, layer.indexer_state_score})
            std::free(array);
    }
    std::memset(cache, 0, sizeof *cache);
}

void cpu_decode_scratch_init(cpu_decode_scratch* s, std::uint32_t ctx) {
    const keel_model_variant& v = keel_active_variant;
    std::memset(s, 0, sizeof *s);
    if (v.n_embd % QK8_0 != 0 || v.n_ff_exp % QK8_0 != 0)
        keel_die("Q8_0 routed decode scratch dimensions are not QK8_0 aligned");
    s->ctx_size = std::max<std::uint32_t>(1, ctx);
    s->index_capacity = s->ctx_size / 4 + 2;
    s->score_capacity = window(s->ctx_size) + s->index_capacity;
    s->q8_0_act_capacity = v.n_head * v.head_dim;

    const std::uint64_t E = v.n_embd, HC = v.n_hc, F = v.n_ff_exp, K = v.n_expert_used;
    const std::uint64_t heads = std::uint64_t{v.n_head} * v.head_dim, D = v.head_dim, ID = v.indexer_head_dim;
    s->embd_row = plain<float>(E);
    s->hc_state_a = plain<float>(HC * E);
    s->hc_state_b = plain<float>(HC * E);
    s->attn_cur = plain<float>(E);
    s->attn_norm = plain<float>(E);
    s->hc_state_in = plain<float>(HC * E);
    s->Qcur = plain<float>(heads);
    s->q_lora = plain<float>(v.q_lora_rank);
    s->q_lora_norm = plain<float>(v.q_lora_rank);
    s->KVraw = plain<float>(D);
    s->KVcur = plain<float>(D);
    s->kqv_out = plain<float>(heads);
    s->attn_low = plain<float>(std::uint64_t{v.n_out_group} * v.out_lora_rank);
    s->attn_out = plain<float>(E);
    s->hc_attn_post = plain<float>(HC * E);
    s->attn_q_t = plain<float>(keel_lanes_for(v.n_head) * D);
    s->attn_scores = plain<float>(std::uint64_t{v.n_head} * s->score_capacity);
    s->KVcompress = plain<float>(D);
    s->indexer_KVcompress = plain<float>(ID);
    s->comp_kv_proj = plain<float>(2 * D);
    s->comp_score_proj = plain<float>(2 * D);
    s->index_kv_proj = plain<float>(2 * ID);
    s->index_score_proj = plain<float>(2 * ID);
    s->comp_pooled = plain<float>(D);
    s->indexer_allowed = plain<std::uint8_t>(s->index_capacity);
    s->indexer_q = plain<float>(std::uint64_t{v.n_indexer_head} * ID);
    s->indexer_q_t = plain<float>(keel_lanes_for(v.n_indexer_head) * ID);
    s->indexer_weights = plain<float>(v.n_indexer_head);
    s->indexer_scores = plain<float>(s->index_capacity);
    s->indexer_order = plain<std::uint32_t>(s->index_capacity);
    for (float** row : {&s->ffn_cur, &s->ffn_norm, &s->ffn_moe_out, &s->ffn_shexp, &s->ffn_out}) *row = plain<float>(E);
    for (float** row : {&s->shexp_gate, &s->shexp_up, &s->shexp_mid}) *row = plain<float>(F);
    s->moe_mid = plain<float>(K * F);
    s->moe_q8k_in = plain<block_q8_K>(E / QK_K);
    s->moe_q8k_mid = plain<block_q8_K>(K * F / QK_K);
    s->moe_q8_0_in = plain<std::int8_t>(E);
    s->moe_q8_0_in_scale = plain<float>(E / QK8_0);
    s->moe_q8_0_mid = plain<std::int8_t>(K * F);
    s->moe_q8_0_mid_scale = plain<float>(K * F / QK8_0);
    const std::uint64_t act_blocks = (heads + QK8_0 - 1) / QK8_0;
    s->q8_0_act = plain<std::int8_t>(act_blocks * QK8_0);
    s->q8_0_act_scale = plain<float>(act_blocks);
    s->hc_pre_tmp = plain<float>(HC * E);
    s->hc_flat_norm = plain<float>(HC * E);
    s->result_hc_pre = plain<float>(HC);
    s->result_hc_weights = plain<float>(HC);
    s->result_hc = plain<float>(E);
    s->result_norm = plain<float>(E);
}

void cpu_decode_scratch_free(cpu_decode_scratch* s) {
    void* buffers[] = {
        s->embd_row, s->hc_state_a, s->hc_state_b, s->attn_cur, s->attn_norm, s->hc_state_in, s->Qcur, s->q_lora,
        s->q_lora_norm, s->KVraw, s->KVcur, s->kqv_out, s->attn_low, s->attn_out, s->hc_attn_post, s->attn_q_t,
        s->attn_scores, s->KVcompress, s->indexer_KVcompress, s->comp_kv_proj, s->comp_score_proj, s->index_kv_proj,
        s->index_score_proj, s->comp_pooled,
        s->indexer_allowed, s->indexer_q, s->indexer_q_t, s->indexer_weights, s->indexer_scores, s->indexer_order,
        s->ffn_cur, s->ffn_norm, s->ffn_moe_out, s->ffn_shexp, s->ffn_out, s->shexp_gate, s->shexp_up, s->shexp_mid,
        s->moe_mid, s->moe_q8k_in, s->moe_q8k_mid, s->moe_q8_0_in, s->moe_q8_0_in_scale, s->moe_q8_0_mid,
        s->moe_q8_0_mid_scale, s->q8_0_act, s->q8_0_act_scale, s->hc_pre_tmp, s->hc_flat_norm, s->result_hc_pre,
        s->result_hc_weights, s->result_hc, s->result_norm,
    };
    for (void* buffer : buffers) std::free(buffer);
    std::memset(s, 0, sizeof *s);
}

void session_cpu_reset_cache(keel_session_cpu* session) {
    kv_cache_free(&session->cache);
    kv_cache_init(&session->cache, session->ctx_size, 0);
}

bool cpu_load_directional_steering(keel_engine* engine) {
    if (engine->dir_steering_attn == 0.0f && engine->dir_steering_ffn == 0.0f) return true;
    const char* path = engine->dir_steering_file;
    if (path == nullptr || path[0] == '\0') {
        keel_refuse("keel: directional steering needs a steering file\n");
        return false;
    }
    const std::uint64_t count = std::uint64_t{keel_active_variant.n_layer} * keel_active_variant.n_embd;
    engine->dir_steering = static_cast<float*>(xmalloc(count * sizeof(float)));
    if (!read_f32_binary_file(path, engine->dir_steering, count)) {
        std::free(engine->dir_steering);
        engine->dir_steering = nullptr;
        keel_refuse("keel: failed to load directional steering vectors from %s\n", path);
        return false;
    }
    std::fprintf(stderr, "keel: CPU directional steering enabled: %s attn=%g ffn=%g\n", path,
                 static_cast<double>(engine->dir_steering_attn), static_cast<double>(engine->dir_steering_ffn));
    return true;
}

bool read_f32_binary_file(const char* path, float* buffer, std::uint64_t count) {
    struct stat info{};
    if (stat(path, &info) != 0) {
        std::fprintf(stderr, "keel: failed to stat %s: %s\n", path, std::strerror(errno));
        return false;
    }
    const auto size = static_cast<unsigned long long>(info.st_size);
    const auto expected = static_cast<unsigned long long>(count * sizeof(float));
    if (size != expected) {
        std::fprintf(stderr, "keel: %s has size %llu bytes, expected %llu bytes\n", path, size, expected);
        return false;
    }
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "keel: failed to open %s for reading: %s\n", path, std::strerror(errno));
        return false;
    }
    const std::size_t read = std::fread(buffer, sizeof(float), count, file);
    const bool closed = std::fclose(file) == 0;
    if (read != count || !closed) {
        std::fprintf(stderr, "keel: failed to read %s\n", path);
        return false;
    }
    return true;
}
