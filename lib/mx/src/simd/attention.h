#pragma once
// Attention over rows of float32 or 16-bit values: element access to a
// row, the key scores and the weighted value rows.
// Part of the kernels of one instruction set, included by kernels_impl.h
// in its order.

namespace mx::simd::MX_SIMD_NS {
namespace {

// 16 values of type t from element i of p; `count` (< 16 in a row's last
// block) limits the read, the rest is zero.
inline V load_elem(const void* p, Elem t, std::int64_t i, std::int64_t count = 16) {
    if (count < 16 && t == Elem::f32) return load_first(static_cast<const float*>(p) + i, static_cast<int>(count));
    if (count < 16) {
        float f[16] = {};
        for (std::int64_t j = 0; j < count; ++j) {
            const auto* h = static_cast<const std::uint16_t*>(p) + i + j;
            f[j] = t == Elem::bf16 ? bf16_bits_to_float(*h) : f16_bits_to_float(*h);
        }
        return load(f);
    }
    switch (t) {
        case Elem::bf16: return load_bf16(static_cast<const std::uint16_t*>(p) + i);
        case Elem::f16: return load_f16(static_cast<const std::uint16_t*>(p) + i);
        default: return load(static_cast<const float*>(p) + i);
    }
}

inline void store_elem(void* p, Elem t, std::int64_t i, const V& v, std::int64_t count = 16) {
    if (count < 16) {
        float f[16];
        store(f, v);
        for (std::int64_t j = 0; j < count; ++j) {
            auto* h = static_cast<std::uint16_t*>(p) + i + j;
            if (t == Elem::f32) static_cast<float*>(p)[i + j] = f[j];
            else *h = t == Elem::bf16 ? float_to_bf16_bits(f[j]) : float_to_f16_bits(f[j]);
        }
        return;
    }
    switch (t) {
        case Elem::bf16: return store_bf16(static_cast<std::uint16_t*>(p) + i, v);
        case Elem::f16: return store_f16(static_cast<std::uint16_t*>(p) + i, v);
        default: return store(static_cast<float*>(p) + i, v);
    }
}

// v rounded to the precision of t (round to nearest even).
inline V round_to(const V& v, Elem t) {
    if (t == Elem::bf16) return round_bf16(v);
    if (t == Elem::f16) return round_f16(v);
    return v;
}

// 16 values of type T from element i of p.
template <Elem T>
inline V load_t(const void* p, std::int64_t i) {
    if constexpr (T == Elem::bf16) return load_bf16(static_cast<const std::uint16_t*>(p) + i);
    else if constexpr (T == Elem::f16) return load_f16(static_cast<const std::uint16_t*>(p) + i);
    else return load(static_cast<const float*>(p) + i);
}

// R rows of weights against the same value rows, each loaded once. Per
// row, even keys go into one set of accumulators and odd keys into another
// (twice the independent chains), added at the end: the same sums for a
// row whatever R is.
template <Elem T, int R>
void weighted_rows_of(const float* p, std::int64_t p_stride, const void* v, std::int64_t stride, std::int64_t n,
                      std::int64_t dv, float alpha, float* acc, std::int64_t acc_stride) {
    constexpr std::int64_t size = T == Elem::f32 ? 4 : 2;
    const V al = set1(alpha);
    std::int64_t c = 0;
    for (; c + 64 <= dv; c += 64) {
        V a[R][4], b[R][4];
        for (int r = 0; r < R; ++r)
            for (int u = 0; u < 4; ++u) a[r][u] = mul(load(acc + r * acc_stride + c + 16 * u), al), b[r][u] = zero();
        std::int64_t j = 0;
        for (; j + 2 <= n; j += 2) {
            const std::int64_t row0 = j * stride + c, row1 = row0 + stride;
            // On the first pass, ask for whole rows 16 keys ahead (see
            // key_scores).
            if (c == 0 && j + 17 < n)
                for (std::int64_t off = 0; off < dv * size; off += 64) {
                    __builtin_prefetch(static_cast<const char*>(v) + (row0 + 16 * stride) * size + off);
                    __builtin_prefetch(static_cast<const char*>(v) + (row1 + 16 * stride) * size + off);
                }
            for (int u = 0; u < 4; ++u) {
                const V v0 = load_t<T>(v, row0 + 16 * u), v1 = load_t<T>(v, row1 + 16 * u);
                for (int r = 0; r < R; ++r) {
                    a[r][u] = fma(set1(p[r * p_stride + j]), v0, a[r][u]);
                    b[r][u] = fma(set1(p[r * p_stride + j + 1]), v1, b[r][u]);
                }
            }
        }
        if (j < n)
            for (int u = 0; u < 4; ++u) {
                const V v0 = load_t<T>(v, j * stride + c + 16 * u);
                for (int r = 0; r < R; ++r) a[r][u] = fma(set1(p[r * p_stride + j]), v0, a[r][u]);
            }
        for (int r = 0; r < R; ++r)
            for (int u = 0; u < 4; ++u) store(acc + r * acc_stride + c + 16 * u, add(a[r][u], b[r][u]));
    }
    for (; c < dv; c += 16) {
        const std::int64_t count = dv - c < 16 ? dv - c : 16;
        for (int r = 0; r < R; ++r) {
            float* ar = acc + r * acc_stride + c;
            const float* pr = p + r * p_stride;
            V a0 = mul(load_first(ar, static_cast<int>(count)), al), b0 = zero();
            std::int64_t j = 0;
            for (; j + 2 <= n; j += 2) {
                a0 = fma(set1(pr[j]), load_elem(v, T, j * stride + c, count), a0);
                b0 = fma(set1(pr[j + 1]), load_elem(v, T, (j + 1) * stride + c, count), b0);
            }
            if (j < n) a0 = fma(set1(pr[j]), load_elem(v, T, j * stride + c, count), a0);
            float t[16];
            store(t, add(a0, b0));
            std::memcpy(ar, t, count * sizeof(float));
        }
    }
}

template <Elem T>
void weighted_rows_in(const float* p, std::int64_t p_stride, std::int64_t rows, const void* v, std::int64_t stride,
                      std::int64_t n, std::int64_t dv, float alpha, float* acc, std::int64_t acc_stride) {
    std::int64_t r = 0;
    for (; r + 2 <= rows; r += 2)
        weighted_rows_of<T, 2>(p + r * p_stride, p_stride, v, stride, n, dv, alpha, acc + r * acc_stride, acc_stride);
    if (r < rows) weighted_rows_of<T, 1>(p + r * p_stride, p_stride, v, stride, n, dv, alpha, acc + r * acc_stride, acc_stride);
}

// Scores of one query row against 16 key rows (d a multiple of 16, row j
// at byte j * row_bytes of kb): each key summed in its own accumulator,
// the sixteen reduced together. A partial block (`keys` below 16) sums its
// last row again in the lanes past it (each lane's reduction reads only its
// own accumulator), so it reads its rows in place. Inlined, so that a whole
// block's constant 16 leaves no test in the loop.
template <Elem T>
[[gnu::always_inline]] inline V score_block(const float* q, const char* kb, std::int64_t row_bytes, std::int64_t d,
                                            std::int64_t keys) {
    constexpr std::int64_t size = T == Elem::f32 ? 4 : 2;
    V acc[16];
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) acc[j] = zero();
    for (std::int64_t c = 0; c < d; c += 16) {
        const V qv = load(q + c);
        const char* row = kb + c * size;
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j) {
            acc[j] = fma(load_t<T>(row, 0), qv, acc[j]);
            if (j + 1 < keys) row += row_bytes;
        }
    }
    return reduce16(acc);
}

