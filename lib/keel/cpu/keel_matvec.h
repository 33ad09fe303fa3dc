#pragma once
// Matrix-vector products of weights in the mapped file with one activation:
// out[r] = row r of the weight times x. The dispatcher takes F32, F16 and
// Q8_0 weights; the decode forms quantize into the session's scratch and
// allocate nothing. Each product hands a task record and a row worker to the
// pool (matvec_min_rows). Every failure ends the process.
#include <immintrin.h>

#include <cstdint>

#include "keel/keel_gguf.h"

struct cpu_decode_scratch;

struct matvec_dense_task {
    float* out;
    const void* weights;
    const float* x;
    std::uint64_t n_in;
};

struct matvec_q8_0_task {
    float* out;
    const void* weights;
    const std::int8_t* xq;
    const float* xd;
    std::uint64_t n_in;
    std::uint64_t row_offset;  // task row r reads weight row r + row_offset
    std::uint64_t n_blocks;
};

struct matvec_q8_0_pair_task {
    float* out0;
    float* out1;
    const void* weights0;
    const void* weights1;
    const std::int8_t* xq;
    const float* xd;
    std::uint64_t n_in;
    std::uint64_t n_blocks;
};

// Rows of group g = r / group_rows read the activation starting at block g x n_blocks.
struct matvec_q8_0_grouped_task {
    float* out;
    const void* weights;
    const std::int8_t* xq;
    const float* xd;
    std::uint64_t n_in;
    std::uint64_t n_blocks;
    std::uint64_t group_rows;
};

struct matvec_kquant_task {
    float* out;
    const void* weights;
    const void* act;  // Q8_K blocks
    std::uint64_t n_in;
    std::uint64_t row_bytes;
    std::uint32_t type;  // Q5_K or Q6_K, for matvec_q5_q6_k_worker
};

struct matvec_iq2_xxs_pair_task {
    float* out0;
    float* out1;
    const void* weights0;
    const void* weights1;
    const void* act;
    std::uint64_t n_in;
    std::uint64_t row_bytes0;
    std::uint64_t row_bytes1;
};

// One product of a set that shares its activation: out (weight->dims[1] floats).
struct matvec_part {
    float* out;
    const keel_tensor* weight;
};

// The most parts of one set.
constexpr std::uint32_t matvec_max_parts = 8;

// The pool's minimum rows for a product of that shape: a matrix of 2^18
// weights or more splits from one row, so a short wide product (a router,
// an indexer projection) spreads over the pool too; smaller ones keep the
// pool's floor.
std::uint64_t matvec_min_rows(std::uint64_t n_in, std::uint64_t n_out);
// Rows per grain of the products' shrinking claims (keel_parallel_for_shrinking):
// cores run at rates that can differ by up to twice, so equal shares would
// wait on the slowest; a grain is two of the kernels' 8-row passes.
constexpr std::uint64_t matvec_row_grain = 16;

// The end of an F16 row's sum in matvec_f16_worker's order: its two 4-lane
// accumulators A and B side by side in one register (lane k A's lane k,
// lane 4 + k B's), added in the fixed tree, then the tail values whole ..
// n - 1 of the weights w and inputs x in order. For forms built with F16C.
__attribute__((target("avx2,fma,f16c"))) inline float keel_f16_row_end(__m256 ab, const std::uint16_t* w,
                                                                       const float* x, std::uint64_t whole,
                                                                       std::uint64_t n) {
    alignas(32) float l[8];
    _mm256_store_ps(l, ab);
    float s = ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
    for (std::uint64_t i = whole; i < n; ++i) s = __builtin_fmaf(_cvtsh_ss(w[i]), x[i], s);
    return s;
}

// Asks for `bytes` of weights from p, a cache line at a time, into the
// nearest cache (Locality 3: rows a worker reads next) or the core's second
// level (2: a product small enough to stay on the calling thread, asked for
// before the work ahead of it), so their reads from memory overlap the work
// before them.
template <int Locality>
inline void keel_prefetch_weights(const std::uint8_t* p, std::uint64_t bytes) {
    for (std::uint64_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at, 0, Locality);
}

void matvec_f32_worker(void* task, std::uint64_t first, std::uint64_t end);
void matvec_f16_worker(void* task, std::uint64_t first, std::uint64_t end);
void matvec_q8_0_worker(void* task, std::uint64_t first, std::uint64_t end);
void matvec_q8_0_pair_worker(void* task, std::uint64_t first, std::uint64_t end);
void matvec_q8_0_grouped_worker(void* task, std::uint64_t first, std::uint64_t end);
void matvec_q2_k_worker(void* task, std::uint64_t first, std::uint64_t end);
void matvec_q5_q6_k_worker(void* task, std::uint64_t first, std::uint64_t end);
void matvec_iq2_xxs_pair_worker(void* task, std::uint64_t first, std::uint64_t end);

// out (dim1 floats) from x (dim0 floats) for an F32, F16 or Q8_0 weight of
// the model; only a Q8_0 weight allocates (and frees before returning).
void matvec_any(float* out, const keel_model* model, const keel_tensor* weight, const float* x);
void matvec_q8_0(float* out, const keel_model* model, const keel_tensor* weight, const float* x);
void matvec_any_decode_scratch(float* out, const keel_model* model, const keel_tensor* weight, const float* x,
                               cpu_decode_scratch* scratch);
// Every part times x (the weights' common width; Q8_0, F16 or F32 each) in
// one pool job over all their rows, x quantized once into the scratch for
// the Q8_0 parts; each row's sum is the lone product's.
void matvec_parts_decode_scratch(const keel_model* model, const matvec_part* parts, std::uint32_t count,
                                 const float* x, cpu_decode_scratch* scratch);
