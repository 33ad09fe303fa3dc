#pragma once
// The 16-lane float vector on AVX-512 (F, BW, VL): one register, and 16
// lanes of 32-bit integers. Same lane order and reduction tree as scalar.h.
// Included only by sources compiled with those instruction sets, each
// defining MX_SIMD_NS (its namespace); sources compiled with VNNI and BF16
// as well also get the integer lanes' operations of the dot products.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace mx::simd::MX_SIMD_NS {

struct V {
    __m512 v;
};

// Keeps a loaded vector in a register: the compiler would otherwise fold
// each use into its multiply-add as a fresh load, which makes the loads,
// not the multiply-adds, the limit of the packed-row kernels.
inline void in_register(V& a) {
    asm("" : "+v"(a.v));
}
inline V zero() { return {_mm512_setzero_ps()}; }
inline V set1(float a) { return {_mm512_set1_ps(a)}; }
inline V load(const float* p) { return {_mm512_loadu_ps(p)}; }
// The first `count` floats from p (at most 16), the rest zero; nothing past them is read.
inline V load_first(const float* p, int count) {
    return {_mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << count) - 1u), p)};
}
inline void store(float* p, const V& a) { _mm512_storeu_ps(p, a.v); }
inline V add(const V& a, const V& b) { return {_mm512_add_ps(a.v, b.v)}; }
inline V mul(const V& a, const V& b) { return {_mm512_mul_ps(a.v, b.v)}; }
inline V fma(const V& a, const V& b, const V& c) { return {_mm512_fmadd_ps(a.v, b.v, c.v)}; }
inline V sub(const V& a, const V& b) { return {_mm512_sub_ps(a.v, b.v)}; }
inline V div(const V& a, const V& b) { return {_mm512_div_ps(a.v, b.v)}; }
inline void log_parts(const V& x, V& e, V& m) {
    const __m512i root_half = _mm512_set1_epi32(0x3f3504f3);
    const __m512i t = _mm512_sub_epi32(_mm512_castps_si512(x.v), root_half);
    e.v = _mm512_cvtepi32_ps(_mm512_srai_epi32(t, 23));
    m.v = _mm512_castsi512_ps(_mm512_add_epi32(_mm512_and_si512(t, _mm512_set1_epi32(0x7fffff)), root_half));
}
inline V max(const V& a, const V& b) { return {_mm512_max_ps(a.v, b.v)}; }
inline V min(const V& a, const V& b) { return {_mm512_min_ps(a.v, b.v)}; }
inline V where_negative(const V& s, const V& a, const V& b) {
    const __mmask16 negative = _mm512_cmplt_epi32_mask(_mm512_castps_si512(s.v), _mm512_setzero_si512());
    return {_mm512_mask_blend_ps(negative, b.v, a.v)};
}
// One scaling, correctly rounded as the scalar version's two exact steps
// and final rounding are.
inline V scale_pow2(const V& a, const V& n) { return {_mm512_scalef_ps(a.v, n.v)}; }
inline float reduce(const V& a) {
    __m256 s = _mm256_add_ps(_mm512_castps512_ps256(a.v), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a.v), 1)));  // i + 8
    __m128 t = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));          // i + 4
    __m128 u = _mm_add_ps(t, _mm_movehl_ps(t, t));                                           // i + 2
    return _mm_cvtss_f32(_mm_add_ss(u, _mm_shuffle_ps(u, u, 1)));                           // i + 1
}
// Lane j is reduce(a[j]), the same pairwise tree for sixteen vectors at
// once: each level adds two halves of every reduction, packing two
// reductions' halves per register.
inline V reduce16(const V* a) {
    __m512 b[8], c[4], d[2];
    for (int i = 0; i < 8; ++i) {  // i + 8: lanes 0-7 from a[2i], 8-15 from a[2i + 1]
        __m512 x = a[2 * i].v, y = a[2 * i + 1].v;
        b[i] = _mm512_add_ps(_mm512_shuffle_f32x4(x, y, 0x44), _mm512_shuffle_f32x4(x, y, 0xee));
    }
    for (int i = 0; i < 4; ++i)  // i + 4: 128-bit block m from a[4i + m]
        c[i] = _mm512_add_ps(_mm512_shuffle_f32x4(b[2 * i], b[2 * i + 1], 0x88),
                             _mm512_shuffle_f32x4(b[2 * i], b[2 * i + 1], 0xdd));
    for (int i = 0; i < 2; ++i)  // i + 2: block m holds a[8i + m] then a[8i + 4 + m], two lanes each
        d[i] = _mm512_add_ps(_mm512_shuffle_ps(c[2 * i], c[2 * i + 1], 0x44),
                             _mm512_shuffle_ps(c[2 * i], c[2 * i + 1], 0xee));
    // i + 1: lane 4m + k holds a[4k + m]
    __m512 e = _mm512_add_ps(_mm512_shuffle_ps(d[0], d[1], 0x88), _mm512_shuffle_ps(d[0], d[1], 0xdd));
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return {_mm512_permutexvar_ps(order, e)};
}

