#include "transformer/lm_head_prune.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/logger.h"
#include "base/switches.h"
#include "mx/dtype.h"
#include "mx/ops.h"
#include "mx/quantized.h"

namespace transformer {
namespace {

constexpr const char* kCoarse = "vantor_lmhead_mxfp8_coarse";
constexpr const char* kSelect = "vantor_lmhead_select";
constexpr const char* kExact = "vantor_lmhead_exact_block";
constexpr int kGroup = 32;       // elements per e8m0 scale
constexpr int kBlock = 32;       // groups summed in registers before their sums are added up
constexpr int kExactRows = 4;    // rows per block of the exact pass
constexpr float kGamma = 0x1p-15f;

int intArg(const mx::KernelConfig& c, const char* name) { return std::get<int>(c.template_arg(name)); }

// ---------------------------------------------------------------- coarse pass

struct CoarseRows {
    const std::uint8_t* codes;   // V rows of H e4m3 codes
    const std::uint8_t* scales;  // V rows of H / 32 e8m0 scales
    const float* a;              // the activations, widened
    const float* abs_a;
    std::int64_t H;
    float* coarse;
    float* delta;
    std::uint16_t* coarse_bf;
};

// The coarse pass of one row: for every element with code c and activation
// a, v = e4m3(c) and hs = half the spacing of the e4m3 grid at |v| (2^-10
// below the normal range, 186 at the largest magnitude 448); c = Σ a·v·sd,
// d = Σ |a|·hs·sd and m = Σ |a|·|v|·sd, sd the group's e8m0 scale. Each
// element slot of a group sums over blocks of up to 32 consecutive groups,
// the block sums are added up, and the 32 slots at the end as a tree: a
// term passes through at most 32 + H/1024 + 5 roundings, so delta =
// d·(1 + γ) + 2γ·m bounds |exact dot product − c| (γ = 2^-15) for any
// width below a quarter of a million.
//
// The vector paths decode a code as the half-precision value
// sign << 15 | (c & 127) << 7, which is v / 256 exactly, and hs as 16 times
// the power of two at that value's exponent (at least 2^-14); the factors
// 256 and 16 are applied to the finished sums. Every product is exact, so
// the sums are those of the values themselves.
struct RowSums {
    float c, d, m;
};

float scaleOf(std::uint8_t byte) {
    return byte == 0 ? std::bit_cast<float>(0x00400000u) : std::bit_cast<float>(std::uint32_t{byte} << 23);
}

void addTree(float* v, int n) {
    for (int w = n / 2; w > 0; w /= 2)
        for (int j = 0; j < w; ++j) v[j] += v[j + w];
}

RowSums finish(float* c, float* d, float* m, float c_unit, float d_unit) {
    addTree(c, kGroup), addTree(d, kGroup), addTree(m, kGroup);
    return {c[0] * c_unit, d[0] * d_unit, m[0] * c_unit};
}

RowSums coarseRowScalar(const std::uint8_t* codes, const std::uint8_t* scales, const float* a, const float* abs_a,
                        std::int64_t groups) {
    float tc[kGroup] = {}, td[kGroup] = {}, tm[kGroup] = {};
    for (std::int64_t b = 0; b < groups; b += kBlock) {
        float sc[kGroup] = {}, sd[kGroup] = {}, sm[kGroup] = {};
        for (std::int64_t g = b; g < std::min<std::int64_t>(b + kBlock, groups); ++g) {
            const float scale = scaleOf(scales[g]);
            for (int j = 0; j < kGroup; ++j) {
                const std::int64_t k = g * kGroup + j;
                const std::uint32_t m = codes[k] & 127u, e = m >> 3, f = m & 7u;
                // 2^(e-7)·(1 + f/8), or f·2^-9 below the normal range.
                const float mag = e == 0 ? static_cast<float>(f) * 0x1p-9f
                                         : std::bit_cast<float>(((e + 120u) << 23) | (f << 20));
                const float v = codes[k] & 128u ? -mag : mag;
                const float hs = m == 126u ? 186.0f : std::bit_cast<float>((std::max(e, 1u) + 116u) << 23);
                sc[j] += a[k] * scale * v;
                sd[j] += abs_a[k] * scale * hs;
                sm[j] += abs_a[k] * scale * mag;
            }
        }
        for (int j = 0; j < kGroup; ++j) tc[j] += sc[j], td[j] += sd[j], tm[j] += sm[j];
    }
    return finish(tc, td, tm, 1.0f, 1.0f);
}

// Eight elements: their values, scaled activations and the three sums.
struct Sums256 {
    __m256 c, d, m;
};
__attribute__((target("avx2,fma,f16c"), always_inline)) inline void add8(Sums256& s, __m128i half, const float* a,
                                                                         const float* abs_a, __m256 scale) {
    const __m256 v = _mm256_cvtph_ps(half);
    const __m256 mag = _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    const __m256i power = _mm256_max_epu32(_mm256_and_si256(_mm256_castps_si256(mag), _mm256_set1_epi32(0x7f800000)),
                                           _mm256_set1_epi32(0x38800000));
    const __m256 hs = _mm256_blendv_ps(_mm256_castsi256_ps(power), _mm256_set1_ps(186.0f / 16.0f),
                                       _mm256_cmp_ps(mag, _mm256_set1_ps(1.75f), _CMP_EQ_OQ));
    const __m256 as = _mm256_mul_ps(_mm256_loadu_ps(a), scale);
    const __m256 aas = _mm256_mul_ps(_mm256_loadu_ps(abs_a), scale);
    s.c = _mm256_fmadd_ps(as, v, s.c);
    s.d = _mm256_fmadd_ps(aas, hs, s.d);
    s.m = _mm256_fmadd_ps(aas, mag, s.m);
}

__attribute__((target("avx2,fma,f16c"))) void addSums(Sums256& t, const Sums256& s) {
    t = {_mm256_add_ps(t.c, s.c), _mm256_add_ps(t.d, s.d), _mm256_add_ps(t.m, s.m)};
}

__attribute__((target("avx2,fma,f16c"))) RowSums coarseRowAvx2(const std::uint8_t* codes, const std::uint8_t* scales,
                                                                 const float* a, const float* abs_a,
                                                                 std::int64_t groups) {
    const __m256i low7 = _mm256_set1_epi16(0x7f), sign = _mm256_set1_epi16(static_cast<short>(0x80));
    const __m256 zero = _mm256_setzero_ps();
    Sums256 t[4] = {{zero, zero, zero}, {zero, zero, zero}, {zero, zero, zero}, {zero, zero, zero}};
    for (std::int64_t b = 0; b < groups; b += kBlock) {
        Sums256 s0{zero, zero, zero}, s1{zero, zero, zero}, s2{zero, zero, zero}, s3{zero, zero, zero};
        for (std::int64_t g = b; g < std::min<std::int64_t>(b + kBlock, groups); ++g) {
            const __m256 scale = _mm256_set1_ps(scaleOf(scales[g]));
            const std::int64_t k0 = g * kGroup;
            const __m256i w0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + k0)));
            const __m256i w1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + k0 + 16)));
            const __m256i h0 = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(w0, sign), 8),
                                               _mm256_slli_epi16(_mm256_and_si256(w0, low7), 7));
            const __m256i h1 = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(w1, sign), 8),
                                               _mm256_slli_epi16(_mm256_and_si256(w1, low7), 7));
            add8(s0, _mm256_castsi256_si128(h0), a + k0, abs_a + k0, scale);
            add8(s1, _mm256_extracti128_si256(h0, 1), a + k0 + 8, abs_a + k0 + 8, scale);
            add8(s2, _mm256_castsi256_si128(h1), a + k0 + 16, abs_a + k0 + 16, scale);
            add8(s3, _mm256_extracti128_si256(h1, 1), a + k0 + 24, abs_a + k0 + 24, scale);
        }
        addSums(t[0], s0), addSums(t[1], s1), addSums(t[2], s2), addSums(t[3], s3);
    }
    float sc[kGroup], sd[kGroup], sm[kGroup];
    for (int q = 0; q < 4; ++q)
        _mm256_storeu_ps(sc + q * 8, t[q].c), _mm256_storeu_ps(sd + q * 8, t[q].d), _mm256_storeu_ps(sm + q * 8, t[q].m);
    return finish(sc, sd, sm, 256.0f, 16.0f);
}

