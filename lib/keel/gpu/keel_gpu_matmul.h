#pragma once
// Dense matrix products of Q8_0 weights read in place from the mapped
// model: y[t][o] = sum_k W[o][k] x[t][k] for n_tok F32 activation rows of
// `in` values into rows of `out_dim`. The entry picks the matrix-vector
// kernel for one row, the small-batch kernels for a few rows and the tiles
// for many; the pair computes two projections of one row in one dispatch.
// The records and choices here are shared by the other dense products.
#include <cstdint>

#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_tensor.h"

namespace gpu {
class CommandBuffer;
struct Pipeline;
}  // namespace gpu

// The kernels' records, byte for byte (natural alignment).
struct keel_gpu_args_mul_mv {
    std::int32_t ne00, ne01, ne02, pad0;
    std::uint64_t nb00, nb01, nb02, nb03;
    std::int32_t ne10, ne11, ne12, pad1;
    std::uint64_t nb10, nb11, nb12, nb13;
    std::int32_t ne0, ne1, nr0;
    std::int16_t r2, r3;
};
static_assert(sizeof(keel_gpu_args_mul_mv) == 112);
struct keel_gpu_args_mul_mv_ext {
    std::int32_t ne00, ne01, ne02, pad0;
    std::uint64_t nb00, nb01, nb02, nb03;
    std::int32_t ne10, ne11, ne12, pad1;
    std::uint64_t nb10, nb11, nb12, nb13;
    std::int32_t ne0, ne1;
    std::int16_t r2, r3, pad2, pad3;
};
static_assert(sizeof(keel_gpu_args_mul_mv_ext) == 112);
struct keel_gpu_args_mul_mm {
    std::int32_t ne00, ne02;
    std::uint64_t nb01, nb02, nb03;
    std::int32_t ne12, pad0;
    std::uint64_t nb10, nb11, nb12, nb13;
    std::int32_t ne0, ne1;
    std::int16_t r2, r3, pad1, pad2;
};
static_assert(sizeof(keel_gpu_args_mul_mm) == 88);

// The matrix-vector record of `out_dim` rows of `row_bytes` over `in`
// values (`element` bytes per weight block or value), for n_tok rows.
keel_gpu_args_mul_mv keel_gpu_mul_mv_args(std::uint64_t in, std::uint64_t out_dim, std::uint64_t n_tok, std::uint64_t element,
                                          std::uint64_t row_bytes, std::uint32_t rows_per_group);
keel_gpu_args_mul_mv_ext keel_gpu_mul_mv_ext_args(std::uint64_t in, std::uint64_t out_dim, std::uint64_t n_tok, std::uint64_t element,
                                                  std::uint64_t row_bytes);
keel_gpu_args_mul_mm keel_gpu_mul_mm_args(std::uint64_t in, std::uint64_t out_dim, std::uint64_t n_tok, std::uint64_t row_bytes);

// The Q8_0 matrix-vector settings: kernel, simdgroups (KEEL_METAL_Q8_MV_NSG,
// 1..8, default 4), output rows per threadgroup (KEEL_METAL_Q8_MV_ROWS,
// 2..4, default 2: 4 takes the "_r4" kernel) and the threadgroup memory
// the rows take.
struct keel_gpu_mv_dispatch {
    const char* kernel;
    std::int16_t nsg;
    std::int16_t unused;
    std::uint32_t rows;
    std::uint32_t shared_bytes;
};
// Fills `record`; returns the row setting read.
std::uint32_t keel_gpu_make_q8_0_mv_dispatch(keel_gpu_mv_dispatch* record);
// Activation rows per threadgroup of the small-batch kernels: 2..5 for 2..5
// rows, 3 for 6, 4 for 7 and more; 0 (unsupported) for 0 and 1.
std::uint32_t keel_gpu_mv_ext_r1ptg(std::uint64_t n_tok);
// Small-batch lanes per row: 8 when `in` is not a multiple of 256 or more
// than 2 rows, else 16 (a threadgroup then covers 4 rows, else 8).
int keel_gpu_mv_ext_nxpsg(std::uint64_t in, std::uint64_t n_tok);
// Whether the device offers tensor-unit matrix operations: never on this
// backend, unless forced by keel_gpu_set_tensor_ops_for_testing.
bool keel_gpu_has_tensor_ops();
void keel_gpu_set_tensor_ops_for_testing(bool on);
// Prints "keel: accelerated Metal prefill matmul unavailable; falling back
// to legacy kernel" once per process.
void keel_gpu_note_tensor_fallback();

// The dispatch of a small-batch kernel `name_prefix` + r ("..._r1_") with
// the given record; false when the pipeline is missing.
bool keel_gpu_encode_mul_mv_ext(gpu::CommandBuffer& cb, const char* name_prefix, std::uint32_t r, int nxpsg,
                                const keel_gpu_args_mul_mv_ext& args, std::uint64_t out_dim, std::uint64_t n_tok, const char* label);

// The one-row Q8_0 matrix-vector dispatch of `in` values of rows of
// `row_bytes` (the window and `x_extra` already at the first value); with
// `head_variant` the four-row head kernel may be chosen.
bool keel_gpu_encode_q8_0_matvec(gpu::CommandBuffer& cb, const keel_gpu_window& w, keel_gpu_tensor x, std::uint64_t x_extra,
                                 keel_gpu_tensor out, std::uint64_t in, std::uint64_t out_dim, std::uint64_t row_bytes, bool head_variant,
                                 const char* label);
// The tile dispatch of `kernel` (bc_out when the tiles are not whole).
bool keel_gpu_encode_mul_mm(gpu::CommandBuffer& cb, const char* kernel, const keel_gpu_window& w, keel_gpu_tensor x, keel_gpu_tensor out,
                            std::uint64_t in, std::uint64_t out_dim, std::uint64_t n_tok, std::uint64_t row_bytes, bool bc_inp,
                            const char* label);

// The Q8_0 product; 1 on success, 0 on failure. With KEEL_METAL_Q8_PREFILL_PROFILE
// on, a product of more than 8 rows (whose label passes the filter) runs in a
// batch of its own and prints its milliseconds.
int keel_gpu_matmul_q8_0_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                                std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t n_tok);
// The shared Q8_0 routine: `mode` bit 0 asks for the tensor-unit decode
// kernel, bit 8 binds the weight through the plain model-view lookup.
int keel_gpu_matmul_q8_0_legacy_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                                       std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t n_tok, std::uint32_t mode);
// Two Q8_0 projections of one row (n_tok must be 1).
int keel_gpu_matmul_q8_0_pair_tensor(keel_gpu_tensor out_a, keel_gpu_tensor out_b, const void* model_map, std::uint64_t model_size,
                                     std::uint64_t offset_a, std::uint64_t offset_b, std::uint64_t in, std::uint64_t out_a_dim,
                                     std::uint64_t out_b_dim, keel_gpu_tensor x, std::uint64_t n_tok);
// Half-precision output: not provided; always 0 (callers take the F32 path).
int keel_gpu_matmul_q8_0_f16_out_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                                        std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t n_tok);
