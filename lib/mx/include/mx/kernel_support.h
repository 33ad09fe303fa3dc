#pragma once
// What the CPU bodies of custom kernels build on besides mx::parallel_for
// (custom_kernel.h): the size of the runtime's worker pool, its choice of
// instruction set, and the runtime's row kernels. Each row kernel gives the
// same bits on every instruction set and every thread count; where one
// works on a row range, a caller splitting a product over threads gets the
// sums it would get in one call.
#include <cstdint>
#include <vector>

#include "mx/dtype.h"

namespace mx::cpu {

// ---- The worker pool ----

// Threads that mx::parallel_for runs on (workers plus the caller).
int thread_count();
// Limits those threads from now on (tests use it to show results do not
// depend on it); 0 restores the default (the number of cores).
void set_thread_count(int n);
// Whether workers with no job to run fetch the weights of the next
// few-row quantized product while the nodes before it run (on by default;
// benches compare the two). Results never depend on it.
void set_read_ahead(bool on);

// ---- The instruction set ----

// The sets the runtime's SIMD kernels are compiled for: AVX-512 with VNNI
// and BF16 (avx512_bf16) adds the integer and bfloat16 dot products.
enum class Isa { scalar, avx2, avx512, avx512_bf16 };

// The set the kernels run on: the best this CPU has, or the one chosen with
// MX_SIMD=scalar|avx2|avx512 or use_isa.
Isa current_isa();
// Makes the kernels run on `isa` from now on (tests); false when the CPU
// lacks it.
bool use_isa(Isa isa);
// "scalar", "avx2", "avx512" or "avx512-bf16".
const char* isa_name(Isa isa);
// Whether the current set has the kernels on integer and bfloat16 dot
// products (attention over packed rows: dot_key_scores, dot_weighted_rows;
// the products of bfloat16 rows): AVX-512 with VNNI and BF16, and the
// scalar reference of them.
bool has_dot_kernels();
// Whether the products of bfloat16 rows may take the processor's bfloat16
// matrix tiles (AMX; on by default unless MX_AMX is "0"); returns whether
// the processor has them.
bool use_amx_tiles(bool on);

// ---- Rows of float32, bfloat16 or float16 values ----

// RMS normalisation of one row of d values: with inv = 1 / sqrt(sum of x[i]²
// / d + eps), out[i] = round(x[i] * inv) * w[i] stored as out_type, where
// round goes to out_type's precision; w may be null (no weight). The sum of
// squares runs over blocks of 16 values alternating between two 16-lane
// accumulators (a partial last block into the second), which are added and
// reduced pairwise (lane i + 8, i + 4, i + 2, i + 1), as mx::fast::rms_norm
// sums a row. Each type is float32, bfloat16 or float16 (w_type only with
// a weight); false (nothing written) otherwise.
bool rms_norm_row(const void* x, Dtype x_type, const void* w, Dtype w_type, float eps, std::int64_t d, void* out,
                  Dtype out_type);

// One step of a running softmax over a row of n scores, in place: with m' =
// max(*m, max of s), s[j] becomes e^(s[j] - m'), *l becomes *l · e^(*m - m')
// + the sum of the new s (16 lanes, reduced pairwise) and *m becomes m'.
// Returns e^(*m - m'), the factor for what was accumulated before. A row
// still without a finite score leaves *m and *l, zeroes s and returns 1.
float softmax_step(float* s, std::int64_t n, float* m, float* l);

// ---- Attention over packed rows (a quantized KV cache) ----

// Rows of packed affine values: row j's words from w + j * w_stride (the
// codes from the least significant bit), its per-group scales and biases
// from element j * s_stride of `scales` and `biases`.
struct PackedRows {
    const std::uint32_t* w = nullptr;
    std::int64_t w_stride = 0;  // in words
    const void* scales = nullptr;
    const void* biases = nullptr;
    std::int64_t s_stride = 0;      // in elements
    Dtype scale_type = float32;  // of scales and biases: float32, bfloat16 or float16
    int group = 32;              // a multiple of 32
    int bits = 4;                // 4 or 8
};

// q [rows, d] in the order the 4-bit rows are read: within each 32 values,
// the 16 even-indexed ones, then the 16 odd ones (d a multiple of 32).
void pair_order(const float* q, std::int64_t rows, std::int64_t d, float* out);

// Scores s[r * s_stride + j] = sum over c < d of q[r * d + c] * k(j, c) for r
// < rows and j < n, where k(j, c) = code * scale + bias of packed key row j
// (fused, one rounding), q in pair order for 4-bit rows. Each key row is
// dequantized once for all query rows; per (query row, key row) the two
// 16-value halves of each 32-value step are summed apart in order, added,
// and reduced pairwise.
void packed_key_scores(const float* q, std::int64_t rows, const PackedRows& k, std::int64_t d, std::int64_t n,
                       float* s, std::int64_t s_stride);
// Weighted values: acc_r[c] += sum over j < n of p_r[j] * v(j, c), in order
// of j, for r < rows and c < dv, with p_r = p + r * p_stride and acc_r = acc
// + r * acc_stride.
void packed_weighted_rows(const float* p, std::int64_t p_stride, std::int64_t rows, const PackedRows& v,
                          std::int64_t n, std::int64_t dv, float* acc, std::int64_t acc_stride);

// The same two on integer and bfloat16 dot products (only where
// has_dot_kernels(); rows of a whole number of words per group), from query
// rows in digits: each value of row r in group g is alpha[r * groups + g] *
// (128 * d1 + d0) with signed 8-bit digits d1 and d0, to within half of
// alpha (the group's largest magnitude over 16256). For packed key word w
// of a row (eight 4-bit or four 8-bit codes), d1[(r * words + w) * 2 +
// half] holds a byte for each code, the digit of the query value that code
// meets: for 4-bit words the values of the low nibbles in half 0 and of the
// high nibbles in half 1, for 8-bit words all four in half 0. sums[r *
// groups + g] is the sum of the row's values in the group.
struct QueryDigits {
    std::vector<std::int32_t> d1, d0;
    std::vector<float> alpha, sums;
    std::int64_t words = 0, groups = 0;
};
QueryDigits query_digits(const float* q, std::int64_t rows, std::int64_t d, int bits, int group);

// Scores: for each group in order, the integer sum I1 of the key codes times
// the d1 digits and I0 with the d0 digits give f = float(128 * I1 + I0) *
// alpha; the score starts at 0 and takes s = fma(f, scale, s), then s =
// fma(bias, sums, s).
void dot_key_scores(const QueryDigits& q, std::int64_t rows, const PackedRows& k, std::int64_t d, std::int64_t n,
                    float* s, std::int64_t s_stride);
// Weighted values: each weight p_r[j] times row j's scale of the group,
// subnormal values flushed to zero and rounded to bfloat16, is summed with
// the codes as the AVX-512 BF16 dot product sums pairs of rows (j and j + 1
// for even j, the odd product first, each rounded; a missing last row weighs
// zero); then acc_r[c] += that sum + the sum of p_r[j] * bias of row j over j
// (16 lanes of rows j mod 16 in order, reduced pairwise).
void dot_weighted_rows(const float* p, std::int64_t p_stride, std::int64_t rows, const PackedRows& v,
                       std::int64_t n, std::int64_t dv, float* acc, std::int64_t acc_stride);

// ---- Products of 4-bit affine rows in lane order ----

// y [m, n] = x [m, k] · Wᵀ for 4-bit affine rows W [n, k] (each row k / 8
// little-endian words, value i of a word in its bits 4 i to 4 i + 3; scales
// and biases [n, k / group]), each sum in lane order: y[r][j] is the sum of
// `parts` part sums added in part order, part p a contiguous share of row
// j's words (k / 8 / parts each, the last also taking the remainder). Lane
// l (of 32) takes words start + l, start + l + 32, ... of its part in order,
// and of each word its 8 values from the lowest nibble up: a value is
// dequantized in float32 as q * scale + bias (a product, then a sum) and
// multiplied into the lane's float32 sum with a fused multiply-add. A part
// sum is its 32 lane sums added as a halving tree (lane l + 16, + 8, + 4,
// + 2, + 1); y[r][j] is rounded once to y's type.
struct LaneOrderProduct {
    const void* x = nullptr;  // [m, k], row-major
    Dtype x_type = float32;
    int m = 0, k = 0, n = 0;
    const std::uint32_t* w = nullptr;  // [n, k / 8]
    const void* scales = nullptr;      // [n, k / group]
    Dtype scales_type = float32;
    const void* biases = nullptr;      // [n, k / group]
    Dtype biases_type = float32;
    int group = 64;
    int parts = 1;
    void* y = nullptr;  // [m, n], row-major
    Dtype y_type = float32;
};
// Splits the columns over the worker pool. Takes m from 2 to 7, a group of
// 32, 64 or 128 that divides k, parts from 1 to k / 8, and float32, bfloat16
// or float16 for x, the scales, the biases and y; false (nothing written)
// otherwise.
bool lane_order_qmv(const LaneOrderProduct& p);

// ---- Rows of byte codes against a row of words, by groups of 32 ----

// Rows of n values (n a multiple of 32) in groups of 32 consecutive values,
// stored so that one vector of sixteen 32-bit lanes sums sixteen groups at
// once: each run of 16 groups (512 values) is 8 blocks of 64, and in the
// bytes' order block b holds values 4b .. 4b + 3 of group i of the run at
// 4i .. 4i + 3; in the words' order it holds values 4b and 4b + 2 of each
// group in turn (32 words), then values 4b + 1 and 4b + 3 (32 words).
// Groups after the last whole run are stored in order, in both. Where value
// k (< 32) of group g of a row of n values is stored in each order:
std::int64_t interleaved_byte_index(std::int64_t n, std::int64_t g, int k);
std::int64_t interleaved_word_index(std::int64_t n, std::int64_t g, int k);

// A row of n 16-bit integers X in the words' order, and per group g a float
// factor t[g], a weight[g] and an integer offset[g] taken off the group's
// sum (128 times the sum of the group's X makes the bytes q + 128 count as
// the signed q).
struct InterleavedWords {
    std::int64_t n = 0;
    const std::int16_t* words = nullptr;   // [n]
    const std::int32_t* offset = nullptr;  // [n / 32]
    const float* t = nullptr;              // [n / 32]
    const float* weight = nullptr;         // [n / 32]
};

// For rows r in [r0, r1) of byte codes in the bytes' order (row r at codes
// + r * n) with bfloat16 scales s (row r at scales + r * n / 32): with I_g
// = the sum over group g of byte times X, less offset[g] (exact), dot[r] =
// the sum over g of float(I_g) * (s_g * t[g]) and weighted[r] = the sum of
// s_g * weight[g]. Over the whole runs, lane i of 16 takes group i of each
// run in turn, lane = fma(float(I_g), s_g * t[g], lane) and fma(s_g,
// weight[g], lane), and the lanes are reduced pairwise (lane i + 8, i + 4,
// i + 2, i + 1); the groups after the last run follow one at a time, each a
// product and then a sum. The same bits on every instruction set; rows are
// independent, so a caller may split them over threads.
void interleaved_row_sums(const std::uint8_t* codes, const std::uint16_t* scales, const InterleavedWords& x,
                          std::int64_t r0, std::int64_t r1, float* dot, float* weighted);

}  // namespace mx::cpu