// Sixteen elements: their values, scaled activations and the three sums.
struct Sums512 {
    __m512 c, d, m;
};
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void add16(Sums512& s, __m256i half,
                                                                              const float* a, const float* abs_a,
                                                                              __m512 scale) {
    const __m512i exp_mask = _mm512_set1_epi32(0x7f800000), floor14 = _mm512_set1_epi32(0x38800000);
    const __m512 v = _mm512_cvtph_ps(half);
    const __m512 mag = _mm512_abs_ps(v);
    const __m512i power = _mm512_max_epu32(_mm512_and_si512(_mm512_castps_si512(mag), exp_mask), floor14);
    const __m512 hs = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(mag, _mm512_set1_ps(1.75f), _CMP_EQ_OQ),
                                           _mm512_castsi512_ps(power), _mm512_set1_ps(186.0f / 16.0f));
    const __m512 as = _mm512_mul_ps(_mm512_loadu_ps(a), scale);
    const __m512 aas = _mm512_mul_ps(_mm512_loadu_ps(abs_a), scale);
    s.c = _mm512_fmadd_ps(as, v, s.c);
    s.d = _mm512_fmadd_ps(aas, hs, s.d);
    s.m = _mm512_fmadd_ps(aas, mag, s.m);
}

__attribute__((target("avx512f,avx512bw"))) RowSums coarseRowAvx512(const std::uint8_t* codes, const std::uint8_t* scales,
                                                                      const float* a, const float* abs_a,
                                                                      std::int64_t groups) {
    const __m512i low7 = _mm512_set1_epi16(0x7f), sign = _mm512_set1_epi16(static_cast<short>(0x80));
    const __m512 zero = _mm512_setzero_ps();
    Sums512 t0{zero, zero, zero}, t1{zero, zero, zero};  // elements 0-15 and 16-31 of the groups
    for (std::int64_t b = 0; b < groups; b += kBlock) {
        Sums512 s0{zero, zero, zero}, s1{zero, zero, zero};
        for (std::int64_t g = b; g < std::min<std::int64_t>(b + kBlock, groups); ++g) {
            const __m512 scale = _mm512_set1_ps(scaleOf(scales[g]));
            const std::int64_t k0 = g * kGroup;
            const __m512i w = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + k0)));
            const __m512i h = _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(w, sign), 8),
                                              _mm512_slli_epi16(_mm512_and_si512(w, low7), 7));
            add16(s0, _mm512_castsi512_si256(h), a + k0, abs_a + k0, scale);
            add16(s1, _mm512_extracti64x4_epi64(h, 1), a + k0 + 16, abs_a + k0 + 16, scale);
        }
        t0 = {_mm512_add_ps(t0.c, s0.c), _mm512_add_ps(t0.d, s0.d), _mm512_add_ps(t0.m, s0.m)};
        t1 = {_mm512_add_ps(t1.c, s1.c), _mm512_add_ps(t1.d, s1.d), _mm512_add_ps(t1.m, s1.m)};
    }
    float sc[kGroup], sd[kGroup], sm[kGroup];
    _mm512_storeu_ps(sc, t0.c), _mm512_storeu_ps(sc + 16, t1.c);
    _mm512_storeu_ps(sd, t0.d), _mm512_storeu_ps(sd + 16, t1.d);
    _mm512_storeu_ps(sm, t0.m), _mm512_storeu_ps(sm + 16, t1.m);
    return finish(sc, sd, sm, 256.0f, 16.0f);
}

