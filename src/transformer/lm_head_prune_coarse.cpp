#include "transformer/lm_head_prune_coarse.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "base/switches.h"
#include "mx/dtype.h"

namespace transformer {
namespace {

constexpr int kGroup = 32;  // elements per scale
constexpr int kRun = 16;    // groups stored interleaved
// Subnormal intermediates lose at most 2^-150 each, which no relative bound
// covers; every delta carries this much more.
constexpr float kDeltaFloor = 0x1p-100f;

float bf16(std::uint16_t bits) { return mx::bf16_bits_to_float(bits); }

// n elements, 64-byte aligned (the size rounded up to whole lines).
template <class T>
T* alignedArray(std::int64_t n) {
    void* p = std::aligned_alloc(64, static_cast<std::size_t>((n * static_cast<std::int64_t>(sizeof(T)) + 63) / 64 * 64));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
}

float roundedUp(double v) {
    const float f = static_cast<float>(v);
    return f < v ? std::nextafter(f, INFINITY) : f;
}

// The smallest bf16 s with 127·s ≥ amax.
std::uint16_t scaleFor(float amax) {
    std::uint16_t bits = mx::float_to_bf16_bits(amax / 127.0f);
    while (127.0 * bf16(bits) < amax) ++bits;
    return bits;
}

struct RowSums {
    float c, d;  // Σ s·t·Σ q·X and Σ s·bound
};

// Σ q·X over group g.
std::int32_t groupDot(const std::uint8_t* codes, const CoarseHidden& x, std::int64_t g) {
    std::int32_t dot = 0;
    for (int k = 0; k < kGroup; ++k)
        dot += (std::int32_t{codes[coarseIndex(x.H, g, k)]} - 128) * x.words[hiddenIndex(x.H, g, k)];
    return dot;
}

// Groups [g0, groups) one at a time, onto the sums of the groups before.
RowSums addGroups(const std::uint8_t* codes, const std::uint16_t* scales, const CoarseHidden& x, std::int64_t g0,
                  RowSums sums) {
    for (std::int64_t g = g0; g < x.H / kGroup; ++g) {
        const float s = bf16(scales[g]);
        sums.c += static_cast<float>(groupDot(codes, x, g)) * (s * x.t[g]);
        sums.d += s * x.bound[g];
    }
    return sums;
}

RowSums rowScalar(const std::uint8_t* codes, const std::uint16_t* scales, const CoarseHidden& x) {
    return addGroups(codes, scales, x, 0, {0, 0});
}

// Eight groups' scales, as floats.
__attribute__((target("avx2,fma"))) __m256 scales8(const std::uint16_t* scales) {
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scales));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
}

__attribute__((target("avx2,fma"))) float sum8(__m256 v) {
    const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_add_ss(q, _mm_movehdup_ps(q)));
}

// A 32-bit lane of codes holds four elements of one group: its even bytes,
// zero-extended in place, meet the hidden row's even words, its odd bytes
// the odd words.
__attribute__((target("avx2,fma"), always_inline)) inline __m256i quadAvx2(__m256i acc, __m256i w, const std::int16_t* xe,
                                                                           const std::int16_t* xo) {
    const __m256i even = _mm256_and_si256(w, _mm256_set1_epi16(0xff)), odd = _mm256_srli_epi16(w, 8);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(even, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xe))));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(odd, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xo))));
}

// Sixteen interleaved groups: Σ q·X of groups 0-7 in lo and 8-15 in hi
// (each below 2^31 in magnitude, as are the sums of the bytes q + 128).
__attribute__((target("avx2,fma"), always_inline)) inline void runAvx2(const std::uint8_t* codes, const std::int16_t* X,
                                                                       const std::int32_t* offset, __m256& lo,
                                                                       __m256& hi) {
    __m256i a = _mm256_setzero_si256(), b = a;
    for (int blk = 0; blk < kGroup / 4; ++blk) {
        const std::uint8_t* c = codes + blk * 64;
        const std::int16_t* xe = X + blk * 64;
        a = quadAvx2(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)), xe, xe + 32);
        b = quadAvx2(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32)), xe + 16, xe + 48);
    }
    a = _mm256_sub_epi32(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offset)));
    b = _mm256_sub_epi32(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offset + 8)));
    lo = _mm256_cvtepi32_ps(a), hi = _mm256_cvtepi32_ps(b);
}

