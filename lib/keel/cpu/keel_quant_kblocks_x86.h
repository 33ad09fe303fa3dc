#pragma once
// The integer sums of a packed block's quants against Q8_K activations,
// in AVX2 registers: for Q4_K and Q2_K the sum weighted by the block's
// scales, for IQ2_XXS the sum of each 32-value group. The weight quants are
// unsigned bytes (IQ2_XXS: the grid magnitudes, with the signs moved onto
// the activation) times the activation's signed bytes, pairs summed in 16
// bits (at most 2 x 43 x 127, no saturation; Q8_K quants never take -128),
// then in 32 bits.
// Integer sums are exact, so the values equal the unpacked form's. Only
// the files compiled for AVX2 or wider include it.
#include <immintrin.h>

#include <array>
#include <bit>
#include <cstdint>

#include "keel/cpu/keel_quants.h"

namespace {

// 32-bit sums of each four bytes of w (unsigned) times y (signed).
inline __m256i quadSums(__m256i w, __m256i y) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(w, y), _mm256_set1_epi16(1));
}

// Lane g: the sum of m[g]'s eight lanes.
inline __m256i groupTotalLanes(const __m256i* m) {
    const __m256i ab = _mm256_hadd_epi32(_mm256_hadd_epi32(m[0], m[1]), _mm256_hadd_epi32(m[2], m[3]));
    const __m256i cd = _mm256_hadd_epi32(_mm256_hadd_epi32(m[4], m[5]), _mm256_hadd_epi32(m[6], m[7]));
    return _mm256_add_epi32(_mm256_permute2x128_si256(ab, cd, 0x20), _mm256_permute2x128_si256(ab, cd, 0x31));
}

// out[g] = the sum of m[g]'s eight lanes.
inline void groupTotals(const __m256i* m, std::int32_t* out) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), groupTotalLanes(m));
}

inline __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Sum of the 32-bit lanes.
inline std::int32_t laneTotal(__m256i v) {
    const __m128i h = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    const __m128i q = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4E));
    return _mm_cvtsi128_si32(_mm_add_epi32(q, _mm_shuffle_epi32(q, 0xB1)));
}

// The byte pairs' sums of w (unsigned) times y (signed), each times its
// 16-bit weight and summed in pairs: the weights multiply the sums in the
// same instruction that widens them (at most 2 x 2 x 63 x 127 x 15 per lane).
inline __m256i weightedPairSums(__m256i w, __m256i y, __m256i weight16) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(w, y), weight16);
}

// Q4_K quants: byte 32c + l holds value 64c + l (low nibble) and 64c + 32
// + l (high), so register 2c + h is sub-block 2c + h, weighted by
// scales[2c + h]. One block against count activations (y[t] their quants).
inline void q4kWeightedSums(const std::uint8_t* qs, const std::int8_t* const* y, int count, const int* scales,
                            std::int32_t* out) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    __m256i w[8], weight[8];
    for (int c = 0; c < 4; ++c) {
        const __m256i v = load32(qs + 32 * c);
        w[2 * c] = _mm256_and_si256(v, low);
        w[2 * c + 1] = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
    }
    for (int k = 0; k < 8; ++k) weight[k] = _mm256_set1_epi16(static_cast<short>(scales[k]));
    for (int t = 0; t < count; ++t) {
        __m256i acc = _mm256_setzero_si256();
        for (int k = 0; k < 8; ++k)
            acc = _mm256_add_epi32(acc, weightedPairSums(w[k], load32(y[t] + 32 * k), weight[k]));
        out[t] = laneTotal(acc);
    }
}

// The eight 6-bit scales and the eight mins of a Q4_K / Q5_K block's 12
// packed bytes, one per byte, in sub-block order.
inline void q4kScalesMins(const std::uint8_t* packed, std::uint64_t* scales, std::uint64_t* mins) {
    std::uint32_t w[3];
    __builtin_memcpy(w, packed, sizeof w);
    const std::uint32_t low6 = 0x3F3F3F3F, low4 = 0x0F0F0F0F, top2 = 0x03030303;
    const std::uint32_t scales_hi = (w[2] & low4) | (((w[0] >> 6) & top2) << 4);
    const std::uint32_t mins_hi = ((w[2] >> 4) & low4) | (((w[1] >> 6) & top2) << 4);
    *scales = (w[0] & low6) | std::uint64_t{scales_hi} << 32;
    *mins = (w[1] & low6) | std::uint64_t{mins_hi} << 32;
}

