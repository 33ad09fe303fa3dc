/*
 * Multiplies Q8_0 weight rows, four at a time, with activations stored as unsigned bytes. The tile
 * packs up to 32 rows into an aligned buffer, then walks the tokens in spans and hands each packed
 * group up to eight tokens at once. Per block, integer dot products are corrected for the offset,
 * scaled and added to even or odd sums, which are closed into four outputs per token. Nothing here
 * tests the processor, so a caller must have chosen the AVX-512 form first.
 */
#include "keel/cpu/keel_matmul_vnni.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "keel/keel_conventions.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512vnni,f16c,avx2,fma")

#include "keel/cpu/keel_row_group_sums.h"

namespace {

using u64 = std::uint64_t;

// Rows repacked at once (8 groups of 4), tokens per step and tokens whose
// activations stay in the cache while the packed rows pass over them.
constexpr u64 kPackRows = 32;
// Also the size of the kGroupTokens table and the unroll count of step, so the three change
// together.
constexpr u64 kStepTokens = 8;
constexpr u64 kTokenSpan = 64;

// One block of a group of four rows, row i in 128-bit lane i: quants 0..15
// (lo) and 16..31 (hi), -128 x the lane sums of both, the scales.
struct PackedBlock {
    __m512i lo;
    __m512i hi;
    __m512i offset;
    __m512 d;
};

void packGroup(PackedBlock* out, const block_q8_0* w, u64 nb) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(w);
    const u64 rb = nb * sizeof(block_q8_0);
    const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80)), zero = _mm512_setzero_si512();
    // Repeats scale i over the four 32-bit lanes of row i, to match where that row's integer sums
    // land.
    const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    for (u64 b = 0; b < nb; ++b) {
        const std::uint8_t* block = p + b * sizeof(block_q8_0);
        const auto half = [&](u64 i) {
            return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + i * rb + offsetof(block_q8_0, qs)));
        };
        const __m512i a = _mm512_inserti64x4(_mm512_castsi256_si512(half(0)), half(1), 1);
        const __m512i c = _mm512_inserti64x4(_mm512_castsi256_si512(half(2)), half(3), 1);
        PackedBlock& o = out[b];
        // a holds rows 0 and 1 and c rows 2 and 3, each as low half then high half. 0x88 takes
        // 128-bit lanes 0 and 2 of both, the low halves in row order, and 0xDD takes lanes 1 and
        // 3, the high halves.
        o.lo = _mm512_shuffle_i64x2(a, c, 0x88);
        o.hi = _mm512_shuffle_i64x2(a, c, 0xDD);
        // Cancels what the offset adds to a product: for x = -3 and w = 5 the dot sees 125 x 5 =
        // 625, and -128 x 5 = -640 brings it back to -15.
        o.offset = _mm512_sub_epi32(zero, _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, bias, o.lo), bias, o.hi));
        std::int16_t h[4];
        // The F16 scale is read from the first two bytes of each row's block, so it has to stay
        // the first field of block_q8_0.
        for (u64 i = 0; i < 4; ++i) std::memcpy(&h[i], block + i * rb, sizeof h[i]);
        const __m128i halves = _mm_setr_epi16(h[0], h[1], h[2], h[3], 0, 0, 0, 0);
        o.d = _mm512_permutexvar_ps(spread, _mm512_castps128_ps512(_mm_cvtph_ps(halves)));
    }
}

// Block b of the group against T tokens into their even or odd sums.
template <u64 T>
[[gnu::always_inline]] inline void step(const PackedBlock& w, const std::uint8_t* xu, u64 xu_stride, const float* xs,
                                        u64 xs_stride, __m512* acc) {
#pragma GCC unroll 8
    for (u64 t = 0; t < T; ++t) {
        const std::uint8_t* q = xu + t * xu_stride;
        const __m512i xlo = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
        const __m512i xhi = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16)));
        // Starting from the offset leaves the true signed sums. A lane adds eight products of at
        // most 128 x 128 in size, 131072 in total, so the conversion to float below is exact.
        const __m512i lanes = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(w.offset, xlo, w.lo), xhi, w.hi);
        // The two scales are multiplied first and then fused with the sum. Another grouping would
        // round differently and break the bit equality with the one-token product.
        acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(lanes), _mm512_mul_ps(_mm512_set1_ps(xs[t * xs_stride]), w.d),
                                 acc[t]);
    }
}