__attribute__((target("avx2,fma"))) RowSums rowAvx2(const std::uint8_t* codes, const std::uint16_t* scales,
                                                    const CoarseHidden& x) {
    const std::int64_t run_end = x.H / kGroup / kRun * kRun;
    __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, dacc = acc0;
    for (std::int64_t g0 = 0; g0 < run_end; g0 += kRun) {
        __m256 lo, hi;
        runAvx2(codes + g0 * kGroup, x.words.get() + g0 * kGroup, x.offset.data() + g0, lo, hi);
        const __m256 s0 = scales8(scales + g0), s1 = scales8(scales + g0 + 8);
        acc0 = _mm256_fmadd_ps(lo, _mm256_mul_ps(s0, _mm256_loadu_ps(x.t.data() + g0)), acc0);
        acc1 = _mm256_fmadd_ps(hi, _mm256_mul_ps(s1, _mm256_loadu_ps(x.t.data() + g0 + 8)), acc1);
        dacc = _mm256_fmadd_ps(s0, _mm256_loadu_ps(x.bound.data() + g0), dacc);
        dacc = _mm256_fmadd_ps(s1, _mm256_loadu_ps(x.bound.data() + g0 + 8), dacc);
    }
    return addGroups(codes, scales, x, run_end, {sum8(_mm256_add_ps(acc0, acc1)), sum8(dacc)});
}

// GCC 12 reports its own AVX-512 intrinsics as reading uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Two blocks of sixteen interleaved groups: the code bytes times the hidden
// row's high and low bytes, four products a lane, into sums per block.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"), always_inline)) inline void blocksVnni(
    const std::uint8_t* codes, const std::int8_t* high, const std::int8_t* low, __m512i (&h)[2], __m512i (&l)[2]) {
    for (int i = 0; i < 2; ++i) {
        const __m512i w = _mm512_loadu_si512(codes + i * 64);
        h[i] = _mm512_dpbusd_epi32(h[i], w, _mm512_loadu_si512(high + i * 64));
        l[i] = _mm512_dpbusd_epi32(l[i], w, _mm512_loadu_si512(low + i * 64));
    }
}

// Sixteen interleaved groups: lane i sums group i's Σ q·X. The sums of
// (q + 128) times a byte stay below 2^21 in magnitude, 256 times the high
// one's plus the low one's below 2^29.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"), always_inline)) inline __m512 runVnni(
    const std::uint8_t* codes, const std::int8_t* high, const std::int8_t* low, const std::int32_t* offset) {
    __m512i h[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()}, l[2] = {h[0], h[1]};
    for (int blk = 0; blk < kGroup / 4; blk += 2)
        blocksVnni(codes + blk * 64, high + blk * 64, low + blk * 64, h, l);
    const __m512i sum = _mm512_add_epi32(_mm512_slli_epi32(_mm512_add_epi32(h[0], h[1]), 8), _mm512_add_epi32(l[0], l[1]));
    return _mm512_cvtepi32_ps(_mm512_sub_epi32(sum, _mm512_loadu_si512(offset)));
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) RowSums rowVnni(const std::uint8_t* codes,
                                                                                const std::uint16_t* scales,
                                                                                const CoarseHidden& x) {
    const std::int64_t run_end = x.H / kGroup / kRun * kRun;
    __m512 acc = _mm512_setzero_ps(), dacc = acc;
    for (std::int64_t g0 = 0; g0 < run_end; g0 += kRun) {
        const __m512 s = _mm512_castsi512_ps(_mm512_slli_epi32(
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(scales + g0))), 16));
        const std::int64_t k0 = g0 * kGroup;
        acc = _mm512_fmadd_ps(runVnni(codes + k0, x.high.get() + k0, x.low.get() + k0, x.offset.data() + g0),
                              _mm512_mul_ps(s, _mm512_loadu_ps(x.t.data() + g0)), acc);
        dacc = _mm512_fmadd_ps(s, _mm512_loadu_ps(x.bound.data() + g0), dacc);
    }
    return addGroups(codes, scales, x, run_end, {_mm512_reduce_add_ps(acc), _mm512_reduce_add_ps(dacc)});
}

#pragma GCC diagnostic pop

using RowFn = RowSums (*)(const std::uint8_t*, const std::uint16_t*, const CoarseHidden&);

RowFn rowFn() {
    static const bool vnni = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const std::optional<std::string>& cap = base::switches().mx_simd;
    if (cap && *cap == "scalar") return &rowScalar;
    if (vnni && !(cap && *cap == "avx2")) return &rowVnni;
    return avx2 ? &rowAvx2 : &rowScalar;
}

}  // namespace

