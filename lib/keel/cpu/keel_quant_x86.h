/*
 * Supplies the operations that the Avx2 and Avx512 forms inherit, so each of them adds its own
 * integer dots, quantizer steps and float lanes. An accumulator starts at zero(), fma folds a
 * block's four integer sums into it, and lane reads one result back. The q4k, q2k and iq2xxs
 * members pass their arguments on unchanged. Nothing here holds state.
 */
#pragma once
// What the AVX2 and AVX-512 forms share: four 32-bit lanes for the Q8_0
// accumulators, with fused multiply-adds and hardware half conversion. Only
// the files compiled for those sets include it.
#include <immintrin.h>

#include <cstdint>

#include "keel/cpu/keel_quant_kblocks_x86.h"

namespace {

struct X86Lanes {
    using I4 = __m128i;
    using F4 = __m128;

    static F4 zero() { return _mm_setzero_ps(); }
    // The multiply-add rounds once, as std::fma does in the plain form.
    static F4 fma(I4 l, float p, F4 acc) { return _mm_fmadd_ps(_mm_cvtepi32_ps(l), _mm_set1_ps(p), acc); }
    static float lane(F4 v, int k) {
        // _mm_store_ps needs a 16-byte aligned address. k must be 0 to 3.
        alignas(16) float out[4];
        _mm_store_ps(out, v);
        return out[k];
    }
    static std::int32_t total(I4 l) {
        // Lanes 1, 2, 3, 4 become 3, 7, 3, 7, and the second add leaves 10 in lane 0.
        const __m128i h = _mm_hadd_epi32(l, l);
        return _mm_cvtsi128_si32(_mm_hadd_epi32(h, h));
    }
    static float half(std::uint16_t h) { return _cvtsh_ss(h); }
    // The plain form sets this false and has none of the members below.
    static constexpr bool packed_k_sums = true;
    static void q4k_weighted(const std::uint8_t* qs, const std::int8_t* const* y, int count, const int* scales,
                             std::int32_t* out) {
        q4kWeightedSums(qs, y, count, scales, out);
    }
    static void q4k_block_sums(const block_q4_K& x, const block_q8_K& y, std::int32_t* isum, std::int32_t* summs) {
        q4kBlockSums(x, y, isum, summs);
    }
    static void q2k_block_sums(const block_q2_K& x, const block_q8_K& y, std::int32_t* isum, std::int32_t* summs) {
        q2kBlockSums(x, y, isum, summs);
    }
    static void q2k_weighted(const std::uint8_t* qs, const std::int8_t* const* y, int count, const std::int32_t* w16,
                             std::int32_t* out) {
        q2kWeightedSums(qs, y, count, w16, out);
    }
    static void iq2xxs_group_sums(const block_iq2_xxs& b, const std::int8_t* const* y, int count,
                                  std::int32_t (*out)[8]) {
        iq2xxsGroupSums(b, y, count, out);
    }
    static void iq2xxs_group_sums_one(const block_iq2_xxs& b, const std::int8_t* y, std::int32_t* out) {
        iq2xxsGroupSumsOne(b, y, out);
    }
};

}  // namespace
