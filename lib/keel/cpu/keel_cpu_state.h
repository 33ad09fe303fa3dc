#pragma once
// What a CPU session owns: the attention memory of every layer (kv_cache)
// and every buffer one token's pass needs (cpu_decode_scratch). Both are
// sized once, from the active variant and the session's context, so a
// decode step allocates nothing. Also the steering vectors' loader and the
// exact-size f32 file reader it shares with the GPU path.
#include <cstdint>

#include "keel/cpu/keel_quants.h"
#include "keel/keel_engine.h"
#include "keel/keel_variant.h"

// One layer's attention memory. K/V and indexer rows hold f32 values rounded
// to half precision. Arrays a layer does not use stay null: all of them for
// no compression, the indexer's unless the ratio is 4.
struct kv_cache_layer {
    // raw_cap x head_dim, a ring: the window's row k (oldest first) is slot
    // (raw_first + k) % raw_cap, so a full window drops its oldest row by
    // overwriting it.
    float* raw_rows;
    std::uint32_t raw_count;
    std::uint32_t raw_cap;
    std::uint32_t raw_first;
    std::uint32_t ratio;  // 0, 4 or 128
    std::uint32_t comp_cap;
    std::uint32_t comp_count;
    float* comp_rows;         // comp_cap x head_dim
    float* attn_state_kv;     // ratio 4: 8 x 2 head_dim; ratio 128: 128 x head_dim; zero at init
    float* attn_state_score;  // the same shape, -1e30 at init
    std::uint32_t index_count;
    float* index_rows;           // comp_cap x indexer width
    float* indexer_state_kv;     // 8 x 2 indexer width, zero at init
    float* indexer_state_score;  // the same shape, -1e30 at init
};

struct kv_cache {
    kv_cache_layer layers[KEEL_MAX_LAYERS];
    std::uint32_t head_dim;
};

// One session's decode buffers; f32 unless the comment says otherwise.
struct cpu_decode_scratch {
    std::uint32_t ctx_size;           // max(1, context)
    std::uint32_t index_capacity;     // ctx_size / 4 + 2
    std::uint32_t score_capacity;     // max(1, min(window, ctx_size)) + index_capacity
    std::uint32_t q8_0_act_capacity;  // heads x head_dim values
    float* embd_row;
    float* hc_state_a;
    float* hc_state_b;
    float* attn_cur;
    float* attn_norm;
    float* hc_state_in;
    float* Qcur;
    float* q_lora;
    float* q_lora_norm;
    float* KVraw;
    float* KVcur;
    float* kqv_out;
    float* attn_low;
    float* attn_out;
    float* hc_attn_post;
    float* attn_q_t;     // head_dim x keel_lanes_for(heads): the query transposed
    float* attn_scores;  // score_capacity x heads
    float* KVcompress;
    float* indexer_KVcompress;
    float* comp_kv_proj;
    float* comp_score_proj;
    float* index_kv_proj;     // 2 x indexer width
    float* index_score_proj;  // 2 x indexer width
    float* comp_pooled;
    std::uint8_t* indexer_allowed;  // index_capacity bytes
    float* indexer_q;
    float* indexer_q_t;  // indexer width x keel_lanes_for(indexer heads)
    float* indexer_weights;
    float* indexer_scores;
    std::uint32_t* indexer_order;  // index_capacity
    float* ffn_cur;
    float* ffn_norm;
    float* ffn_moe_out;
    float* ffn_shexp;
    float* ffn_out;
    float* shexp_gate;
    float* shexp_up;
    float* shexp_mid;
    float* moe_mid;
    block_q8_K* moe_q8k_in;   // n_embd / 256 blocks
    block_q8_K* moe_q8k_mid;  // experts used x expert width / 256 blocks
    std::int8_t* moe_q8_0_in;
    float* moe_q8_0_in_scale;
    std::int8_t* moe_q8_0_mid;
    float* moe_q8_0_mid_scale;
    std::int8_t* q8_0_act;  // q8_0_act_capacity rounded up to 32
    float* q8_0_act_scale;  // one per 32 values
    float* hc_pre_tmp;
    float* hc_flat_norm;
    float* result_hc_pre;
    float* result_hc_weights;
    float* result_hc;
    float* result_norm;
};

// The CPU part of a session record.
struct keel_session_cpu {
    keel_engine* engine;
    std::uint32_t ctx_size;
    kv_cache cache;
    cpu_decode_scratch scratch;
};

// raw_cap 0 picks max(1, min(window, ctx)).
void kv_cache_init(kv_cache* cache, std::uint32_t ctx, std::uint32_t raw_cap);
void kv_cache_free(kv_cache* cache);
// Dies when the embedding or expert width is not a multiple of 32.
void cpu_decode_scratch_init(cpu_decode_scratch* scratch, std::uint32_t ctx);
void cpu_decode_scratch_free(cpu_decode_scratch* scratch);
// A fresh cache for the session's context (before a prefill that does not
// extend the cached tokens).
void session_cpu_reset_cache(keel_session_cpu* session);

// Loads the engine's steering vectors; true when loaded or when both scales
// are 0, false (after a message) otherwise.
bool cpu_load_directional_steering(keel_engine* engine);
// Exactly count f32 values from a file of exactly count x 4 bytes; false
// after one message on standard error.
bool read_f32_binary_file(const char* path, float* buffer, std::uint64_t count);