using CoarseRowFn = RowSums (*)(const std::uint8_t*, const std::uint8_t*, const float*, const float*, std::int64_t);

// The widest path this processor runs, within the array runtime's cap
// (MX_SIMD "scalar" or "avx2").
CoarseRowFn coarseRowFn() {
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    static const bool avx2 =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    const std::optional<std::string>& cap = base::switches().mx_simd;
    if (cap && *cap == "scalar") return &coarseRowScalar;
    if (avx512 && !(cap && *cap == "avx2")) return &coarseRowAvx512;
    return avx2 ? &coarseRowAvx2 : &coarseRowScalar;
}

void coarseRows(const CoarseRows& p, std::int64_t r0, std::int64_t r1, CoarseRowFn row) {
    const std::int64_t groups = p.H / kGroup;
    for (std::int64_t r = r0; r < r1; ++r) {
        const RowSums s = row(p.codes + r * p.H, p.scales + r * groups, p.a, p.abs_a, groups);
        p.coarse[r] = s.c;
        p.delta[r] = s.d * (1.0f + kGamma) + 2.0f * kGamma * s.m;
        p.coarse_bf[r] = mx::float_to_bf16_bits(s.c);
    }
}

// Inputs x (bf16 [H]), codes, scales; outputs coarse, delta, coarse_bf.
void coarseKernel(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    const std::int64_t H = intArg(c, "HID"), V = out[0].shape(0);
    std::vector<float> a(static_cast<std::size_t>(H)), abs_a(static_cast<std::size_t>(H));
    const std::uint16_t* x = in[0].data<std::uint16_t>();
    for (std::int64_t i = 0; i < H; ++i) abs_a[i] = std::fabs(a[i] = mx::bf16_bits_to_float(x[i]));
    const CoarseRows rows{reinterpret_cast<const std::uint8_t*>(in[1].data<std::uint32_t>()), in[2].data<std::uint8_t>(),
                          a.data(),
                          abs_a.data(),
                          H,
                          out[0].data<float>(),
                          out[1].data<float>(),
                          out[2].data<std::uint16_t>()};
    const CoarseRowFn row = coarseRowFn();
    mx::parallel_for(V, 64, [&](std::int64_t r0, std::int64_t r1) { coarseRows(rows, r0, r1, row); });
}

