// The AVX-512 form of the quantizer and Q8_0 row bodies: 8-bit dot products
// (VNNI) on the activation offset by 128, less 128 times the weights' sums,
// which is exact for every int8 value on either side.
#include <cstddef>

#include "keel/cpu/keel_quant_rows.h"
#include "keel/cpu/keel_quant_x86.h"
#include "keel/cpu/keel_row_group_sums.h"

namespace {

// Sixteen float lanes for the SwiGLU rows (keel_swiglu.h).
struct Avx512Floats {
    using F = __m512;
    static constexpr int width = 16;
    static F load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
    static F set(float v) { return _mm512_set1_ps(v); }
    static F add(F a, F b) { return _mm512_add_ps(a, b); }
    static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static F div(F a, F b) { return _mm512_div_ps(a, b); }
    static F min(F a, F b) { return _mm512_min_ps(a, b); }
    static F max(F a, F b) { return _mm512_max_ps(a, b); }
    static F neg_abs(F a) {
        return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MIN)));
    }
    static F if_nonneg(F g, F a, F b) {
        return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(g, _mm512_setzero_ps(), _CMP_GE_OQ), b, a);
    }
    static F scale2(F p, F t) {
        const __m512i n = _mm512_sub_epi32(_mm512_castps_si512(t), _mm512_castps_si512(set(0x1.8p23f)));
        const __m512i n1 = _mm512_srai_epi32(n, 1), n2 = _mm512_sub_epi32(n, n1);
        const __m512i bias = _mm512_set1_epi32(127);
        const F s1 = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(n1, bias), 23));
        const F s2 = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(n2, bias), 23));
        return mul(mul(p, s1), s2);
    }
};

#define KEEL_INLINE [[gnu::always_inline]] inline

struct Avx512 : X86Lanes {
    using Floats = Avx512Floats;

    static I4 lanes(const std::int8_t* w, const std::int8_t* x) {
        const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
        const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
        const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
        const __m256i zero = _mm256_setzero_si256();
        const __m256i t = _mm256_dpbusd_epi32(zero, _mm256_xor_si256(xv, bias), wv);
        const __m256i s = _mm256_sub_epi32(t, _mm256_dpbusd_epi32(zero, bias, wv));
        return _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    }
    static float absmax(const float* x, int n) {
        __m512 acc = _mm512_setzero_ps();
        int i = 0;
        for (; i + 16 <= n; i += 16) acc = _mm512_max_ps(_mm512_abs_ps(_mm512_loadu_ps(x + i)), acc);
        float m = _mm512_reduce_max_ps(acc);
        for (; i < n; ++i) {
            const float ax = std::fabs(x[i]);
            m = ax > m ? ax : m;
        }
        return m;
    }
    static void round_scaled(const float* x, int n, float scale, std::int8_t* q) {
        const __m512 s = _mm512_set1_ps(scale), lo = _mm512_set1_ps(-128.0f), hi = _mm512_set1_ps(127.0f);
        int i = 0;
        for (; i + 16 <= n; i += 16) {
            __m512 r = _mm512_roundscale_ps(_mm512_mul_ps(_mm512_loadu_ps(x + i), s),
                                            _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            r = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(r, r, _CMP_ORD_Q), r);
            r = _mm512_min_ps(_mm512_max_ps(r, lo), hi);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), _mm512_cvtsepi32_epi8(_mm512_cvtps_epi32(r)));
        }
        for (; i < n; ++i) q[i] = round_quant(x[i], scale);
    }
    static void chunk_sums16(const std::int8_t* w, const std::int8_t* y, std::int32_t* out) {
        const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
        const __m128i zero = _mm_setzero_si128();
        for (int c = 0; c < 16; ++c) {
            const __m128i wv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * c));
            const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 16 * c));
            const __m128i t = _mm_dpbusd_epi32(zero, _mm_xor_si128(yv, bias), wv);
            out[c] = total(_mm_sub_epi32(t, _mm_dpbusd_epi32(zero, bias, wv)));
        }
    }
};

// The Q2_K sums in 512-bit registers. Register k covers values 64k ..
// 64k + 63 in order, so 16-value chunks 4k .. 4k + 3, one to each 128-bit
// lane: the first 32 are bits 4(k % 2) of bytes 32(k / 2) .. + 31, the
// other 32 the next two bits. A byte shuffle within the lane turns quant q
// into q times its chunk's scale (at most 45), and 8-bit dot products sum
// those against the activation: exactly the scale-weighted sum.
KEEL_INLINE void q2kScaledQuants(const std::uint8_t* qs, __m512i products, __m512i* w) {
    const __m512i three = _mm512_set1_epi8(3);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const int shift = 4 * (k % 2), c = 4 * k;
        const __m512i q = _mm512_broadcast_i64x4(load32(qs + 32 * (k / 2)));
        const __m512i shifts = _mm512_inserti64x4(_mm512_set1_epi16(static_cast<short>(shift)),
                                                  _mm256_set1_epi16(static_cast<short>(shift + 2)), 1);
        const __m512i quants = _mm512_and_si512(_mm512_srlv_epi16(q, shifts), three);
        const __m512i scaled = _mm512_permutexvar_epi32(
            _mm512_setr_epi32(c, c, c, c, c + 1, c + 1, c + 1, c + 1, c + 2, c + 2, c + 2, c + 2, c + 3, c + 3, c + 3, c + 3),
            products);
        w[k] = _mm512_shuffle_epi8(scaled, quants);
    }
}

// Dword c: bytes 0, s, 2s and 3s for the scale s of chunk c.
KEEL_INLINE __m512i q2kProducts(__m512i scales) { return _mm512_mullo_epi32(scales, _mm512_set1_epi32(0x03020100)); }

// The 32-bit sums of w[k] (unsigned) against the 256 activation bytes y.
KEEL_INLINE __m512i blockDots(const __m512i* w, const std::int8_t* y) {
    __m512i acc = _mm512_setzero_si512();
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) acc = _mm512_dpbusd_epi32(acc, w[k], _mm512_loadu_si512(y + 64 * k));
    return acc;
}

KEEL_INLINE __m256i halvesAdded(__m512i v) {
    return _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
}

