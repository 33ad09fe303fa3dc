/*
 * Converts floats to half precision eight lanes at a time and stops before the first incomplete
 * group: a count of 19 returns 16, leaving the last 3 to the caller.
 */
#include "keel/cpu/keel_f16c.h"

#include <immintrin.h>

__attribute__((target("avx2,f16c"))) std::uint64_t keel_f16c_convert(const float* values, std::uint16_t* out,
                                                                     std::uint64_t count) {
    const __m128i sign_bit = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i quiet_nan = _mm_set1_epi16(0x7E00);
    std::uint64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(values + i);
        __m128i half = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
        // NaN lanes become 0x7E00 with their sign: the 32-bit lane mask
        // narrowed to 16 bits picks them.
        const __m256i nan32 = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        // Signed saturation keeps an all-ones lane as 0xFFFF and a zero lane as 0, and packing low
        // half then high half preserves lane order.
        const __m128i nan16 = _mm_packs_epi32(_mm256_castsi256_si128(nan32), _mm256_extracti128_si256(nan32, 1));
        const __m128i replaced = _mm_or_si128(_mm_and_si128(half, sign_bit), quiet_nan);
        half = _mm_blendv_epi8(half, replaced, nan16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), half);
    }
    return i;
}
