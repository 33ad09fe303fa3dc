#pragma once
// Token embeddings and row gathers on the GPU. The embedding table stays in
// the mapped model file: the rows of the given ids are gathered out of it,
// dequantised on the fly (Q8_0, Q4_0, Q4_K) or widened from F16, for one
// token (its id inline) or a batch whose int32 ids are in a GPU tensor. The
// hyper-connection (HC) forms then repeat each row into `n_hc` streams
// (token-major: [token][stream][n_embd]). Entries follow the operation frame
// (keel_gpu_encode.h): silent 0 on preconditions, one "keel: Metal ..." line
// on short tensors and tables outside the mapping.
//
// A quantised gather skips an id outside [0, n_vocab) (its output row keeps
// its contents); a generic gather clamps it into the table.
#include <cstdint>

#include "keel/gpu/keel_gpu_copy.h"

int keel_gpu_embed_token_q8_0_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t table_offset,
                                     std::uint32_t n_vocab, std::int32_t token, std::uint32_t n_embd);
int keel_gpu_embed_tokens_q8_0_tensor(keel_gpu_tensor out, keel_gpu_tensor tokens, const void* model_map, std::uint64_t model_size,
                                      std::uint64_t table_offset, std::uint32_t n_vocab, std::uint32_t n_tokens, std::uint32_t n_embd);
// Any supported type: 8 (Q8_0), 2 (Q4_0), 12 (Q4_K, n_embd a multiple of 256).
int keel_gpu_embed_token_quant_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t table_offset,
                                      std::uint32_t type, std::uint32_t n_vocab, std::int32_t token, std::uint32_t n_embd);
int keel_gpu_embed_tokens_quant_tensor(keel_gpu_tensor out, keel_gpu_tensor tokens, const void* model_map, std::uint64_t model_size,
                                       std::uint64_t table_offset, std::uint32_t type, std::uint32_t n_vocab, std::uint32_t n_tokens,
                                       std::uint32_t n_embd);
// F16 table; `n_hc` copies of each widened row.
int keel_gpu_embed_token_hc_tensor(keel_gpu_tensor out_hc, const void* model_map, std::uint64_t model_size, std::uint64_t table_offset,
                                   std::uint32_t n_vocab, std::int32_t token, std::uint32_t n_embd, std::uint32_t n_hc);
int keel_gpu_embed_tokens_hc_tensor(keel_gpu_tensor out_hc, keel_gpu_tensor tokens, const void* model_map, std::uint64_t model_size,
                                    std::uint64_t table_offset, std::uint32_t n_vocab, std::uint32_t n_tokens, std::uint32_t n_embd,
                                    std::uint32_t n_hc);
// out_hc[h] = in for h < n_hc, for one row or `n_rows` contiguous rows.
int keel_gpu_repeat_hc_tensor(keel_gpu_tensor out_hc, keel_gpu_tensor in, std::uint32_t n_embd, std::uint32_t n_hc);
int keel_gpu_repeat_hc_rows_tensor(keel_gpu_tensor out_hc, keel_gpu_tensor in, std::uint32_t n_rows, std::uint32_t n_embd, std::uint32_t n_hc);

// One quantised gather: ids from `ids` at `ids_offset`, or (one token only)
// the id at `host_id`, inline; rows of `n_embd` F32 values into `out`.
bool keel_gpu_encode_get_rows_quant(gpu::CommandBuffer* cb, const keel_gpu_buffer& table, std::uint64_t table_offset, std::uint32_t type,
                                    const keel_gpu_buffer& ids, std::uint64_t ids_offset, const std::int32_t* host_id, const keel_gpu_buffer& out,
                                    std::uint64_t out_offset, std::uint32_t n_vocab, std::uint32_t n_tokens, std::uint32_t n_embd);
bool keel_gpu_encode_get_rows_q8_0(gpu::CommandBuffer* cb, const keel_gpu_buffer& table, std::uint64_t table_offset, const keel_gpu_buffer& ids,
                                   std::uint64_t ids_offset, const std::int32_t* host_id, const keel_gpu_buffer& out, std::uint64_t out_offset,
                                   std::uint32_t n_vocab, std::uint32_t n_tokens, std::uint32_t n_embd);
// A gather from a plain table (F32 or int32 rows copied, F16 widened to
// F32) of `n_rows` rows of `width` values: `n_ids` ids from `ids` (or the
// host ids, inline up to 1024) into contiguous rows of `out`.
enum class keel_gpu_plain_table { f32, f16, i32 };
bool keel_gpu_encode_get_rows_plain(gpu::CommandBuffer* cb, keel_gpu_plain_table kind, const keel_gpu_buffer& table, std::uint64_t table_offset,
                                    const keel_gpu_buffer& ids, std::uint64_t ids_offset, const std::int32_t* host_ids, const keel_gpu_buffer& out,
                                    std::uint64_t out_offset, std::uint32_t n_rows, std::uint32_t n_ids, std::uint32_t width);
// The F16 gather into `out` at offset 0.
bool keel_gpu_encode_get_rows_f16(gpu::CommandBuffer* cb, const keel_gpu_buffer& table, std::uint64_t table_offset, const keel_gpu_buffer& ids,
                                  std::uint64_t ids_offset, const keel_gpu_buffer& out, std::uint32_t n_vocab, std::uint32_t n_tokens,
                                  std::uint32_t n_embd);
// One repeat of `n_rows` rows into `n_hc` streams each.
bool keel_gpu_encode_repeat_hc_embedding(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, std::uint64_t src_offset, const keel_gpu_buffer& dst,
                                         std::uint64_t dst_offset, std::uint32_t n_rows, std::uint32_t n_embd, std::uint32_t n_hc);
