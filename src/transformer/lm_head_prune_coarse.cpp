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

RowSums rowScalar(const std::int8_t* codes, const std::uint16_t* scales, const CoarseHidden& x) {
    float c = 0, d = 0;
    for (std::int64_t g = 0; g < x.H / kGroup; ++g) {
        std::int32_t dot = 0;
        for (int k = 0; k < kGroup; ++k)
            dot += std::int32_t{codes[coarseIndex(x.H, g, k)]} * x.X[hiddenIndex(x.H, g, k)];
        const float s = bf16(scales[g]);
        c += static_cast<float>(dot) * (s * x.t[g]);
        d += s * x.bound[g];
    }
    return {c, d};
}

// Up to eight groups' scales, as floats (zero past n).
__attribute__((target("avx2,fma"))) __m256 scales8(const std::uint16_t* scales, int n) {
    __m128i bits;
    if (n == 8) {
        bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scales));
    } else {
        std::uint16_t part[8] = {};
        std::memcpy(part, scales, static_cast<std::size_t>(n) * sizeof(std::uint16_t));
        bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(part));
    }
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
}
// Up to eight groups' values of t or bound (zero past n).
__attribute__((target("avx2,fma"))) __m256 floats8(const float* v, int n) {
    if (n == 8) return _mm256_loadu_ps(v);
    float part[8] = {};
    std::memcpy(part, v, static_cast<std::size_t>(n) * sizeof(float));
    return _mm256_loadu_ps(part);
}

// One group's eight lane sums of four products each (below 2^24 in
// magnitude, so exact as floats).
__attribute__((target("avx2,fma"), always_inline)) inline __m256 groupAvx2(const std::int8_t* codes,
                                                                           const std::int16_t* X) {
    const __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
    const __m256i w1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + 16)));
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(X));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(X + 16));
    return _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_madd_epi16(w0, x0), _mm256_madd_epi16(w1, x1)));
}

__attribute__((target("avx2,fma"))) float sum8(__m256 v) {
    const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_add_ss(q, _mm_movehdup_ps(q)));
}

// A 32-bit lane of codes holds four elements of one group: its even bytes
// sign-extended in place meet the hidden row's even words, its odd bytes
// the odd words.
__attribute__((target("avx2,fma"), always_inline)) inline __m256i quadAvx2(__m256i acc, __m256i w, const std::int16_t* xe,
                                                                           const std::int16_t* xo) {
    const __m256i even = _mm256_srai_epi16(_mm256_slli_epi16(w, 8), 8), odd = _mm256_srai_epi16(w, 8);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(even, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xe))));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(odd, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xo))));
}

// Sixteen interleaved groups: their sums (each below 2^31 in magnitude),
// groups 0-7 in lo and 8-15 in hi.
__attribute__((target("avx2,fma"), always_inline)) inline void runAvx2(const std::int8_t* codes, const std::int16_t* X,
                                                                       __m256& lo, __m256& hi) {
    __m256i a = _mm256_setzero_si256(), b = a;
    for (int blk = 0; blk < kGroup / 4; ++blk) {
        const std::int8_t* c = codes + blk * 64;
        const std::int16_t* xe = X + blk * 64;
        a = quadAvx2(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)), xe, xe + 32);
        b = quadAvx2(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32)), xe + 16, xe + 48);
    }
    lo = _mm256_cvtepi32_ps(a), hi = _mm256_cvtepi32_ps(b);
}

__attribute__((target("avx2,fma"))) RowSums rowAvx2(const std::int8_t* codes, const std::uint16_t* scales,
                                                    const CoarseHidden& x) {
    const std::int64_t groups = x.H / kGroup, run_end = groups / kRun * kRun;
    __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, dacc = acc0;
    for (std::int64_t g0 = 0; g0 < run_end; g0 += kRun) {
        __m256 lo, hi;
        runAvx2(codes + g0 * kGroup, x.X.get() + g0 * kGroup, lo, hi);
        const __m256 s0 = scales8(scales + g0, 8), s1 = scales8(scales + g0 + 8, 8);
        acc0 = _mm256_fmadd_ps(lo, _mm256_mul_ps(s0, _mm256_loadu_ps(x.t.data() + g0)), acc0);
        acc1 = _mm256_fmadd_ps(hi, _mm256_mul_ps(s1, _mm256_loadu_ps(x.t.data() + g0 + 8)), acc1);
        dacc = _mm256_fmadd_ps(s0, _mm256_loadu_ps(x.bound.data() + g0), dacc);
        dacc = _mm256_fmadd_ps(s1, _mm256_loadu_ps(x.bound.data() + g0 + 8), dacc);
    }
    alignas(32) float st[8];
    for (std::int64_t g0 = run_end; g0 < groups; g0 += 8) {
        const int n = static_cast<int>(std::min<std::int64_t>(8, groups - g0));
        const __m256 s = scales8(scales + g0, n);
        dacc = _mm256_fmadd_ps(s, floats8(x.bound.data() + g0, n), dacc);
        _mm256_store_ps(st, _mm256_mul_ps(s, floats8(x.t.data() + g0, n)));
        for (int j = 0; j < n; ++j)
            acc0 = _mm256_fmadd_ps(groupAvx2(codes + (g0 + j) * kGroup, x.X.get() + (g0 + j) * kGroup),
                                   _mm256_set1_ps(st[j]), acc0);
    }
    return {sum8(_mm256_add_ps(acc0, acc1)), sum8(dacc)};
}

