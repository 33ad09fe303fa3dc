#pragma once
// The 16-lane float vector on AVX2 + FMA + F16C: two 8-lane registers, lanes
// 0-7 in `lo` and 8-15 in `hi`, and 16 lanes of 32-bit integers the same
// way. Same lane order and reduction tree as scalar.h. Included only by
// sources compiled with those instruction sets.
#include <immintrin.h>

#include <cstdint>

namespace mx::simd::avx2_isa {

struct V {
    __m256 lo, hi;
};

// Keeps a loaded vector in a register: the compiler would otherwise fold
// each use into its multiply-add as a fresh load, which makes the loads,
// not the multiply-adds, the limit of the packed-row kernels.
inline void in_register(V& a) {
    asm("" : "+x"(a.lo), "+x"(a.hi));
}
inline V zero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
inline V set1(float a) { return {_mm256_set1_ps(a), _mm256_set1_ps(a)}; }
inline V load(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
inline void store(float* p, const V& a) {
    _mm256_storeu_ps(p, a.lo);
    _mm256_storeu_ps(p + 8, a.hi);
}
inline V add(const V& a, const V& b) { return {_mm256_add_ps(a.lo, b.lo), _mm256_add_ps(a.hi, b.hi)}; }
inline V mul(const V& a, const V& b) { return {_mm256_mul_ps(a.lo, b.lo), _mm256_mul_ps(a.hi, b.hi)}; }
inline V fma(const V& a, const V& b, const V& c) {
    return {_mm256_fmadd_ps(a.lo, b.lo, c.lo), _mm256_fmadd_ps(a.hi, b.hi, c.hi)};
}
inline V sub(const V& a, const V& b) { return {_mm256_sub_ps(a.lo, b.lo), _mm256_sub_ps(a.hi, b.hi)}; }
inline V div(const V& a, const V& b) { return {_mm256_div_ps(a.lo, b.lo), _mm256_div_ps(a.hi, b.hi)}; }
inline void log_parts8(__m256 x, __m256& e, __m256& m) {
    const __m256i root_half = _mm256_set1_epi32(0x3f3504f3);
    const __m256i t = _mm256_sub_epi32(_mm256_castps_si256(x), root_half);
    e = _mm256_cvtepi32_ps(_mm256_srai_epi32(t, 23));
    m = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_and_si256(t, _mm256_set1_epi32(0x7fffff)), root_half));
}
inline void log_parts(const V& x, V& e, V& m) {
    log_parts8(x.lo, e.lo, m.lo);
    log_parts8(x.hi, e.hi, m.hi);
}
inline V max(const V& a, const V& b) { return {_mm256_max_ps(a.lo, b.lo), _mm256_max_ps(a.hi, b.hi)}; }
inline V min(const V& a, const V& b) { return {_mm256_min_ps(a.lo, b.lo), _mm256_min_ps(a.hi, b.hi)}; }
inline V where_negative(const V& s, const V& a, const V& b) {
    return {_mm256_blendv_ps(b.lo, a.lo, s.lo), _mm256_blendv_ps(b.hi, a.hi, s.hi)};
}
inline __m256 scale_pow2_8(__m256 a, __m256 n) {
    __m256i e = _mm256_cvtps_epi32(n);
    __m256i e1 = _mm256_srai_epi32(e, 1), e2 = _mm256_sub_epi32(e, e1);
    const __m256i bias = _mm256_set1_epi32(127);
    __m256 f1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(e1, bias), 23));
    __m256 f2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(e2, bias), 23));
    __m256 r = _mm256_mul_ps(_mm256_mul_ps(a, f1), f2);
    return _mm256_blendv_ps(r, n, _mm256_cmp_ps(n, n, _CMP_UNORD_Q));
}
inline V scale_pow2(const V& a, const V& n) { return {scale_pow2_8(a.lo, n.lo), scale_pow2_8(a.hi, n.hi)}; }
inline float reduce8(__m256 s) {
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));  // i + 4
    __m128 u = _mm_add_ps(t, _mm_movehl_ps(t, t));                                   // i + 2
    __m128 r = _mm_add_ss(u, _mm_shuffle_ps(u, u, 1));                               // i + 1
    return _mm_cvtss_f32(r);
}
inline float reduce(const V& a) { return reduce8(_mm256_add_ps(a.lo, a.hi)); }
// Lane j is reduce(a[j]), the same pairwise tree for sixteen vectors at
// once; each level packs two reductions' halves per register.
inline V reduce16(const V* a) {
    __m256 x[16], y[8], z[4], w[2];
    for (int i = 0; i < 16; ++i) x[i] = _mm256_add_ps(a[i].lo, a[i].hi);  // i + 8
    for (int i = 0; i < 8; ++i)  // i + 4: 128-bit half m from a[2i + m]
        y[i] = _mm256_add_ps(_mm256_permute2f128_ps(x[2 * i], x[2 * i + 1], 0x20),
                             _mm256_permute2f128_ps(x[2 * i], x[2 * i + 1], 0x31));
    for (int i = 0; i < 4; ++i)  // i + 2: half m holds a[4i + m] then a[4i + 2 + m], two lanes each
        z[i] = _mm256_add_ps(_mm256_shuffle_ps(y[2 * i], y[2 * i + 1], 0x44),
                             _mm256_shuffle_ps(y[2 * i], y[2 * i + 1], 0xee));
    for (int i = 0; i < 2; ++i)  // i + 1: half m holds a[8i + m], a[8i + 2 + m], a[8i + 4 + m], a[8i + 6 + m]
        w[i] = _mm256_add_ps(_mm256_shuffle_ps(z[2 * i], z[2 * i + 1], 0x88),
                             _mm256_shuffle_ps(z[2 * i], z[2 * i + 1], 0xdd));
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    return {_mm256_permutevar8x32_ps(w[0], order), _mm256_permutevar8x32_ps(w[1], order)};
}

