#pragma once
// The row bodies of the quantizers and Q8_0 dots, written once over an
// instruction-set layer S and compiled in one file per instruction set
// (keel_quants.cpp for plain C++, keel_quants_avx2.cpp, keel_quants_avx512.cpp).
// S supplies, exactly:
//   I4 lanes(w, x)        for 32 int8 pairs, lane k = the sum over i < 4 of
//                         w[4k+i] x[4k+i] + w[16+4k+i] x[16+4k+i]
//   F4 zero(), F4 fma(I4 l, float p, F4 acc)   acc_k = fma(float(l_k), p, acc_k)
//   float lane(F4 v, int k), std::int32_t total(I4 l)
//   float half(std::uint16_t)                 the exact value of a half
//   float absmax(x, n)                        largest |x| (NaN skipped), n <= 256
//   void round_scaled(x, n, scale, q)         q[i] = round_quant(x[i], scale)
//   void chunk_sums16(w, y, out)              out[c] = sum of w[16c+i] y[16c+i], 256 pairs
//   Floats                                    a lane type of keel_swiglu.h for the SwiGLU rows
//   bool packed_k_sums, and when true iq2xxs_group_sums (the sums of each
//                                             32-value group from a packed block) and q4k_weighted, q2k_weighted (their sum
//                                             weighted per sub-block; keel_quant_krows.h)
// Anonymous namespace: each file's instantiations stay its own.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "keel/cpu/keel_quant_krows.h"
#include "keel/cpu/keel_quants.h"
#include "keel/cpu/keel_swiglu.h"

// What each instruction-set file hands to the dispatcher.
struct keel_quant_kernels {
    void (*quantize_q8_0)(const float* x, std::int8_t* q, float* scales, std::uint64_t n);
    void (*quantize_q8_K)(const float* x, block_q8_K* y, std::int64_t blocks);
    float (*q8_0_row)(const block_q8_0* w, const std::int8_t* xq, const float* xs, std::uint64_t n,
                      std::uint64_t nb);
    void (*q8_0_pair)(const block_q8_0* w0, const block_q8_0* w1, const std::int8_t* xq, const float* xs,
                      std::uint64_t n, std::uint64_t nb, float* out0, float* out1);
    void (*q8_0_tokens)(const block_q8_0* w, const std::int8_t* xq0, const float* xs0, const std::int8_t* xq1,
                        const float* xs1, std::uint64_t n, std::uint64_t nb, float* out0, float* out1);
    void (*q8_0_rows)(const block_q8_0* w, std::uint64_t rows, const std::int8_t* xq, const float* xs,
                      std::uint64_t n, std::uint64_t nb, float* out);
    void (*q8_0_tile)(const block_q8_0* w, std::uint64_t rows, const q8_0_act_rows& act, std::uint64_t n,
                      std::uint64_t nb, float* out, std::uint64_t out_stride);
    // Weight rows of n values against a Q8_K activation row (keel_quant_krows.h).
    float (*q8_K_row)(int n, const block_q8_K* x, const block_q8_K* y);
    float (*iq2xxs_row)(int n, const block_iq2_xxs* x, const block_q8_K* y);
    void (*iq2xxs_pair)(int n, const block_iq2_xxs* x0, const block_iq2_xxs* x1, const block_q8_K* y, float* out0,
                        float* out1);
    float (*q2_K_row)(int n, const block_q2_K* x, const block_q8_K* y);
    float (*q4_K_row)(int n, const block_q4_K* x, const block_q8_K* y);
    float (*q5_K_row)(int n, const block_q5_K* x, const block_q8_K* y);
    float (*q6_K_row)(int n, const block_q6_K* x, const block_q8_K* y);
    // One weight row against up to KEEL_ROW_TOKENS activation rows.
    void (*iq2xxs_row_tokens)(int n, const block_iq2_xxs* x, const block_q8_K* const* ys, int count, float* out);
    // Up to KEEL_ROW_GROUP consecutive rows against up to KEEL_ROW_TOKENS activation rows.
    void (*q2_K_rows_tokens)(int n, const block_q2_K* x, int rows, const block_q8_K* const* ys, int count,
                             float* out);
    void (*q4_K_rows_tokens)(int n, const block_q4_K* x, int rows, const block_q8_K* const* ys, int count,
                             float* out);
    void (*iq2xxs_pair_tokens)(int n, const block_iq2_xxs* x0, const block_iq2_xxs* x1, int rows,
                               const block_q8_K* const* ys, int count, float* out0, float* out1);
    // The SwiGLU forms of keel_swiglu.h over n values.
    void (*swiglu_rows)(const float* g, const float* u, int n, float clamp, float* out);
    void (*swiglu_routed_rows)(const float* g, const float* u, const float* w, int n, float clamp, float* out);
};

extern const keel_quant_kernels keel_quant_kernels_scalar;
extern const keel_quant_kernels keel_quant_kernels_avx2;
extern const keel_quant_kernels keel_quant_kernels_avx512;
// The AVX-512 form with its IQ2_XXS dots decoding by VBMI and GFNI.
extern const keel_quant_kernels keel_quant_kernels_avx512_vbmi;

