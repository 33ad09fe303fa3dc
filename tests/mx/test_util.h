#pragma once
// Helpers for the array runtime's tests: host copies of arrays and seeded
// random inputs.
#include <random>
#include <vector>

#include "mx/ops.h"

namespace mx_test {

// The values of `a` in row-major order, as doubles.
inline std::vector<double> values(const mx::array& a) {
    mx::array d = mx::contiguous(mx::astype(a, mx::float64));
    d.eval();
    const double* p = d.data<double>();
    return std::vector<double>(p, p + d.size());
}

// Seeded values in [lo, hi], rounded to whole numbers when `whole`.
inline std::vector<double> random_values(std::size_t n, double lo, double hi, bool whole, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<double> v(n);
    for (auto& x : v) x = whole ? std::round(dist(gen)) : dist(gen);
    return v;
}

// An array of `dtype` holding the values (converted from float64).
inline mx::array make(const std::vector<double>& v, mx::Shape shape, mx::Dtype dtype) {
    return mx::astype(mx::array(v.data(), std::move(shape)), dtype);
}

// What the value becomes when stored as `dtype` (halves round from float).
inline double stored(double v, mx::Dtype dtype) {
    switch (dtype) {
        case mx::float32: return static_cast<float>(v);
        case mx::float16: return static_cast<float>(mx::float16_t(static_cast<float>(v)));
        case mx::bfloat16: return static_cast<float>(mx::bfloat16_t(static_cast<float>(v)));
        default: return v;
    }
}

// y[i, j] of x [m, k] times w [n, k] as the bfloat16 dot-product
// instructions sum it: over the pairs of k in order, s = (s + x[2t+1]
// w[2t+1]) + x[2t] w[2t] in float32 with exact products, both operands
// rounded to bfloat16 first and a zero after an odd last value. (GCC 12's
// vectorizer turns this ordered two-term loop into wrong sums, so it stays
// scalar.)
__attribute__((optimize("no-tree-vectorize"))) inline std::vector<float> bf16_pair_chain(const std::vector<double>& x, const std::vector<double>& w, int m, int k,
                                          int n) {
    auto bf = [](double v) { return static_cast<float>(mx::bfloat16_t(static_cast<float>(v))); };
    std::vector<float> y(static_cast<std::size_t>(m) * n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            float s = 0.0f;
            for (int t = 0; t < k; t += 2) {
                const float x0 = bf(x[i * k + t]), w0 = bf(w[j * k + t]);
                const float x1 = t + 1 < k ? bf(x[i * k + t + 1]) : 0.0f, w1 = t + 1 < k ? bf(w[j * k + t + 1]) : 0.0f;
                s += x1 * w1;
                s += x0 * w0;
            }
            y[static_cast<std::size_t>(i) * n + j] = s;
        }
    return y;
}

// Checks that got [m, n] (stored as bfloat16) is x [m, k] times w [n, k]
// with both operands rounded to bfloat16, summed in float32 in any order:
// within the float32 chain's bound (k units of 2^-24 of the sum of the
// products' magnitudes) and bfloat16's half unit.
inline void expect_bf16_product(const std::vector<double>& got, const std::vector<double>& x,
                                const std::vector<double>& w, int m, int k, int n) {
    auto bf = [](double v) { return static_cast<double>(static_cast<float>(mx::bfloat16_t(static_cast<float>(v)))); };
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            double exact = 0, magnitude = 0;
            for (int t = 0; t < k; ++t) {
                const double p = bf(x[i * k + t]) * bf(w[j * k + t]);
                exact += p, magnitude += std::fabs(p);
            }
            const double chain = k * std::ldexp(magnitude, -24);
            const double bound = std::ldexp(std::fabs(exact) + chain, -8) + chain;
            ASSERT_NEAR(got[static_cast<std::size_t>(i) * n + j], exact, bound) << "row " << i << " column " << j;
        }
}

inline double tolerance(mx::Dtype dtype) {
    switch (dtype) {
        case mx::float16: return 2e-3;
        case mx::bfloat16: return 1.6e-2;
        case mx::float32: return 2e-6;
        default: return 1e-12;
    }
}

}  // namespace mx_test