// Eight tokens' registers k[i], each two sums of eight lanes (lanes 0 .. 7
// and 8 .. 15), reduced side by side: dword i of 128-bit lane j holds sum
// j % 2 of token 2i + j / 2.
KEEL_INLINE __m512i tokenPairTotals(const __m512i* k) {
    // Tokens 2i and 2i + 1 in 128-bit lanes 0, 1 and 2, 3 of pairs[i], four partials each.
    __m512i pairs[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
        pairs[i] = _mm512_add_epi32(_mm512_shuffle_i64x2(k[2 * i], k[2 * i + 1], 0x88),
                                    _mm512_shuffle_i64x2(k[2 * i], k[2 * i + 1], 0xDD));
    const __m512i lo =
        _mm512_add_epi32(_mm512_unpacklo_epi32(pairs[0], pairs[1]), _mm512_unpackhi_epi32(pairs[0], pairs[1]));
    const __m512i hi =
        _mm512_add_epi32(_mm512_unpacklo_epi32(pairs[2], pairs[3]), _mm512_unpackhi_epi32(pairs[2], pairs[3]));
    return _mm512_add_epi32(_mm512_unpacklo_epi64(lo, hi), _mm512_unpackhi_epi64(lo, hi));
}

// Of tokenPairTotals, sum `which` (0 or 1) of tokens 0 .. 7 in order.
KEEL_INLINE __m256 tokenOrder(__m512 totals, int which) {
    const int a = 4 * which, b = 8 + 4 * which;
    return _mm512_castps512_ps256(
        _mm512_permutexvar_ps(_mm512_setr_epi32(a, b, a + 1, b + 1, a + 2, b + 2, a + 3, b + 3, 0, 0, 0, 0, 0, 0, 0, 0),
                              totals));
}

// The rows of Q2_K and Q4_K against several activations decode each block
// once into registers; per activation the block costs the dot products and
// its mins against the activation's 16-value sums, and the sums of eight
// activations are reduced together and take their float steps (those of
// kQuantStep, in the same order) in the lanes of one register.

// A Q2_K block's scaled quants and mins.
struct Q2KDecoded {
    __m512i w[4];
    __m256i mins16;

    explicit Q2KDecoded(const block_q2_K& x) {
        const __m128i nibble = _mm_set1_epi8(0x0F);
        const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.scales));
        q2kScaledQuants(x.qs, q2kProducts(_mm512_cvtepu8_epi32(_mm_and_si128(packed, nibble))), w);
        mins16 = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(packed, 4), nibble));
    }
    __m256i sums(const std::int8_t* y) const { return halvesAdded(blockDots(w, y)); }
};

// Q4_K: register k holds values 64k .. 64k + 63, the low nibbles of bytes
// 32k .. 32k + 31 then their high nibbles, so sub-blocks 2k and 2k + 1 in
// its halves. Pair sums of the quants against the activation (at most 2 x
// 15 x 127) are weighted by their sub-block's scale in 16-bit dot products.
struct Q4KDecoded {
    __m512i w[4], weight[4];
    __m256i mins16;

    explicit Q4KDecoded(const block_q4_K& x) {
        std::uint64_t scales, mins;
        q4kScalesMins(x.scales, &scales, &mins);
        const __m128i mins8 = _mm_cvtsi64_si128(static_cast<long long>(mins));
        mins16 = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(mins8, mins8));
        const __m512i scale16 = _mm512_cvtepu8_epi16(_mm256_castsi128_si256(_mm_cvtsi64_si128(static_cast<long long>(scales))));
        const __m512i low = _mm512_set1_epi8(0x0F);
        const __m512i shifts = _mm512_inserti64x4(_mm512_setzero_si512(), _mm256_set1_epi16(4), 1);
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            w[k] = _mm512_and_si512(_mm512_srlv_epi16(_mm512_broadcast_i64x4(load32(x.qs + 32 * k)), shifts), low);
            const __m512i pick = _mm512_inserti64x4(_mm512_set1_epi16(static_cast<short>(2 * k)),
                                                    _mm256_set1_epi16(static_cast<short>(2 * k + 1)), 1);
            weight[k] = _mm512_permutexvar_epi16(pick, scale16);
        }
    }
    __m256i sums(const std::int8_t* y) const {
        __m512i acc = _mm512_setzero_si512();
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k)
            acc = _mm512_dpwssd_epi32(acc, _mm512_maddubs_epi16(w[k], _mm512_loadu_si512(y + 64 * k)), weight[k]);
        return halvesAdded(acc);
    }
};

// Block b of a row against count activations: s[t] takes its step. Each
// token's weighted sum and mins sum share one register of the reduction.
template <class Decoded>
KEEL_INLINE void kTokensStep(const Decoded& block, const block_q8_K* const* ys, int b, int count, float d, float dmin,
                             float* s) {
    for (int t0 = 0; t0 < count; t0 += 8) {
        __m512i k[8];
        alignas(32) float dy[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            if (t0 + i < count) {
                const block_q8_K& a = ys[t0 + i][b];
                k[i] = _mm512_inserti64x4(_mm512_castsi256_si512(block.sums(a.qs)),
                                          _mm256_madd_epi16(load32(a.bsums), block.mins16), 1);
                dy[i] = a.d;
            } else {
                k[i] = _mm512_setzero_si512();
                dy[i] = 0.0f;
            }
        }
        const __m512 totals = _mm512_cvtepi32_ps(tokenPairTotals(k));
        const __m256 mins = _mm256_mul_ps(tokenOrder(totals, 1), _mm256_set1_ps(dmin));
        const __m256 u = _mm256_fmsub_ps(tokenOrder(totals, 0), _mm256_set1_ps(d), mins);
        _mm256_store_ps(s + t0, _mm256_fmadd_ps(u, _mm256_load_ps(dy), _mm256_load_ps(s + t0)));
    }
}

// Block by block, each row's block against every activation while the
// activations' block is in the nearest cache.
template <class Block, class Decoded>
void kRowsTokens(int n, const Block* x, int rows, const block_q8_K* const* ys, int count, float* out) {
    alignas(32) float s[KEEL_ROW_GROUP][KEEL_ROW_TOKENS + 8] = {};
    const int nb = n / static_cast<int>(QK_K);
    for (int b = 0; b < nb; ++b)
        for (int r = 0; r < rows; ++r) {
            const Block& block = x[r * nb + b];
            kTokensStep(Decoded(block), ys, b, count, _cvtsh_ss(block.d), _cvtsh_ss(block.dmin), s[r]);
        }
    for (int r = 0; r < rows; ++r)
        for (int t = 0; t < count; ++t) out[r * count + t] = s[r][t];
}

// One row against one activation, eight blocks at a time: register i holds
// block i's weighted sum and mins sum, the eight blocks' sums are reduced
// together and take kQuantStep's float steps (mins, then u, in the lanes of
// one register), and each block's last step follows in block order.
template <class Block, class Decoded>
float kRowBlocks(int n, const Block* x, const block_q8_K* y) {
    const int nb = n / static_cast<int>(QK_K);
    float s = 0.0f;
    for (int b0 = 0; b0 < nb; b0 += 8) {
        const int m = nb - b0 < 8 ? nb - b0 : 8;
        __m512i k[8];
        alignas(16) std::uint16_t d[8] = {}, dmin[8] = {};
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            if (i < m) {
                const Block& block = x[b0 + i];
                const block_q8_K& a = y[b0 + i];
                const Decoded decoded(block);
                k[i] = _mm512_inserti64x4(_mm512_castsi256_si512(decoded.sums(a.qs)),
                                          _mm256_madd_epi16(load32(a.bsums), decoded.mins16), 1);
                d[i] = block.d;
                dmin[i] = block.dmin;
            } else {
                k[i] = _mm512_setzero_si512();
            }
        }
        const auto halves = [](const std::uint16_t* h) {
            return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(h)));
        };
        const __m512 totals = _mm512_cvtepi32_ps(tokenPairTotals(k));
        const __m256 mins = _mm256_mul_ps(tokenOrder(totals, 1), halves(dmin));
        alignas(32) float u[8];
        _mm256_store_ps(u, _mm256_fmsub_ps(tokenOrder(totals, 0), halves(d), mins));
        for (int i = 0; i < m; ++i) s = std::fma(u[i], y[b0 + i].d, s);
    }
    return s;
}

