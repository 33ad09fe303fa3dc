#pragma once
// The closing sums of four rows' dots held as 16 lanes (four per row) in two
// AVX-512 accumulators: each row's sum in one fixed order, so every form that
// gathers its rows this way gives the same bits. Only the files compiled for
// AVX-512 (by flags or by target pragma) include it.
#include <immintrin.h>

namespace {

inline void keel_finish_row_group(__m512 even, __m512 odd, float* out) {
    alignas(64) float a[16], c[16];
    _mm512_store_ps(a, even);
    _mm512_store_ps(c, odd);
    for (int i = 0; i < 4; ++i) {
        const float* e = a + 4 * i;
        const float* o = c + 4 * i;
        out[i] = ((e[0] + o[0]) + (e[1] + o[1])) + ((e[2] + o[2]) + (e[3] + o[3]));
    }
}

}  // namespace
