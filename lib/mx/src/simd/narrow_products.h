#pragma once
// Products of many rows with a narrow matrix (at most 64 columns): each row
// of the output summed in registers and written once, with an optional row
// vector added. Builds on attention.h (element access).
// Part of the kernels of one instruction set, included by kernels_impl.h
// in its order.

namespace mx::simd::MX_SIMD_NS {
namespace {

// R rows from r with NV vectors of 16 columns each.
template <int NV, int R>
void narrow_block(const NarrowArgs& a, std::int64_t r) {
    const std::int64_t w = 16 * NV;
    const float* x = a.x + r * a.x_stride;
    V acc[R][NV];
    MX_UNROLL
    for (int i = 0; i < R; ++i)
        MX_UNROLL
        for (int v = 0; v < NV; ++v) acc[i][v] = zero();
    for (std::int64_t t = 0; t < a.k; ++t) {
        V b[NV];
        MX_UNROLL
        for (int v = 0; v < NV; ++v) b[v] = load(a.b + t * w + 16 * v);
        MX_UNROLL
        for (int i = 0; i < R; ++i) {
            const V u = set1(x[i * a.x_stride + t]);
            MX_UNROLL
            for (int v = 0; v < NV; ++v) acc[i][v] = fma(u, b[v], acc[i][v]);
        }
    }
    const int last = static_cast<int>(a.n - 16 * (NV - 1));  // columns in the last vector
    MX_UNROLL
    for (int i = 0; i < R; ++i)
        MX_UNROLL
        for (int v = 0; v < NV; ++v) {
            const V s = a.c ? add(acc[i][v], load(a.c + 16 * v)) : acc[i][v];
            store_elem(a.y + (r + i) * a.y_stride, Elem::f32, 16 * v, s, v == NV - 1 ? last : 16);
        }
}

// Rows [r0, r1), eight vectors of sums at a time (enough chains to hide the
// multiply-add latency), then one row at a time.
template <int NV>
void narrow_rows(const NarrowArgs& a, std::int64_t r0, std::int64_t r1) {
    constexpr int R = 8 / NV > 0 ? 8 / NV : 1;
    std::int64_t r = r0;
    for (; r + R <= r1; r += R) narrow_block<NV, R>(a, r);
    for (; r < r1; ++r) narrow_block<NV, 1>(a, r);
}

void narrow_product(const NarrowArgs& a, std::int64_t r0, std::int64_t r1) {
    switch ((a.n + 15) / 16) {
        case 1: return narrow_rows<1>(a, r0, r1);
        case 2: return narrow_rows<2>(a, r0, r1);
        case 3: return narrow_rows<3>(a, r0, r1);
        default: return narrow_rows<4>(a, r0, r1);
    }
}

}  // namespace
}  // namespace mx::simd::MX_SIMD_NS
