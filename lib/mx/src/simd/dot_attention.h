#pragma once
// Attention over packed rows on integer and bfloat16 dot products (the
// sets that define MX_SIMD_DOT). Builds on quantized.h (group parameters,
// scratch buffers).
// Part of the kernels of one instruction set, included by kernels_impl.h
// in its order.
#ifdef MX_SIMD_DOT

namespace mx::simd::MX_SIMD_NS {
namespace {

// The scales (which 0) and biases (which 1) of packed rows [0, n) as float32
// by group: row j's group g at out[(which * groups + g) * n_pad + j], rows
// [n, n_pad) zero. One group a row (a KV cache of head size 64) is read as
// it lies; two bfloat16 groups in rows of their own (head size 128) are
// split 16 rows at a time.
template <ScaleType T>
void params_by_group(const QmvArgs& a, std::int64_t groups, std::int64_t n, std::int64_t n_pad, float* out) {
    for (int which = 0; which < 2; ++which) {
        const void* src = which ? a.biases : a.scales;
        float* dst = out + which * groups * n_pad;
        std::int64_t j = 0;
        if (groups == 1 && a.s_stride == 1) {
            params_to_float<T>(src, 0, n, dst);
            j = n;
        }
        if (T == ScaleType::bf16 && groups == 2 && a.s_stride == 2)
            for (; j + 16 <= n; j += 16) {
                const VI rows = load_i(static_cast<const std::uint16_t*>(src) + 2 * j);
                store(dst + j, even_words_bf16(rows));
                store(dst + n_pad + j, odd_words_bf16(rows));
            }
        for (; j < n; ++j)
            for (std::int64_t g = 0; g < groups; ++g) dst[g * n_pad + j] = param_at<T>(src, j * a.s_stride + g);
        for (std::int64_t g = 0; g < groups; ++g) std::fill(dst + g * n_pad + n, dst + (g + 1) * n_pad, 0.0f);
    }
}

void dot_params(const QmvArgs& a, std::int64_t groups, std::int64_t n, std::int64_t n_pad, float* out) {
    switch (a.scale_type) {
        case ScaleType::bf16: return params_by_group<ScaleType::bf16>(a, groups, n, n_pad, out);
        case ScaleType::f16: return params_by_group<ScaleType::f16>(a, groups, n, n_pad, out);
        default: return params_by_group<ScaleType::f32>(a, groups, n, n_pad, out);
    }
}

// Scores of HP query rows from `r0` against the 16 key rows whose words are
// transposed in t (t[w] lane i: word w of key row i), `live` of them real;
// params holds the rows' scales and biases by group from row j0.
template <int BITS, int HP>
void dot_scores_rows(const QueryDigits& q, std::int64_t r0, const VI* t, std::int64_t wpg, const float* params,
                     std::int64_t n_pad, std::int64_t j0, int live, float* s, std::int64_t s_stride) {
    const VI nibble = set1_i(0x0f0f0f0f);
    const std::int64_t row = q.words * 2;
    V sc[HP];
    #pragma GCC unroll 16
    for (int h = 0; h < HP; ++h) sc[h] = zero();
    for (std::int64_t g = 0; g < q.groups; ++g) {
        VI a1[HP], a0[HP];
        #pragma GCC unroll 16
        for (int h = 0; h < HP; ++h) a1[h] = zero_i(), a0[h] = zero_i();
        const std::int32_t* d1 = q.d1.data() + r0 * row;
        const std::int32_t* d0 = q.d0.data() + r0 * row;
        for (std::int64_t w = g * wpg; w < (g + 1) * wpg; ++w) {
            if constexpr (BITS == 4) {
                const VI lo = and_i(t[w], nibble), hi = and_i(shr_i(t[w], 4), nibble);
                #pragma GCC unroll 16
                for (int h = 0; h < HP; ++h) {
                    a1[h] = dot_u8s8(a1[h], lo, set1_i(d1[h * row + 2 * w]));
                    a1[h] = dot_u8s8(a1[h], hi, set1_i(d1[h * row + 2 * w + 1]));
                    a0[h] = dot_u8s8(a0[h], lo, set1_i(d0[h * row + 2 * w]));
                    a0[h] = dot_u8s8(a0[h], hi, set1_i(d0[h * row + 2 * w + 1]));
                }
            } else {
                #pragma GCC unroll 16
                for (int h = 0; h < HP; ++h) {
                    a1[h] = dot_u8s8(a1[h], t[w], set1_i(d1[h * row + 2 * w]));
                    a0[h] = dot_u8s8(a0[h], t[w], set1_i(d0[h * row + 2 * w]));
                }
            }
        }
        const V scale = load(params + g * n_pad + j0), bias = load(params + (q.groups + g) * n_pad + j0);
        #pragma GCC unroll 16
        for (int h = 0; h < HP; ++h) {
            const std::int64_t at = (r0 + h) * q.groups + g;
            const V f = mul(to_float(add_i(shl_i(a1[h], 7), a0[h])), set1(q.alpha[at]));
            sc[h] = fma(bias, set1(q.sums[at]), fma(f, scale, sc[h]));
        }
    }
    #pragma GCC unroll 16
    for (int h = 0; h < HP; ++h) {
        float out[16];
        store(out, sc[h]);
        std::memcpy(s + (r0 + h) * s_stride + j0, out, static_cast<std::size_t>(live) * sizeof(float));
    }
}

// Key rows 16 at a time: their words transposed (lanes are rows), then
// every query row's digits meet them, four query rows per pass.
template <int BITS>
void dot_key_scores_of(const QueryDigits& q, std::int64_t rows, const QmvArgs& k, std::int64_t n, float* s,
                       std::int64_t s_stride) {
    const std::int64_t n_pad = (n + 15) / 16 * 16, wpg = k.group * BITS / 32;
    thread_local std::vector<float> params_buffer;
    thread_local std::vector<VI> t_buffer;
    float* params = scratch(params_buffer, 2 * q.groups * n_pad);
    dot_params(k, q.groups, n, n_pad, params);
    VI* t = scratch(t_buffer, (q.words + 15) / 16 * 16);
    const std::int64_t row_bytes = q.words * 4;
    for (std::int64_t j0 = 0; j0 < n; j0 += 16) {
        const int live = static_cast<int>(std::min<std::int64_t>(16, n - j0));
        // Ask for the rows four blocks ahead: a block's loads come at once,
        // with little work between them to cover the wait.
        for (std::int64_t j = j0 + 64; j < j0 + 80 && j < n; ++j)
            for (std::int64_t off = 0; off < row_bytes; off += 64)
                __builtin_prefetch(reinterpret_cast<const char*>(k.w + j * k.w_stride) + off);
        for (std::int64_t w0 = 0; w0 < q.words; w0 += 16) {
            const int count = static_cast<int>(std::min<std::int64_t>(16, q.words - w0));
            VI* block = t + w0;
            for (int i = 0; i < 16; ++i) block[i] = i < live ? load_i(k.w + (j0 + i) * k.w_stride + w0, count) : zero_i();
            transpose16(block);
        }
        std::int64_t r = 0;
        for (; r + 4 <= rows; r += 4) dot_scores_rows<BITS, 4>(q, r, t, wpg, params, n_pad, j0, live, s, s_stride);
        if (r + 2 <= rows) dot_scores_rows<BITS, 2>(q, r, t, wpg, params, n_pad, j0, live, s, s_stride), r += 2;
        if (r < rows) dot_scores_rows<BITS, 1>(q, r, t, wpg, params, n_pad, j0, live, s, s_stride);
    }
}

void dot_key_scores(const QueryDigits& q, std::int64_t rows, const QmvArgs& k, std::int64_t, std::int64_t n, float* s,
                    std::int64_t s_stride) {
    if (k.format == QFormat::affine4) dot_key_scores_of<4>(q, rows, k, n, s, s_stride);
    else dot_key_scores_of<8>(q, rows, k, n, s, s_stride);
}

// Values are taken in chunks of 64 (32 at the end of a row): for a pair of
// rows, NV vectors of 16 lanes, each lane one value of both rows as a
// bfloat16 pair. 4-bit chunks: vector u interleaves (pairs_lo for even u,
// pairs_hi for odd) the low (u < 2) or high nibbles of the chunk's bytes,
// lane m holding byte k = 8 (m / 4) + 4 (u % 2) + m % 4, the value c0 + 2 k
// + u / 2; 8-bit chunks (NV 4 or 2): vector u holds the value c0 + 16 u + m.
// Lanes 0-7 hold values below c0 + 32, lanes 8-15 values from there on.
template <int BITS>
constexpr std::int64_t dot_lane_value(std::int64_t c0, int u, int m) {
    return BITS == 4 ? c0 + 2 * (8 * (m / 4) + 4 * (u % 2) + m % 4) + u / 2 : c0 + 16 * u + m;
}

template <int BITS, int NV>
inline void dot_pairs(const std::uint8_t* a, const std::uint8_t* b, std::int64_t c0, int bytes, VI* out) {
    if constexpr (BITS == 4) {
        VI alo, ahi, blo, bhi;
        nibble_words(a + c0 / 2, bytes, alo, ahi);
        nibble_words(b + c0 / 2, bytes, blo, bhi);
        out[0] = pairs_lo(alo, blo);
        out[1] = pairs_hi(alo, blo);
        out[2] = pairs_lo(ahi, bhi);
        out[3] = pairs_hi(ahi, bhi);
    } else {
#pragma GCC unroll 16
        for (int u = 0; u < NV; ++u) out[u] = byte_pairs(a + c0 + 16 * u, b + c0 + 16 * u);
    }
}

// HP query rows from r0 over the chunk at c0 of every pair of rows, into
// out (lane order, 64 floats per query row); w holds the query rows'
// weights as bfloat16 pairs, [row][group][pair], w_stride per group. SPLIT:
// the chunk's values below c0 + 32 and from there on lie in two groups (of
// 32), so a 4-bit vector takes the weights of both.
template <int BITS, int NV, int HP, bool SPLIT>
void dot_values_chunk(const QmvArgs& v, std::int64_t n, std::int64_t c0, int bytes, const std::uint32_t* w,
                      std::int64_t groups, std::int64_t w_stride, const std::uint8_t* zero_row, std::int64_t r0,
                      float* out) {
    const std::int64_t pairs = (n + 1) / 2;
    // The weights of the second group, `to_second` pairs further on; a chunk
    // of at most 32 values has none (past the last group: not to be read).
    const bool upper_half = bytes * 8 / BITS > 32;
    const std::int64_t to_second = upper_half ? ((c0 + 32) / v.group - c0 / v.group) * w_stride : 0;
    const std::uint32_t* wh[HP];
#pragma GCC unroll 16
    for (int h = 0; h < HP; ++h) wh[h] = w + ((r0 + h) * groups + c0 / v.group) * w_stride;
    V acc[HP][NV];
#pragma GCC unroll 16
    for (int h = 0; h < HP; ++h)
#pragma GCC unroll 16
        for (int u = 0; u < NV; ++u) acc[h][u] = zero();
    const std::int64_t row_bytes = v.w_stride * 4;
    for (std::int64_t pair = 0; pair < pairs; ++pair) {
        const std::int64_t j = 2 * pair;
        // On the first chunk, ask for the rows 48 ahead.
        if (c0 == 0 && j + 49 < n)
            for (std::int64_t off = 0; off < row_bytes; off += 64) {
                __builtin_prefetch(reinterpret_cast<const char*>(v.w + (j + 48) * v.w_stride) + off);
                __builtin_prefetch(reinterpret_cast<const char*>(v.w + (j + 49) * v.w_stride) + off);
            }
        const auto* a = reinterpret_cast<const std::uint8_t*>(v.w + j * v.w_stride);
        const auto* b = j + 1 < n ? reinterpret_cast<const std::uint8_t*>(v.w + (j + 1) * v.w_stride) : zero_row;
        VI codes[NV];
        dot_pairs<BITS, NV>(a, b, c0, bytes, codes);
#pragma GCC unroll 16
        for (int h = 0; h < HP; ++h) {
            const auto first = static_cast<std::int32_t>(wh[h][pair]);
            const auto second = static_cast<std::int32_t>(wh[h][pair + to_second]);
            const VI lanes = BITS == 4 && SPLIT ? halves_i(first, second) : set1_i(first);
            const VI other = set1_i(second);
#pragma GCC unroll 16
            for (int u = 0; u < NV; ++u) acc[h][u] = dot_bf16(acc[h][u], codes[u], BITS == 8 && u >= 2 ? other : lanes);
        }
    }
#pragma GCC unroll 16
    for (int h = 0; h < HP; ++h)
#pragma GCC unroll 16
        for (int u = 0; u < NV; ++u) store(out + (r0 + h) * 64 + 16 * u, acc[h][u]);
}

template <int BITS, int NV, bool SPLIT>
void dot_values_passes(const QmvArgs& v, std::int64_t n, std::int64_t c0, int bytes, const std::uint32_t* w,
                       std::int64_t groups, std::int64_t w_stride, const std::uint8_t* zero_row, std::int64_t rows,
                       float* out) {
    std::int64_t r = 0;
    for (; r + 4 <= rows; r += 4) dot_values_chunk<BITS, NV, 4, SPLIT>(v, n, c0, bytes, w, groups, w_stride, zero_row, r, out);
    if (r + 2 <= rows)
        dot_values_chunk<BITS, NV, 2, SPLIT>(v, n, c0, bytes, w, groups, w_stride, zero_row, r, out), r += 2;
    if (r < rows) dot_values_chunk<BITS, NV, 1, SPLIT>(v, n, c0, bytes, w, groups, w_stride, zero_row, r, out);
}

// Every query row over the chunk at c0, then added to acc in value order.
template <int BITS, int NV>
void dot_values_rows(const QmvArgs& v, std::int64_t n, std::int64_t c0, std::int64_t dv, const std::uint32_t* w,
                     std::int64_t groups, std::int64_t w_stride, const std::uint8_t* zero_row, std::int64_t rows,
                     const float* bias_sum, float* out, float* acc, std::int64_t acc_stride) {
    const std::int64_t values = std::min<std::int64_t>(64, dv - c0);
    const int bytes = static_cast<int>(values * BITS / 8);
    if (v.group == 32 && values > 32) dot_values_passes<BITS, NV, true>(v, n, c0, bytes, w, groups, w_stride, zero_row, rows, out);
    else dot_values_passes<BITS, NV, false>(v, n, c0, bytes, w, groups, w_stride, zero_row, rows, out);
    // Back in value order, the biases' sums added, into acc.
    const std::int64_t first = c0 / v.group, second = (c0 + 32) / v.group;
    for (std::int64_t q = 0; q < rows; ++q) {
        float ordered[64];
        const float* o = out + q * 64;
        if constexpr (BITS == 4) {
            nibble_chunk_order(o, ordered);
            o = ordered;
        }
        float* aq = acc + q * acc_stride + c0;
        for (int u = 0; u < values / 16; ++u) {
            const V bias = set1(bias_sum[q * groups + (u < 2 ? first : second)]);
            store(aq + 16 * u, add(load(aq + 16 * u), add(load(o + 16 * u), bias)));
        }
    }
}

template <int BITS>
void dot_weighted_rows_of(const float* p, std::int64_t p_stride, std::int64_t rows, const QmvArgs& v, std::int64_t n,
                          std::int64_t dv, float* acc, std::int64_t acc_stride) {
    const std::int64_t groups = dv / v.group, n_pad = (n + 15) / 16 * 16, w_stride = n_pad / 2;
    thread_local std::vector<float> params_buffer, pr_buffer, out_buffer, bias_buffer;
    thread_local std::vector<std::uint32_t> w_buffer;
    thread_local std::vector<std::uint8_t> zero_buffer;
    float* params = scratch(params_buffer, 2 * groups * n_pad);
    dot_params(v, groups, n, n_pad, params);
    // Per query row and group: the weights as bfloat16 pairs, and the sum of
    // the weights times the biases.
    std::uint32_t* w = scratch(w_buffer, rows * groups * w_stride);
    float* bias_sum = scratch(bias_buffer, rows * groups);
    float* pr = scratch(pr_buffer, n_pad);
    std::fill(pr + n, pr + n_pad, 0.0f);
    for (std::int64_t r = 0; r < rows; ++r) {
        std::memcpy(pr, p + r * p_stride, static_cast<std::size_t>(n) * sizeof(float));
        for (std::int64_t g = 0; g < groups; ++g) {
            const float* scale = params + g * n_pad;
            const float* bias = params + (groups + g) * n_pad;
            std::uint32_t* wg = w + (r * groups + g) * w_stride;
            V b = zero();
            for (std::int64_t j0 = 0; j0 < n_pad; j0 += 16) {
                const V pj = load(pr + j0);
                b = fma(pj, load(bias + j0), b);
                bf16_pairs(mul(pj, load(scale + j0)), wg + j0 / 2);
            }
            bias_sum[r * groups + g] = reduce(b);
        }
    }
    std::uint8_t* zero_row = scratch(zero_buffer, v.w_stride * 4);
    std::fill_n(zero_row, v.w_stride * 4, 0);
    float* out = scratch(out_buffer, rows * 64);
    for (std::int64_t c0 = 0; c0 < dv; c0 += 64) {
        if (BITS == 4 || dv - c0 >= 64)
            dot_values_rows<BITS, 4>(v, n, c0, dv, w, groups, w_stride, zero_row, rows, bias_sum, out, acc, acc_stride);
        else
            dot_values_rows<BITS, 2>(v, n, c0, dv, w, groups, w_stride, zero_row, rows, bias_sum, out, acc, acc_stride);
    }
}

void dot_weighted_rows(const float* p, std::int64_t p_stride, std::int64_t rows, const QmvArgs& v, std::int64_t n,
                       std::int64_t dv, float* acc, std::int64_t acc_stride) {
    if (v.format == QFormat::affine4) dot_weighted_rows_of<4>(p, p_stride, rows, v, n, dv, acc, acc_stride);
    else dot_weighted_rows_of<8>(p, p_stride, rows, v, n, dv, acc, acc_stride);
}

}  // namespace
}  // namespace mx::simd::MX_SIMD_NS
#endif