// Lane 0: the sum of a's lanes; lane 1: the sum of b's.
inline __m128i pairTotals(__m256i a, __m256i b) {
    const __m256i h = _mm256_hadd_epi32(a, b);
    const __m128i q = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    return _mm_hadd_epi32(q, q);
}

// One Q4_K block against one activation, for the one-token dot: the
// scale-weighted quant sum (isum) and the mins against the activation's
// 16-value sums (summs). The scales and mins are spread in registers and
// one reduction yields both.
inline void q4kBlockSums(const block_q4_K& x, const block_q8_K& y, std::int32_t* isum, std::int32_t* summs) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    std::uint64_t scales, mins;
    q4kScalesMins(x.scales, &scales, &mins);
    const __m256i scale16 =
        _mm256_broadcastsi128_si256(_mm_cvtepu8_epi16(_mm_cvtsi64_si128(static_cast<long long>(scales))));
    const __m128i mins8 = _mm_cvtsi64_si128(static_cast<long long>(mins));
    const __m256i min_sums = _mm256_madd_epi16(load32(y.bsums), _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(mins8, mins8)));
    // Word k of scale16 in every 16-bit lane: its bytes 2k and 2k + 1.
    const auto weightOf = [&](int k) {
        return _mm256_shuffle_epi8(scale16, _mm256_set1_epi16(static_cast<short>(0x0100 + 0x0202 * k)));
    };
    __m256i acc = _mm256_setzero_si256();
    for (int c = 0; c < 4; ++c) {
        const __m256i v = load32(x.qs + 32 * c);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
        acc = _mm256_add_epi32(acc, weightedPairSums(_mm256_and_si256(v, low), load32(y.qs + 64 * c), weightOf(2 * c)));
        acc = _mm256_add_epi32(acc, weightedPairSums(hi, load32(y.qs + 64 * c + 32), weightOf(2 * c + 1)));
    }
    const __m128i totals = pairTotals(acc, min_sums);
    *isum = _mm_cvtsi128_si32(totals);
    *summs = _mm_extract_epi32(totals, 1);
}

// Q2_K quants: bits 2j of byte 32h + l hold value 128h + 32j + l, so
// register 4h + j holds chunks 8h + 2j (low half) and 8h + 2j + 1, weighted by w16.
inline void q2kWeightedSums(const std::uint8_t* qs, const std::int8_t* const* y, int count, const std::int32_t* w16,
                            std::int32_t* out) {
    const __m256i three = _mm256_set1_epi8(3);
    __m256i w[8], weight[8];
    for (int h = 0; h < 2; ++h) {
        const __m256i v = load32(qs + 32 * h);
        for (int j = 0; j < 4; ++j) {
            const int c = 8 * h + 2 * j;
            w[4 * h + j] = _mm256_and_si256(_mm256_srli_epi16(v, 2 * j), three);
            weight[4 * h + j] = _mm256_set_m128i(_mm_set1_epi16(static_cast<short>(w16[c + 1])),
                                                 _mm_set1_epi16(static_cast<short>(w16[c])));
        }
    }
    for (int t = 0; t < count; ++t) {
        __m256i acc = _mm256_setzero_si256();
        for (int k = 0; k < 8; ++k)
            acc = _mm256_add_epi32(acc, weightedPairSums(w[k], load32(y[t] + 32 * k), weight[k]));
        out[t] = laneTotal(acc);
    }
}

