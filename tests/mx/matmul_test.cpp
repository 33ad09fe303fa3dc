// Products of many activation rows with a transposed 16-bit weight (a linear
// layer's [out, in] weight): each output is the float32 multiply-add chain
// over k in order, rounded once to the output type, on every instruction set
// and thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mx/ops.h"
#include "simd/simd.h"
#include "test_util.h"
#include "thread_pool.h"

namespace {

using namespace mx_test;

TEST(MxMatmul, ManyRowsTimesTransposedHalfWeightIsTheOrderedChain) {
    // Neither the rows, the weight rows nor k fill whole tiles or stretches.
    const int rows = 45, k = 300, n = 50;
    const float alpha = 0.5f, beta = 2.0f;  // exact scalings: one rounding either way
    const mx::simd::Isa best = mx::simd::kernels().isa;
    for (mx::Dtype dtype : {mx::bfloat16, mx::float16}) {
        mx::array x = make(random_values(rows * k, -1, 1, false, 51), {rows, k}, dtype);
        mx::array w = make(random_values(n * k, -1, 1, false, 52), {n, k}, dtype);
        mx::array c = make(random_values(rows * n, -1, 1, false, 53), {rows, n}, dtype);
        const auto xv = values(x), wv = values(w), cv = values(c);
        std::vector<double> product(rows * n), scaled(rows * n);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < n; ++j) {
                float acc = 0.0f;
                for (int t = 0; t < k; ++t)
                    acc = std::fma(static_cast<float>(xv[i * k + t]), static_cast<float>(wv[j * k + t]), acc);
                product[i * n + j] = stored(acc, dtype);
                scaled[i * n + j] = stored(alpha * acc + beta * static_cast<float>(cv[i * n + j]), dtype);
            }
        for (auto isa : {mx::simd::Isa::scalar, mx::simd::Isa::avx2, mx::simd::Isa::avx512}) {
            if (!mx::simd::use_isa(isa)) continue;
            for (int threads : {1, 0}) {
                SCOPED_TRACE(std::string(mx::dtype_name(dtype)) + " " + mx::simd::kernels().name + " threads " +
                             std::to_string(threads));
                mx::detail::set_thread_count(threads);
                EXPECT_EQ(values(mx::matmul(x, mx::transpose(w))), product);
                EXPECT_EQ(values(mx::addmm(c, x, mx::transpose(w), alpha, beta)), scaled);
            }
        }
        mx::simd::use_isa(best);
    }
    mx::detail::set_thread_count(0);
}

}  // namespace
