// The AVX2 form of the quantizer and Q8_0 row bodies: int8 pairs widened to
// 16 bits and summed by multiply-add into exact 32-bit lanes.
#include "keel/cpu/keel_quant_rows.h"
#include "keel/cpu/keel_quant_x86.h"

namespace {

// Eight float lanes for the SwiGLU rows (keel_swiglu.h).
struct Avx2Floats {
    using F = __m256;
    static constexpr int width = 8;
    static F load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F set(float v) { return _mm256_set1_ps(v); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F div(F a, F b) { return _mm256_div_ps(a, b); }
    static F min(F a, F b) { return _mm256_min_ps(a, b); }
    static F max(F a, F b) { return _mm256_max_ps(a, b); }
    // -0.0f has only its sign bit set, so the OR gives -|a|.
    static F neg_abs(F a) { return _mm256_or_ps(a, _mm256_set1_ps(-0.0f)); }
    static F if_nonneg(F g, F a, F b) {
        // Takes a where g >= 0, which includes -0.0, and b elsewhere. The ordered comparison sends
        // a NaN g to b.
        return _mm256_blendv_ps(b, a, _mm256_cmp_ps(g, _mm256_setzero_ps(), _CMP_GE_OQ));
    }
    static F scale2(F p, F t) {
        // Near 0x1.8p23 neighbouring floats are 1 apart, so for t = 0x1.8p23 + n the difference of
        // the bit patterns is the integer n.
        const __m256i n = _mm256_sub_epi32(_mm256_castps_si256(t), _mm256_castps_si256(set(0x1.8p23f)));
        // Multiplies by 2^n in two factors, as 2^n alone may not be a normal float. For n = -140
        // the biased exponent would be -13, but two halves of -70 give 57 each.
        const __m256i n1 = _mm256_srai_epi32(n, 1), n2 = _mm256_sub_epi32(n, n1);
        const __m256i bias = _mm256_set1_epi32(127);
        const F s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, bias), 23));
        const F s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, bias), 23));
        return mul(mul(p, s1), s2);
    }
};

struct Avx2 : X86Lanes {
    using Floats = Avx2Floats;

    // Widening to 16 bits first keeps each product exact, and a pair sums to at most 2 x 128 x 128
    // in its 32-bit lane.
    static __m256i pairSums(__m128i w, __m128i x) {
        return _mm256_madd_epi16(_mm256_cvtepi8_epi16(w), _mm256_cvtepi8_epi16(x));
    }
    static I4 lanes(const std::int8_t* w, const std::int8_t* x) {
        const __m128i w0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
        const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16));
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 16));
        const __m256i s = _mm256_add_epi32(pairSums(w0, x0), pairSums(w1, x1));
        // Adding neighbours puts bytes 4k to 4k + 3 of both halves into lane k, the same grouping
        // as Scalar::lanes.
        return _mm_hadd_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    }
    static float absmax(const float* x, int n) {
        const __m256 sign = _mm256_set1_ps(-0.0f);
        __m256 acc = _mm256_setzero_ps();
        int i = 0;
        // The maximum returns its second operand when either is NaN, so acc must stay second for
        // NaN inputs to be skipped as in the plain form.
        for (; i + 8 <= n; i += 8) acc = _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(x + i)), acc);
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, acc);
        float m = 0.0f;
        for (float v : lanes) m = v > m ? v : m;
        for (; i < n; ++i) {
            const float ax = std::fabs(x[i]);
            m = ax > m ? ax : m;
        }
        return m;
    }
    static void round_scaled(const float* x, int n, float scale, std::int8_t* q) {
        const __m256 s = _mm256_set1_ps(scale), lo = _mm256_set1_ps(-128.0f), hi = _mm256_set1_ps(127.0f);
        int i = 0;
        for (; i + 8 <= n; i += 8) {
            __m256 r = _mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), s),
                                       _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            // Turns NaN into 0. Left in, it would come out of the maximum below as -128.
            r = _mm256_and_ps(r, _mm256_cmp_ps(r, r, _CMP_ORD_Q));
            // Must precede the conversion, which turns any float too large for 32 bits into the
            // most negative integer; a large positive value would then end at -128.
            r = _mm256_min_ps(_mm256_max_ps(r, lo), hi);
            const __m256i v = _mm256_cvtps_epi32(r);
            const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
            // Stores exactly eight bytes, so nothing past this group's quants is touched.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(q + i), _mm_packs_epi16(w, w));
        }
        for (; i < n; ++i) q[i] = round_quant(x[i], scale);
    }
    static void chunk_sums16(const std::int8_t* w, const std::int8_t* y, std::int32_t* out) {
        for (int c = 0; c < 16; ++c) {
            const __m256i m = pairSums(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * c)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 16 * c)));
            out[c] = total(_mm_add_epi32(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1)));
        }
    }
};

}  // namespace

const keel_quant_kernels keel_quant_kernels_avx2 = kernels_of<Avx2>();
