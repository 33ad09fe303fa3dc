#pragma once
// Key/value rows on the GPU: the FP8 (E4M3) round trip of each row's
// position-free prefix, alone or fused with the store into the raw ring;
// the raw-ring stores of one row or a batch (rounded to half precision,
// position p at ring row p mod cap, through the row scatter); and the
// indexer's 128-point Hadamard rotation followed by an FP4 (E2M1) round
// trip. Rows stay F32 and hold only values the narrow formats hold; the
// round trips equal keel's CPU routines bit for bit.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "keel/gpu/keel_gpu_tensor.h"

namespace gpu {
class CommandBuffer;
struct Buffer;
}  // namespace gpu

struct keel_metal_args_dsv4_fp8_kv_quantize {
    std::int64_t ne00, ne01, ne02, ne03;  // row width, rows, 1, 1
    std::uint64_t nb00, nb01, nb02, nb03;
    std::uint64_t nb0, nb1, nb2, nb3;
    std::int32_t n_rot;
};
static_assert(sizeof(keel_metal_args_dsv4_fp8_kv_quantize) == 104 && offsetof(keel_metal_args_dsv4_fp8_kv_quantize, n_rot) == 96);

struct keel_metal_args_dsv4_kv_fp8_store {
    std::int32_t head_dim, n_rot, raw_row;
};
static_assert(sizeof(keel_metal_args_dsv4_kv_fp8_store) == 12);

struct keel_metal_args_dsv4_indexer_qat {
    std::uint32_t n_rows, head_dim;
    std::uint64_t row_stride;  // bytes
};
static_assert(sizeof(keel_metal_args_dsv4_indexer_qat) == 16 && offsetof(keel_metal_args_dsv4_indexer_qat, row_stride) == 8);

// In place, the FP8 round trip of the first head_dim - n_rot values of each
// of n_rows rows (blocks of 64, a last short block scaled by its own
// values); n_rot = head_dim is 1 at once. Label "DSV4 FP8 KV quantize".
int keel_gpu_dsv4_fp8_kv_quantize_tensor(keel_gpu_tensor x, std::uint32_t n_rows, std::uint32_t head_dim, std::uint32_t n_rot);
// The FP8 round trip of the row kv in place and the half-rounded row into
// ring row raw_row of raw (raw_cap rows). Label "KV FP8/raw-store fused".
int keel_gpu_kv_fp8_store_raw_tensor(keel_gpu_tensor kv, keel_gpu_tensor raw, std::uint32_t raw_cap, std::uint32_t raw_row,
                                     std::uint32_t head_dim, std::uint32_t n_rot);
// Ring row `row` = kv rounded to half. Label "raw KV KEEL set_rows store".
int keel_gpu_store_raw_kv_tensor(keel_gpu_tensor raw, keel_gpu_tensor kv, std::uint32_t raw_cap, std::uint32_t row, std::uint32_t width);
// Row t of kv (n_tokens contiguous rows) to ring row (pos0 + t) mod raw_cap
// (32-bit unsigned), half-rounded. Label "raw KV batch KEEL set_rows store".
int keel_gpu_store_raw_kv_batch_tensor(keel_gpu_tensor raw, keel_gpu_tensor kv, std::uint32_t raw_cap, std::uint32_t pos0,
                                       std::uint32_t n_tokens, std::uint32_t width);
// In place, each 128-value row to its scaled Hadamard transform through the
// FP4 round trip (blocks of 32); head_dim must be 128. Label "DSV4 indexer
// Hadamard+FP4".
int keel_gpu_dsv4_indexer_qat_tensor(keel_gpu_tensor x, std::uint32_t n_rows, std::uint32_t head_dim);

// The first n values of src rounded to half and widened back, into the
// "keel_raw_store_round" scratch buffer (returned in *rounded), through the
// "keel_f16_round_scratch" one. False after its line for a short src.
bool keel_gpu_encode_f16_round_copy_for_raw_store(gpu::CommandBuffer* cb, keel_gpu_tensor src, std::uint64_t n,
                                                  std::shared_ptr<gpu::Buffer>* rounded);