inline V nibbles(const std::uint32_t* w) {
    const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m512i shifts = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28);
    __m512i v = _mm512_castsi128_si512(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)));
    v = _mm512_srlv_epi32(_mm512_permutexvar_epi32(spread, v), shifts);
    return {_mm512_cvtepi32_ps(_mm512_and_si512(v, _mm512_set1_epi32(15)))};
}
// The float value of each nibble comes from a 16-entry table (the permute
// reads only the low four bits of each index).
inline void nibble_pairs(const std::uint8_t* b, V& lo, V& hi) {
    const __m512 table = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    lo = {_mm512_permutexvar_ps(v, table)};
    hi = {_mm512_permutexvar_ps(_mm512_srli_epi32(v, 4), table)};
}
// The 16 values fma(i, s, b) for the 4-bit codes i, and 32 dequantized
// 4-bit values from 16 bytes in the lane order of nibble_pairs, looked up
// in that table: the same bits as fma(code, s, b) per value.
inline V code_table(const V& s, const V& b) {
    return {_mm512_fmadd_ps(_mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), s.v, b.v)};
}
inline void dequant_nibble_pairs(const std::uint8_t* b, const V& table, const V&, const V&, V& lo, V& hi) {
    __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    lo = {_mm512_permutexvar_ps(v, table.v)};
    hi = {_mm512_permutexvar_ps(_mm512_srli_epi32(v, 4), table.v)};
}
inline V crumbs(const std::uint32_t* w) {
    const __m512i shifts = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    __m512i v = _mm512_srlv_epi32(_mm512_set1_epi32(static_cast<int>(w[0])), shifts);
    return {_mm512_cvtepi32_ps(_mm512_and_si512(v, _mm512_set1_epi32(3)))};
}
inline V bytes(const std::uint8_t* b) {
    return {_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b))))};
}
// Sixteen Bits-bit values (3, 5 or 6) packed least significant bits first
// in 2 * Bits bytes: the block in every 128-bit lane, lane i given the two
// bytes its value starts in, shifted and masked.
template <int Bits>
struct OddBitsLayout {
    alignas(64) std::uint8_t index[64] = {};
    alignas(64) std::int32_t shift[16] = {};
    constexpr OddBitsLayout() {
        for (int i = 0; i < 16; ++i) {
            const int bit = i * Bits;
            index[4 * i] = static_cast<std::uint8_t>(bit / 8);
            index[4 * i + 1] = static_cast<std::uint8_t>(bit / 8 + 1);
            index[4 * i + 2] = index[4 * i + 3] = 0x80;  // zero
            shift[i] = bit % 8;
        }
    }
};
template <int Bits>
inline constexpr OddBitsLayout<Bits> odd_bits_layout{};
#define MX_SIMD_ODD_BITS 1
template <int Bits>
inline V odd_bits(const std::uint8_t* b) {
    static_assert(Bits == 3 || Bits == 5 || Bits == 6, "the blocks of 3-, 5- and 6-bit rows");
    const OddBitsLayout<Bits>& layout = odd_bits_layout<Bits>;
    // A masked load reads none of the bytes past the block.
    const __m128i block = _mm_maskz_loadu_epi8(static_cast<__mmask16>((1u << (2 * Bits)) - 1u), b);
    __m512i v = _mm512_shuffle_epi8(_mm512_broadcast_i32x4(block), _mm512_load_si512(layout.index));
    v = _mm512_srlv_epi32(v, _mm512_load_si512(layout.shift));
    return {_mm512_cvtepi32_ps(_mm512_and_si512(v, _mm512_set1_epi32((1 << Bits) - 1)))};
}
inline V load_bf16(const std::uint16_t* p) {
    __m512i v = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    return {_mm512_castsi512_ps(_mm512_slli_epi32(v, 16))};
}
inline V load_f16(const std::uint16_t* p) {
    return {_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)))};
}
inline void store_bf16(std::uint16_t* p, const V& a) {
    __m512i u = _mm512_castps_si512(a.v);
    __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
    __m512i r = _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(u, _mm512_set1_epi32(0x7fff)), lsb), 16);
    __m512i nan_bits = _mm512_or_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(0x40));
    __mmask16 is_nan = _mm512_cmpgt_epi32_mask(_mm512_and_si512(u, _mm512_set1_epi32(0x7fffffff)),
                                               _mm512_set1_epi32(0x7f800000));
    r = _mm512_mask_mov_epi32(r, is_nan, nan_bits);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi32_epi16(r));
}
// The values rounded to bfloat16 or float16 precision, kept as float32
// (as store_bf16 / store_f16 then a load would give).
inline V round_bf16(const V& a) {
    __m512i u = _mm512_castps_si512(a.v);
    __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
    const __m512i high = _mm512_set1_epi32(static_cast<int>(0xffff0000u));
    __m512i r = _mm512_and_si512(_mm512_add_epi32(_mm512_add_epi32(u, _mm512_set1_epi32(0x7fff)), lsb), high);
    __m512i nan_bits = _mm512_and_si512(_mm512_or_si512(u, _mm512_set1_epi32(0x400000)), high);
    __mmask16 is_nan = _mm512_cmpgt_epi32_mask(_mm512_and_si512(u, _mm512_set1_epi32(0x7fffffff)),
                                               _mm512_set1_epi32(0x7f800000));
    return {_mm512_castsi512_ps(_mm512_mask_mov_epi32(r, is_nan, nan_bits))};
}
inline V round_f16(const V& a) { return {_mm512_cvtph_ps(_mm512_cvtps_ph(a.v, _MM_FROUND_TO_NEAREST_INT))}; }
inline void store_f16(std::uint16_t* p, const V& a) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtps_ph(a.v, _MM_FROUND_TO_NEAREST_INT));
}
inline V fma_first(const V& a, const V& b, const V& c, int count) {
    return {_mm512_mask3_fmadd_ps(a.v, b.v, c.v, static_cast<__mmask16>((1u << count) - 1u))};
}
#include "transpose8x8_avx.h"  // inside the namespace: this set's own copy