// The multi-row kernels take weight rows four at a time, row i of a group in
// 32-bit lanes 4i .. 4i + 3: the 16-byte halves of the rows' blocks sit in
// the 128-bit lanes of two registers, so two 8-bit dot products against the
// activation's halves (copied to every 128-bit lane) leave each row's four
// Q8_0 lanes summed in place. Each lane then takes the same float steps as
// the row dot, so every value has the row dot's bits. A group is addressed
// by its first row's block and the row size in bytes.

// The 8-bit offset between signed and unsigned quants. (A function, not a
// constant: nothing of this file may run before the form is chosen.)
KEEL_INLINE __m512i offsetBytes() { return _mm512_set1_epi8(static_cast<char>(0x80)); }

// Quants 0..15 (lo) and 16..31 (hi) of the group's block at p.
KEEL_INLINE void groupQuants(const std::uint8_t* p, std::uint64_t rb, __m512i* lo, __m512i* hi) {
    const auto half = [&](std::uint64_t i) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i * rb + offsetof(block_q8_0, qs)));
    };
    const __m512i a = _mm512_inserti64x4(_mm512_castsi256_si512(half(0)), half(1), 1);
    const __m512i c = _mm512_inserti64x4(_mm512_castsi256_si512(half(2)), half(3), 1);
    *lo = _mm512_shuffle_i64x2(a, c, 0x88);
    *hi = _mm512_shuffle_i64x2(a, c, 0xDD);
}

// The scales of the group's block at p, row i's in lanes 4i .. 4i + 3.
// Each row's half is broadcast into its four lanes by mask, then all 16
// are widened at once.
KEEL_INLINE __m512 groupScales(const std::uint8_t* p, std::uint64_t rb) {
    __m256i h = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        std::int16_t d;
        std::memcpy(&d, p + i * rb, sizeof d);
        h = _mm256_mask_set1_epi16(h, static_cast<__mmask16>(0xF << (4 * i)), d);
    }
    return _mm512_cvtph_ps(h);
}

// The activation's halves of the block at q, copied to every 128-bit lane.
KEEL_INLINE void activationHalves(const std::int8_t* q, __m512i* lo, __m512i* hi) {
    *lo = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
    *hi = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16)));
}

KEEL_INLINE __m512 accumulate(__m512i lanes, __m512 p, __m512 acc) {
    return _mm512_fmadd_ps(_mm512_cvtepi32_ps(lanes), p, acc);
}

// Block b of G groups of four rows against one activation. Weights are
// offset to unsigned (w + 128); 128 x the activation's lane sums, shared by
// the groups, comes off again.
template <int G>
KEEL_INLINE void rowsStep(const std::uint8_t* p, std::uint64_t rb, const std::int8_t* xq, float xs, __m512* acc) {
    __m512i xlo, xhi;
    activationHalves(xq, &xlo, &xhi);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i offset = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, offsetBytes(), xlo), offsetBytes(), xhi);
    const __m512 scale = _mm512_set1_ps(xs);
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) {
        const std::uint8_t* group = p + 4 * g * rb;
        __m512i lo, hi;
        groupQuants(group, rb, &lo, &hi);
        const __m512i biased = _mm512_dpbusd_epi32(
            _mm512_dpbusd_epi32(zero, _mm512_xor_si512(lo, offsetBytes()), xlo), _mm512_xor_si512(hi, offsetBytes()),
            xhi);
        const __m512 prod = _mm512_mul_ps(scale, groupScales(group, rb));
        acc[g] = accumulate(_mm512_sub_epi32(biased, offset), prod, acc[g]);
    }
}

// How far ahead each row of a pass is fetched. The hardware prefetcher
// follows only a few streams per core, and a pass reads 4G rows at once.
constexpr std::uint64_t kPrefetchBytes = 1024;

// Fetches each row of the pass kPrefetchBytes beyond block b, running on
// into the row of the next pass (4G rows on) past the end of this one.
template <int G>
KEEL_INLINE void prefetchRows(const std::uint8_t* base, std::uint64_t rb, std::uint64_t b) {
    std::uint64_t ahead = b * sizeof(block_q8_0) + kPrefetchBytes;
    if (ahead >= rb) ahead += (4 * G - 1) * rb;
    for (int i = 0; i < 4 * G; ++i) _mm_prefetch(reinterpret_cast<const char*>(base + ahead + i * rb), _MM_HINT_T0);
}

template <int G>
void rowsPass(const block_q8_0* w, std::uint64_t nb, const std::int8_t* xq, const float* xs, float* out) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(w);
    const std::uint64_t rb = nb * sizeof(block_q8_0);
    __m512 even[G], odd[G];
    for (int g = 0; g < G; ++g) even[g] = odd[g] = _mm512_setzero_ps();
    std::uint64_t b = 0;
    for (; b + 1 < nb; b += 2) {
        prefetchRows<G>(base, rb, b);
        rowsStep<G>(base + b * sizeof(block_q8_0), rb, xq + b * QK8_0, xs[b], even);
        rowsStep<G>(base + (b + 1) * sizeof(block_q8_0), rb, xq + (b + 1) * QK8_0, xs[b + 1], odd);
    }
    if (b < nb) rowsStep<G>(base + b * sizeof(block_q8_0), rb, xq + b * QK8_0, xs[b], even);
    for (int g = 0; g < G; ++g) keel_finish_row_group(even[g], odd[g], out + 4 * g);
}

void avx512Rows(const block_q8_0* w, std::uint64_t rows, const std::int8_t* xq, const float* xs, std::uint64_t n,
                std::uint64_t nb, float* out) {
    std::uint64_t r = 0;
    if (nb != 0 && n % QK8_0 == 0) {
        for (; r + 8 <= rows; r += 8) rowsPass<2>(w + r * nb, nb, xq, xs, out + r);
        for (; r + 4 <= rows; r += 4) rowsPass<1>(w + r * nb, nb, xq, xs, out + r);
    }
    q8_0_rows_in_pairs<Avx512>(w + r * nb, rows - r, xq, xs, n, nb, out + r);
}

