#pragma once
// The row bodies of the K-quant and IQ2_XXS dots against Q8_K activations,
// written once over the instruction-set layer S of keel_quant_rows.h and
// compiled in each form's file, so their float steps are inlined there.
// Each block's quants are summed against the activation in 16-value chunks
// (exact integers): from bytes unpacked in value order through
// S::chunk_sums16, or, where S::packed_k_sums, straight from the packed
// Q4_K, Q2_K and IQ2_XXS quants (for Q4_K and Q2_K already weighted by the
// block's scales). The float steps are the same everywhere.
#include <cmath>
#include <cstdint>

#include "keel/cpu/keel_quants.h"

namespace {

// The 6-bit scale and min of sub-block j of a Q4_K / Q5_K block.
void scaleMinK4(int j, const std::uint8_t* q, int* scale, int* min) {
    if (j < 4) {
        *scale = q[j] & 63;
        *min = q[j + 4] & 63;
    } else {
        *scale = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        *min = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

// The 256 quants of a block as bytes, in value order.
void unpackQ2K(const block_q2_K& b, std::int8_t* q) {
    for (int h = 0; h < 2; ++h)
        for (int j = 0; j < 4; ++j)
            for (int l = 0; l < 32; ++l)
                q[128 * h + 32 * j + l] = static_cast<std::int8_t>((b.qs[32 * h + l] >> (2 * j)) & 3);
}

void unpackQ4K(const std::uint8_t* qs, std::int8_t* q) {
    for (int c = 0; c < 4; ++c)
        for (int l = 0; l < 32; ++l) {
            q[64 * c + l] = static_cast<std::int8_t>(qs[32 * c + l] & 0xF);
            q[64 * c + 32 + l] = static_cast<std::int8_t>(qs[32 * c + l] >> 4);
        }
}

void unpackQ5K(const block_q5_K& b, std::int8_t* q) {
    unpackQ4K(b.qs, q);
    for (int c = 0; c < 4; ++c)
        for (int l = 0; l < 32; ++l) {
            q[64 * c + l] = static_cast<std::int8_t>(q[64 * c + l] + (((b.qh[l] >> (2 * c)) & 1) << 4));
            q[64 * c + 32 + l] = static_cast<std::int8_t>(q[64 * c + 32 + l] + (((b.qh[l] >> (2 * c + 1)) & 1) << 4));
        }
}

// Q6_K quants less 32.
void unpackQ6K(const block_q6_K& b, std::int8_t* q) {
    for (int h = 0; h < 2; ++h) {
        const std::uint8_t* ql = b.ql + 64 * h;
        const std::uint8_t* qh = b.qh + 32 * h;
        std::int8_t* out = q + 128 * h;
        for (int l = 0; l < 32; ++l) {
            out[l] = static_cast<std::int8_t>(((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32);
            out[l + 32] = static_cast<std::int8_t>(((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32);
            out[l + 64] = static_cast<std::int8_t>(((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32);
            out[l + 96] = static_cast<std::int8_t>(((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32);
        }
    }
}

std::uint32_t groupWord(const block_iq2_xxs& b, int g) {
    const std::uint8_t* p = b.qs + 8 * g + 4;
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void unpackIq2xxs(const block_iq2_xxs& b, std::int8_t* q) {
    for (int g = 0; g < 8; ++g) {
        const std::uint32_t word = groupWord(b, g);
        for (int l = 0; l < 4; ++l) {
            const std::uint8_t* grid = iq2xxs_grid[b.qs[8 * g + l]];
            const std::int8_t* sign = iq2xxs_sign_table[(word >> (7 * l)) & 127];
            for (int k = 0; k < 8; ++k) q[32 * g + 8 * l + k] = static_cast<std::int8_t>(grid[k] * sign[k]);
        }
    }
}

// Sum over sub-blocks of scale x (quants . activation) for 32-value sub-blocks.
std::int32_t scaledSums32(const std::int32_t* sums16, const int* scales) {
    std::int32_t isum = 0;
    for (int j = 0; j < 8; ++j) isum += scales[j] * (sums16[2 * j] + sums16[2 * j + 1]);
    return isum;
}

template <class S>
float q8KRow(int n, const block_q8_K* x, const block_q8_K* y) {
    float s = 0.0f;
    for (int b = 0; b < n / static_cast<int>(QK_K); ++b) {
        std::int32_t sums[16];
        S::chunk_sums16(x[b].qs, y[b].qs, sums);
        std::int32_t isum = 0;
        for (int c = 0; c < 16; ++c) isum += sums[c];
        s = std::fma(x[b].d * y[b].d, static_cast<float>(isum), s);
    }
    return s;
}

// The 4-bit scales of a block's eight groups, each plus one half.
[[gnu::always_inline]] inline void iq2xxsScales(const block_iq2_xxs& b, float* ls) {
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) ls[g] = static_cast<float>(groupWord(b, g) >> 28) + 0.5f;
}

// The float steps of one block: its group sums weighted by their scales
// in two chains, even and odd groups, then scaled into the row's sum.
[[gnu::always_inline]] inline float iq2xxsStep(const float* ls, const std::int32_t* sums, float scale, float s) {
    float even = 0.0f, odd = 0.0f;
#pragma GCC unroll 4
    for (int g = 0; g < 8; g += 2) {
        even = std::fma(ls[g], static_cast<float>(sums[g]), even);
        odd = std::fma(ls[g + 1], static_cast<float>(sums[g + 1]), odd);
    }
    return std::fma(scale, even + odd, s);
}

// One IQ2_XXS row against count activation rows (at most KEEL_ROW_TOKENS):
// out[t] is the row dot of ys[t], each token's steps as for one row.
template <class S>
void iq2xxsRowTokens(int n, const block_iq2_xxs* x, const block_q8_K* const* ys, int count, float* out) {
    float s[KEEL_ROW_TOKENS] = {};
    const std::int8_t* y[KEEL_ROW_TOKENS];
    std::int32_t sums[KEEL_ROW_TOKENS][8];
    for (int b = 0; b < n / static_cast<int>(QK_K); ++b) {
        for (int t = 0; t < count; ++t) y[t] = ys[t][b].qs;
        if constexpr (S::packed_k_sums) {
            S::iq2xxs_group_sums(x[b], y, count, sums);
        } else {
            std::int8_t q[QK_K];
            unpackIq2xxs(x[b], q);
            for (int t = 0; t < count; ++t) {
                std::int32_t chunks[16];
                S::chunk_sums16(q, y[t], chunks);
                for (int g = 0; g < 8; ++g) sums[t][g] = chunks[2 * g] + chunks[2 * g + 1];
            }
        }
        float ls[8];
        iq2xxsScales(x[b], ls);
        for (int t = 0; t < count; ++t) s[t] = iq2xxsStep(ls, sums[t], S::half(x[b].d) * ys[t][b].d, s[t]);
    }
    for (int t = 0; t < count; ++t) out[t] = s[t] * 0.25f;
}

// One IQ2_XXS row against one activation; where S::packed_k_sums, the
// group sums come from the one-activation body.
template <class S>
float iq2xxsRow(int n, const block_iq2_xxs* x, const block_q8_K* y) {
    float out;
    if constexpr (!S::packed_k_sums) {
        iq2xxsRowTokens<S>(n, x, &y, 1, &out);
    } else {
        float s = 0.0f;
        for (int b = 0; b < n / static_cast<int>(QK_K); ++b) {
            std::int32_t sums[8];
            S::iq2xxs_group_sums_one(x[b], y[b].qs, sums);
            float ls[8];
            iq2xxsScales(x[b], ls);
            s = iq2xxsStep(ls, sums, S::half(x[b].d) * y[b].d, s);
        }
        out = s * 0.25f;
    }
    return out;
}

// Two IQ2_XXS rows against one activation, each as iq2xxsRow.
template <class S>
void iq2xxsPair(int n, const block_iq2_xxs* x0, const block_iq2_xxs* x1, const block_q8_K* y, float* out0,
                float* out1) {
    *out0 = iq2xxsRow<S>(n, x0, y);
    *out1 = iq2xxsRow<S>(n, x1, y);
}

// Consecutive IQ2_XXS rows of two matrices against count activation rows,
// each row as iq2xxsRowTokens.
template <class S>
void iq2xxsPairTokens(int n, const block_iq2_xxs* x0, const block_iq2_xxs* x1, int rows, const block_q8_K* const* ys,
                      int count, float* out0, float* out1) {
    const int nb = n / static_cast<int>(QK_K);
    for (int r = 0; r < rows; ++r) {
        iq2xxsRowTokens<S>(n, x0 + r * nb, ys, count, out0 + r * count);
        iq2xxsRowTokens<S>(n, x1 + r * nb, ys, count, out1 + r * count);
    }
}

// The mins of a block's sixteen 16-value chunks against the activation's
// chunk sums (exact integers, so any order of summing gives them; one flat
// loop the compiler widens).
inline std::int32_t minSums(const std::int32_t* mins16, const block_q8_K& a) {
    std::int32_t summs = 0;
    for (int j = 0; j < 16; ++j) summs += mins16[j] * a.bsums[j];
    return summs;
}

// The closing step of the Q2_K, Q4_K and Q5_K dots.
float kQuantStep(std::int32_t isum, std::int32_t summs, float d, float dmin, float dy, float s) {
    const float t = static_cast<float>(summs) * dmin;
    const float u = std::fma(static_cast<float>(isum), d, -t);
    return std::fma(u, dy, s);
}

// The chunk sums of a Q4_K or Q5_K block against the activation's quants.
// Sum over 32-value sub-blocks j of scales[j] times the quants' sum
// against each activation y[t], for a Q4_K and a Q5_K block.
template <class S>
void isumQ4K(const block_q4_K& b, const std::int8_t* const* y, int count, const int* scales, std::int32_t* out) {
    if constexpr (S::packed_k_sums) {
        S::q4k_weighted(b.qs, y, count, scales, out);
    } else {
        std::int8_t q[QK_K];
        unpackQ4K(b.qs, q);
        for (int t = 0; t < count; ++t) {
            std::int32_t sums[16];
            S::chunk_sums16(q, y[t], sums);
            out[t] = scaledSums32(sums, scales);
        }
    }
}

template <class S>
void isumQ5K(const block_q5_K& b, const std::int8_t* const* y, int count, const int* scales, std::int32_t* out) {
    std::int8_t q[QK_K];
    unpackQ5K(b, q);
    for (int t = 0; t < count; ++t) {
        std::int32_t sums[16];
        S::chunk_sums16(q, y[t], sums);
        out[t] = scaledSums32(sums, scales);
    }
}

template <class Block>
using IsumTokens = void (*)(const Block&, const std::int8_t* const*, int, const int*, std::int32_t*);

template <class S, class Block, IsumTokens<Block> Isum>
void q45RowTokens(int n, const Block* x, const block_q8_K* const* ys, int count, float* out) {
    float s[KEEL_ROW_TOKENS] = {};
    const std::int8_t* y[KEEL_ROW_TOKENS];
    std::int32_t isum[KEEL_ROW_TOKENS];
    for (int b = 0; b < n / static_cast<int>(QK_K); ++b) {
        int scales[8], mins[8];
        std::int32_t mins16[16];
        for (int j = 0; j < 8; ++j) {
            scaleMinK4(j, x[b].scales, &scales[j], &mins[j]);
            mins16[2 * j] = mins16[2 * j + 1] = mins[j];
        }
        for (int t = 0; t < count; ++t) y[t] = ys[t][b].qs;
        Isum(x[b], y, count, scales, isum);
        const float d = S::half(x[b].d), dmin = S::half(x[b].dmin);
        for (int t = 0; t < count; ++t) s[t] = kQuantStep(isum[t], minSums(mins16, ys[t][b]), d, dmin, ys[t][b].d, s[t]);
    }
    for (int t = 0; t < count; ++t) out[t] = s[t];
}

template <class S, class Block, IsumTokens<Block> Isum>
float q45Row(int n, const Block* x, const block_q8_K* y) {
    float out;
    q45RowTokens<S, Block, Isum>(n, x, &y, 1, &out);
    return out;
}

// One Q4_K row against one activation: where S::packed_k_sums, each
// block's two integer sums come from one pass in registers.
template <class S>
float q4KRow(int n, const block_q4_K* x, const block_q8_K* y) {
    if constexpr (!S::packed_k_sums) {
        return q45Row<S, block_q4_K, isumQ4K<S>>(n, x, y);
    } else {
        float s = 0.0f;
        for (int b = 0; b < n / static_cast<int>(QK_K); ++b) {
            std::int32_t isum, summs;
            S::q4k_block_sums(x[b], y[b], &isum, &summs);
            s = kQuantStep(isum, summs, S::half(x[b].d), S::half(x[b].dmin), y[b].d, s);
        }
        return s;
    }
}

// Consecutive rows against count activation rows, one row at a time:
// out[r x count + t].
template <class Block, void (*RowTokens)(int, const Block*, const block_q8_K* const*, int, float*)>
void eachRowTokens(int n, const Block* x, int rows, const block_q8_K* const* ys, int count, float* out) {
    const int nb = n / static_cast<int>(QK_K);
    for (int r = 0; r < rows; ++r) RowTokens(n, x + r * nb, ys, count, out + r * count);
}

template <class S>
float q6KRow(int n, const block_q6_K* x, const block_q8_K* y) {
    float s = 0.0f;
    for (int b = 0; b < n / static_cast<int>(QK_K); ++b) {
        std::int8_t q[QK_K];
        unpackQ6K(x[b], q);
        std::int32_t sums[16];
        S::chunk_sums16(q, y[b].qs, sums);
        std::int32_t isum = 0;
        for (int j = 0; j < 16; ++j) isum += x[b].scales[j] * sums[j];
        s = std::fma(y[b].d * S::half(x[b].d), static_cast<float>(isum), s);
    }
    return s;
}

template <class S>
void q2KRowTokens(int n, const block_q2_K* x, const block_q8_K* const* ys, int count, float* out) {
    float s[KEEL_ROW_TOKENS] = {};
    const std::int8_t* y[KEEL_ROW_TOKENS];
    std::int32_t isum[KEEL_ROW_TOKENS];
    for (int b = 0; b < n / static_cast<int>(QK_K); ++b) {
        std::int32_t w16[16];
        for (int j = 0; j < 16; ++j) w16[j] = x[b].scales[j] & 0xF;
        for (int t = 0; t < count; ++t) y[t] = ys[t][b].qs;
        if constexpr (S::packed_k_sums) {
            S::q2k_weighted(x[b].qs, y, count, w16, isum);
        } else {
            std::int8_t q[QK_K];
            unpackQ2K(x[b], q);
            for (int t = 0; t < count; ++t) {
                std::int32_t sums[16];
                S::chunk_sums16(q, y[t], sums);
                isum[t] = 0;
                for (int j = 0; j < 16; ++j) isum[t] += w16[j] * sums[j];
            }
        }
        std::int32_t mins16[16];
        for (int j = 0; j < 16; ++j) mins16[j] = x[b].scales[j] >> 4;
        const float d = S::half(x[b].d), dmin = S::half(x[b].dmin);
        for (int t = 0; t < count; ++t) s[t] = kQuantStep(isum[t], minSums(mins16, ys[t][b]), d, dmin, ys[t][b].d, s[t]);
    }
    for (int t = 0; t < count; ++t) out[t] = s[t];
}

// One Q2_K row against one activation; where S::packed_k_sums, each
// block's two integer sums come from one pass in registers.
template <class S>
float q2KRow(int n, const block_q2_K* x, const block_q8_K* y) {
    float out;
    if constexpr (!S::packed_k_sums) {
        q2KRowTokens<S>(n, x, &y, 1, &out);
    } else {
        out = 0.0f;
        for (int b = 0; b < n / static_cast<int>(QK_K); ++b) {
            std::int32_t isum, summs;
            S::q2k_block_sums(x[b], y[b], &isum, &summs);
            out = kQuantStep(isum, summs, S::half(x[b].d), S::half(x[b].dmin), y[b].d, out);
        }
    }
    return out;
}

}  // namespace
