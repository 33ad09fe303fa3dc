#include "keel/cpu/keel_dsv4_numerics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "keel/keel_conventions.h"
#include "keel/keel_variant.h"

namespace {

// How a layer rotates: the base, the frequency scale and, with YaRN, the
// ramp between interpolated and extrapolated angles.
struct RopeParams {
    float theta_scale;
    float freq_scale;
    float mscale;
    float low;
    float inv_span;
    bool yarn;
};

RopeParams ropeParams(std::uint32_t R, std::uint32_t layer) {
    const keel_model_variant& v = keel_active_variant;
    float base = v.rope_freq_base;
    bool compressed = false;
    if (v.arch != KEEL_ARCH_GLM) {
        if (layer >= v.n_layer) keel_die("DeepSeek4 layer index is outside the loaded model layout");
        compressed = keel_layer_compress_ratio[layer] != 0;
        if (compressed && v.compress_rope_freq_base > 0.0f) base = v.compress_rope_freq_base;
    }
    const float factor = v.rope_scale_factor;
    RopeParams p{};
    p.freq_scale = compressed && factor > 0.0f ? 1.0f / factor : 1.0f;
    p.yarn = compressed && factor > 1.0f;
    p.theta_scale = std::pow(base, -2.0f / static_cast<float>(R));
    p.mscale = 1.0f;
    if (!p.yarn) return p;
    const float L = std::log(1.0f / p.freq_scale);
    const float attn_factor = 1.0f / std::fma(L, 0.1f, 1.0f);
    p.mscale = std::fma(0.1f * L, attn_factor, attn_factor);
    const float n = static_cast<float>(v.n_ctx_orig), r = static_cast<float>(static_cast<std::int32_t>(R));
    const float two_pi = 6.2831855f, log_base = std::log(base);
    const float low = std::floor(r * std::log(n / (v.yarn_beta_fast * two_pi)) / (2.0f * log_base));
    const float high = std::ceil(r * std::log(n / (v.yarn_beta_slow * two_pi)) / (2.0f * log_base));
    p.low = std::fmax(0.0f, low);
    p.inv_span = 1.0f / std::fmax(std::fmin(r - 1.0f, high) - p.low, 0.001f);
    return p;
}

void rotTable(keel_rot_table& t, std::uint32_t R, float pos, const RopeParams& p, bool inverse) {
    if (R > 2 * keel_max_rot_pairs) keel_die("DeepSeek4 rotary width is outside the fixed model layout");
    t.R = R;
    float theta_extrap = pos;
    for (std::uint32_t k = 0; 2 * k < R; ++k) {
        const float theta_interp = theta_extrap * p.freq_scale;
        float theta = theta_interp;
        if (p.yarn) {
            const float y = std::fmin(std::fmax((static_cast<float>(k) - p.low) * p.inv_span, 0.0f), 1.0f);
            const float d = theta_extrap - theta_interp;
            theta = std::fma(-y, d, d) + theta_interp;
        }
        float s, c;
        sincosf(theta, &s, &c);
        c *= p.mscale;
        s *= p.mscale;
        t.c[k] = c;
        t.s[k] = inverse ? -s : s;
        theta_extrap *= p.theta_scale;
    }
}

void rotateTail(float* tail, std::uint32_t R, const keel_rot_table& t) {
    for (std::uint32_t k = 0; 2 * k < R; ++k) {
        const float a = tail[2 * k], b = tail[2 * k + 1], c = t.c[k], s = t.s[k];
        tail[2 * k] = a * c - b * s;
        tail[2 * k + 1] = a * s + b * c;
    }
}

// The nearest E4M3 magnitude to a in [0, 448], ties to the even code: a
// rounded to the step of its binade, 2^(E - 3) for a in [2^E, 2^(E + 1))
// and the subnormal codes' 2^-9 below 2^-6. The steps are powers of two, so
// the scaling is exact; the codes of a binade are its step's multiples 8 to
// 15 (0 to 7 below 2^-6), so an even multiple is an even code, and rounding
// up to 16 steps is the next binade's first code. The count of steps (at
// most 16) is rounded to the nearest integer, ties to even, by adding and
// taking away 1.5 x 2^23, where a float's spacing is 1.
float nearestFp8(float a) {
    constexpr float kRoundToInteger = 12582912.0f;
    const int binade = std::max(static_cast<int>(std::bit_cast<std::uint32_t>(a) >> 23) - 127, -6);
    const float to_steps = std::bit_cast<float>(static_cast<std::uint32_t>(127 + 3 - binade) << 23);
    const float step = std::bit_cast<float>(static_cast<std::uint32_t>(127 - 3 + binade) << 23);
    return ((a * to_steps + kRoundToInteger) - kRoundToInteger) * step;
}

// The nearest E2M1 magnitude to a in [0, 6], ties to the even index.
float nearestFp4(float a) {
    if (a <= 0.25f) return 0.0f;
    if (a < 0.75f) return 0.5f;
    if (a <= 1.25f) return 1.0f;
    if (a < 1.75f) return 1.5f;
    if (a <= 2.5f) return 2.0f;
    if (a < 3.5f) return 3.0f;
    if (a <= 5.0f) return 4.0f;
    return 6.0f;
}

// fmax and fmin return the number when one operand is NaN, so a NaN value
// leaves the block maximum alone and clamps to +limit.
float blockMax(const float* x, std::uint32_t n) {
    float amax = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) amax = std::fmax(amax, std::fabs(x[i]));
    return amax;
}