// Block b of one group of four rows against T tokens, each weight block
// loaded once for them. Activations are offset to unsigned (x + 128); 128 x
// the weights' lane sums, shared by the tokens, comes off again. Token t's
// block b is at xq + t x xq_stride and its scale at xs + t x xs_stride.
template <int T>
KEEL_INLINE void tileStep(const std::uint8_t* p, std::uint64_t rb, const std::int8_t* xq, std::uint64_t xq_stride,
                          const float* xs, std::uint64_t xs_stride, __m512* acc) {
    __m512i lo, hi;
    groupQuants(p, rb, &lo, &hi);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i offset =
        _mm512_sub_epi32(zero, _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, offsetBytes(), lo), offsetBytes(), hi));
    const __m512 d = groupScales(p, rb);
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
        __m512i xlo, xhi;
        activationHalves(xq + t * xq_stride, &xlo, &xhi);
        const __m512i lanes = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(offset, _mm512_xor_si512(xlo, offsetBytes()), lo),
                                                  _mm512_xor_si512(xhi, offsetBytes()), hi);
        acc[t] = accumulate(lanes, _mm512_mul_ps(_mm512_set1_ps(xs[t * xs_stride]), d), acc[t]);
    }
}

// One group of four rows against tokens t0 .. t0 + T - 1.
template <int T>
void tilePass(const block_q8_0* w, std::uint64_t nb, const q8_0_act_rows& act, std::uint64_t t0, float* out,
              std::uint64_t out_stride) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(w);
    const std::uint64_t rb = nb * sizeof(block_q8_0);
    const std::int8_t* xq = act.xq + t0 * act.stride * QK8_0;
    const float* xs = act.xs + t0 * act.stride;
    const std::uint64_t xq_stride = act.stride * QK8_0;
    __m512 even[T], odd[T];
    for (int t = 0; t < T; ++t) even[t] = odd[t] = _mm512_setzero_ps();
    std::uint64_t b = 0;
    for (; b + 1 < nb; b += 2) {
        tileStep<T>(base + b * sizeof(block_q8_0), rb, xq + b * QK8_0, xq_stride, xs + b, act.stride, even);
        tileStep<T>(base + (b + 1) * sizeof(block_q8_0), rb, xq + (b + 1) * QK8_0, xq_stride, xs + b + 1,
                    act.stride, odd);
    }
    if (b < nb) tileStep<T>(base + b * sizeof(block_q8_0), rb, xq + b * QK8_0, xq_stride, xs + b, act.stride, even);
    for (int t = 0; t < T; ++t) keel_finish_row_group(even[t], odd[t], out + (t0 + t) * out_stride);
}

constexpr std::uint64_t kTileTokens = 8;
// Tokens whose activations stay in the cache while a worker's rows pass over them.
constexpr std::uint64_t kTokenBlock = 64;


using TilePassFn = void (*)(const block_q8_0*, std::uint64_t, const q8_0_act_rows&, std::uint64_t, float*,
                            std::uint64_t);
constexpr TilePassFn kTilePasses[kTileTokens + 1] = {nullptr,     tilePass<1>, tilePass<2>, tilePass<3>, tilePass<4>,
                                                     tilePass<5>, tilePass<6>, tilePass<7>, tilePass<8>};

void avx512Tile(const block_q8_0* w, std::uint64_t rows, const q8_0_act_rows& act, std::uint64_t n,
                std::uint64_t nb, float* out, std::uint64_t out_stride) {
    std::uint64_t grouped = 0;
    if (nb != 0 && n % QK8_0 == 0) {
        grouped = rows / 4 * 4;
        for (std::uint64_t tb = 0; tb < act.tokens; tb += kTokenBlock) {
            const std::uint64_t te = tb + kTokenBlock < act.tokens ? tb + kTokenBlock : act.tokens;
            for (std::uint64_t r = 0; r < grouped; r += 4)
                for (std::uint64_t t = tb; t < te; t += kTileTokens) {
                    const std::uint64_t count = te - t < kTileTokens ? te - t : kTileTokens;
                    kTilePasses[count](w + r * nb, nb, act, t, out + r, out_stride);
                }
        }
    }
    q8_0_tile_by_rows<Avx512>(w + grouped * nb, rows - grouped, act, n, nb, out + grouped, out_stride);
}

// The IQ2_XXS rows. A block's grid magnitudes are built in registers, not
// loaded row by row: each grid index looks up what its eight magnitudes are
// in tables held in eight registers (two level masks that pick 8, 25 or 43
// for each byte, or with VBMI and GFNI two bits per magnitude), and the sign
// patterns are built in vector lanes and set on the activation by mask.
//
// The float steps of iq2xxsStep come from integers: group g's sum p_g times
// its scale s_g + 0.5 is k_g / 2 with k_g = (2 s_g + 1) p_g. A grid row's
// magnitudes add up to at most 203, so |p_g| <= 4 x 203 x 127 and each
// chain's K = k_0 + k_2 + k_4 + k_6 (or the odd groups') stays below 2^24:
// no step of the chain rounds, and it ends at float(K) x 0.5 exactly.
// Products are summed in pairs by byte multiply-add (at most 2 x 43 x 127)
// and weighted by 2 s + 1 in 16-bit dot products, the even groups' into the
// low half of one register and the odd groups' into the high half.

// iq2xxs_grid_levels, 32 entries to a register.
struct Iq2Levels {
    __m512i table[8];
};

KEEL_INLINE Iq2Levels iq2xxsLevels() {
    Iq2Levels levels;
    for (int i = 0; i < 8; ++i) levels.table[i] = _mm512_loadu_si512(iq2xxs_grid_levels + 32 * i);
    return levels;
}

// Word j: the levels of the grid index in word j of i. Each two-register
// lookup covers 64 entries; bits 6 and 7 of the index pick among the four.
KEEL_INLINE __m512i iq2xxsLevelWords(const Iq2Levels& levels, __m512i i) {
    const __m512i q0 = _mm512_permutex2var_epi16(levels.table[0], i, levels.table[1]);
    const __m512i q1 = _mm512_permutex2var_epi16(levels.table[2], i, levels.table[3]);
    const __m512i q2 = _mm512_permutex2var_epi16(levels.table[4], i, levels.table[5]);
    const __m512i q3 = _mm512_permutex2var_epi16(levels.table[6], i, levels.table[7]);
    const __mmask32 bit6 = _mm512_test_epi16_mask(i, _mm512_set1_epi16(64));
    const __mmask32 bit7 = _mm512_test_epi16_mask(i, _mm512_set1_epi16(128));
    return _mm512_mask_blend_epi16(bit7, _mm512_mask_blend_epi16(bit6, q0, q1), _mm512_mask_blend_epi16(bit6, q2, q3));
}