// ---------------------------------------------------------------- selection

// is_cand[r] = coarse[r] + delta[r] >= thr.
void selectKernel(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig&) {
    const float* coarse = in[0].data<float>();
    const float* delta = in[1].data<float>();
    const float thr = in[2].data<float>()[0];
    std::uint8_t* is_cand = out[0].data<std::uint8_t>();
    const std::int64_t V = out[0].shape(0);
    for (std::int64_t r = 0; r < V; ++r) is_cand[r] = coarse[r] + delta[r] >= thr ? 1 : 0;
}

// ---------------------------------------------------------------- exact pass

// Inputs coarse_bf, lm_head [V, H], x [H], is_cand; output assembled. A
// block of four rows with a candidate is multiplied by the dense head
// product's own kernel; candidates take its result rounded to bf16, the
// other rows their coarse value.
void exactKernel(const std::vector<mx::array>& in, std::vector<mx::array>& out, const mx::KernelConfig& c) {
    const std::int64_t V = intArg(c, "V"), H = intArg(c, "HID");
    const std::uint16_t* coarse_bf = in[0].data<std::uint16_t>();
    const mx::HalfRows head(in[1]);
    std::vector<float> x(static_cast<std::size_t>(H));
    const std::uint16_t* xb = in[2].data<std::uint16_t>();
    for (std::int64_t i = 0; i < H; ++i) x[i] = mx::bf16_bits_to_float(xb[i]);
    const std::uint8_t* is_cand = in[3].data<std::uint8_t>();
    std::uint16_t* assembled = out[0].data<std::uint16_t>();
    mx::parallel_for(V / kExactRows, 256, [&](std::int64_t b0, std::int64_t b1) {
        for (std::int64_t b = b0; b < b1; ++b) {
            const std::int64_t r = b * kExactRows;
            std::memcpy(assembled + r, coarse_bf + r, kExactRows * sizeof(std::uint16_t));
            if (!(is_cand[r] | is_cand[r + 1] | is_cand[r + 2] | is_cand[r + 3])) continue;
            float y[kExactRows];
            head.product(x.data(), 1, r, kExactRows, y, 1);
            for (int i = 0; i < kExactRows; ++i)
                if (is_cand[r + i]) assembled[r + i] = mx::float_to_bf16_bits(y[i]);
        }
    });
}

mx::KernelFunction functionFor(const std::string& name) {
    if (name == kCoarse) return coarseKernel;
    if (name == kSelect) return selectKernel;
    if (name == kExact) return exactKernel;
    return {};
}