inline V nibbles(const std::uint32_t* w) {
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256i mask = _mm256_set1_epi32(15);
    __m256i a = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(w[0])), shifts), mask);
    __m256i b = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(w[1])), shifts), mask);
    return {_mm256_cvtepi32_ps(a), _mm256_cvtepi32_ps(b)};
}
inline void nibble_pairs(const std::uint8_t* b, V& lo, V& hi) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    __m256i a = _mm256_cvtepu8_epi32(v), c = _mm256_cvtepu8_epi32(_mm_srli_si128(v, 8));
    const __m256i mask = _mm256_set1_epi32(15);
    lo = {_mm256_cvtepi32_ps(_mm256_and_si256(a, mask)), _mm256_cvtepi32_ps(_mm256_and_si256(c, mask))};
    hi = {_mm256_cvtepi32_ps(_mm256_srli_epi32(a, 4)), _mm256_cvtepi32_ps(_mm256_srli_epi32(c, 4))};
}
// See avx512.h: here the values are converted and scaled directly.
inline V code_table(const V& s, const V&) { return s; }
inline void dequant_nibble_pairs(const std::uint8_t* b, const V&, const V& s, const V& bias, V& lo, V& hi) {
    nibble_pairs(b, lo, hi);
    lo = fma(lo, s, bias);
    hi = fma(hi, s, bias);
}
inline V crumbs(const std::uint32_t* w) {
    const __m256i lo = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    const __m256i hi = _mm256_setr_epi32(16, 18, 20, 22, 24, 26, 28, 30);
    const __m256i mask = _mm256_set1_epi32(3);
    __m256i v = _mm256_set1_epi32(static_cast<int>(w[0]));
    return {_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(v, lo), mask)),
            _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(v, hi), mask))};
}
inline V bytes(const std::uint8_t* b) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    return {_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v)), _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(v, 8)))};
}
inline __m256 bf16x8(const std::uint16_t* p) {
    __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(v, 16));
}
inline V load_bf16(const std::uint16_t* p) { return {bf16x8(p), bf16x8(p + 8)}; }
inline V load_f16(const std::uint16_t* p) {
    return {_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
            _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)))};
}
// Round to nearest even; NaN stays a quiet NaN with its high payload bits.
inline __m128i to_bf16x8(__m256 x) {
    __m256i u = _mm256_castps_si256(x);
    __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
    __m256i r = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(u, _mm256_set1_epi32(0x7fff)), lsb), 16);
    __m256i nan_bits = _mm256_or_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(0x40));
    __m256i is_nan = _mm256_cmpgt_epi32(_mm256_and_si256(u, _mm256_set1_epi32(0x7fffffff)),
                                        _mm256_set1_epi32(0x7f800000));
    r = _mm256_blendv_epi8(r, nan_bits, is_nan);
    __m256i packed = _mm256_packus_epi32(r, r);  // 16-bit values, lanes 0-3 and 4-7 in each half
    packed = _mm256_permute4x64_epi64(packed, 0x08);
    return _mm256_castsi256_si128(packed);
}
// The values rounded to bfloat16 or float16 precision, kept as float32
// (as store_bf16 / store_f16 then a load would give).
inline __m256 round_bf16x8(__m256 x) {
    __m256i u = _mm256_castps_si256(x);
    __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
    const __m256i high = _mm256_set1_epi32(static_cast<int>(0xffff0000u));
    __m256i r = _mm256_and_si256(_mm256_add_epi32(_mm256_add_epi32(u, _mm256_set1_epi32(0x7fff)), lsb), high);
    __m256i nan_bits = _mm256_and_si256(_mm256_or_si256(u, _mm256_set1_epi32(0x400000)), high);
    __m256i is_nan = _mm256_cmpgt_epi32(_mm256_and_si256(u, _mm256_set1_epi32(0x7fffffff)),
                                        _mm256_set1_epi32(0x7f800000));
    return _mm256_castsi256_ps(_mm256_blendv_epi8(r, nan_bits, is_nan));
}
inline V round_bf16(const V& a) { return {round_bf16x8(a.lo), round_bf16x8(a.hi)}; }
inline V round_f16(const V& a) {
    return {_mm256_cvtph_ps(_mm256_cvtps_ph(a.lo, _MM_FROUND_TO_NEAREST_INT)),
            _mm256_cvtph_ps(_mm256_cvtps_ph(a.hi, _MM_FROUND_TO_NEAREST_INT))};
}
inline void store_bf16(std::uint16_t* p, const V& a) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), to_bf16x8(a.lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), to_bf16x8(a.hi));
}
inline void store_f16(std::uint16_t* p, const V& a) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(a.lo, _MM_FROUND_TO_NEAREST_INT));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), _mm256_cvtps_ph(a.hi, _MM_FROUND_TO_NEAREST_INT));
}
// All bits set in lanes [0, count) of 8, clear in the others.
inline __m256i first_lanes8(int count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
// The first `count` floats from p (at most 16), the rest zero; nothing past them is read.
inline V load_first(const float* p, int count) {
    return {_mm256_maskload_ps(p, first_lanes8(count)), _mm256_maskload_ps(p + 8, first_lanes8(count - 8))};
}
inline V fma_first(const V& a, const V& b, const V& c, int count) {
    return {_mm256_blendv_ps(c.lo, _mm256_fmadd_ps(a.lo, b.lo, c.lo), _mm256_castsi256_ps(first_lanes8(count))),
            _mm256_blendv_ps(c.hi, _mm256_fmadd_ps(a.hi, b.hi, c.hi), _mm256_castsi256_ps(first_lanes8(count - 8)))};
}
#include "transpose8x8_avx.h"  // inside the namespace: this set's own copy

// ---- 16 lanes of 32-bit integers (see scalar.h) ----

struct VI {
    __m256i lo, hi;
};

inline VI zero_i() { return {_mm256_setzero_si256(), _mm256_setzero_si256()}; }
inline VI set1_i(std::int32_t a) { return {_mm256_set1_epi32(a), _mm256_set1_epi32(a)}; }
inline VI iota_i() { return {_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15)}; }
inline VI load_i(const void* p, int count = 16) {
    const auto* w = static_cast<const int*>(p);
    if (count == 16)
        return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8))};
    return {_mm256_maskload_epi32(w, first_lanes8(count)), _mm256_maskload_epi32(w + 8, first_lanes8(count - 8))};
}
inline VI add_i(const VI& a, const VI& b) { return {_mm256_add_epi32(a.lo, b.lo), _mm256_add_epi32(a.hi, b.hi)}; }
inline VI sub_i(const VI& a, const VI& b) { return {_mm256_sub_epi32(a.lo, b.lo), _mm256_sub_epi32(a.hi, b.hi)}; }
inline VI and_i(const VI& a, const VI& b) { return {_mm256_and_si256(a.lo, b.lo), _mm256_and_si256(a.hi, b.hi)}; }
inline VI or_i(const VI& a, const VI& b) { return {_mm256_or_si256(a.lo, b.lo), _mm256_or_si256(a.hi, b.hi)}; }
inline VI shr_i(const VI& a, int n) { return {_mm256_srli_epi32(a.lo, n), _mm256_srli_epi32(a.hi, n)}; }
inline VI madd_i16(const VI& acc, const VI& a, const VI& b) {
    return {_mm256_add_epi32(acc.lo, _mm256_madd_epi16(a.lo, b.lo)), _mm256_add_epi32(acc.hi, _mm256_madd_epi16(a.hi, b.hi))};
}
inline V to_float(const VI& a) { return {_mm256_cvtepi32_ps(a.lo), _mm256_cvtepi32_ps(a.hi)}; }
inline V lookup8(const float* p, const VI& index) {
    const __m256 t = _mm256_loadu_ps(p);
    return {_mm256_permutevar8x32_ps(t, index.lo), _mm256_permutevar8x32_ps(t, index.hi)};
}

}  // namespace mx::simd::avx2_isa