std::int64_t coarseIndex(std::int64_t H, std::int64_t g, int k) {
    if (g >= H / kGroup / kRun * kRun) return g * kGroup + k;
    return g / kRun * kRun * kGroup + k / 4 * 64 + g % kRun * 4 + k % 4;
}

std::int64_t hiddenIndex(std::int64_t H, std::int64_t g, int k) {
    if (g >= H / kGroup / kRun * kRun) return g * kGroup + k;
    return g / kRun * kRun * kGroup + k / 4 * 64 + k % 2 * 32 + g % kRun * 2 + k % 4 / 2;
}

bool quantizeCoarseRow(const std::uint16_t* w, std::int64_t H, std::uint8_t* codes, std::uint16_t* scales) {
    for (std::int64_t g = 0; g < H / kGroup; ++g) {
        float amax = 0;
        for (int k = 0; k < kGroup; ++k) {
            const float v = bf16(w[g * kGroup + k]);
            if (!std::isfinite(v)) return false;
            amax = std::max(amax, std::fabs(v));
        }
        scales[g] = scaleFor(amax);
        // w and s carry 8 significant bits each: w / s lies within double
        // rounding of a half-integer only when it is one, so the rounding
        // below is the nearest integer and |w − s·q| ≤ s/2.
        const double inv = amax > 0 ? 1.0 / bf16(scales[g]) : 0.0;
        for (int k = 0; k < kGroup; ++k)
            codes[coarseIndex(H, g, k)] =
                static_cast<std::uint8_t>(std::nearbyint(bf16(w[g * kGroup + k]) * inv) + 128);
    }
    return true;
}

CoarseHidden prepareCoarseHidden(const std::uint16_t* x, std::int64_t H) {
    const std::int64_t groups = H / kGroup;
    CoarseHidden h;
    h.H = H;
    h.words.reset(alignedArray<std::int16_t>(H));
    h.high.reset(alignedArray<std::int8_t>(H));
    h.low.reset(alignedArray<std::int8_t>(H));
    h.offset.resize(static_cast<std::size_t>(groups));
    h.t.resize(static_cast<std::size_t>(groups));
    h.bound.resize(static_cast<std::size_t>(groups));
    // Every term of a sum passes through at most groups + 24 roundings.
    const double n = static_cast<double>(groups + 24), u = 0x1p-24;
    const double gamma = n * u / (1 - n * u);
    h.delta_factor = roundedUp(1 + 3 * gamma);
    for (std::int64_t g = 0; g < groups; ++g) {
        const std::uint16_t* xg = x + g * kGroup;
        float amax = 0;
        for (int k = 0; k < kGroup; ++k) amax = std::max(amax, std::fabs(bf16(xg[k])));
        int e = 0;
        std::frexp(amax, &e);
        // amax < 2^e, so every |x / t| < 2^15; X stops at 127·256 + 127
        // for its high byte to fit (what that clips is in the bound).
        const double t = amax > 0 ? std::ldexp(1.0, e - 15) : 1.0;
        double abs_x = 0, abs_r = 0, abs_xq = 0;
        std::int32_t sum = 0;
        for (int k = 0; k < kGroup; ++k) {
            const double v = bf16(xg[k]);
            const double q = std::clamp(std::nearbyint(v / t), -32767.0, 32639.0);
            const auto X = static_cast<std::int32_t>(q), high = (X + 128) >> 8;
            h.words[hiddenIndex(H, g, k)] = static_cast<std::int16_t>(X);
            h.high[coarseIndex(H, g, k)] = static_cast<std::int8_t>(high);
            h.low[coarseIndex(H, g, k)] = static_cast<std::int8_t>(X - 256 * high);
            sum += X;
            abs_x += std::fabs(v), abs_r += std::fabs(v - q * t), abs_xq += std::fabs(q * t);
        }
        h.offset[g] = 128 * sum;
        h.t[g] = static_cast<float>(t);
        h.bound[g] = roundedUp(abs_x / 2 + 127 * abs_r + gamma * 127 * abs_xq);
    }
    return h;
}

void coarseRows(const std::uint8_t* codes, const std::uint16_t* scales, const CoarseHidden& x, std::int64_t r0,
                std::int64_t r1, const CoarseOut& out) {
    const RowFn row = rowFn();
    const std::int64_t groups = x.H / kGroup;
    for (std::int64_t r = r0; r < r1; ++r) {
        const RowSums s = row(codes + r * x.H, scales + r * groups, x);
        out.coarse[r] = s.c;
        out.delta[r] = s.d * x.delta_factor + kDeltaFloor;
        out.coarse_bf[r] = mx::float_to_bf16_bits(s.c);
    }
}

}  // namespace transformer