// The launch configurations, made once per head geometry.
struct Configs {
    std::int64_t V = -1, H = -1;
    mx::KernelConfig coarse, select, exact;
};
const Configs& configsFor(std::int64_t V, std::int64_t H) {
    static Configs configs;
    if (configs.V == V && configs.H == H) return configs;
    configs = {};
    configs.V = V, configs.H = H;
    const int v = static_cast<int>(V), h = static_cast<int>(H);
    configs.coarse.add_output_arg({v}, mx::float32);
    configs.coarse.add_output_arg({v}, mx::float32);
    configs.coarse.add_output_arg({v}, mx::bfloat16);
    configs.coarse.add_template_arg("HID", h);
    configs.coarse.set_grid(v * 32, 1, 1);
    configs.coarse.set_thread_group(256, 1, 1);
    configs.select.add_output_arg({v}, mx::uint8);
    configs.select.set_grid(v, 1, 1);
    configs.select.set_thread_group(256, 1, 1);
    configs.exact.add_output_arg({v}, mx::bfloat16);
    configs.exact.add_template_arg("T", mx::bfloat16);
    configs.exact.add_template_arg("V", v);
    configs.exact.add_template_arg("HID", h);
    configs.exact.set_grid(v * 8, 1, 1);
    configs.exact.set_thread_group(256, 1, 1);
    return configs;
}

struct Kernels {
    std::optional<mx::CustomKernel> coarse, select, exact;
};
Kernels& kernels() {
    static Kernels k;
    return k;
}

std::string shapeText(const mx::array& a) {
    std::string s = "{ ";
    for (int i = 0; i < static_cast<int>(a.ndim()); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + " }";
}

bool inGeometry(const Transformer& m) {
    const mx::array& w = m.lm_head;
    return w.valid() && !m.lm_head_scales.valid() && w.dtype() == mx::bfloat16 && w.ndim() == 2 && w.shape(0) > 0 &&
           w.shape(0) % 32 == 0 && w.shape(1) > 0 && w.shape(1) % 1024 == 0;
}

}  // namespace

base::Result<const mx::CustomKernel*> getLmHeadKernel(std::optional<mx::CustomKernel>& slot, const std::string& name,
                                                      std::vector<std::string> inputs, std::vector<std::string> outputs) {
    if (slot) return &*slot;
    if (!mx::has_kernel(name))
        if (mx::KernelFunction fn = functionFor(name)) mx::register_kernel(name, std::move(fn));
    auto k = mx::CustomKernel::create(name, std::move(inputs), std::move(outputs));
    if (!k) return base::fail("MetalKernelCompileFailed", k.error().detail);
    slot = std::move(*k);
    return &*slot;
}

base::Result<std::vector<mx::array>> lmHeadApply(const mx::CustomKernel& kernel, const mx::KernelConfig& config,
                                                 const std::vector<mx::array>& inputs, std::size_t expected) {
    auto outputs = mx::capture([&] { return kernel.apply(inputs, config); });
    if (!outputs) return outputs;
    if (outputs->size() != expected)
        return base::fail("MetalKernelBadOutputCount", kernel.name() + " gave " + std::to_string(outputs->size()));
    return outputs;
}

base::Result<std::optional<LmHeadPruneCopy>> buildLmHeadPruneCopy(const mx::array& head) {
    return mx::capture([&] {
        const std::vector<mx::array> q = mx::quantize(head, kGroup, 8, "mxfp8");
        if (q.size() != 2) return std::optional<LmHeadPruneCopy>{};
        mx::eval({q[0], q[1]});
        return std::optional<LmHeadPruneCopy>(
            LmHeadPruneCopy{q[0], q[1], static_cast<std::uint32_t>(head.shape(0)), static_cast<std::uint32_t>(head.shape(1))});
    });
}