float powerOfTwoScale(float amax, float floor, float inv_limit) {
    return std::ldexp(1.0f, static_cast<int>(std::ceil(std::log2(std::fmax(amax, floor) * inv_limit))));
}

template <class Nearest>
void roundBlock(float* x, std::uint32_t n, float scale, float limit, Nearest nearest) {
    const float inv = 1.0f / scale;
    for (std::uint32_t i = 0; i < n; ++i) {
        const float v = std::fmax(std::fmin(x[i] * inv, limit), -limit);
        const float magnitude = nearest(std::fmin(std::fabs(v), limit));
        x[i] = (v < 0.0f ? -magnitude : magnitude) * scale;
    }
}

}  // namespace

void rope_tail_layer_inplace(float* x, std::uint32_t heads, std::uint32_t D, std::uint32_t R, std::uint32_t pos,
                             std::uint32_t layer, bool inverse) {
    const RopeParams p = ropeParams(R, layer);
    if (heads == 0 || R == 0) return;
    keel_rot_table t;
    rotTable(t, R, static_cast<float>(pos), p, inverse);
    keel_rot_table_apply(x, heads, D, &t);
}

void keel_rot_table_make(keel_rot_table* t, std::uint32_t R, std::uint32_t pos, std::uint32_t layer, bool inverse) {
    rotTable(*t, R, static_cast<float>(pos), ropeParams(R, layer), inverse);
}

void keel_rot_table_apply(float* x, std::uint32_t heads, std::uint32_t D, const keel_rot_table* t) {
    if (t->R == 0) return;
    for (std::uint32_t h = 0; h < heads; ++h) rotateTail(x + std::uint64_t{h} * D + D - t->R, t->R, *t);
}

void rope_tail_batch_worker(void* task, std::uint64_t first, std::uint64_t end) {
    const auto* t = static_cast<const rope_tail_batch_task*>(task);
    for (std::uint64_t i = first; i < end; ++i)
        rope_tail_layer_inplace(t->base + i * t->stride, t->heads, t->head_dim, t->rot,
                                t->first_pos + static_cast<std::uint32_t>(i), t->layer, t->inverse);
}

void dsv4_fp8_kv_quantize_row_inplace_cpu(float* x, std::uint32_t D, std::uint32_t R) {
    const std::uint32_t n = D - R;
    for (std::uint32_t b = 0; b + 64 <= n; b += 64) {
        const float scale = powerOfTwoScale(blockMax(x + b, 64), 1e-4f, 0.0022321429f);
        roundBlock(x + b, 64, scale, 448.0f, nearestFp8);
    }
}

void dsv4_fp4_act_quantize_row_inplace_cpu(float* x, std::uint32_t n) {
    if (n % 32 != 0) keel_die("DSV4 FP4 activation quantization requires 32-aligned rows");
    for (std::uint32_t b = 0; b < n; b += 32) {
        const float scale = powerOfTwoScale(blockMax(x + b, 32), 7.052966e-38f, 0.16666667f);
        roundBlock(x + b, 32, scale, 6.0f, nearestFp4);
    }
}

void dsv4_hadamard128_inplace_cpu(float* x) {
    for (std::uint32_t h = 1; h < 128; h *= 2)
        for (std::uint32_t block = 0; block < 128; block += 2 * h)
            for (std::uint32_t j = block; j < block + h; ++j) {
                const float a = x[j], b = x[j + h];
                x[j] = a + b;
                x[j + h] = a - b;
            }
    for (std::uint32_t i = 0; i < 128; ++i) x[i] *= 0.088388346f;
}