// Keys are read in place, in blocks of 16 (the last one partial); rows
// whose length is not a multiple of 16 go through a zero-padded copy.
template <Elem T>
void key_scores_of(const float* q, std::int64_t rows, const void* k, std::int64_t stride, std::int64_t d,
                   std::int64_t n, float* s, std::int64_t s_stride) {
    constexpr std::int64_t size = T == Elem::f32 ? 4 : 2;
    const std::int64_t dpad = (d + 15) / 16 * 16;
    std::vector<char> tile;
    std::vector<float> qpad;
    if (dpad != d) {
        qpad.assign(rows * dpad, 0.0f);
        for (std::int64_t r = 0; r < rows; ++r) std::memcpy(qpad.data() + r * dpad, q + r * d, d * sizeof(float));
    }
    for (std::int64_t j0 = 0; j0 < n; j0 += 16) {
        const std::int64_t keys = n - j0 < 16 ? n - j0 : 16;
        const char* kb = static_cast<const char*>(k) + j0 * stride * size;
        std::int64_t row_bytes = stride * size;
        if (dpad != d) {
            tile.assign(16 * dpad * size, 0);
            for (std::int64_t j = 0; j < keys; ++j) std::memcpy(tile.data() + j * dpad * size, kb + j * row_bytes, d * size);
            kb = tile.data();
            row_bytes = dpad * size;
        }
        // Ask for the rows two blocks ahead: they are strided (rows of a
        // cache view), more reads in flight than the hardware starts.
        for (std::int64_t j = j0 + 32; j < j0 + 48 && j < n; ++j)
            for (std::int64_t off = 0; off < d * size; off += 64)
                __builtin_prefetch(static_cast<const char*>(k) + j * stride * size + off);
        for (std::int64_t r = 0; r < rows; ++r) {
            const float* qr = dpad != d ? qpad.data() + r * dpad : q + r * d;
            const V out = keys == 16 ? score_block<T>(qr, kb, row_bytes, dpad, 16)
                                     : score_block<T>(qr, kb, row_bytes, dpad, keys);
            if (keys == 16) {
                store(s + r * s_stride + j0, out);
            } else {
                float t[16];
                store(t, out);
                std::memcpy(s + r * s_stride + j0, t, keys * sizeof(float));
            }
        }
    }
}

void key_scores(const float* q, std::int64_t rows, const void* k, Elem kt, std::int64_t stride, std::int64_t d,
                std::int64_t n, float* s, std::int64_t s_stride) {
    switch (kt) {
        case Elem::bf16: return key_scores_of<Elem::bf16>(q, rows, k, stride, d, n, s, s_stride);
        case Elem::f16: return key_scores_of<Elem::f16>(q, rows, k, stride, d, n, s, s_stride);
        default: return key_scores_of<Elem::f32>(q, rows, k, stride, d, n, s, s_stride);
    }
}

void weighted_rows(const float* p, std::int64_t p_stride, std::int64_t rows, const void* v, Elem vt,
                   std::int64_t stride, std::int64_t n, std::int64_t dv, float alpha, float* acc,
                   std::int64_t acc_stride) {
    switch (vt) {
        case Elem::bf16: return weighted_rows_in<Elem::bf16>(p, p_stride, rows, v, stride, n, dv, alpha, acc, acc_stride);
        case Elem::f16: return weighted_rows_in<Elem::f16>(p, p_stride, rows, v, stride, n, dv, alpha, acc, acc_stride);
        default: return weighted_rows_in<Elem::f32>(p, p_stride, rows, v, stride, n, dv, alpha, acc, acc_stride);
    }
}

}  // namespace
}  // namespace mx::simd::MX_SIMD_NS
