// Matrix products against plain loops: every row count a prompt reaches, and
// products of many activation rows with a transposed 16-bit weight (a linear
// layer's [out, in] weight), where each output is the float32 multiply-add
// chain over k in order, rounded once to the output type, on every
// instruction set and thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mx/ops.h"
#include "row_sweep.h"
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

// On the bfloat16 dot products a bfloat16 product with a transposed weight is
// the ordered chain over pairs of k (k odd: the last pair ends with a zero),
// bit for bit, on any thread count; float16 keeps the float32 chain.
TEST(MxMatmul, ManyBfloat16RowsAreThePairChainOnTheDotProducts) {
    if (!mx::simd::kernels_for(mx::simd::Isa::avx512_bf16)) GTEST_SKIP() << "no bfloat16 dot-product instructions";
    const int rows = 45, k = 301, n = 50;
    const mx::simd::Isa best = mx::simd::kernels().isa;
    mx::simd::use_isa(mx::simd::Isa::avx512_bf16);
    mx::array x = make(random_values(rows * k, -1, 1, false, 51), {rows, k}, mx::bfloat16);
    mx::array w = make(random_values(n * k, -1, 1, false, 52), {n, k}, mx::bfloat16);
    const auto chain = bf16_pair_chain(values(x), values(w), rows, k, n);
    for (int threads : {1, 0}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        mx::detail::set_thread_count(threads);
        const auto got = values(mx::matmul(x, mx::transpose(w)));
        for (std::size_t i = 0; i < chain.size(); ++i) ASSERT_EQ(got[i], stored(chain[i], mx::bfloat16)) << i;
    }
    mx::simd::use_isa(best);
    mx::detail::set_thread_count(0);
}

// A float32 decode-size product (up to 32 rows times a transposed weight)
// gives each row the bits of that row's own one-row product, whatever the
// row count and thread count: a verify pass over several tokens must leave
// the state that recomputing its first tokens leaves.
TEST(MxMatmul, DecodeSizeFloatRowsGetTheirOneRowBits) {
    const int k = 300, n = 77;
    mx::array x = make(random_values(32 * k, -1, 1, false, 61), {32, k}, mx::float32);
    mx::array w = make(random_values(n * k, -1, 1, false, 62), {n, k}, mx::float32);
    for (int threads : {1, 3, 16}) {
        mx::detail::set_thread_count(threads);
        std::vector<std::vector<double>> alone;
        for (int r = 0; r < 32; ++r) alone.push_back(values(mx::matmul(mx::slice(x, {r, 0}, {r + 1, k}), mx::transpose(w))));
        for (int m : {2, 4, 5, 17, 32}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + " rows " + std::to_string(m));
            const auto all = values(mx::matmul(mx::slice(x, {0, 0}, {m, k}), mx::transpose(w)));
            for (int r = 0; r < m; ++r)
                EXPECT_EQ(std::vector<double>(all.begin() + r * n, all.begin() + (r + 1) * n), alone[r]) << "row " << r;
        }
    }
    mx::detail::set_thread_count(0);
}

// Plain, transposed-weight and scaled-sum products for every row count from 1
// to 300, with inner and outer sizes that fill no tile, block or stretch
// (k 257 and 300 end inside a second stretch of 256 weight values).
enum class Form { plain, transposed, scaled_sum };

struct SweepCase {
    mx::Dtype dtype;
    Form form;
    int k, n;
};

std::string case_name(const testing::TestParamInfo<SweepCase>& info) {
    const SweepCase& c = info.param;
    const char* form = c.form == Form::plain ? "plain" : c.form == Form::transposed ? "transposed" : "addmm";
    return std::string(mx::dtype_name(c.dtype)) + "_" + form + "_k" + std::to_string(c.k) + "_n" + std::to_string(c.n);
}

class MxMatmulRows : public testing::TestWithParam<SweepCase> {};

TEST_P(MxMatmulRows, EveryRowCountMatchesPlainLoops) {
    const SweepCase& c = GetParam();
    const int rows = 300, k = c.k, n = c.n;
    const float alpha = 0.5f, beta = 2.0f;
    const unsigned seed = 100 + k + n;
    mx::array x = make(random_values(rows * k, -1, 1, false, seed), {rows, k}, c.dtype);
    mx::array w = make(random_values(n * k, -1, 1, false, seed + 1), {n, k}, c.dtype);  // [n, k]
    mx::array b = mx::contiguous(mx::transpose(w));                                      // the same as [k, n]
    mx::array bias = make(random_values(rows * n, -1, 1, false, seed + 2), {rows, n}, c.dtype);
    const auto xv = values(x), wv = values(w), cv = values(bias);
    const bool scaled = c.form == Form::scaled_sum;
    mx_test::RowReference ref(rows, n);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < n; ++j) {
            for (int t = 0; t < k; ++t) ref.add(i, j, (scaled ? alpha : 1.0) * xv[i * k + t] * wv[j * k + t]);
            if (scaled) ref.add(i, j, beta * cv[i * n + j]);
        }
    // A 16-bit weight stored as [n, k] rows goes through the weight product,
    // which gives the same bits on any thread count.
    const bool weight_rows = c.form != Form::plain && c.dtype != mx::float32;
    mx_test::sweep_rows(ref, {mx_test::output_eps(c.dtype), 1e-5}, weight_rows, [&](int m) {
        mx::array xm = mx::slice(x, {0, 0}, {m, k});
        switch (c.form) {
            case Form::plain: return values(mx::matmul(xm, b));
            case Form::transposed: return values(mx::matmul(xm, mx::transpose(w)));
            default: return values(mx::addmm(mx::slice(bias, {0, 0}, {m, n}), xm, mx::transpose(w), alpha, beta));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, MxMatmulRows,
    testing::Values(SweepCase{mx::float32, Form::plain, 257, 50}, SweepCase{mx::float32, Form::plain, 64, 200},
                    SweepCase{mx::float32, Form::transposed, 100, 13}, SweepCase{mx::float32, Form::scaled_sum, 300, 128},
                    SweepCase{mx::bfloat16, Form::plain, 100, 128}, SweepCase{mx::bfloat16, Form::transposed, 64, 200},
                    SweepCase{mx::bfloat16, Form::transposed, 257, 50}, SweepCase{mx::bfloat16, Form::transposed, 300, 1},
                    SweepCase{mx::bfloat16, Form::transposed, 100, 13}, SweepCase{mx::bfloat16, Form::scaled_sum, 257, 128},
                    SweepCase{mx::float16, Form::plain, 64, 13}, SweepCase{mx::float16, Form::transposed, 300, 128},
                    SweepCase{mx::float16, Form::transposed, 100, 50}, SweepCase{mx::float16, Form::scaled_sum, 64, 200}),
    case_name);

}  // namespace