// The packed group against tokens t0 .. t0 + T - 1.
template <u64 T>
void groupTokens(const PackedBlock* w, u64 nb, const q8_0_act_rows& act, u64 t0, float* out, u64 out_stride) {
    const auto* xu = reinterpret_cast<const std::uint8_t*>(act.xq) + t0 * act.stride * QK8_0;
    const float* xs = act.xs + t0 * act.stride;
    const u64 xu_stride = act.stride * QK8_0;
    __m512 even[T], odd[T];
    for (u64 t = 0; t < T; ++t) even[t] = odd[t] = _mm512_setzero_ps();
    u64 b = 0;
    // Blocks alternate between the two sums: with nb = 5, blocks 0, 2 and 4 go to even and 1 and 3
    // to odd. The leftover block has an even index, hence its place below.
    for (; b + 1 < nb; b += 2) {
        step<T>(w[b], xu + b * QK8_0, xu_stride, xs + b, act.stride, even);
        step<T>(w[b + 1], xu + (b + 1) * QK8_0, xu_stride, xs + b + 1, act.stride, odd);
    }
    if (b < nb) step<T>(w[b], xu + b * QK8_0, xu_stride, xs + b, act.stride, even);
    for (u64 t = 0; t < T; ++t) keel_finish_row_group(even[t], odd[t], out + (t0 + t) * out_stride);
}

using GroupTokensFn = void (*)(const PackedBlock*, u64, const q8_0_act_rows&, u64, float*, u64);
constexpr GroupTokensFn kGroupTokens[kStepTokens + 1] = {nullptr,           groupTokens<1>, groupTokens<2>,
                                                         groupTokens<3>,    groupTokens<4>, groupTokens<5>,
                                                         groupTokens<6>,    groupTokens<7>, groupTokens<8>};

}  // namespace

void q8_0_tile_vnni(const block_q8_0* w, std::uint64_t rows, const q8_0_act_rows& act, std::uint64_t nb,
                    float* out, std::uint64_t out_stride) {
    if (rows % 4 != 0) keel_die("the VNNI Q8_0 tile takes whole groups of four rows");
    // Room for eight groups of nb blocks, plus one block so that the size is not zero when nb is.
    // The size is a multiple of the alignment, as std::aligned_alloc expects.
    auto* packed = static_cast<PackedBlock*>(std::aligned_alloc(alignof(PackedBlock), kPackRows / 4 * nb * sizeof(PackedBlock) + sizeof(PackedBlock)));
    if (packed == nullptr) keel_die("out of memory");
    // The buffer is refilled for each 32 rows: 40 rows pack as 8 groups, then 2.
    for (u64 r0 = 0; r0 < rows; r0 += kPackRows) {
        const u64 groups = (rows - r0 < kPackRows ? rows - r0 : kPackRows) / 4;
        for (u64 g = 0; g < groups; ++g) packGroup(packed + g * nb, w + (r0 + 4 * g) * nb, nb);
        for (u64 tb = 0; tb < act.tokens; tb += kTokenSpan) {
            const u64 te = tb + kTokenSpan < act.tokens ? tb + kTokenSpan : act.tokens;
            for (u64 g = 0; g < groups; ++g)
                for (u64 t = tb; t < te; t += kStepTokens) {
                    // Spans and steps both end short: 150 tokens give spans of 64, 64 and 22, and
                    // the last one runs as 8, 8 and 6.
                    const u64 count = te - t < kStepTokens ? te - t : kStepTokens;
                    kGroupTokens[count](packed + g * nb, nb, act, t, out + r0 + 4 * g, out_stride);
                }
        }
    }
    std::free(packed);
}

void q8_0_bias_quants(const std::int8_t* q, std::uint8_t* xu, std::uint64_t n) {
    // Flipping the top bit equals adding 128 to a signed byte: -128 becomes 0, 0 becomes 128 and
    // 127 becomes 255. It needs no widening and cannot overflow.
    const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
    u64 i = 0;
    for (; i + 64 <= n; i += 64)
        _mm512_storeu_si512(xu + i, _mm512_xor_si512(_mm512_loadu_si512(q + i), bias));
    for (; i < n; ++i) xu[i] = static_cast<std::uint8_t>(q[i] ^ 0x80);
}

#pragma GCC pop_options