// One Q2_K block against one activation, for the one-token dot: the
// scale-weighted quant sum (isum) and the mins against the activation's
// 16-value sums (summs), both from one reduction.
inline void q2kBlockSums(const block_q2_K& x, const block_q8_K& y, std::int32_t* isum, std::int32_t* summs) {
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.scales));
    const __m256i scales8 = _mm256_broadcastsi128_si256(_mm_and_si128(packed, nibble));
    const __m256i mins16 = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(packed, 4), nibble));
    const __m256i min_sums = _mm256_madd_epi16(load32(y.bsums), mins16);
    // Scale c in the low half's 16-bit lanes, scale c + 1 in the high half's.
    const auto weightOf = [&](int c) {
        const __m256i pick = _mm256_set_m128i(_mm_set1_epi16(static_cast<short>(0x8000 | (c + 1))),
                                              _mm_set1_epi16(static_cast<short>(0x8000 | c)));
        return _mm256_shuffle_epi8(scales8, pick);
    };
    const __m256i three = _mm256_set1_epi8(3);
    __m256i acc = _mm256_setzero_si256();
    for (int h = 0; h < 2; ++h) {
        const __m256i v = load32(x.qs + 32 * h);
        for (int j = 0; j < 4; ++j) {
            const __m256i w = _mm256_and_si256(_mm256_srli_epi16(v, 2 * j), three);
            acc = _mm256_add_epi32(acc, weightedPairSums(w, load32(y.qs + 128 * h + 32 * j), weightOf(8 * h + 2 * j)));
        }
    }
    const __m128i totals = pairTotals(acc, min_sums);
    *isum = _mm_cvtsi128_si32(totals);
    *summs = _mm_extract_epi32(totals, 1);
}

// The four 8-byte grid rows of indices p[0..3] in one register, built in
// registers (a store and a wider reload would stall the load).
inline __m256i gridRows(const std::uint8_t* p) {
    const auto row = [](std::uint8_t index) {
        long long v;
        __builtin_memcpy(&v, iq2xxs_grid[index], 8);
        return v;
    };
    const __m128i lo = _mm_insert_epi64(_mm_cvtsi64_si128(row(p[0])), row(p[1]), 1);
    const __m128i hi = _mm_insert_epi64(_mm_cvtsi64_si128(row(p[2])), row(p[3]), 1);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// The sign bytes of IQ2_XXS sign index i for _mm256_sign_epi8: -1 where
// the value is negated, else 1. Bits 0 .. 6 are the index's, bit 7 makes
// the count of negations even (ksigns_iq2xs).
constexpr std::array<std::uint64_t, 128> iq2xxsSignBytes() {
    std::array<std::uint64_t, 128> table{};
    for (unsigned i = 0; i < 128; ++i) {
        const unsigned pattern = i | (std::popcount(i) & 1u) << 7;
        for (int k = 0; k < 8; ++k) table[i] |= std::uint64_t{(pattern >> k) & 1 ? 0xFFu : 0x01u} << (8 * k);
    }
    return table;
}
constexpr std::array<std::uint64_t, 128> kIq2xxsSigns = iq2xxsSignBytes();

// The sign bytes of a group's four rows from its sign and scale word.
inline __m256i signRows(std::uint32_t word) {
    const auto bytes = [&](int l) { return static_cast<long long>(kIq2xxsSigns[(word >> (7 * l)) & 127]); };
    return _mm256_set_epi64x(bytes(3), bytes(2), bytes(1), bytes(0));
}

inline std::uint32_t iq2xxsWord(const std::uint8_t* group) {
    std::uint32_t word;
    __builtin_memcpy(&word, group + 4, 4);
    return word;
}

// IQ2_XXS: per 32 values four grid rows of 8 magnitudes and four 7-bit
// sign indices, whose sign bytes are set on the activation. One block
// against count activations: the sums of its eight 32-value groups.
inline void iq2xxsGroupSums(const block_iq2_xxs& b, const std::int8_t* const* y, int count, std::int32_t (*out)[8]) {
    __m256i w[8], sign[8];
    for (int g = 0; g < 8; ++g) {
        w[g] = gridRows(b.qs + 8 * g);
        sign[g] = signRows(iq2xxsWord(b.qs + 8 * g));
    }
    for (int t = 0; t < count; ++t) {
        __m256i m[8];
        for (int g = 0; g < 8; ++g) m[g] = quadSums(w[g], _mm256_sign_epi8(load32(y[t] + 32 * g), sign[g]));
        groupTotals(m, out[t]);
    }
}

// The same sums of one block against one activation, each group's rows
// used as they are built.
inline void iq2xxsGroupSumsOne(const block_iq2_xxs& b, const std::int8_t* y, std::int32_t* out) {
    __m256i m[8];
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) {
        const std::uint8_t* p = b.qs + 8 * g;
        m[g] = quadSums(gridRows(p), _mm256_sign_epi8(load32(y + 32 * g), signRows(iq2xxsWord(p))));
    }
    groupTotals(m, out);
}

}  // namespace
