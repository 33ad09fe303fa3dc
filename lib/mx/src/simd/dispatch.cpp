// Choosing the SIMD kernels at run time, and the small float formats'
// code tables.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "base/switches.h"
#include "simd/simd.h"

namespace mx::simd {

namespace scalar_isa { extern const Kernels table; }
namespace avx2_isa { extern const Kernels table; }
namespace avx512_isa { extern const Kernels table; }
namespace avx512_bf16_isa { extern const Kernels table; }

namespace {

bool supported(Isa isa) {
    switch (isa) {
        case Isa::scalar: return true;
        case Isa::avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                   __builtin_cpu_supports("f16c");
        case Isa::avx512:
            return supported(Isa::avx2) && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
        case Isa::avx512_bf16:
            return supported(Isa::avx512) && __builtin_cpu_supports("avx512vnni") &&
                   __builtin_cpu_supports("avx512bf16");
    }
    return false;
}

const Kernels& table_of(Isa isa) {
    switch (isa) {
        case Isa::avx512: return avx512_isa::table;
        case Isa::avx512_bf16: return avx512_bf16_isa::table;
        case Isa::avx2: return avx2_isa::table;
        default: return scalar_isa::table;
    }
}

Isa initial_isa() {
    Isa best = supported(Isa::avx512_bf16) ? Isa::avx512_bf16
               : supported(Isa::avx512)    ? Isa::avx512
               : supported(Isa::avx2)      ? Isa::avx2
                                           : Isa::scalar;
    const std::optional<std::string>& env = base::switches().mx_simd;
    if (!env) return best;
    std::string_view v(*env);
    Isa want = v == "scalar" ? Isa::scalar : v == "avx2" ? Isa::avx2 : v == "avx512" ? Isa::avx512 : best;
    return supported(want) ? want : best;
}

std::atomic<const Kernels*>& current() {
    static std::atomic<const Kernels*> k{&table_of(initial_isa())};
    return k;
}

float e4m3_compute(std::uint8_t c) {
    int sign = c >> 7, e = (c >> 3) & 15, m = c & 7;
    if (e == 15 && m == 7) return NAN;
    float v = e == 0 ? std::ldexp(static_cast<float>(m), -9) : std::ldexp(1.0f + m / 8.0f, e - 7);
    return sign ? -v : v;
}

}  // namespace

extern const float e2m1_table[16];
const float e2m1_table[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                              -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
extern const float e4m3_table[256];
const float e4m3_table[256] = {
#define MX_E4M3_ROW(i) e4m3_compute(i), e4m3_compute(i + 1), e4m3_compute(i + 2), e4m3_compute(i + 3), \
    e4m3_compute(i + 4), e4m3_compute(i + 5), e4m3_compute(i + 6), e4m3_compute(i + 7)
    MX_E4M3_ROW(0),   MX_E4M3_ROW(8),   MX_E4M3_ROW(16),  MX_E4M3_ROW(24),  MX_E4M3_ROW(32),  MX_E4M3_ROW(40),
    MX_E4M3_ROW(48),  MX_E4M3_ROW(56),  MX_E4M3_ROW(64),  MX_E4M3_ROW(72),  MX_E4M3_ROW(80),  MX_E4M3_ROW(88),
    MX_E4M3_ROW(96),  MX_E4M3_ROW(104), MX_E4M3_ROW(112), MX_E4M3_ROW(120), MX_E4M3_ROW(128), MX_E4M3_ROW(136),
    MX_E4M3_ROW(144), MX_E4M3_ROW(152), MX_E4M3_ROW(160), MX_E4M3_ROW(168), MX_E4M3_ROW(176), MX_E4M3_ROW(184),
    MX_E4M3_ROW(192), MX_E4M3_ROW(200), MX_E4M3_ROW(208), MX_E4M3_ROW(216), MX_E4M3_ROW(224), MX_E4M3_ROW(232),
    MX_E4M3_ROW(240), MX_E4M3_ROW(248),
#undef MX_E4M3_ROW
};

float e2m1_value(std::uint8_t code) { return e2m1_table[code & 15]; }
float e4m3_value(std::uint8_t code) { return e4m3_table[code]; }
float e8m0_value(std::uint8_t code) { return code == 255 ? NAN : std::ldexp(1.0f, static_cast<int>(code) - 127); }

// Within each block of B values of each of the m rows of x [m, k], the
// even-indexed values, then the odd ones, each through `convert`.
template <int B, class From, class To, class Convert>
void evens_then_odds(const From* x, std::int64_t m, std::int64_t k, To* out, Convert convert) {
    for (std::int64_t r = 0; r < m; ++r)
        for (std::int64_t c = 0; c < k; c += B)
            for (int i = 0; i < B / 2; ++i) {
                out[r * k + c + i] = convert(x[r * k + c + 2 * i]);
                out[r * k + c + B / 2 + i] = convert(x[r * k + c + 2 * i + 1]);
            }
}

void pair_order(const float* x, std::int64_t m, std::int64_t k, float* out) {
    evens_then_odds<32>(x, m, k, out, [](float v) { return v; });
}

void dot_order(const float* x, std::int64_t m, std::int64_t k, std::uint16_t* out) {
    evens_then_odds<64>(x, m, k, out, [](float v) { return float_to_bf16_bits(v); });
}

void dot_order(const std::uint16_t* x, std::int64_t m, std::int64_t k, std::uint16_t* out) {
    evens_then_odds<64>(x, m, k, out, [](std::uint16_t v) { return v; });
}

std::vector<std::uint32_t> tile_pairs(const std::uint16_t* words, std::int64_t m, std::int64_t k) {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(k / 2 * m));
    for (std::int64_t r = 0; r < m; ++r)
        for (std::int64_t t = 0; t < k / 2; ++t)
            out[t * m + r] = words[r * k + 2 * t] | static_cast<std::uint32_t>(words[r * k + 2 * t + 1]) << 16;
    return out;
}

bool qmv_bf16_takes(const QmvArgs& a) {
    const bool float_scales =
        a.scale_type == ScaleType::f32 || a.scale_type == ScaleType::bf16 || a.scale_type == ScaleType::f16;
    return a.format == QFormat::affine4 && float_scales && (a.group == 64 || a.group == 128) && a.k % a.group == 0;
}

QueryDigits query_digits(const float* q, std::int64_t rows, std::int64_t d, int bits, int group) {
    constexpr float top = 16256.0f;  // 127 * 128: the largest value whose high digit fits
    QueryDigits out;
    out.words = d * bits / 32;
    out.groups = d / group;
    out.d1.assign(static_cast<std::size_t>(rows * out.words * 2), 0);
    out.d0 = out.d1;
    out.alpha.assign(static_cast<std::size_t>(rows * out.groups), 0.0f);
    out.sums = out.alpha;
    std::vector<std::int32_t> hi(d), lo(d);
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* v = q + r * d;
        for (std::int64_t g = 0; g < out.groups; ++g) {
            float amax = 0.0f, sum = 0.0f;
            for (std::int64_t e = g * group; e < (g + 1) * group; ++e) {
                // A NaN makes the group's scale NaN, so it reaches the scores.
                amax = std::isnan(v[e]) ? v[e] : std::max(amax, std::fabs(v[e]));
                sum += v[e];
            }
            const float alpha = amax / top;
            out.alpha[r * out.groups + g] = alpha;
            out.sums[r * out.groups + g] = sum;
            for (std::int64_t e = g * group; e < (g + 1) * group; ++e) {
                // Rounded to nearest even by adding and taking away 1.5 * 2^23
                // (|x| <= 16256 before clamping): far cheaper than a library call.
                constexpr float round_shift = 12582912.0f;
                const float x = alpha > 0.0f ? (v[e] / alpha + round_shift) - round_shift : 0.0f;
                const auto level = static_cast<std::int32_t>(std::isnan(x) ? 0.0f : std::clamp(x, -top, top));
                hi[e] = (level + 64) >> 7;  // floor: the low digit in [-64, 63]
                lo[e] = level - 128 * hi[e];
            }
        }
        // The bytes of word w, half h: the values its codes meet.
        const int per_word = 32 / bits;
        for (std::int64_t w = 0; w < out.words; ++w)
            for (int half = 0; half < (bits == 4 ? 2 : 1); ++half) {
                std::uint32_t b1 = 0, b0 = 0;
                for (int j = 0; j < 4; ++j) {
                    const std::int64_t e = w * per_word + (bits == 4 ? 2 * j + half : j);
                    b1 |= static_cast<std::uint32_t>(hi[e] & 255) << (8 * j);
                    b0 |= static_cast<std::uint32_t>(lo[e] & 255) << (8 * j);
                }
                out.d1[(r * out.words + w) * 2 + half] = static_cast<std::int32_t>(b1);
                out.d0[(r * out.words + w) * 2 + half] = static_cast<std::int32_t>(b0);
            }
    }
    return out;
}

const Kernels& kernels() { return *current().load(std::memory_order_relaxed); }

const Kernels* kernels_for(Isa isa) { return supported(isa) ? &table_of(isa) : nullptr; }

bool use_isa(Isa isa) {
    if (!supported(isa)) return false;
    current().store(&table_of(isa));
    return true;
}

}  // namespace mx::simd