namespace {

// One quant as every form rounds it: to nearest even, NaN to 0, clamped.
std::int8_t round_quant(float x, float scale) {
    float r = std::nearbyint(x * scale);
    if (r != r) r = 0.0f;
    return static_cast<std::int8_t>(r < -128.0f ? -128.0f : r > 127.0f ? 127.0f : r);
}

// 1/127 rounded to single precision: the Q8_0 scale is amax times this.
constexpr float kInv127 = 1.0f / 127.0f;

template <class S>
void quantize_q8_0_row(const float* x, std::int8_t* q, float* scales, std::uint64_t n) {
    const std::uint64_t nb = (n + QK8_0 - 1) / QK8_0;
    for (std::uint64_t b = 0; b < nb; ++b) {
        const std::uint64_t c = b + 1 < nb || n % QK8_0 == 0 ? QK8_0 : n % QK8_0;
        const float amax = S::absmax(x + b * QK8_0, static_cast<int>(c));
        const float d = amax * kInv127;
        const float id = d != 0.0f ? 127.0f / amax : 0.0f;
        S::round_scaled(x + b * QK8_0, static_cast<int>(c), id, q + b * QK8_0);
        std::memset(q + b * QK8_0 + c, 0, QK8_0 - c);
        scales[b] = d;
    }
}

template <class S>
void quantize_q8_K_blocks(const float* x, block_q8_K* y, std::int64_t blocks) {
    for (std::int64_t b = 0; b < blocks; ++b, x += QK_K) {
        block_q8_K& out = y[b];
        const float amax = S::absmax(x, QK_K);
        if (amax == 0.0f) {
            std::memset(&out, 0, sizeof out);
            continue;
        }
        float max = 0.0f;
        for (std::uint32_t j = 0; j < QK_K; ++j) {
            if (std::fabs(x[j]) == amax) {
                max = x[j];
                break;
            }
        }
        const float iscale = -127.0f / max;
        S::round_scaled(x, QK_K, iscale, out.qs);
        for (int j = 0; j < 16; ++j) {
            int sum = 0;
            for (int i = 0; i < 16; ++i) sum += out.qs[16 * j + i];
            out.bsums[j] = static_cast<std::int16_t>(sum);
        }
        out.d = 1.0f / iscale;
    }
}

template <class S>
float finish(typename S::F4 a, typename S::F4 b) {
    return ((S::lane(a, 0) + S::lane(b, 0)) + (S::lane(a, 1) + S::lane(b, 1))) +
           ((S::lane(a, 2) + S::lane(b, 2)) + (S::lane(a, 3) + S::lane(b, 3)));
}

// The general form (a partial last block): one fused chain over block sums.
template <class S>
float q8_0_row_general(const block_q8_0* w, const std::int8_t* xq, const float* xs, std::uint64_t n,
                       std::uint64_t nb) {
    float s = 0.0f;
    for (std::uint64_t b = 0; b < nb; ++b) {
        const float p = xs[b] * S::half(w[b].d);
        std::int32_t isum;
        if (b + 1 == nb) {
            isum = 0;
            for (std::uint64_t i = 0; i < n - b * QK8_0; ++i) isum += w[b].qs[i] * xq[b * QK8_0 + i];
        } else {
            isum = S::total(S::lanes(w[b].qs, xq + b * QK8_0));
        }
        s = std::fma(p, static_cast<float>(isum), s);
    }
    return s;
}

template <class S>
float q8_0_row(const block_q8_0* w, const std::int8_t* xq, const float* xs, std::uint64_t n, std::uint64_t nb) {
    if (nb == 0) return 0.0f;
    if (n % QK8_0 != 0) return q8_0_row_general<S>(w, xq, xs, n, nb);
    auto a = S::zero(), c = S::zero();
    for (std::uint64_t b = 0; b < nb; ++b) {
        const float p = xs[b] * S::half(w[b].d);
        const auto l = S::lanes(w[b].qs, xq + b * QK8_0);
        if (b % 2 == 0)
            a = S::fma(l, p, a);
        else
            c = S::fma(l, p, c);
    }
    return finish<S>(a, c);
}

template <class S>
void q8_0_pair(const block_q8_0* w0, const block_q8_0* w1, const std::int8_t* xq, const float* xs, std::uint64_t n,
               std::uint64_t nb, float* out0, float* out1) {
    if (nb == 0 || n % QK8_0 != 0) {
        *out0 = q8_0_row<S>(w0, xq, xs, n, nb);
        *out1 = q8_0_row<S>(w1, xq, xs, n, nb);
        return;
    }
    auto a0 = S::zero(), c0 = S::zero(), a1 = S::zero(), c1 = S::zero();
    for (std::uint64_t b = 0; b < nb; ++b) {
        const float p0 = xs[b] * S::half(w0[b].d);
        const float p1 = xs[b] * S::half(w1[b].d);
        const auto l0 = S::lanes(w0[b].qs, xq + b * QK8_0);
        const auto l1 = S::lanes(w1[b].qs, xq + b * QK8_0);
        if (b % 2 == 0) {
            a0 = S::fma(l0, p0, a0);
            a1 = S::fma(l1, p1, a1);
        } else {
            c0 = S::fma(l0, p0, c0);
            c1 = S::fma(l1, p1, c1);
        }
    }
    *out0 = finish<S>(a0, c0);
    *out1 = finish<S>(a1, c1);
}

template <class S>
void q8_0_tokens(const block_q8_0* w, const std::int8_t* xq0, const float* xs0, const std::int8_t* xq1,
                 const float* xs1, std::uint64_t n, std::uint64_t nb, float* out0, float* out1) {
    if (nb == 0 || n % QK8_0 != 0) {
        *out0 = q8_0_row<S>(w, xq0, xs0, n, nb);
        *out1 = q8_0_row<S>(w, xq1, xs1, n, nb);
        return;
    }
    auto a0 = S::zero(), c0 = S::zero(), a1 = S::zero(), c1 = S::zero();
    for (std::uint64_t b = 0; b < nb; ++b) {
        const float d = S::half(w[b].d);
        const auto l0 = S::lanes(w[b].qs, xq0 + b * QK8_0);
        const auto l1 = S::lanes(w[b].qs, xq1 + b * QK8_0);
        if (b % 2 == 0) {
            a0 = S::fma(l0, xs0[b] * d, a0);
            a1 = S::fma(l1, xs1[b] * d, a1);
        } else {
            c0 = S::fma(l0, xs0[b] * d, c0);
            c1 = S::fma(l1, xs1[b] * d, c1);
        }
    }
    *out0 = finish<S>(a0, c0);
    *out1 = finish<S>(a1, c1);
}

// Rows two at a time through the paired dot, an odd last row alone.
template <class S>
void q8_0_rows_in_pairs(const block_q8_0* w, std::uint64_t rows, const std::int8_t* xq, const float* xs,
                        std::uint64_t n, std::uint64_t nb, float* out) {
    std::uint64_t r = 0;
    for (; r + 1 < rows; r += 2) q8_0_pair<S>(w + r * nb, w + (r + 1) * nb, xq, xs, n, nb, &out[r], &out[r + 1]);
    if (r < rows) out[r] = q8_0_row<S>(w + r * nb, xq, xs, n, nb);
}

// Each row against tokens two at a time, an odd last token alone.
template <class S>
void q8_0_tile_by_rows(const block_q8_0* w, std::uint64_t rows, const q8_0_act_rows& act, std::uint64_t n,
                       std::uint64_t nb, float* out, std::uint64_t out_stride) {
    for (std::uint64_t r = 0; r < rows; ++r) {
        const block_q8_0* row = w + r * nb;
        std::uint64_t t = 0;
        for (; t + 1 < act.tokens; t += 2) {
            const std::uint64_t a0 = t * act.stride, a1 = (t + 1) * act.stride;
            q8_0_tokens<S>(row, act.xq + a0 * QK8_0, act.xs + a0, act.xq + a1 * QK8_0, act.xs + a1, n, nb,
                           &out[t * out_stride + r], &out[(t + 1) * out_stride + r]);
        }
        if (t < act.tokens) {
            const std::uint64_t a = t * act.stride;
            out[t * out_stride + r] = q8_0_row<S>(row, act.xq + a * QK8_0, act.xs + a, n, nb);
        }
    }
}

using q8_0_rows_fn = decltype(keel_quant_kernels::q8_0_rows);
using q8_0_tile_fn = decltype(keel_quant_kernels::q8_0_tile);

// A form's table: its own multi-row and tile kernels where it has them.
template <class S>
constexpr keel_quant_kernels kernels_of(q8_0_rows_fn rows = q8_0_rows_in_pairs<S>,
                                        q8_0_tile_fn tile = q8_0_tile_by_rows<S>) {
    return {quantize_q8_0_row<S>,
            quantize_q8_K_blocks<S>,
            q8_0_row<S>,
            q8_0_pair<S>,
            q8_0_tokens<S>,
            rows,
            tile,
            q8KRow<S>,
            iq2xxsRow<S>,
            iq2xxsPair<S>,
            q2KRow<S>,
            q4KRow<S>,
            q45Row<S, block_q5_K, isumQ5K<S>>,
            q6KRow<S>,
            iq2xxsRowTokens<S>,
            eachRowTokens<block_q2_K, q2KRowTokens<S>>,
            eachRowTokens<block_q4_K, q45RowTokens<S, block_q4_K, isumQ4K<S>>>,
            iq2xxsPairTokens<S>,
            keel_swiglu_rows_of<typename S::Floats>,
            keel_swiglu_routed_rows_of<typename S::Floats>};
}

}  // namespace
