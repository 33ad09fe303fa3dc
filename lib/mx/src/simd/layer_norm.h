#pragma once
// Layer normalisation of one float32 row. Builds on attention.h (element
// access).
// Part of the kernels of one instruction set, included by kernels_impl.h
// in its order.

namespace mx::simd::MX_SIMD_NS {
namespace {

void layer_norm_row(const float* x, const float* w, const float* b, float eps, std::int64_t d, float* out) {
    // The sum, then the squares about the mean, each in the order of dot:
    // blocks alternate between two accumulators, a partial last block goes
    // to the second.
    V s0 = zero(), s1 = zero();
    std::int64_t i = 0;
    for (; i + 32 <= d; i += 32) {
        s0 = add(s0, load(x + i));
        s1 = add(s1, load(x + i + 16));
    }
    if (i + 16 <= d) s0 = add(s0, load(x + i)), i += 16;
    const int tail = static_cast<int>(d - i);
    if (tail) s1 = add(s1, load_elem(x, Elem::f32, i, tail));
    const V mean = set1(reduce(add(s0, s1)) / static_cast<float>(d));
    V q0 = zero(), q1 = zero();
    for (i = 0; i + 32 <= d; i += 32) {
        const V c0 = sub(load(x + i), mean), c1 = sub(load(x + i + 16), mean);
        q0 = fma(c0, c0, q0);
        q1 = fma(c1, c1, q1);
    }
    if (i + 16 <= d) {
        const V c = sub(load(x + i), mean);
        q0 = fma(c, c, q0);
    }
    if (tail) {
        const V c = sub(load_elem(x, Elem::f32, d - tail, tail), mean);
        q1 = fma_first(c, c, q1, tail);
    }
    const V inv = set1(1.0f / std::sqrt(reduce(add(q0, q1)) / static_cast<float>(d) + eps));
    for (i = 0; i < d; i += 16) {
        const std::int64_t count = std::min<std::int64_t>(16, d - i);
        V n = mul(sub(load_elem(x, Elem::f32, i, count), mean), inv);
        if (w) n = mul(n, load_elem(w, Elem::f32, i, count));
        if (b) n = add(n, load_elem(b, Elem::f32, i, count));
        store_elem(out, Elem::f32, i, n, count);
    }
}

}  // namespace
}  // namespace mx::simd::MX_SIMD_NS
