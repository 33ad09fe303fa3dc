// The layer-norm row and narrow-product kernels against plain loops, on
// every instruction set, and the products that take them through the array
// runtime on any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "mx/fast.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "simd/simd.h"
#include "test_util.h"

namespace row_kernels_test {

using mx::simd::Isa;

std::vector<const mx::simd::Kernels*> sets() {
    std::vector<const mx::simd::Kernels*> out;
    for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512})
        if (auto* k = mx::simd::kernels_for(isa)) out.push_back(k);
    return out;
}

std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
    std::vector<std::uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * 4);
    return b;
}

std::vector<float> floats(std::size_t n, double lo, double hi, unsigned seed) {
    const std::vector<double> v = mx_test::random_values(n, lo, hi, false, seed);
    return std::vector<float>(v.begin(), v.end());
}

TEST(RowKernels, LayerNormIsCloseToTheExactValueAndIdenticalOnEverySet) {
    for (std::int64_t d : {1, 7, 15, 17, 33, 64, 1031}) {
        const std::vector<float> x = floats(d, -4, 6, 1), w = floats(d, 0.5, 1.5, 2), b = floats(d, -1, 1, 3);
        double mean = 0, var = 0;
        for (float v : x) mean += v;
        mean /= d;
        for (float v : x) var += (v - mean) * (v - mean);
        const double inv = 1 / std::sqrt(var / d + 1e-5);
        for (bool affine : {false, true}) {
            SCOPED_TRACE(std::to_string(d) + (affine ? " with weight and bias" : ""));
            const float* wp = affine ? w.data() : nullptr;
            const float* bp = affine ? b.data() : nullptr;
            std::vector<float> want(d);
            sets()[0]->layer_norm_row(x.data(), wp, bp, 1e-5f, d, want.data());
            for (std::int64_t i = 0; i < d; ++i) {
                const double exact = (x[i] - mean) * inv * (affine ? w[i] : 1.0) + (affine ? b[i] : 0.0);
                ASSERT_NEAR(want[i], exact, 2e-5 * (1 + std::abs(exact))) << i;
            }
            for (const auto* set : sets()) {
                std::vector<float> got(d);
                set->layer_norm_row(x.data(), wp, bp, 1e-5f, d, got.data());
                EXPECT_EQ(bits_of(got), bits_of(want)) << set->name;
            }
        }
    }
}

// The stated order: a multiply-add chain over t from zero, then + c.
std::vector<float> narrow_chain(const std::vector<float>& x, std::int64_t m, std::int64_t k, const std::vector<float>& b,
                                std::int64_t w, std::int64_t n, const float* c) {
    std::vector<float> y(m * n);
    for (std::int64_t r = 0; r < m; ++r)
        for (std::int64_t j = 0; j < n; ++j) {
            float s = 0.0f;
            for (std::int64_t t = 0; t < k; ++t) s = std::fma(x[r * k + t], b[t * w + j], s);
            y[r * n + j] = c ? s + c[j] : s;
        }
    return y;
}

TEST(RowKernels, NarrowProductSumsInItsOrderOnEverySetAndAnyRowSplit) {
    const std::int64_t m = 37;
    for (std::int64_t n : {1, 3, 16, 17, 33, 64}) {
        for (std::int64_t k : {1, 7, 32, 64, 128}) {
            const std::int64_t w = (n + 15) / 16 * 16;
            const std::vector<float> x = floats(m * k, -2, 2, 4);
            std::vector<float> b = floats(k * w, -1, 1, 5), c = floats(w, -3, 3, 6);
            for (std::int64_t t = 0; t < k; ++t)
                for (std::int64_t j = n; j < w; ++j) b[t * w + j] = 0.0f;
            for (const float* cp : {static_cast<const float*>(nullptr), static_cast<const float*>(c.data())}) {
                SCOPED_TRACE("n " + std::to_string(n) + " k " + std::to_string(k) + (cp ? " plus c" : ""));
                const std::vector<float> want = narrow_chain(x, m, k, b, w, n, cp);
                for (const auto* set : sets()) {
                    std::vector<float> y(m * n, -1.0f);
                    const mx::simd::NarrowArgs args{x.data(), k, k, b.data(), n, cp, y.data(), n};
                    set->narrow_product(args, 0, 5);
                    set->narrow_product(args, 5, m);
                    EXPECT_EQ(bits_of(y), bits_of(want)) << set->name;
                }
            }
        }
    }
}

// Many rows against a transposed weight with a bias row, and against a
// plain matrix: each row the kernel's chain, on one thread or all.
TEST(RowKernels, NarrowMatmulAndAddmmGiveTheChainOnAnyThreadCount) {
    const int m = 301, k = 48, n = 40;
    const std::vector<double> xv = mx_test::random_values(m * k, -2, 2, false, 7);
    const std::vector<double> wv = mx_test::random_values(n * k, -1, 1, false, 8);
    const std::vector<double> cv = mx_test::random_values(n, -1, 1, false, 9);
    const mx::array x = mx_test::make(xv, {m, k}, mx::float32), w = mx_test::make(wv, {n, k}, mx::float32);
    const mx::array c = mx_test::make(cv, {n}, mx::float32);
    const std::int64_t width = 48;
    std::vector<float> xf(xv.begin(), xv.end()), bt(k * width, 0.0f), cf(cv.begin(), cv.end());
    for (int t = 0; t < k; ++t)
        for (int j = 0; j < n; ++j) bt[t * width + j] = static_cast<float>(wv[j * k + t]);
    const std::vector<float> with_bias = narrow_chain(xf, m, k, bt, width, n, cf.data());
    const std::vector<float> plain = narrow_chain(xf, m, k, bt, width, n, nullptr);
    for (int threads : {1, 0}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        mx::cpu::set_thread_count(threads);
        const std::vector<double> a = mx_test::values(mx::addmm(c, x, mx::transpose(w)));
        const std::vector<double> p = mx_test::values(mx::matmul(x, mx::contiguous(mx::transpose(w))));
        EXPECT_EQ(bits_of(std::vector<float>(a.begin(), a.end())), bits_of(with_bias));
        EXPECT_EQ(bits_of(std::vector<float>(p.begin(), p.end())), bits_of(plain));
    }
}

}  // namespace row_kernels_test
