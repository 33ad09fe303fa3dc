#pragma once
// The KV compressor on the GPU. Every `ratio` tokens are pooled into one
// compressed row of head_dim (D) values: each token brings a projected
// key/value row and a score row of width W (2D for ratio 4, D otherwise),
// the score biased by the APE row of the token's place in its window; each
// column of the compressed row is the softmax-weighted mean of that column
// over the window, then RMS-normalised and its tail rotated to the window's
// first position.
//
// The state is two F32 tensors of S rows of W values (S = 8 for ratio 4,
// else ratio). For ratio 4, rows 4-7 hold the current window (row 4 + p mod
// 4) and rows 0-3 the previous one, and a window pools the first halves of
// rows 0-3 with the second halves of rows 4-7; other ratios keep token p at
// row p mod ratio. A fresh state has 0 kv and scores far below any real one.
#include <cstdint>

#include "keel/gpu/keel_gpu_copy.h"
#include "keel/gpu/keel_gpu_tensor.h"

namespace gpu {
class CommandBuffer;
}  // namespace gpu

struct keel_metal_args_dsv4_compressor_store_one {
    std::uint32_t width, ratio, pos, ape_type;
};
static_assert(sizeof(keel_metal_args_dsv4_compressor_store_one) == 16);

struct keel_metal_args_dsv4_compressor_score_ape {
    std::uint32_t width, ratio, pos0, n_tokens;
};
static_assert(sizeof(keel_metal_args_dsv4_compressor_score_ape) == 16);

struct keel_metal_args_dsv4_ratio4_shift {
    std::uint32_t width;
};

struct keel_metal_args_dsv4_softmax_pool {
    std::int64_t ne00, ne01, ne02;   // rows pooled, D, compressed rows
    std::uint64_t nb00, nb01, nb02;  // key/value strides: row, column, compressed row
    std::uint64_t nb10, nb11, nb12;  // score strides, the same
    std::int64_t ne0, ne1;           // D, compressed rows
    std::uint64_t nb0, nb1;          // output strides: column, row
};
static_assert(sizeof(keel_metal_args_dsv4_softmax_pool) == 104);

// The row softmax's record (softmax.metal).
struct keel_metal_args_soft_max {
    std::int32_t ne00, ne01, ne02;
    std::uint64_t nb01, nb02, nb03;
    std::int32_t ne11, ne12, ne13;
    std::uint64_t nb11, nb12, nb13;
    std::uint64_t nb1, nb2, nb3;
    float scale, max_bias, m0, m1;
    std::int32_t n_head_log2;
};
static_assert(sizeof(keel_metal_args_soft_max) == 128);

// The decode step of the token at `pos` with projected rows kv and score (W
// values each): stores them into the state (unless `row_stored` says the
// fused projection already did), and when the token closes its window pools
// the state into comp_cache row comp_row, normalises it with the D F32
// weights at norm_offset, rotates its tail to pos - ratio + 1 and, for ratio
// 4, shifts the state. 1 when every step succeeded; with row_stored set
// inside a window, 1 with nothing encoded.
int keel_gpu_compressor_update_tensor(keel_gpu_tensor kv, keel_gpu_tensor score, keel_gpu_tensor state_kv, keel_gpu_tensor state_score,
                                      keel_gpu_tensor comp_cache, const void* model_map, std::uint64_t model_size, std::uint64_t ape_offset,
                                      float freq_base, float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                      float beta_slow, float norm_eps, std::uint32_t ape_type, std::uint64_t norm_offset,
                                      std::uint32_t norm_type, std::uint32_t head_dim, std::uint32_t ratio, std::uint32_t pos,
                                      std::uint32_t comp_row, std::uint32_t n_rot, std::uint32_t n_ctx_orig, int row_stored);

// n_tokens consecutive projected rows (positions pos0 ...) into their state
// rows with APE-biased scores; more tokens than a window holds (4 for ratio
// 4, else ratio), which would share a state row, are refused (0). Label
// "compressor batch KEEL store".
int keel_gpu_compressor_store_batch_tensor(keel_gpu_tensor kv, keel_gpu_tensor score, keel_gpu_tensor state_kv, keel_gpu_tensor state_score,
                                           const void* model_map, std::uint64_t model_size, std::uint64_t ape_offset, std::uint32_t ape_type,
                                           std::uint32_t head_dim, std::uint32_t ratio, std::uint32_t pos0, std::uint32_t n_tokens);

// One row with one kernel (label "compressor one-row store").
int keel_gpu_compressor_store_one_tensor(keel_gpu_tensor kv, keel_gpu_tensor score, keel_gpu_tensor state_kv, keel_gpu_tensor state_score,
                                         const void* model_map, std::uint64_t model_size, std::uint64_t ape_offset, std::uint32_t ape_type,
                                         std::uint32_t width, std::uint32_t ratio, std::uint32_t pos);

// dst (offset 0) = score + the APE rows of positions pos0 ..., n_tokens rows
// of width: the fused kernel when preferred or forced, else the gather into
// "keel_compressor_store_ape" and an add.
bool keel_gpu_encode_compressor_score_with_ape(gpu::CommandBuffer* cb, const keel_gpu_buffer& score, std::uint64_t score_off,
                                               const keel_gpu_buffer& dst, const keel_gpu_buffer& ape_view, std::uint64_t ape_off,
                                               std::uint32_t ape_type, std::uint32_t width, std::uint32_t ratio, std::uint32_t pos0,
                                               std::uint32_t n_tokens);

// n_rows projected rows (kv and score tensors from byte kv_off / score_off,
// positions pos0 ...) into the state rows `ids` (state_rows rows), the scores
// biased into "keel_compressor_store_score" first.
bool keel_gpu_encode_compressor_set_rows_projected(gpu::CommandBuffer* cb, keel_gpu_tensor state_kv, keel_gpu_tensor state_score,
                                                   keel_gpu_tensor kv, std::uint64_t kv_off, keel_gpu_tensor score, std::uint64_t score_off,
                                                   const keel_gpu_buffer& ape_view, std::uint64_t ape_off, std::uint32_t ape_type,
                                                   std::uint32_t width, std::uint32_t ratio, std::uint32_t pos0, const std::int32_t* ids,
                                                   std::uint32_t n_rows, std::uint32_t state_rows);

// Pools one window of the state into dst (D values).
bool keel_gpu_encode_compressor_pool(gpu::CommandBuffer* cb, keel_gpu_tensor dst, keel_gpu_tensor state_kv, keel_gpu_tensor state_score,
                                     std::uint32_t head_dim, std::uint32_t ratio);

// n_comp compressed rows of n_rows candidates each (strides in bytes) into
// dst, D values a row. One row is pooled as the reference graph reduces it
// (transposed planes, the row softmax of softmax.metal, the product and the
// row sums), several by one kernel.
bool keel_gpu_encode_dsv4_softmax_pool(gpu::CommandBuffer* cb, keel_gpu_tensor dst, const keel_gpu_buffer& kv, std::uint64_t kv_off,
                                       std::uint64_t kv_row_stride, std::uint64_t kv_plane_stride, const keel_gpu_buffer& score,
                                       std::uint64_t score_off, std::uint64_t score_row_stride, std::uint64_t score_plane_stride,
                                       std::uint32_t head_dim, std::uint32_t n_rows, std::uint32_t n_comp);

// Rows 4-7 of both state tensors to rows 0-3 (W values a row).
bool keel_gpu_encode_compressor_shift_ratio4(gpu::CommandBuffer* cb, keel_gpu_tensor state_kv, keel_gpu_tensor state_score, std::uint32_t width);