// Byte 4g + l of each 32-byte half: the sign pattern of index l of group g
// of a block, from its groups' sign and scale words (dword g of the half).
// Sign index l is bits 7l .. 7l + 6 of the word, moved to byte l; bit 7 of
// the pattern makes the count of negations even (ksigns_iq2xs). The halves
// serve two blocks at once. Two forms give these bytes: shifts and a
// parity table (AVX-512 BW) here, or two instructions of AVX-512 VBMI and
// GFNI (iq2xxsSignBytesVbmi).
KEEL_INLINE __m512i iq2xxsSignBytes(__m512i words) {
    const auto field = [&](int l) {
        return _mm512_and_si512(_mm512_slli_epi32(words, l), _mm512_set1_epi32(0x7F << (8 * l)));
    };
    const __m512i low = _mm512_and_si512(words, _mm512_set1_epi32(0x7F));
    const __m512i index = _mm512_or_si512(_mm512_or_si512(low, field(1)), _mm512_or_si512(field(2), field(3)));
    const char o = static_cast<char>(0x80);
    // Bit 7 set for the 4-bit values of odd bit count.
    const __m512i odd =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, o, o, 0, o, 0, 0, o, o, 0, 0, o, 0, o, o, 0));
    const __m512i nibble = _mm512_set1_epi8(15);
    const __m512i high = _mm512_and_si512(_mm512_srli_epi16(index, 4), nibble);
    const __m512i parity =
        _mm512_xor_si512(_mm512_shuffle_epi8(odd, _mm512_and_si512(index, nibble)), _mm512_shuffle_epi8(odd, high));
    return _mm512_or_si512(index, parity);
}

// The multishift takes the 8 bits from bit 7l of each dword to its byte l
// (bit 7 is the next index's lowest bit); the affine map over GF(2) keeps
// bits 0 .. 6 of each byte and sets bit 7 to their parity (matrix byte
// 7 - i gives output bit i: 1 << i for bits 0 .. 6, 0x7F for bit 7).
[[gnu::target("avx512vbmi,gfni")]] inline __m512i iq2xxsSignBytesVbmi(__m512i words) {
    const __m512i fields = _mm512_multishift_epi64_epi8(_mm512_set1_epi64(0x352E2720150E0700ll), words);
    return _mm512_gf2p8affine_epi64_epi8(fields, _mm512_set1_epi64(0x010204081020407Fll), 0);
}

// A block decoded for its dot products: w[h] the magnitudes of groups 2h
// and 2h + 1, negate[h] their signs, weight[h] their 2 s + 1 in the 16-bit
// lanes of the low and the high half. The masks go through memory: loading
// a mask register is cheaper than building it in vector lanes.
struct Iq2Decoded {
    __m512i w[4], weight[4];
    __mmask64 negate[4];
};

// A block's 32 grid indices as words, index l of group g in word 4g + l:
// the low four bytes of each group's eight, widened within their 128-bit lane.
KEEL_INLINE __m512i iq2xxsIndexWords(__m512i qs) {
    const char z = static_cast<char>(0x80);  // a zero byte
    return _mm512_shuffle_epi8(
        qs, _mm512_broadcast_i32x4(_mm_setr_epi8(0, z, 1, z, 2, z, 3, z, 8, z, 9, z, 10, z, 11, z)));
}

// The groups' sign and scale words of two blocks, dword g for group g of
// qs0 and dword 8 + g for that of qs1: the odd dwords of each.
KEEL_INLINE __m512i iq2xxsWords(__m512i qs0, __m512i qs1) {
    return _mm512_permutex2var_epi32(qs0, _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31),
                                     qs1);
}

// The weights 2 s + 1 of the block whose words are in half `half` of words
// (the other half may hold another block's).
KEEL_INLINE void iq2xxsSetWeights(__m512i words, int half, Iq2Decoded* d) {
    const __m512i odd = _mm512_or_si512(_mm512_srli_epi32(words, 27), _mm512_set1_epi32(1));
    const __m512i weights = _mm512_or_si512(odd, _mm512_slli_epi32(odd, 16));
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) {
        const int e = 8 * half + 2 * h;
        d->weight[h] = _mm512_permutexvar_epi32(
            _mm512_setr_epi32(e, e, e, e, e, e, e, e, e + 1, e + 1, e + 1, e + 1, e + 1, e + 1, e + 1, e + 1), weights);
    }
}

// A block decoded from its level masks (level[2h] the values of groups 2h
// and 2h + 1 at 25 or 43, level[2h + 1] those at 43), its words in half
// `half` of words and its sign patterns at sign.
KEEL_INLINE Iq2Decoded iq2xxsDecodeMasks(const std::uint64_t* level, __m512i words, int half,
                                         const std::uint64_t* sign) {
    Iq2Decoded d;
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) {
        d.w[h] = _mm512_mask_blend_epi8(
            level[2 * h + 1], _mm512_mask_blend_epi8(level[2 * h], _mm512_set1_epi8(8), _mm512_set1_epi8(25)),
            _mm512_set1_epi8(43));
        d.negate[h] = sign[h];
    }
    iq2xxsSetWeights(words, half, &d);
    return d;
}

// Block qs decoded by the word lookups, as iq2xxsDecodeMasks.
KEEL_INLINE Iq2Decoded iq2xxsDecodeWith(const Iq2Levels& levels, __m512i qs, __m512i words, int half,
                                        const std::uint64_t* sign) {
    // Qword 2h: the values of groups 2h and 2h + 1 at 25 or 43; qword 2h + 1: those at 43.
    const __m512i split = _mm512_set4_epi32(0x0F0D0B09, 0x07050301, 0x0E0C0A08, 0x06040200);
    alignas(64) std::uint64_t level[8];
    _mm512_store_si512(level, _mm512_shuffle_epi8(iq2xxsLevelWords(levels, iq2xxsIndexWords(qs)), split));
    // Kept from the compiler, which would move the masks through general registers.
    asm("" : "+m"(level));
    return iq2xxsDecodeMasks(level, words, half, sign);
}

KEEL_INLINE Iq2Decoded iq2xxsDecode(const Iq2Levels& levels, const block_iq2_xxs& b) {
    const __m512i qs = _mm512_loadu_si512(b.qs);
    const __m512i words = iq2xxsWords(qs, qs);
    alignas(64) std::uint64_t sign[8];
    _mm512_store_si512(sign, iq2xxsSignBytes(words));
    asm("" : "+m"(sign));
    return iq2xxsDecodeWith(levels, qs, words, 0, sign);
}

// Two blocks decoded, their sign patterns built together.
KEEL_INLINE void iq2xxsDecodeTwo(const Iq2Levels& levels, const block_iq2_xxs& b0, const block_iq2_xxs& b1,
                                 Iq2Decoded* d0, Iq2Decoded* d1) {
    const __m512i qs0 = _mm512_loadu_si512(b0.qs), qs1 = _mm512_loadu_si512(b1.qs);
    const __m512i words = iq2xxsWords(qs0, qs1);
    alignas(64) std::uint64_t sign[8];
    _mm512_store_si512(sign, iq2xxsSignBytes(words));
    asm("" : "+m"(sign));
    *d0 = iq2xxsDecodeWith(levels, qs0, words, 0, sign);
    *d1 = iq2xxsDecodeWith(levels, qs1, words, 1, sign + 4);
}

