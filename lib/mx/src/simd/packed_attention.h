#pragma once
// Attention over packed 4- and 8-bit affine rows (the rows of a quantized
// KV cache), each packed row dequantized once for all query rows. Builds on
// quantized.h (the group parameters as float32).
// Part of the kernels of one instruction set, included by kernels_impl.h
// in its order.

namespace mx::simd::MX_SIMD_NS {
namespace {

// 32 dequantized values of a packed row from value c (a multiple of 32),
// with the scale and bias of their group (and the 4-bit lookup table made
// from them): lo and hi take values c .. c + 15 and c + 16 .. c + 31 of an
// 8-bit row, the even and the odd values of a 4-bit row.
template <QFormat F>
inline void dequant32(const std::uint8_t* row, std::int64_t c, const V& table, const V& s, const V& b, V& lo,
                      V& hi) {
    if constexpr (F == QFormat::affine4) {
        dequant_nibble_pairs(row + c / 2, table, s, b, lo, hi);
    } else {
        lo = fma(bytes(row + c), s, b);
        hi = fma(bytes(row + c + 16), s, b);
    }
}

// The scales and biases of packed rows [0, n) as float32: row j's group g
// at params[j * groups + g] and params[(n + j) * groups + g].
template <ScaleType T>
std::vector<float> packed_params(const QmvArgs& a, std::int64_t groups, std::int64_t n) {
    std::vector<float> params(2 * n * groups);
    for (int which = 0; which < 2; ++which) {
        const void* src = which ? a.biases : a.scales;
        float* dst = params.data() + which * n * groups;
        if (a.s_stride == groups) {
            params_to_float<T>(src, 0, n * groups, dst);
            continue;
        }
        for (std::int64_t j = 0; j < n; ++j) params_to_float<T>(src, j * a.s_stride, groups, dst + j * groups);
    }
    return params;
}

// Scores of MR query rows against NR packed key rows from row `key`: each
// key row is dequantized once, 32 values at a time, for all MR query rows;
// per (query row, key row) the two halves of each step (lo and hi of
// dequant32) go to two accumulators, added into sums[r][j + i].
template <QFormat F, int MR, int NR>
inline void quant_scores_rows(const float* q, const QmvArgs& k, const float* scales, const float* biases,
                              std::int64_t d, std::int64_t key, int j, V (*sums)[16]) {
    const std::int64_t groups = d / k.group;
    const std::uint8_t* row[NR];
    V a0[NR][MR], a1[NR][MR];
    for (int i = 0; i < NR; ++i) {
        row[i] = reinterpret_cast<const std::uint8_t*>(k.w + (key + i) * k.w_stride);
        for (int r = 0; r < MR; ++r) a0[i][r] = zero(), a1[i][r] = zero();
    }
    for (std::int64_t g = 0, g0 = 0; g0 < d; ++g, g0 += k.group) {
        V sc[NR], bi[NR], table[NR];
        for (int i = 0; i < NR; ++i) {
            sc[i] = set1(scales[(key + i) * groups + g]);
            bi[i] = set1(biases[(key + i) * groups + g]);
            table[i] = code_table(sc[i], bi[i]);
        }
        for (std::int64_t c = g0; c < g0 + k.group; c += 32) {
            V lo[NR], hi[NR];
            for (int i = 0; i < NR; ++i) dequant32<F>(row[i], c, table[i], sc[i], bi[i], lo[i], hi[i]);
            for (int r = 0; r < MR; ++r) {
                V q0 = load(q + r * d + c), q1 = load(q + r * d + c + 16);
                in_register(q0);
                in_register(q1);
                for (int i = 0; i < NR; ++i) {
                    a0[i][r] = fma(lo[i], q0, a0[i][r]);
                    a1[i][r] = fma(hi[i], q1, a1[i][r]);
                }
            }
        }
    }
    for (int i = 0; i < NR; ++i)
        for (int r = 0; r < MR; ++r) sums[r][j + i] = add(a0[i][r], a1[i][r]);
}

// Scores of MR query rows against packed key rows [0, n), reduced 16 keys
// at a time.
template <QFormat F, ScaleType T, int MR>
void quant_key_scores_of(const float* q, const QmvArgs& k, std::int64_t d, std::int64_t n, float* s,
                         std::int64_t s_stride) {
    const std::int64_t groups = d / k.group;
    const std::vector<float> params = packed_params<T>(k, groups, n);
    const float *scales = params.data(), *biases = params.data() + n * groups;
    V sums[MR][16];
    for (std::int64_t j0 = 0; j0 < n; j0 += 16) {
        const int keys = n - j0 < 16 ? static_cast<int>(n - j0) : 16;
        int j = 0;
        for (; j + 2 <= keys; j += 2) quant_scores_rows<F, MR, 2>(q, k, scales, biases, d, j0 + j, j, sums);
        if (j < keys) quant_scores_rows<F, MR, 1>(q, k, scales, biases, d, j0 + j, j, sums);
        for (int r = 0; r < MR; ++r) {
            if (keys == 16) {
                store(s + r * s_stride + j0, reduce16(sums[r]));
                continue;
            }
            for (int i = keys; i < 16; ++i) sums[r][i] = zero();
            float out[16];
            store(out, reduce16(sums[r]));
            std::memcpy(s + r * s_stride + j0, out, keys * sizeof(float));
        }
    }
}

template <QFormat F, ScaleType T>
void quant_key_scores_in(const float* q, std::int64_t rows, const QmvArgs& k, std::int64_t d, std::int64_t n,
                         float* s, std::int64_t s_stride) {
    std::int64_t r = 0;
    for (; r + 8 <= rows; r += 8) quant_key_scores_of<F, T, 8>(q + r * d, k, d, n, s + r * s_stride, s_stride);
    if (r + 4 <= rows) quant_key_scores_of<F, T, 4>(q + r * d, k, d, n, s + r * s_stride, s_stride), r += 4;
    if (r + 2 <= rows) quant_key_scores_of<F, T, 2>(q + r * d, k, d, n, s + r * s_stride, s_stride), r += 2;
    if (r < rows) quant_key_scores_of<F, T, 1>(q + r * d, k, d, n, s + r * s_stride, s_stride);
}

// 32 accumulator values from c as the 4-bit rows' lanes hold them (even
// values, then odd ones), and back.
inline void load_pairs(const float* acc, V& even, V& odd) {
    float t[32];
    for (int i = 0; i < 16; ++i) t[i] = acc[2 * i], t[16 + i] = acc[2 * i + 1];
    even = load(t);
    odd = load(t + 16);
}
inline void store_pairs(float* acc, const V& even, const V& odd) {
    float t[32];
    store(t, even);
    store(t + 16, odd);
    for (int i = 0; i < 16; ++i) acc[2 * i] = t[i], acc[2 * i + 1] = t[16 + i];
}

// CH (32 or 64) output values of MR rows at a time, their accumulators kept
// in registers over all n packed value rows; each row's CH values are
// dequantized once for all MR rows. Per output value the rows add in order.
template <QFormat F, int MR, int CH>
void quant_weighted_rows_of(const float* p, std::int64_t p_stride, const QmvArgs& v, const float* scales,
                            const float* biases, std::int64_t n, std::int64_t dv, float* acc,
                            std::int64_t acc_stride) {
    constexpr int steps = CH / 32;
    const std::int64_t groups = dv / v.group;
    for (std::int64_t c0 = 0; c0 < dv; c0 += CH) {
        V a[MR][steps][2];
        for (int r = 0; r < MR; ++r)
            for (int u = 0; u < steps; ++u) {
                float* ar = acc + r * acc_stride + c0 + 32 * u;
                if constexpr (F == QFormat::affine4) load_pairs(ar, a[r][u][0], a[r][u][1]);
                else a[r][u][0] = load(ar), a[r][u][1] = load(ar + 16);
            }
        // The groups of the chunk's 32-value steps (a division per chunk,
        // not per row).
        std::int64_t group_of[steps];
        for (int u = 0; u < steps; ++u) group_of[u] = (c0 + 32 * u) / v.group;
        for (std::int64_t j = 0; j < n; ++j) {
            const auto* row = reinterpret_cast<const std::uint8_t*>(v.w + j * v.w_stride);
            for (int u = 0; u < steps; ++u) {
                const std::int64_t c = c0 + 32 * u;
                const V sc = set1(scales[j * groups + group_of[u]]);
                const V bi = set1(biases[j * groups + group_of[u]]);
                V lo, hi;
                dequant32<F>(row, c, code_table(sc, bi), sc, bi, lo, hi);
                for (int r = 0; r < MR; ++r) {
                    const V pr = set1(p[r * p_stride + j]);
                    a[r][u][0] = fma(pr, lo, a[r][u][0]);
                    a[r][u][1] = fma(pr, hi, a[r][u][1]);
                }
            }
        }
        for (int r = 0; r < MR; ++r)
            for (int u = 0; u < steps; ++u) {
                float* ar = acc + r * acc_stride + c0 + 32 * u;
                if constexpr (F == QFormat::affine4) store_pairs(ar, a[r][u][0], a[r][u][1]);
                else store(ar, a[r][u][0]), store(ar + 16, a[r][u][1]);
            }
    }
}

template <QFormat F, ScaleType T, int CH>
void quant_weighted_rows_in(const float* p, std::int64_t p_stride, std::int64_t rows, const QmvArgs& v,
                            std::int64_t n, std::int64_t dv, float* acc, std::int64_t acc_stride) {
    const std::int64_t groups = dv / v.group;
    const std::vector<float> params = packed_params<T>(v, groups, n);
    const float *sc = params.data(), *bi = params.data() + n * groups;
    std::int64_t r = 0;
    for (; r + 4 <= rows; r += 4)
        quant_weighted_rows_of<F, 4, CH>(p + r * p_stride, p_stride, v, sc, bi, n, dv, acc + r * acc_stride, acc_stride);
    if (r + 2 <= rows)
        quant_weighted_rows_of<F, 2, CH>(p + r * p_stride, p_stride, v, sc, bi, n, dv, acc + r * acc_stride, acc_stride),
            r += 2;
    if (r < rows)
        quant_weighted_rows_of<F, 1, CH>(p + r * p_stride, p_stride, v, sc, bi, n, dv, acc + r * acc_stride, acc_stride);
}

// The packed-row attention kernels for the format and scale type of a
// QmvArgs: fn.template operator()<F, T>().
template <class Fn>
void with_packed_layout(const QmvArgs& a, Fn&& fn) {
    auto by_scale = [&]<QFormat F>() {
        switch (a.scale_type) {
            case ScaleType::bf16: return fn.template operator()<F, ScaleType::bf16>();
            case ScaleType::f16: return fn.template operator()<F, ScaleType::f16>();
            default: return fn.template operator()<F, ScaleType::f32>();
        }
    };
    if (a.format == QFormat::affine4) by_scale.template operator()<QFormat::affine4>();
    else by_scale.template operator()<QFormat::affine8>();
}

void quant_key_scores(const float* q, std::int64_t rows, const QmvArgs& k, std::int64_t d, std::int64_t n, float* s,
                      std::int64_t s_stride) {
    with_packed_layout(k, [&]<QFormat F, ScaleType T>() { quant_key_scores_in<F, T>(q, rows, k, d, n, s, s_stride); });
}

void quant_weighted_rows(const float* p, std::int64_t p_stride, std::int64_t rows, const QmvArgs& v, std::int64_t n,
                         std::int64_t dv, float* acc, std::int64_t acc_stride) {
    with_packed_layout(v, [&]<QFormat F, ScaleType T>() {
        if (v.group % 64 == 0 && dv % 64 == 0)
            quant_weighted_rows_in<F, T, 64>(p, p_stride, rows, v, n, dv, acc, acc_stride);
        else
            quant_weighted_rows_in<F, T, 32>(p, p_stride, rows, v, n, dv, acc, acc_stride);
    });
}

}  // namespace
}  // namespace mx::simd::MX_SIMD_NS
