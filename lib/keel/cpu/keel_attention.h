#pragma once
// The attention half of one DeepSeek-V4 layer for one token, and the whole
// layer in decode: HC pre, the low-rank query (RMS norms at each step, per
// head at the end), one K/V row shared by every head (rotated tail, FP8
// rounded rest, half precision in the cache), the raw sliding window, the
// compressors and on ratio-4 layers the indexer's choice of compressed rows,
// attention with a per-head sink logit, the inverse rotation of the output,
// the grouped low-rank output (8 groups of 1,024 rows), steering, HC post and
// the feed-forward half. The decode form works in the session's scratch and
// allocates nothing; the other forms have buffers of their own and give the
// same bits. Every fault ends the process.
#include <cstdint>

#include "keel/cpu/keel_cpu_state.h"
#include "keel/keel_engine.h"

// The grouped low-rank output projection: 8 groups of 1,024 rows.
constexpr std::uint64_t keel_attn_out_groups = 8;
constexpr std::uint64_t keel_attn_out_group_rows = 1024;
constexpr std::uint64_t keel_attn_out_low_rank = keel_attn_out_groups * keel_attn_out_group_rows;

// in_state and out_state are n_hc x n_embd and distinct; in_state is only read.
void layer_forward_raw_swa_one(float* out_state, const keel_engine* engine, const keel_layer_weights* layer,
                               kv_cache_layer* cache_layer, const float* in_state, std::uint32_t layer_index,
                               std::int32_t pos, std::int32_t token, float attn_steer_scale, float ffn_steer_scale,
                               const float* steer_dirs, cpu_decode_scratch* scratch);

// The query of normalised input x before rotation (heads x head_dim) and the
// normalised low-rank query (q rank).
void layer_q_projection_with_lora_one(const keel_engine* engine, const keel_layer_weights* layer, const float* x,
                                      float* q_out, float* q_lora_norm_out);
// Every head of q over n_rows raw rows (head_dim each) with the sinks at
// sinks_offset of the mapped file; out is heads x head_dim.
void layer_attention_rows_one(float* out, const std::uint8_t* model_base, std::uint64_t sinks_offset, const float* q,
                              const float* rows, std::uint32_t n_rows);
// The same over raw rows then compressed rows; allowed (a byte per
// compressed row, bit 0 set = attended) or null for all.
void layer_attention_mixed_one(float* out, const std::uint8_t* model_base, std::uint64_t sinks_offset, const float* q,
                               const float* raw_rows, std::uint32_t n_raw, const float* comp_rows,
                               std::uint32_t n_comp, const std::uint8_t* allowed);
// One head of those: q and out head_dim values, the head's sink logit,
// scores room for n_raw + n_comp values.
void layer_attention_head_one(float* out, const float* q, float sink, const float* raw_rows, std::uint32_t n_raw,
                              const float* comp_rows, std::uint32_t n_comp, const std::uint8_t* allowed,
                              float* scores);
// The grouped low-rank output of heads (heads x head_dim) into out (n_embd).
void layer_grouped_out_one(float* out, const keel_engine* engine, const keel_layer_weights* layer,
                           const float* heads);

// f rounded to half precision (nearest, ties even) and back.
float keel_round_to_half(float f);
// The cache stores of one token: its K/V row (head_dim values, half-rounded)
// into the raw window's ring, overwriting the oldest row when full; a compressed row
// (width values, half-rounded) appended as row *count of cap, ending the
// process with "compressed KV cache capacity exceeded" when full.
void keel_store_raw_row(kv_cache_layer* cache_layer, const float* row, std::uint64_t head_dim);
// The raw window's raw_count rows (head_dim values each) into dst, oldest first.
void keel_copy_raw_window(float* dst, const kv_cache_layer* cache_layer, std::uint64_t head_dim);
void keel_append_compressed_row(float* rows, std::uint32_t* count, std::uint32_t cap, const float* row,
                                std::uint64_t width);