// The two ways to decode: the word lookups with the shifted sign bytes
// (AVX-512 BW), or with VBMI and GFNI: byte lookups of each grid index's
// codes into two 256-byte tables (one vpermi2b covers 128 entries), the
// magnitudes made from the codes in vector lanes, and the multishift sign
// bytes. Tables is what a row's decoding keeps in registers.
struct WordForm {
    using Tables = Iq2Levels;
    KEEL_INLINE static Tables tables() { return iq2xxsLevels(); }
    KEEL_INLINE static Iq2Decoded decode(const Tables& t, const block_iq2_xxs& b) {
        return iq2xxsDecode(t, b);
    }
    KEEL_INLINE static void decodeTwo(const Tables& t, const block_iq2_xxs& b0, const block_iq2_xxs& b1,
                                      Iq2Decoded* d0, Iq2Decoded* d1) {
        iq2xxsDecodeTwo(t, b0, b1, d0, d1);
    }
};

#define KEEL_VBMI [[gnu::target("avx512vbmi,gfni")]]

// lo[c], hi[c]: iq2xxs_grid_codes[0] and [1] of grid entries 64c .. 64c + 63.
struct Iq2CodeBytes {
    __m512i lo[4], hi[4];
};

KEEL_VBMI inline __m512i iq2xxsCodeLookup(const __m512i* table, __m512i index) {
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), _mm512_permutex2var_epi8(table[0], index, table[1]),
                                  _mm512_permutex2var_epi8(table[2], index, table[3]));
}

// Pair p of two blocks: groups 2h and 2h + 1 (h = p mod 4) of block p / 4,
// eight runs of eight magnitudes.
struct Iq2BytePermutes {
    // Byte 8p + r: the grid index of run r of pair p.
    alignas(64) std::uint8_t pair_indices[64];
    // For block b, word 4q + k takes the 16-bit code of the block's run
    // 8k + q: its low byte from the low code bytes, its high byte from the
    // high ones (byte 8p + q of either lookup, p = 4b + k).
    alignas(64) std::uint8_t block_codes[2][64];
    // For groups 2h and 2h + 1, byte j of each qword takes bits 16h + 2j ..
    // 16h + 2j + 7 of it.
    alignas(64) std::uint8_t code_shifts[4][64];
};

constexpr Iq2BytePermutes iq2BytePermutes() {
    Iq2BytePermutes t{};
    for (int p = 0; p < 8; ++p)
        for (int r = 0; r < 8; ++r)
            t.pair_indices[8 * p + r] = static_cast<std::uint8_t>(64 * (p / 4) + 8 * (2 * (p % 4) + r / 4) + r % 4);
    for (int b = 0; b < 2; ++b)
        for (int w = 0; w < 32; ++w) {
            const int q = w / 4, k = w % 4;
            t.block_codes[b][2 * w] = static_cast<std::uint8_t>(8 * (4 * b + k) + q);
            t.block_codes[b][2 * w + 1] = static_cast<std::uint8_t>(64 + 8 * (4 * b + k) + q);
        }
    for (int h = 0; h < 4; ++h)
        for (int i = 0; i < 64; ++i) t.code_shifts[h][i] = static_cast<std::uint8_t>(16 * h + 2 * (i % 8));
    return t;
}

constexpr Iq2BytePermutes kIq2BytePermutes = iq2BytePermutes();

// The 64 magnitudes of groups 2h and 2h + 1 from a block's codes (as
// block_codes lays them out). The multishift brings magnitude j's two bits of
// run 8h + q to bits 0 and 1 of byte j of qword q (a: it is 25 or 43; b: it
// is 43), and the affine map over GF(2) takes them to 8 ^ 17a ^ 50b: 8, 25
// and 43 for (0, 0), (1, 0) and (1, 1). Matrix byte 7 - i gives output bit
// i: a for bit 0, b for bits 1 and 5, a ^ b for bit 4; the constant sets bit 3.
KEEL_VBMI inline __m512i iq2xxsGroupMagnitudes(__m512i codes, int h) {
    const __m512i bits = _mm512_multishift_epi64_epi8(_mm512_load_si512(kIq2BytePermutes.code_shifts[h]), codes);
    return _mm512_gf2p8affine_epi64_epi8(bits, _mm512_set1_epi64(0x0102000003020000ll), 8);
}

struct ByteForm {
    using Tables = Iq2CodeBytes;
    KEEL_VBMI static inline Tables tables() {
        Tables t;
        for (int c = 0; c < 4; ++c) {
            t.lo[c] = _mm512_load_si512(iq2xxs_grid_codes[0] + 64 * c);
            t.hi[c] = _mm512_load_si512(iq2xxs_grid_codes[1] + 64 * c);
        }
        return t;
    }
    // The block of the codes whose words are in half `half` of words and its
    // sign patterns at sign.
    KEEL_VBMI static inline Iq2Decoded decodeHalf(__m512i codes, __m512i words, int half, const std::uint64_t* sign) {
        Iq2Decoded d;
#pragma GCC unroll 4
        for (int h = 0; h < 4; ++h) {
            d.w[h] = iq2xxsGroupMagnitudes(codes, h);
            d.negate[h] = sign[h];
        }
        iq2xxsSetWeights(words, half, &d);
        return d;
    }
    // The codes of the runs of qs0 and of qs1, laid out as block_codes says.
    KEEL_VBMI static inline void codes(const Tables& t, __m512i qs0, __m512i qs1, __m512i* c0, __m512i* c1) {
        const __m512i index = _mm512_permutex2var_epi8(qs0, _mm512_load_si512(kIq2BytePermutes.pair_indices), qs1);
        const __m512i lo = iq2xxsCodeLookup(t.lo, index), hi = iq2xxsCodeLookup(t.hi, index);
        *c0 = _mm512_permutex2var_epi8(lo, _mm512_load_si512(kIq2BytePermutes.block_codes[0]), hi);
        *c1 = _mm512_permutex2var_epi8(lo, _mm512_load_si512(kIq2BytePermutes.block_codes[1]), hi);
    }
    KEEL_VBMI static inline Iq2Decoded decode(const Tables& t, const block_iq2_xxs& b) {
        const __m512i qs = _mm512_loadu_si512(b.qs);
        const __m512i words = iq2xxsWords(qs, qs);
        alignas(64) std::uint64_t sign[8];
        _mm512_store_si512(sign, iq2xxsSignBytesVbmi(words));
        asm("" : "+m"(sign));
        __m512i c0, c1;  // c1, the same block again, is not used
        codes(t, qs, qs, &c0, &c1);
        return decodeHalf(c0, words, 0, sign);
    }
    KEEL_VBMI static inline void decodeTwo(const Tables& t, const block_iq2_xxs& b0, const block_iq2_xxs& b1,
                                           Iq2Decoded* d0, Iq2Decoded* d1) {
        const __m512i qs0 = _mm512_loadu_si512(b0.qs), qs1 = _mm512_loadu_si512(b1.qs);
        const __m512i words = iq2xxsWords(qs0, qs1);
        alignas(64) std::uint64_t sign[8];
        _mm512_store_si512(sign, iq2xxsSignBytesVbmi(words));
        asm("" : "+m"(sign));
        __m512i c0, c1;
        codes(t, qs0, qs1, &c0, &c1);
        *d0 = decodeHalf(c0, words, 0, sign);
        *d1 = decodeHalf(c1, words, 1, sign + 4);
    }
};