base::Result<LmHeadPrunePasses> lmHeadPrunePasses(const LmHeadPruneCopy& copy, const mx::array& head,
                                                  const mx::array& h) {
    const Configs& configs = configsFor(copy.rows, copy.cols);
    Kernels& k = kernels();
    auto coarse_kernel = getLmHeadKernel(k.coarse, kCoarse, {"x", "codes", "scales"}, {"coarse", "delta", "coarse_bf"});
    if (!coarse_kernel) return std::unexpected(coarse_kernel.error());
    auto select_kernel = getLmHeadKernel(k.select, kSelect, {"coarse", "delta", "thr"}, {"is_cand"});
    if (!select_kernel) return std::unexpected(select_kernel.error());
    auto exact_kernel = getLmHeadKernel(k.exact, kExact, {"coarse_bf", "lm_head", "x", "is_cand"}, {"assembled"});
    if (!exact_kernel) return std::unexpected(exact_kernel.error());

    auto x = mx::capture([&] { return mx::reshape(h, {static_cast<int>(copy.cols)}); });
    if (!x) return std::unexpected(x.error());
    auto coarse = lmHeadApply(**coarse_kernel, configs.coarse, {*x, copy.codes, copy.scales}, 3);
    if (!coarse) return std::unexpected(coarse.error());
    const mx::array& c = (*coarse)[0];
    const mx::array& delta = (*coarse)[1];
    // The best certified lower bound, less 1/64 of its magnitude.
    auto thr = mx::capture([&] {
        const mx::array best = mx::max(mx::subtract(c, delta));
        return mx::reshape(mx::subtract(best, mx::multiply(mx::abs(best), mx::array(0.015625f, mx::float32))), {1});
    });
    if (!thr) return std::unexpected(thr.error());
    auto selected = lmHeadApply(**select_kernel, configs.select, {c, delta, *thr}, 1);
    if (!selected) return std::unexpected(selected.error());
    const mx::array& is_cand = (*selected)[0];
    if (base::switches().lmhead_prune_trace) {
        auto count = mx::capture([&] { return mx::sum(mx::astype(is_cand, mx::int32)).item<std::int32_t>(); });
        if (!count) return std::unexpected(count.error());
        base::logging::info("[lm_head] prune trace: candidates={}/{}", *count, copy.rows);
    }
    auto exact = lmHeadApply(**exact_kernel, configs.exact, {(*coarse)[2], head, *x, is_cand}, 1);
    if (!exact) return std::unexpected(exact.error());
    auto logits = mx::capture([&] { return mx::reshape((*exact)[0], {1, 1, static_cast<int>(copy.rows)}); });
    if (!logits) return std::unexpected(logits.error());
    return LmHeadPrunePasses{c, delta, is_cand, *logits};
}

base::Result<mx::array> lmHeadPruneProject(const LmHeadPruneCopy& copy, const mx::array& head, const mx::array& h) {
    auto passes = lmHeadPrunePasses(copy, head, h);
    if (!passes) return std::unexpected(passes.error());
    return passes->logits;
}

base::Result<std::optional<mx::array>> lmHeadPruneFor(Transformer& model, const mx::array& h) {
    using None = std::optional<mx::array>;
    if (!base::switches().lmhead_prune) return None{};
    if (h.dtype() != mx::bfloat16 || h.ndim() != 3 || h.shape(0) != 1 || h.shape(1) != 1) return None{};
    if (!model.lm_head_prune_checked) {
        model.lm_head_prune_checked = true;
        if (inGeometry(model)) {
            auto copy = buildLmHeadPruneCopy(model.lm_head);
            if (copy && *copy) model.lm_head_prune = std::move(**copy);
        }
        if (!model.lm_head_prune)
            base::logging::info(
                "[lm_head] certified prune declined: dense head {} outside the kernel geometry (bf16 [V%32==0, "
                "K%1024==0])",
                shapeText(model.lm_head));
    }
    if (!model.lm_head_prune || static_cast<std::uint32_t>(h.shape(2)) != model.lm_head_prune->cols) return None{};
    const LmHeadPruneCopy& copy = *model.lm_head_prune;
    auto logits = lmHeadPruneProject(copy, model.lm_head, h);
    if (!logits) return std::unexpected(logits.error());
    static bool engaged = false;
    if (!std::exchange(engaged, true)) {
        const std::uint64_t mb = std::uint64_t{copy.rows} * copy.cols * 9 / 8'388'608;
        base::logging::info(
            "[lm_head] certified prune engaged: vocab={} hidden={} (mxfp8 coarse copy ~{} MB; VANTOR_LMHEAD_PRUNE=0 "
            "restores dense)",
            copy.rows, copy.cols, mb);
    }
    return None{*logits};
}

}  // namespace transformer
