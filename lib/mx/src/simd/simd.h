#pragma once
// The SIMD kernels behind the quantized and 16-bit products, the conversions,
// e^x, ln x and the activations, norms, softmax, attention and the rows of
// byte codes against interleaved words, with run-time dispatch: AVX-512 where the CPU has it, AVX2 + FMA +
// F16C otherwise, and a scalar reference. All three are compiled from one
// source over a 16-lane vector (scalar.h, avx2.h, avx512.h; the kernels in
// kernels_impl.h, one header per family) and add in the same order, so they
// give bit-identical results (the dot-product kernels of avx512_bf16 those
// of their scalar reference); an output element is always computed by one
// thread, so results do not depend on the thread count.
#include <cstdint>
#include <optional>
#include <vector>

#include "mx/dtype.h"
#include "mx/kernel_support.h"

namespace mx::simd {

// avx512_bf16 (AVX-512 with VNNI and BF16): the AVX-512 kernels, attention
// over packed rows on the integer and bfloat16 dot products (dot_key_scores,
// dot_weighted_rows), and on the latter the 4-bit products of bfloat16 rows
// (qmv_bf16) and the many-row bfloat16 products (weight_gemm.h).
using Isa = cpu::Isa;

// How weight values are packed, 16 values (one block) at a time, from the
// least significant bit of little-endian 32-bit words.
enum class QFormat : std::uint8_t {
    affine2, affine3, affine4, affine5, affine6, affine8,
    fp4,  // E2M1 codes, 4 bits
    fp8,  // E4M3 codes, 8 bits
};
// Storage of per-group scales and biases.
enum class ScaleType : std::uint8_t { f32, bf16, f16, e8m0, e4m3 };

// y[r, n] = sum over k of x[r, k] * w(n, k) for r < m and n in a row range,
// where w(n, k) = q(n, k) * scale(n, g) + bias(n, g) with g = k / group,
// computed in float32 with one rounding (a fused multiply-add; no bias for
// the microscaling formats). Each row adds its values in order into two
// 16-lane accumulators (even and odd blocks of 16 values; for 4-bit weights,
// the even and odd values of each 32), which are added and reduced pairwise
// (lane i + 8, i + 4, i + 2, i + 1).
struct QmvArgs {
    const float* x = nullptr;  // [m, k]
    std::int64_t m = 0, k = 0;
    const std::uint32_t* w = nullptr;  // row n at w + n * w_stride
    std::int64_t w_stride = 0;         // in words
    const void* scales = nullptr;      // row n at n * s_stride (elements)
    const void* biases = nullptr;      // null without biases
    std::int64_t s_stride = 0;
    ScaleType scale_type = ScaleType::f32;
    int group = 64;  // a multiple of 16
    QFormat format = QFormat::affine4;
    float* y = nullptr;  // y[r * y_stride + n]
    std::int64_t y_stride = 0;
    // For 4-bit weights: x is already in pair order (see pair_order), so a
    // caller splitting one product over many calls rearranges it once.
    bool x_in_pair_order = false;
    // For qmv_bf16: x [m, k] as bfloat16 words in dot order (see dot_order).
    const std::uint16_t* x_words = nullptr;
    // For qmv_bf16_tiles: those words as pairs, pair t of row r at
    // x_pairs[t * x_pairs_stride + r] (see tile_pairs).
    const std::uint32_t* x_pairs = nullptr;
    std::int64_t x_pairs_stride = 0;
    // For qmv_bf16 over several rows and qmv over one: how far the
    // look-ahead may ask for weight bytes (null: the end of the rows of the
    // call). A caller whose threads take neighbouring stretches in order
    // sets the matrix's end, so a stretch's last tile asks for the next
    // stretch's first.
    const std::uint32_t* w_end = nullptr;
};

// Rows of the matrix-tile products: up to 32 activation rows.
constexpr std::int64_t qmv_tile_max_rows = 32;

// x [m, k] as bfloat16 words in dot order laid out for qmv_bf16_tiles:
// pair t of row r at t * m + r.
std::vector<std::uint32_t> tile_pairs(const std::uint16_t* words, std::int64_t m, std::int64_t k);

// x [m, k] (k a multiple of 32) rearranged as the 4-bit kernels read it:
// within each 32 values, the 16 even-indexed ones, then the 16 odd ones.
void pair_order(const float* x, std::int64_t m, std::int64_t k, float* out);

// x [m, k] (k a multiple of 64, values that bfloat16 holds exactly) as
// bfloat16 words in the order qmv_bf16 reads them: within each 64 values,
// the 32 even-indexed ones, then the 32 odd ones.
void dot_order(const float* x, std::int64_t m, std::int64_t k, std::uint16_t* out);
// The same order from bfloat16 words x [m, k].
void dot_order(const std::uint16_t* x, std::int64_t m, std::int64_t k, std::uint16_t* out);
// Whether qmv_bf16 takes a product of these weights: 4-bit affine with
// groups of 64 or 128 values and float scales.
bool qmv_bf16_takes(const QmvArgs& a);

// y[r, n] = sum over k of x[r, k] * w[n, k] with 16-bit float weights; the
// same order as QmvArgs without groups (a partial last block is zero-padded).
struct HalfMvArgs {
    const float* x = nullptr;  // [m, k]
    std::int64_t m = 0, k = 0;
    const std::uint16_t* w = nullptr;  // row n at w + n * w_stride
    std::int64_t w_stride = 0;
    bool bf16 = true;  // else float16
    float* y = nullptr;
    std::int64_t y_stride = 0;
};

// Query rows as the integer key products of dot_key_scores take them (see
// mx/kernel_support.h).
using QueryDigits = cpu::QueryDigits;
QueryDigits query_digits(const float* q, std::int64_t rows, std::int64_t d, int bits, int group);

// Element types of the row kernels.
enum class Elem : std::uint8_t { f32, bf16, f16 };

// The lane-order products of 4-bit affine rows behind
// mx::cpu::lane_order_qmv, which gives the order of their sums: y[r, n] for
// r < m, each row's k / 8 words split into `parts` parts.
struct LaneQmvArgs {
    const float* x = nullptr;  // the m activation rows in lane order (lane_order)
    std::int64_t m = 0, k = 0;  // m from 2 to 7, k a multiple of group
    const std::uint32_t* w = nullptr;  // row n at w + n * k / 8
    const void* scales = nullptr;      // [n, k / group]
    const void* biases = nullptr;      // [n, k / group]
    Elem scale_type = Elem::f32, bias_type = Elem::f32;
    int group = 64;  // 32, 64 or 128
    int parts = 1;   // from 1 to k / 8
    void* y = nullptr;  // y[r * y_stride + n], of type y_type
    std::int64_t y_stride = 0;
    Elem y_type = Elem::f32;
};

// Rows of byte codes against a row of 16-bit words in the interleaved order
// (see mx/kernel_support.h).
using InterleavedWords = cpu::InterleavedWords;

// The floats of the activation rows in lane order: for each part, each
// round of 32 words from its start and each activation row, 8 * 32 floats.
inline std::int64_t lane_order_size(const LaneQmvArgs& a) {
    const std::int64_t words = a.k / 8, per_part = words / a.parts;
    const std::int64_t rounds = (a.parts - 1) * ((per_part + 31) / 32) + (words - (a.parts - 1) * per_part + 31) / 32;
    return rounds * a.m * 8 * 32;
}

// y[r, j] = sum over t < k of x[r, t] * b[t, j], plus c[j] when c is set,
// for rows r in a range and j < n (n from 1 to 64): x row r at x + r *
// x_stride, b [k, w] row-major with w = 16 * ceil(n / 16) and zero columns
// from n, c (when set) w values. Each output is one multiply-add chain over
// t in order from zero, then the sum with c[j]; a row's values do not
// depend on the other rows.
struct NarrowArgs {
    const float* x = nullptr;
    std::int64_t x_stride = 0, k = 0;
    const float* b = nullptr;
    std::int64_t n = 0;
    const float* c = nullptr;
    float* y = nullptr;
    std::int64_t y_stride = 0;
};

// The row kernels' element type of a dtype, if they take it.
inline std::optional<Elem> elem_of(Dtype t) {
    if (t == float32) return Elem::f32;
    if (t == bfloat16) return Elem::bf16;
    if (t == float16) return Elem::f16;
    return std::nullopt;
}

struct Kernels {
    Isa isa;
    const char* name;
    // Output rows [n0, n1).
    void (*qmv)(const QmvArgs& a, std::int64_t n0, std::int64_t n1);
    // Weight rows [n0, n1) of a QmvArgs (its x, m and y unused) as float32,
    // row n at out + (n - n0) * k: w(n, k) above for each value.
    void (*dequantize)(const QmvArgs& a, std::int64_t n0, std::int64_t n1, float* out);
    void (*half_mv)(const HalfMvArgs& a, std::int64_t n0, std::int64_t n1);
    // Conversions of n contiguous values, rounding to nearest even.
    void (*bf16_to_f32)(const std::uint16_t* in, float* out, std::int64_t n);
    void (*f16_to_f32)(const std::uint16_t* in, float* out, std::int64_t n);
    void (*f32_to_bf16)(const float* in, std::uint16_t* out, std::int64_t n);
    void (*f32_to_f16)(const float* in, std::uint16_t* out, std::int64_t n);
    // Between the 16-bit types, as through float32 (one rounding).
    void (*f16_to_bf16)(const std::uint16_t* in, std::uint16_t* out, std::int64_t n);
    void (*bf16_to_f16)(const std::uint16_t* in, std::uint16_t* out, std::int64_t n);
    // Sum of a[i] * b[i] in the 16-lane order above.
    float (*dot)(const float* a, const float* b, std::int64_t n);
    // Attention scores: s[r * s_stride + j] = sum over c < d of q[r * d + c]
    // * k(j, c) for r < rows and j < n, where key row j holds d values of
    // type kt from element j * stride. Each sum runs over blocks of 16 in
    // order in one 16-lane accumulator, reduced as `dot` reduces.
    void (*key_scores)(const float* q, std::int64_t rows, const void* k, Elem kt, std::int64_t stride,
                       std::int64_t d, std::int64_t n, float* s, std::int64_t s_stride);
    // For each of `rows` rows r: acc_r[c] = acc_r[c] * alpha + sum over j < n
    // of p_r[j] * v(j, c) for c < dv, with p_r = p + r * p_stride and acc_r =
    // acc + r * acc_stride; row j of v holds dv values of type vt from
    // element j * stride and is read once for all rows. Per row, even and
    // odd keys are summed apart, each in order, then added (the same sums
    // whatever `rows` is).
    void (*weighted_rows)(const float* p, std::int64_t p_stride, std::int64_t rows, const void* v, Elem vt,
                          std::int64_t stride, std::int64_t n, std::int64_t dv, float alpha, float* acc,
                          std::int64_t acc_stride);
    // One step of a running softmax over a row of n scores, in place: with
    // m' = max(*m, max of s), s[j] becomes e^(s[j] - m'), *l becomes
    // *l · e^(*m - m') + the sum of the new s (16-lane order) and *m becomes
    // m'. Returns e^(*m - m'), the factor for what was accumulated before. A
    // row still without a finite score leaves *m and *l, zeroes s and
    // returns 1.
    float (*softmax_step)(float* s, std::int64_t n, float* m, float* l);
    // y[i] = e^x[i] for i < n (y may be x), within 2 ulp of the exact value;
    // 0 below -104, infinity above 89, NaN for NaN.
    void (*exp)(const float* x, float* y, std::int64_t n);
    // y[i] = ln x[i] for i < n (y may be x) and positive normal x[i], within
    // 1 ulp of the exact value (other inputs give unspecified values).
    void (*log)(const float* x, float* y, std::int64_t n);
    // y[i] = f(x[i]) for i < n (y may be x): erf x; the logistic sigmoid
    // 1 / (1 + e^-x); SiLU x · sigmoid(x); and GELU x/2 · (1 + erf(x/√2)).
    // Each within 3 ulp of the exact value, a subnormal result within 3 of
    // its spacing; at the ends of the line each gives its limit (GELU -0 at
    // -infinity, SiLU -0) and NaN gives NaN.
    void (*erf)(const float* x, float* y, std::int64_t n);
    void (*sigmoid)(const float* x, float* y, std::int64_t n);
    void (*silu)(const float* x, float* y, std::int64_t n);
    void (*gelu)(const float* x, float* y, std::int64_t n);
    // RMS normalisation of one row of d values of type xt: with
    // inv = 1 / sqrt(dot(x, x) / d + eps) (the dot in the order of `dot`),
    // out[i] = round(x[i] * inv) * w[i] stored as ot, where round goes to
    // ot's precision; w (type wt) may be null (no weight).
    void (*rms_norm_row)(const void* x, Elem xt, const void* w, Elem wt, float eps, std::int64_t d, void* out,
                         Elem ot);
    // Layer normalisation of one float32 row of d values: with the mean m
    // and the variance v (the sum, then the squares about m, each in the
    // order of `dot`) and inv = 1 / sqrt(v + eps), out[i] = (x[i] - m) *
    // inv, times w[i], plus b[i] (w and b may be null).
    void (*layer_norm_row)(const float* x, const float* w, const float* b, float eps, std::int64_t d, float* out);
    // Output rows [r0, r1) of a narrow product.
    void (*narrow_product)(const NarrowArgs& a, std::int64_t r0, std::int64_t r1);
    // Attention over packed rows: the w, w_stride, scales, biases,
    // s_stride, scale_type (f32, bf16 or f16), group (a multiple of 32) and
    // format (affine4 or affine8) of a QmvArgs describe rows of d values,
    // row j from word j * w_stride and scale j * s_stride; each packed row
    // is dequantized (as `dequantize` does) once for all query rows.
    // Scores: s[r * s_stride + j] = sum over c < d of q[r * d + c] * k(j, c)
    // for r < rows and j < n, with q in pair order for 4-bit rows; per
    // (query row, key row), the two 16-value halves of each 32-value step
    // are summed apart in order, added, and reduced as `reduce16` does.
    void (*quant_key_scores)(const float* q, std::int64_t rows, const QmvArgs& k, std::int64_t d, std::int64_t n,
                             float* s, std::int64_t s_stride);
    // Weighted values: acc_r[c] += sum over j < n of p_r[j] * v(j, c), in
    // order of j, for r < rows and c < dv, with p_r = p + r * p_stride and
    // acc_r = acc + r * acc_stride.
    void (*quant_weighted_rows)(const float* p, std::int64_t p_stride, std::int64_t rows, const QmvArgs& v,
                                std::int64_t n, std::int64_t dv, float* acc, std::int64_t acc_stride);
    // x [m, k] of type xt in the order lane_qmv reads it, into
    // lane_order_size(a) floats at out: in round `round` of part p, for
    // activation row r, value i of the word of lane l (word start(p) + 32 *
    // round + l, zero past the part's end) at ((first round of p + round) *
    // m + r) * 256 + 32 * i + l.
    void (*lane_order)(const LaneQmvArgs& a, const void* x, Elem xt, float* out);
    // Output columns [n0, n1) of a lane-order product.
    void (*lane_qmv)(const LaneQmvArgs& a, std::int64_t n0, std::int64_t n1);
    // Rows [r0, r1) of byte codes against the interleaved words x, as
    // mx::cpu::interleaved_row_sums gives them (the order of its sums
    // there): dot[r] and weighted[r].
    void (*interleaved_rows)(const std::uint8_t* codes, const std::uint16_t* scales, const InterleavedWords& x,
                             std::int64_t r0, std::int64_t r1, float* dot, float* weighted);
    // The two above on integer and bfloat16 dot products, for packed rows
    // of a whole number of words per group; null where the instruction set
    // lacks them (the scalar set holds their reference). Scores from
    // queries in digits: for each group in order, the integer sum I1 of
    // the key codes times the d1 digits and I0 with the d0 digits give
    // f = float(128 * I1 + I0) * alpha; the score s starts at 0 and takes
    // s = fma(f, scale, s), then s = fma(bias, sums, s).
    void (*dot_key_scores)(const QueryDigits& q, std::int64_t rows, const QmvArgs& k, std::int64_t d, std::int64_t n,
                           float* s, std::int64_t s_stride);
    // Weighted values: each weight p_r[j] times row j's scale of the group,
    // subnormal values flushed to zero and rounded to bfloat16, is summed
    // with the codes as the AVX-512 BF16 dot product sums pairs of rows (j
    // and j + 1 for even j, the odd product first, each rounded; a missing
    // last row weighs zero); then acc_r[c] += that sum + the sum of p_r[j] *
    // bias of row j over j (16 lanes of rows j mod 16 in order, reduced as
    // `reduce` does).
    void (*dot_weighted_rows)(const float* p, std::int64_t p_stride, std::int64_t rows, const QmvArgs& v,
                              std::int64_t n, std::int64_t dv, float* acc, std::int64_t acc_stride);
    // Output rows [n0, n1) of a product that qmv_bf16_takes, with bfloat16
    // activation rows (x_words; x unused): each weight value fma(q, scale,
    // bias) rounded to bfloat16 (a subnormal value flushed to zero), and per
    // (weight row, activation row) the values of each 64 summed with the
    // AVX-512 BF16 dot product (dot_bf16) into two accumulators, the low
    // nibbles' values (even positions) into one and the high nibbles' into
    // the other, in order along the row; the two are added and reduced as
    // qmv's. A row's sums do not depend on m or on the rows around it.
    void (*qmv_bf16)(const QmvArgs& a, std::int64_t n0, std::int64_t n1);
    // Weight rows [n0, n1) of a product that qmv_bf16_takes (its x, m and y
    // unused) as the bfloat16 values qmv_bf16 multiplies, in pairs: word t of
    // row n, at out + (n - n0) * ld + t, holds value 2 t (low half) and 2 t + 1.
    void (*dequantize_bf16)(const QmvArgs& a, std::int64_t n0, std::int64_t n1, std::uint32_t* out, std::int64_t ld);
    // out[i * ld_out + j] = c[j * ldc + i] for i < rows and j < cols.
    void (*transpose_floats)(const float* c, std::int64_t ldc, std::int64_t rows, std::int64_t cols, float* out,
                             std::int64_t ld_out);
    // qmv_bf16's products on the bfloat16 matrix tiles (AMX; only where the
    // process may use them): the same bfloat16 weight values, and per
    // (weight row, activation row) one float32 sum taking each 32 values
    // (the low or the high nibbles' values of 64) in one tile product, in
    // order along the row. A row's sums do not depend on m or on the rows
    // around it.
    void (*qmv_bf16_tiles)(const QmvArgs& a, std::int64_t n0, std::int64_t n1);
};

// The kernels of the best instruction set this CPU has (or the one chosen
// with MX_SIMD=scalar|avx2|avx512 or use_isa; avx512 leaves out the bfloat16
// dot products).
const Kernels& kernels();
// The kernels of one instruction set, or nullptr when the CPU lacks it.
const Kernels* kernels_for(Isa isa);
// Makes kernels() return the given set (tests); false when unsupported.
bool use_isa(Isa isa);

// The time of one AVX-512 bfloat16 dot product over that of one float
// multiply-add on the calling core, each timed in independent chains, the
// two in turns. Only where kernels_for(Isa::avx512_bf16) is not null.
double dot_time_in_fmas();

// Value of an E2M1 (4-bit) or E4M3 (8-bit, no infinities) code, of an E8M0
// scale code (2^(c − 127); 255 is NaN).
float e2m1_value(std::uint8_t code);
float e4m3_value(std::uint8_t code);
float e8m0_value(std::uint8_t code);

}  // namespace mx::simd