// The 32-bit partial sums of a decoded block against the activation's
// quants y (Q8_K quants never take -128, so negating is exact): the even
// groups' k_g in lanes 0 .. 7, the odd groups' in lanes 8 .. 15.
KEEL_INLINE __m512i iq2xxsChainSums(const Iq2Decoded& d, const std::int8_t* y) {
    const __m512i zero = _mm512_setzero_si512();
    __m512i acc = zero;
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) {
        const __m512i yv = _mm512_loadu_si512(y + 64 * h);
                const __m512i pairs = _mm512_maddubs_epi16(d.w[h], _mm512_mask_sub_epi8(yv, d.negate[h], zero, yv));
        acc = _mm512_dpwssd_epi32(acc, pairs, d.weight[h]);
    }
    return acc;
}

// Of two blocks' chain sums a and b, the chains' totals times 0.5, each in
// every dword of a 128-bit lane: a's even and odd chains, then b's.
KEEL_INLINE __m512 chainTotals(__m512i a, __m512i b) {
    // 128-bit lanes: a's even and odd partials, then b's.
    const __m512i x = _mm512_add_epi32(_mm512_shuffle_i64x2(a, b, 0x88), _mm512_shuffle_i64x2(a, b, 0xDD));
    const __m512i p = _mm512_add_epi32(x, _mm512_shuffle_epi32(x, _MM_PERM_BADC));
    const __m512i q = _mm512_add_epi32(p, _mm512_shuffle_epi32(p, _MM_PERM_CDAB));
    return _mm512_mul_ps(_mm512_cvtepi32_ps(q), _mm512_set1_ps(0.5f));
}

template <class Form>
KEEL_INLINE float iq2xxsRowOf(int n, const block_iq2_xxs* x, const block_q8_K* y) {
    const typename Form::Tables levels = Form::tables();
    float s = 0.0f;
    for (int b = 0; b < n / static_cast<int>(QK_K); ++b) {
        const __m512i k = iq2xxsChainSums(Form::decode(levels, x[b]), y[b].qs);
        const float even = static_cast<float>(laneTotal(_mm512_castsi512_si256(k))) * 0.5f;
        const float odd = static_cast<float>(laneTotal(_mm512_extracti64x4_epi64(k, 1))) * 0.5f;
        s = std::fma(_cvtsh_ss(x[b].d) * y[b].d, even + odd, s);
    }
    return s * 0.25f;
}

template <class Form>
KEEL_INLINE void iq2xxsPairOf(int n, const block_iq2_xxs* x0, const block_iq2_xxs* x1, const block_q8_K* y, float* out0,
                            float* out1) {
    const typename Form::Tables levels = Form::tables();
    float s0 = 0.0f, s1 = 0.0f;
    for (int b = 0; b < n / static_cast<int>(QK_K); ++b) {
        Iq2Decoded d0, d1;
        Form::decodeTwo(levels, x0[b], x1[b], &d0, &d1);
        const __m512 c = chainTotals(iq2xxsChainSums(d0, y[b].qs), iq2xxsChainSums(d1, y[b].qs));
        // Lanes 0, 4, 8, 12: the first row's even and odd chains, then the second's.
        const __m128 even = _mm512_castps512_ps128(c), odd = _mm512_extractf32x4_ps(c, 1);
        const __m128 even1 = _mm512_extractf32x4_ps(c, 2), odd1 = _mm512_extractf32x4_ps(c, 3);
        s0 = std::fma(_cvtsh_ss(x0[b].d) * y[b].d, _mm_cvtss_f32(_mm_add_ss(even, odd)), s0);
        s1 = std::fma(_cvtsh_ss(x1[b].d) * y[b].d, _mm_cvtss_f32(_mm_add_ss(even1, odd1)), s1);
    }
    *out0 = s0 * 0.25f;
    *out1 = s1 * 0.25f;
}