// ---- 16 lanes of 32-bit integers (see scalar.h) ----

struct VI {
    __m512i v;
};

inline VI zero_i() { return {_mm512_setzero_si512()}; }
inline VI set1_i(std::int32_t a) { return {_mm512_set1_epi32(a)}; }
inline VI iota_i() { return {_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)}; }
inline VI load_i(const void* p, int count = 16) {
    return {_mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << count) - 1u), p)};
}
inline void store_i(void* p, const VI& a) { _mm512_storeu_si512(p, a.v); }
inline VI add_i(const VI& a, const VI& b) { return {_mm512_add_epi32(a.v, b.v)}; }
inline VI sub_i(const VI& a, const VI& b) { return {_mm512_sub_epi32(a.v, b.v)}; }
inline VI and_i(const VI& a, const VI& b) { return {_mm512_and_si512(a.v, b.v)}; }
inline VI or_i(const VI& a, const VI& b) { return {_mm512_or_si512(a.v, b.v)}; }
inline VI shl_i(const VI& a, int n) { return {_mm512_slli_epi32(a.v, static_cast<unsigned>(n))}; }
inline VI shr_i(const VI& a, int n) { return {_mm512_srli_epi32(a.v, static_cast<unsigned>(n))}; }
inline VI madd_i16(const VI& acc, const VI& a, const VI& b) { return {_mm512_add_epi32(acc.v, _mm512_madd_epi16(a.v, b.v))}; }
inline V to_float(const VI& a) { return {_mm512_cvtepi32_ps(a.v)}; }
inline V lookup8(const float* p, const VI& index) {
    return {_mm512_permutexvar_ps(index.v, _mm512_zextps256_ps512(_mm256_loadu_ps(p)))};
}
// Lane i is entry index & 31 of the 32 values of lo then hi (the permute
// reads the low five bits of each index): the sets that define
// MX_SIMD_CODE_TABLES look 4-bit codes up in tables of their group's values
// rather than convert them.
#define MX_SIMD_CODE_TABLES 1
inline V lookup32(const V& lo, const VI& index, const V& hi) {
    return {_mm512_permutex2var_ps(lo.v, index.v, hi.v)};
}

