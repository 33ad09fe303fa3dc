#pragma once
// The products with 16-bit float weights (bfloat16, float16).
// Builds on quantized.h (its register tiles, tile sizes and scratch buffers).
// Part of the kernels of one instruction set, included by kernels_impl.h
// in its order.

namespace mx::simd::MX_SIMD_NS {
namespace {

template <bool Bf16>
inline V load_half(const std::uint16_t* p) {
    if constexpr (Bf16) return load_bf16(p);
    else return load_f16(p);
}

// Weight rows [n, n + NR) against activation rows [r0, r0 + MR) of 16-bit
// weights, each pair in the order of the one-row product: even blocks of 16
// values into d0, odd ones into d1, the zero-padded last partial block
// into d1 (x's from xt, the weights' from half_tails of row t at wt). Each block of a weight row is converted once for
// all MR rows, each block of x loaded once for all NR rows. With `ahead`,
// the bytes that far ahead of each row are asked for, but not past `stop`.
template <bool Bf16, int MR, int NR>
void half_block(const HalfMvArgs& a, std::int64_t r0, std::int64_t n, const float* xt, std::int64_t t,
                const float* wt, std::int64_t ahead, const std::uint16_t* stop) {
    const std::int64_t full = a.k / 16;
    const std::int64_t tail = a.k % 16;
    const float* x = a.x + r0 * a.k;
    const std::uint16_t* row[NR];
    MX_UNROLL
    for (int i = 0; i < NR; ++i) row[i] = a.w + (n + i) * a.w_stride;
    V d0[NR][MR], d1[NR][MR];
    zero_sums<MR, NR>(d0, d1);
    std::int64_t j = 0;
    for (; j + 2 <= full; j += 2) {
        if (ahead) prefetch_rows<NR>(row, j * 16, ahead, stop);
        V q0[NR], q1[NR];
        MX_UNROLL
        for (int i = 0; i < NR; ++i) q0[i] = load_half<Bf16>(row[i] + j * 16), q1[i] = load_half<Bf16>(row[i] + j * 16 + 16);
        fma_rows<MR, NR>(q0, x + j * 16, a.k, d0);
        fma_rows<MR, NR>(q1, x + j * 16 + 16, a.k, d1);
    }
    if (j < full) {
        V q0[NR];
        MX_UNROLL
        for (int i = 0; i < NR; ++i) q0[i] = load_half<Bf16>(row[i] + j * 16);
        fma_rows<MR, NR>(q0, x + j * 16, a.k, d0);
    }
    if (tail) {
        V q[NR];
        MX_UNROLL
        for (int i = 0; i < NR; ++i) q[i] = load(wt + (n + i - t) * 16);
        fma_rows<MR, NR>(q, xt + r0 * 16, 16, d1);
    }
    store_sums<MR, NR>(a.y, a.y_stride, r0, n, d0, d1);
}

// Weight rows [t, e) against activation rows [r0, r0 + MR): NR rows at a
// time, then one by one.
template <bool Bf16, int MR, int NR>
void half_stretch(const HalfMvArgs& a, std::int64_t r0, std::int64_t t, std::int64_t e, const float* xt,
                  const float* wt, std::int64_t ahead, const std::uint16_t* stop) {
    std::int64_t n = t;
    for (; n + NR <= e; n += NR) half_block<Bf16, MR, NR>(a, r0, n, xt, t, wt, ahead, stop);
    for (; n < e; ++n) half_block<Bf16, MR, 1>(a, r0, n, xt, t, wt, ahead, stop);
}

// The zero-padded last partial blocks of weight rows [t, e) as float32,
// row t + i's at wt + 16 * i (nothing without a partial block).
template <bool Bf16>
void half_tails(const HalfMvArgs& a, std::int64_t t, std::int64_t e, float* wt) {
    const std::int64_t tail = a.k % 16;
    if (!tail) return;
    for (std::int64_t n = t; n < e; ++n) {
        std::uint16_t w[16] = {};
        std::memcpy(w, a.w + n * a.w_stride + a.k / 16 * 16, tail * sizeof(std::uint16_t));
        store(wt + (n - t) * 16, load_half<Bf16>(w));
    }
}

// Asks at once for the first prefetch_distance bytes from `first` (not
// past `stop`), where the row loop's look-ahead has not reached yet.
inline void prefetch_half_start(const std::uint16_t* first, const std::uint16_t* stop) {
    const auto* p = reinterpret_cast<const char*>(first);
    const auto* end = reinterpret_cast<const char*>(stop) - p < prefetch_distance ? reinterpret_cast<const char*>(stop)
                                                                                  : p + prefetch_distance;
    for (; p < end; p += 64) __builtin_prefetch(p, 0, 2);
}

// One activation row: weight rows streamed tile_nr at a time (that many
// pairs of sums in flight), asking for the bytes prefetch_distance ahead
// and, at once, for the range's first such stretch. More rows: tiles
// of qmv_tile weight rows, each read from memory once and from the cache
// for every further block of tile_mr activation rows; the first pass over
// a tile asks for the next tile.
template <bool Bf16>
void half_rows(const HalfMvArgs& a, std::int64_t n0, std::int64_t n1) {
    const std::uint16_t* stop = a.w + n1 * a.w_stride;
    // Each activation row's zero-padded last partial block, then the
    // weight rows' of a tile.
    float* xt = scratch((a.m + qmv_tile) * 16);
    float* wt = xt + a.m * 16;
    const std::int64_t tail = a.k % 16;
    for (std::int64_t r = 0; r < a.m; ++r) {
        std::memset(xt + r * 16, 0, 16 * sizeof(float));
        std::memcpy(xt + r * 16, a.x + r * a.k + a.k / 16 * 16, tail * sizeof(float));
    }
    const std::int64_t tile_values = qmv_tile * a.w_stride;
    if (a.m == 1) prefetch_half_start(a.w + n0 * a.w_stride, stop);
    for (std::int64_t t = n0; t < n1; t += qmv_tile) {
        const std::int64_t e = t + qmv_tile < n1 ? t + qmv_tile : n1;
        half_tails<Bf16>(a, t, e, wt);
        if (a.m == 1) {
            half_stretch<Bf16, 1, tile_nr>(a, 0, t, e, xt, wt, prefetch_distance / 2, stop);
            continue;
        }
        std::int64_t r = 0;
        for (; r + tile_mr <= a.m; r += tile_mr)
            half_stretch<Bf16, tile_mr, tile_nr>(a, r, t, e, xt, wt, r == 0 ? tile_values : 0, stop);
        if (r < a.m) half_stretch<Bf16, 1, tile_nr>(a, r, t, e, xt, wt, r == 0 ? tile_values : 0, stop);
    }
}

void half_mv(const HalfMvArgs& a, std::int64_t n0, std::int64_t n1) {
    if (a.bf16) half_rows<true>(a, n0, n1);
    else half_rows<false>(a, n0, n1);
}

}  // namespace
}  // namespace mx::simd::MX_SIMD_NS