// The chain sums k[i] of eight tokens (zero past the last) take their steps
// together: s[i] = fma(scale x dy[i], even + odd, s[i]) in the lanes of one
// register, the chains' totals reduced side by side.
KEEL_INLINE void iq2xxsTokenSteps(const __m512i* k, const float* dy, __m256 scale, float* s) {
    const __m512 chains = _mm512_mul_ps(_mm512_cvtepi32_ps(tokenPairTotals(k)), _mm512_set1_ps(0.5f));
    // Lanes 0 .. 3: even + odd of tokens 0, 2, 4, 6; lanes 8 .. 11: of tokens 1, 3, 5, 7.
    const __m512 sums = _mm512_add_ps(chains, _mm512_shuffle_f32x4(chains, chains, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m256 step = _mm256_mul_ps(scale, _mm256_load_ps(dy));
    _mm256_store_ps(s, _mm256_fmadd_ps(step, tokenOrder(sums, 0), _mm256_load_ps(s)));
}

// One row against count activations, each block decoded once for all; the
// chain sums of eight tokens are reduced together and take their steps in
// the lanes of one register.
template <class Form>
KEEL_INLINE void iq2xxsRowTokensOf(int n, const block_iq2_xxs* x, const block_q8_K* const* ys, int count, float* out) {
    const typename Form::Tables levels = Form::tables();
    alignas(32) float s[KEEL_ROW_TOKENS + 8] = {};
    for (int b = 0; b < n / static_cast<int>(QK_K); ++b) {
        const Iq2Decoded d = Form::decode(levels, x[b]);
        const __m256 scale = _mm256_set1_ps(_cvtsh_ss(x[b].d));
        for (int t0 = 0; t0 < count; t0 += 8) {
            __m512i k[8];
            alignas(32) float dy[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) {
                const bool used = t0 + i < count;
                k[i] = used ? iq2xxsChainSums(d, ys[t0 + i][b].qs) : _mm512_setzero_si512();
                dy[i] = used ? ys[t0 + i][b].d : 0.0f;
            }
            iq2xxsTokenSteps(k, dy, scale, s + t0);
        }
    }
    for (int t = 0; t < count; ++t) out[t] = s[t] * 0.25f;
}

// A decoded block with its signs set on the weights, for rows that meet
// many activations: the activation is offset to unsigned (y + 128, one
// exclusive or shared by the rows), and base, the block's chain sums against
// 128 in every byte, negated, starts each token's sums. Lane by lane that is
// the same integer as iq2xxsChainSums (|(y + 128) w| pairs stay below
// 2 x 255 x 43, so the byte multiply-add does not saturate).
struct Iq2Signed {
    __m512i w[4], weight[4], base;

    explicit Iq2Signed(const Iq2Decoded& d) {
        const __m512i zero = _mm512_setzero_si512();
        __m512i acc = zero;
#pragma GCC unroll 4
        for (int h = 0; h < 4; ++h) {
            w[h] = _mm512_mask_sub_epi8(d.w[h], d.negate[h], zero, d.w[h]);
            weight[h] = d.weight[h];
            acc = _mm512_dpwssd_epi32(acc, _mm512_maddubs_epi16(offsetBytes(), w[h]), weight[h]);
        }
        base = _mm512_sub_epi32(zero, acc);
    }
    __m512i sums(const __m512i* y_offset) const {
        __m512i acc = base;
#pragma GCC unroll 4
        for (int h = 0; h < 4; ++h) acc = _mm512_dpwssd_epi32(acc, _mm512_maddubs_epi16(y_offset[h], w[h]), weight[h]);
        return acc;
    }
};

// Block b of a row of each of two matrices against count activations: the
// two blocks decoded together once for all tokens, each token's activation
// loaded and offset once for both; each row's sums take the steps of
// avx512Iq2xxsRowTokens.
template <class Form>
KEEL_INLINE void iq2xxsPairTokensStep(const typename Form::Tables& levels, const block_iq2_xxs& x0,
                                      const block_iq2_xxs& x1, const block_q8_K* const* ys, int b, int count, float* s0,
                                      float* s1) {
    Iq2Decoded d0, d1;
    Form::decodeTwo(levels, x0, x1, &d0, &d1);
    const Iq2Signed w0(d0), w1(d1);
    const __m256 scale0 = _mm256_set1_ps(_cvtsh_ss(x0.d)), scale1 = _mm256_set1_ps(_cvtsh_ss(x1.d));
    for (int t0 = 0; t0 < count; t0 += 8) {
        __m512i k0[8], k1[8];
        alignas(32) float dy[8];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            if (t0 + i < count) {
                const block_q8_K& a = ys[t0 + i][b];
                __m512i y[4];
#pragma GCC unroll 4
                for (int h = 0; h < 4; ++h) y[h] = _mm512_xor_si512(_mm512_loadu_si512(a.qs + 64 * h), offsetBytes());
                k0[i] = w0.sums(y);
                k1[i] = w1.sums(y);
                dy[i] = a.d;
            } else {
                k0[i] = k1[i] = _mm512_setzero_si512();
                dy[i] = 0.0f;
            }
        }
        iq2xxsTokenSteps(k0, dy, scale0, s0 + t0);
        iq2xxsTokenSteps(k1, dy, scale1, s1 + t0);
    }
}

// Rows are taken block by block, so the activations' block stays in the
// nearest cache over them.
template <class Form>
KEEL_INLINE void iq2xxsPairTokensOf(int n, const block_iq2_xxs* x0, const block_iq2_xxs* x1, int rows,
                                  const block_q8_K* const* ys, int count, float* out0, float* out1) {
    const typename Form::Tables levels = Form::tables();
    alignas(32) float s0[KEEL_ROW_GROUP][KEEL_ROW_TOKENS + 8] = {}, s1[KEEL_ROW_GROUP][KEEL_ROW_TOKENS + 8] = {};
    const int nb = n / static_cast<int>(QK_K);
    for (int b = 0; b < nb; ++b)
        for (int r = 0; r < rows; ++r)
            iq2xxsPairTokensStep<Form>(levels, x0[r * nb + b], x1[r * nb + b], ys, b, count, s0[r], s1[r]);
    for (int r = 0; r < rows; ++r)
        for (int t = 0; t < count; ++t) {
            out0[r * count + t] = s0[r][t] * 0.25f;
            out1[r * count + t] = s1[r][t] * 0.25f;
        }
}

// The IQ2_XXS dots of each form; the VBMI ones flattened, so that the
// form's target-specific steps are inlined into them.
float avx512Iq2xxsRow(int n, const block_iq2_xxs* x, const block_q8_K* y) { return iq2xxsRowOf<WordForm>(n, x, y); }
void avx512Iq2xxsPair(int n, const block_iq2_xxs* x0, const block_iq2_xxs* x1, const block_q8_K* y, float* out0,
                      float* out1) {
    iq2xxsPairOf<WordForm>(n, x0, x1, y, out0, out1);
}
void avx512Iq2xxsRowTokens(int n, const block_iq2_xxs* x, const block_q8_K* const* ys, int count, float* out) {
    iq2xxsRowTokensOf<WordForm>(n, x, ys, count, out);
}
void avx512Iq2xxsPairTokens(int n, const block_iq2_xxs* x0, const block_iq2_xxs* x1, int rows,
                            const block_q8_K* const* ys, int count, float* out0, float* out1) {
    iq2xxsPairTokensOf<WordForm>(n, x0, x1, rows, ys, count, out0, out1);
}

KEEL_VBMI [[gnu::flatten]] float vbmiIq2xxsRow(int n, const block_iq2_xxs* x, const block_q8_K* y) {
    return iq2xxsRowOf<ByteForm>(n, x, y);
}
KEEL_VBMI [[gnu::flatten]] void vbmiIq2xxsPair(int n, const block_iq2_xxs* x0, const block_iq2_xxs* x1,
                                               const block_q8_K* y, float* out0, float* out1) {
    iq2xxsPairOf<ByteForm>(n, x0, x1, y, out0, out1);
}
KEEL_VBMI [[gnu::flatten]] void vbmiIq2xxsRowTokens(int n, const block_iq2_xxs* x, const block_q8_K* const* ys,
                                                    int count, float* out) {
    iq2xxsRowTokensOf<ByteForm>(n, x, ys, count, out);
}
KEEL_VBMI [[gnu::flatten]] void vbmiIq2xxsPairTokens(int n, const block_iq2_xxs* x0, const block_iq2_xxs* x1,
                                                     int rows, const block_q8_K* const* ys, int count, float* out0,
                                                     float* out1) {
    iq2xxsPairTokensOf<ByteForm>(n, x0, x1, rows, ys, count, out0, out1);
}

constexpr keel_quant_kernels avx512Kernels() {
    keel_quant_kernels k = kernels_of<Avx512>(avx512Rows, avx512Tile);
    k.iq2xxs_row = avx512Iq2xxsRow;
    k.iq2xxs_pair = avx512Iq2xxsPair;
    k.iq2xxs_row_tokens = avx512Iq2xxsRowTokens;
    k.iq2xxs_pair_tokens = avx512Iq2xxsPairTokens;
    k.q2_K_row = kRowBlocks<block_q2_K, Q2KDecoded>;
    k.q4_K_row = kRowBlocks<block_q4_K, Q4KDecoded>;
    k.q2_K_rows_tokens = kRowsTokens<block_q2_K, Q2KDecoded>;
    k.q4_K_rows_tokens = kRowsTokens<block_q4_K, Q4KDecoded>;
    return k;
}

constexpr keel_quant_kernels vbmiKernels() {
    keel_quant_kernels k = avx512Kernels();
    k.iq2xxs_row = vbmiIq2xxsRow;
    k.iq2xxs_pair = vbmiIq2xxsPair;
    k.iq2xxs_row_tokens = vbmiIq2xxsRowTokens;
    k.iq2xxs_pair_tokens = vbmiIq2xxsPairTokens;
    return k;
}

}  // namespace

const keel_quant_kernels keel_quant_kernels_avx512 = avx512Kernels();
const keel_quant_kernels keel_quant_kernels_avx512_vbmi = vbmiKernels();
