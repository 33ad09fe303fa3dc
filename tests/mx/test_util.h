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

inline double tolerance(mx::Dtype dtype) {
    switch (dtype) {
        case mx::float16: return 2e-3;
        case mx::bfloat16: return 1.6e-2;
        case mx::float32: return 2e-6;
        default: return 1e-12;
    }
}

}  // namespace mx_test
