#pragma once
// The compressor's decode projection fused with its state store: the paired
// F16 product of one normalised row (4,096 inputs, 256, 512 or 1,024
// outputs) writes the kv and score rows, and the same dispatch stores them
// into the compressor state as the one-row store does, bit for bit.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

struct keel_metal_args_compressor_pair_store {
    std::uint32_t width, ratio, pos, ape_type;
};
static_assert(sizeof(keel_metal_args_compressor_pair_store) == 16);

// 1 when done; 0 when the fused path does not apply (quality mode, device or
// switches, another shape: the caller runs the paired product and the store
// itself); -1 for invalid arguments, short buffers, ranges outside the model
// or a failed encoding (nothing encoded for the size checks). Label "F16
// paired matvec compressor state store".
int keel_gpu_matmul_f16_pair_compressor_store_tensor(keel_gpu_tensor out_kv, keel_gpu_tensor out_score, keel_gpu_tensor state_kv,
                                                     keel_gpu_tensor state_score, const void* model_map, std::uint64_t model_size,
                                                     std::uint64_t offset_kv, std::uint64_t offset_score, std::uint64_t offset_ape,
                                                     std::uint32_t ape_type, std::uint64_t in, std::uint32_t width, keel_gpu_tensor x,
                                                     std::uint32_t ratio, std::uint32_t pos);