#if defined(__AVX512VNNI__) && defined(__AVX512BF16__)
inline VI halves_i(std::int32_t a, std::int32_t b) {
    return {_mm512_mask_blend_epi32(0xff00, _mm512_set1_epi32(a), _mm512_set1_epi32(b))};
}
inline VI dot_u8s8(const VI& acc, const VI& u, const VI& s) { return {_mm512_dpbusd_epi32(acc.v, u.v, s.v)}; }
inline void transpose16(VI* a) {
    __m512i t[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_epi32(a[i].v, a[i + 1].v);
        t[i + 1] = _mm512_unpackhi_epi32(a[i].v, a[i + 1].v);
    }
    __m512i u[16];
    for (int i = 0; i < 16; i += 4) {
        u[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int i = 0; i < 16; i += 8)
        for (int j = 0; j < 4; ++j) {
            t[i + j] = _mm512_shuffle_i32x4(u[i + j], u[i + j + 4], 0x88);
            t[i + j + 4] = _mm512_shuffle_i32x4(u[i + j], u[i + j + 4], 0xdd);
        }
    for (int j = 0; j < 8; ++j) {
        a[j].v = _mm512_shuffle_i32x4(t[j], t[j + 8], 0x88);
        a[j + 8].v = _mm512_shuffle_i32x4(t[j], t[j + 8], 0xdd);
    }
}
inline void nibble_words(const std::uint8_t* p, int bytes, VI& lo, VI& hi) {
    // bfloat16 of 0..15, repeated: the permute reads the low five bits.
    const __m512i table = _mm512_set_epi16(
        0x4170, 0x4160, 0x4150, 0x4140, 0x4130, 0x4120, 0x4110, 0x4100, 0x40e0, 0x40c0, 0x40a0, 0x4080, 0x4040, 0x4000,
        0x3f80, 0x0000, 0x4170, 0x4160, 0x4150, 0x4140, 0x4130, 0x4120, 0x4110, 0x4100, 0x40e0, 0x40c0, 0x40a0, 0x4080,
        0x4040, 0x4000, 0x3f80, 0x0000);
    const __m512i w = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(bytes >= 32 ? ~0u : (1u << bytes) - 1u, p));
    lo.v = _mm512_permutexvar_epi16(w, table);
    hi.v = _mm512_permutexvar_epi16(_mm512_srli_epi16(w, 4), table);
}
inline VI pairs_lo(const VI& a, const VI& b) { return {_mm512_unpacklo_epi16(a.v, b.v)}; }
inline VI pairs_hi(const VI& a, const VI& b) { return {_mm512_unpackhi_epi16(a.v, b.v)}; }
inline void nibble_chunk_order(const float* lanes, float* values) {
    // Values 2 k + n by k: vectors u = 2 n and 2 n + 1 alternate in blocks of 4.
    const __m512i first = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i last = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    __m512 k[2][2];
    for (int n = 0; n < 2; ++n) {
        const __m512 a = _mm512_loadu_ps(lanes + 32 * n), b = _mm512_loadu_ps(lanes + 32 * n + 16);
        k[n][0] = _mm512_permutex2var_ps(a, first, b);
        k[n][1] = _mm512_permutex2var_ps(a, last, b);
    }
    // Then the low and high nibbles' values alternate.
    const __m512i even = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i odd = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    for (int h = 0; h < 2; ++h) {
        _mm512_storeu_ps(values + 32 * h, _mm512_permutex2var_ps(k[0][h], even, k[1][h]));
        _mm512_storeu_ps(values + 32 * h + 16, _mm512_permutex2var_ps(k[0][h], odd, k[1][h]));
    }
}
inline void bf16_pairs(const V& a, std::uint32_t* out) {
    const __m256bh pairs = _mm512_cvtneps_pbh(a.v);
    std::memcpy(out, &pairs, sizeof pairs);
}
inline V even_words_bf16(const VI& a) { return {_mm512_castsi512_ps(_mm512_slli_epi32(a.v, 16))}; }
inline V odd_words_bf16(const VI& a) {
    return {_mm512_castsi512_ps(_mm512_and_si512(a.v, _mm512_set1_epi32(static_cast<int>(0xffff0000u))))};
}
// A byte's float32 value has its low 16 bits zero: its high 16 bits are
// its bfloat16 value.
inline VI byte_pairs(const std::uint8_t* a, const std::uint8_t* b) {
    const __m512 fa = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))));
    const __m512 fb = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b))));
    return {_mm512_or_si512(_mm512_srli_epi32(_mm512_castps_si512(fa), 16), _mm512_castps_si512(fb))};
}
inline VI group_words(float s, float b) {
    const __m512 values = _mm512_fmadd_ps(_mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                          _mm512_set1_ps(s), _mm512_set1_ps(b));
    const __m256bh pairs = _mm512_cvtneps_pbh(values);
    __m256i words;
    std::memcpy(&words, &pairs, sizeof words);
    return {_mm512_inserti64x4(_mm512_castsi256_si512(words), words, 1)};
}
inline void nibble_lookup(const std::uint8_t* p, const VI& table, VI& lo, VI& hi) {
    // The permute reads the low five bits of each word: the low nibble and
    // the high nibble's lowest bit, which the doubled table ignores.
    const __m512i w = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    lo.v = _mm512_permutexvar_epi16(w, table.v);
    hi.v = _mm512_permutexvar_epi16(_mm512_srli_epi16(w, 4), table.v);
}
// Words of a and b alternating, in order: lo holds (a[i], b[i]) as lane i
// for i < 16 (a's word the low half), hi the same for 16 <= i < 32.
inline void interleave_words(const VI& a, const VI& b, VI& lo, VI& hi) {
    const __m512i first = _mm512_setr_epi32(0x00200000, 0x00210001, 0x00220002, 0x00230003, 0x00240004, 0x00250005,
                                            0x00260006, 0x00270007, 0x00280008, 0x00290009, 0x002a000a, 0x002b000b,
                                            0x002c000c, 0x002d000d, 0x002e000e, 0x002f000f);
    const __m512i second = _mm512_add_epi16(first, _mm512_set1_epi16(16));
    lo.v = _mm512_permutex2var_epi16(a.v, first, b.v);
    hi.v = _mm512_permutex2var_epi16(a.v, second, b.v);
}
inline V dot_bf16(const V& acc, const VI& p, const VI& w) {
    return {_mm512_dpbf16_ps(acc.v, (__m512bh)p.v, (__m512bh)w.v)};
}
#endif

}  // namespace mx::simd::MX_SIMD_NS