// GCC 12 reports its own AVX-512 intrinsics as reading uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// One group's sixteen lane sums of two products each.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"), always_inline)) inline __m512 groupVnni(
    const std::int8_t* codes, const std::int16_t* X) {
    const __m512i w = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes)));
    return _mm512_cvtepi32_ps(_mm512_dpwssd_epi32(_mm512_setzero_si512(), w, _mm512_loadu_si512(X)));
}

// Two blocks of sixteen interleaved groups into four sums, one per block
// and byte parity (each below 2^31 in magnitude).
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"), always_inline)) inline void blocksVnni(
    const std::int8_t* codes, const std::int16_t* X, __m512i& a0, __m512i& a1, __m512i& a2, __m512i& a3) {
    const __m512i w0 = _mm512_loadu_si512(codes), w1 = _mm512_loadu_si512(codes + 64);
    a0 = _mm512_dpwssd_epi32(a0, _mm512_srai_epi16(_mm512_slli_epi16(w0, 8), 8), _mm512_loadu_si512(X));
    a1 = _mm512_dpwssd_epi32(a1, _mm512_srai_epi16(w0, 8), _mm512_loadu_si512(X + 32));
    a2 = _mm512_dpwssd_epi32(a2, _mm512_srai_epi16(_mm512_slli_epi16(w1, 8), 8), _mm512_loadu_si512(X + 64));
    a3 = _mm512_dpwssd_epi32(a3, _mm512_srai_epi16(w1, 8), _mm512_loadu_si512(X + 96));
}

// Sixteen interleaved groups: lane i sums group i. A 32-bit lane of codes
// holds four elements of one group: its even bytes sign-extended in place
// meet the hidden row's even words, its odd bytes the odd words.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"), always_inline)) inline __m512 runVnni(
    const std::int8_t* codes, const std::int16_t* X) {
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
    for (int blk = 0; blk < kGroup / 4; blk += 2) blocksVnni(codes + blk * 64, X + blk * 64, a0, a1, a2, a3);
    return _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_add_epi32(a0, a1), _mm512_add_epi32(a2, a3)));
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) RowSums rowVnni(const std::int8_t* codes,
                                                                                const std::uint16_t* scales,
                                                                                const CoarseHidden& x) {
    const std::int64_t groups = x.H / kGroup, run_end = groups / kRun * kRun;
    __m512 acc = _mm512_setzero_ps(), dacc = acc;
    for (std::int64_t g0 = 0; g0 < run_end; g0 += kRun) {
        const __m512 s = _mm512_castsi512_ps(_mm512_slli_epi32(
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(scales + g0))), 16));
        acc = _mm512_fmadd_ps(runVnni(codes + g0 * kGroup, x.X.get() + g0 * kGroup),
                              _mm512_mul_ps(s, _mm512_loadu_ps(x.t.data() + g0)), acc);
        dacc = _mm512_fmadd_ps(s, _mm512_loadu_ps(x.bound.data() + g0), dacc);
    }
    if (run_end < groups) {
        const int n = static_cast<int>(groups - run_end);
        const __mmask16 m = static_cast<__mmask16>((1u << n) - 1);
        const __m512 s = _mm512_castsi512_ps(
            _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, scales + run_end)), 16));
        dacc = _mm512_fmadd_ps(s, _mm512_maskz_loadu_ps(m, x.bound.data() + run_end), dacc);
        alignas(64) float st[16];
        _mm512_store_ps(st, _mm512_mul_ps(s, _mm512_maskz_loadu_ps(m, x.t.data() + run_end)));
        for (int j = 0; j < n; ++j)
            acc = _mm512_fmadd_ps(groupVnni(codes + (run_end + j) * kGroup, x.X.get() + (run_end + j) * kGroup),
                                  _mm512_set1_ps(st[j]), acc);
    }
    return {_mm512_reduce_add_ps(acc), _mm512_reduce_add_ps(dacc)};
}

#pragma GCC diagnostic pop

using RowFn = RowSums (*)(const std::int8_t*, const std::uint16_t*, const CoarseHidden&);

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

bool quantizeCoarseRow(const std::uint16_t* w, std::int64_t H, std::int8_t* codes, std::uint16_t* scales) {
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
            codes[coarseIndex(H, g, k)] = static_cast<std::int8_t>(std::nearbyint(bf16(w[g * kGroup + k]) * inv));
    }
    return true;
}

CoarseHidden prepareCoarseHidden(const std::uint16_t* x, std::int64_t H) {
    const std::int64_t groups = H / kGroup;
    CoarseHidden h;
    h.H = H;
    h.X.reset(static_cast<std::int16_t*>(std::aligned_alloc(64, static_cast<std::size_t>((H * 2 + 63) / 64 * 64))));
    if (!h.X) throw std::bad_alloc();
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
        // amax < 2^e, so every |x / t| < 2^15.
        const double t = amax > 0 ? std::ldexp(1.0, e - 15) : 1.0;
        double abs_x = 0, abs_r = 0, abs_xq = 0;
        for (int k = 0; k < kGroup; ++k) {
            const double v = bf16(xg[k]);
            const double q = std::clamp(std::nearbyint(v / t), -32767.0, 32767.0);
            h.X[hiddenIndex(H, g, k)] = static_cast<std::int16_t>(q);
            abs_x += std::fabs(v), abs_r += std::fabs(v - q * t), abs_xq += std::fabs(q * t);
        }
        h.t[g] = static_cast<float>(t);
        h.bound[g] = roundedUp(abs_x / 2 + 127 * abs_r + gamma * 127 * abs_xq);
    }
    return h;
}

void coarseRows(const std::int8_t* codes, const std::uint16_t* scales, const CoarseHidden& x, std::int64_t r0,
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
