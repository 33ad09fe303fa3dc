#include "keel/cpu/keel_f16c.h"

#include <immintrin.h>

__attribute__((target("avx2,f16c"))) std::uint64_t keel_f16c_convert(const float* values, std::uint16_t* out,
                                                                     std::uint64_t count) {
    std::uint64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(values + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }
    return i;
}
