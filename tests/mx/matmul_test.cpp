// Matrix products against plain loops: every row count a prompt reaches, and
// products of many activation rows with a transposed 16-bit weight (a linear
// layer's [out, in] weight), where each output is the float32 multiply-add
// chain over k in order, rounded once to the output type, on every
// instruction set and thread count.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mx/ops.h"
#include "mx/quantized.h"
#include "row_sweep.h"
#include "simd/simd.h"
#include "simd/tile_layout.h"
#include "test_util.h"
#include "thread_pool.h"
#include "weight_gemm.h"

namespace matmul_test {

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
// bit for bit, on any thread count. On the matrix tiles it is the product
// within float32's bound, each row's bits its own whatever the row count or
// the thread count (45 rows: two panels, the second partial; 600: two
// blocks of rows; k 301: a stretch and a tail of an odd length, its weight
// rows copied as pairs; k 300: read in place but for the partial last tile
// of 50 rows).
TEST(MxMatmul, ManyBfloat16RowsAreThePairChainOnTheDotProducts) {
    if (!mx::simd::kernels_for(mx::simd::Isa::avx512_bf16)) GTEST_SKIP() << "no bfloat16 dot-product instructions";
    for (const int k : {301, 300}) {
        SCOPED_TRACE("k " + std::to_string(k));
        const int rows = 600, few = 45, n = 50;
        const mx::simd::Isa best = mx::simd::kernels().isa;
        mx::simd::use_isa(mx::simd::Isa::avx512_bf16);
        mx::array x = make(random_values(rows * k, -1, 1, false, 51), {rows, k}, mx::bfloat16);
        mx::array w = make(random_values(n * k, -1, 1, false, 52), {n, k}, mx::bfloat16);
        const mx::array x_few = mx::slice(x, {0, 0}, {few, k});
        const auto chain = bf16_pair_chain(values(x_few), values(w), few, k, n);
        const bool tiles = mx::detail::use_amx_tiles(false);
        for (int threads : {1, 0}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            mx::detail::set_thread_count(threads);
            const auto got = values(mx::matmul(x_few, mx::transpose(w)));
            for (std::size_t i = 0; i < chain.size(); ++i) ASSERT_EQ(got[i], stored(chain[i], mx::bfloat16)) << i;
        }
        mx::detail::use_amx_tiles(true);
        if (tiles) {
            mx::detail::set_thread_count(1);
            const auto all = values(mx::matmul(x, mx::transpose(w)));
            expect_bf16_product(all, values(x), values(w), rows, k, n);
            mx::detail::set_thread_count(0);
            EXPECT_EQ(values(mx::matmul(x, mx::transpose(w))), all);
            const auto first = values(mx::matmul(x_few, mx::transpose(w)));
            EXPECT_EQ(first, std::vector<double>(all.begin(), all.begin() + few * n));
        }
        mx::simd::use_isa(best);
        mx::detail::set_thread_count(0);
    }
}

// Code that shares a thread with the products (llama.cpp's own tile
// kernels) lays the thread's matrix tiles out once and counts on finding
// that layout again: a product on the tiles gives it back.
using mx::simd::TileLayout;
__attribute__((target("amx-tile"))) void load_tiles(const TileLayout* layout) { _tile_loadconfig(layout); }
__attribute__((target("amx-tile"))) void store_tiles(TileLayout* layout) {
    asm volatile("" ::: "memory");
    _tile_storeconfig(layout);
    asm volatile("" ::: "memory");
}
__attribute__((target("amx-tile"))) void release_tiles() { _tile_release(); }

TEST(MxMatmul, ProductsOnTheTilesGiveTheThreadItsTileLayoutBack) {
    if (!mx::simd::kernels_for(mx::simd::Isa::avx512_bf16) || !mx::detail::use_amx_tiles(true))
        GTEST_SKIP() << "no bfloat16 matrix tiles";
    const mx::simd::Isa best = mx::simd::kernels().isa;
    mx::simd::use_isa(mx::simd::Isa::avx512_bf16);
    mx::detail::set_thread_count(1);  // the product runs on this thread
    static const TileLayout theirs{1, 0, {}, {8, 0, 32}, {4, 0, 2}};
    mx::array x = make(random_values(64 * 96, -1, 1, false, 71), {64, 96}, mx::bfloat16);
    mx::array w = make(random_values(40 * 96, -1, 1, false, 72), {40, 96}, mx::bfloat16);
    // A prompt's product, then a few rows against a 4-bit weight (a verify
    // pass or a batched step).
    const auto q = mx::quantize(make(random_values(40 * 128, -1, 1, false, 73), {40, 128}, mx::float32), 64, 4);
    const mx::array few = make(random_values(3 * 128, -1, 1, false, 74), {3, 128}, mx::bfloat16);
    for (mx::array product :
         std::vector<mx::array>{mx::matmul(x, mx::transpose(w)), mx::quantized_matmul(few, q[0], q[1], q[2], true, 64, 4)}) {
        load_tiles(&theirs);
        product.eval();
        TileLayout after{};
        store_tiles(&after);
        release_tiles();
        EXPECT_EQ(std::memcmp(&after, &theirs, sizeof after), 0);
    }
    mx::simd::use_isa(best);
    mx::detail::set_thread_count(0);
}

// A float32 decode-size product (up to 32 rows times a transposed weight or
// a plain matrix) gives each row the bits of that row's own one-row product,
// whatever the row count and thread count: a verify pass over several tokens
// must leave the state that recomputing its first tokens leaves.
TEST(MxMatmul, DecodeSizeFloatRowsGetTheirOneRowBits) {
    const int k = 300, n = 77;
    mx::array x = make(random_values(32 * k, -1, 1, false, 61), {32, k}, mx::float32);
    mx::array w = make(random_values(n * k, -1, 1, false, 62), {n, k}, mx::float32);
    const auto wv = values(w), xv = values(x);
    for (bool plain : {false, true}) {
        const mx::array right = plain ? mx::contiguous(mx::transpose(w)) : mx::transpose(w);
        for (int threads : {1, 3, 16}) {
            mx::detail::set_thread_count(threads);
            std::vector<std::vector<double>> alone;
            for (int r = 0; r < 32; ++r) alone.push_back(values(mx::matmul(mx::slice(x, {r, 0}, {r + 1, k}), right)));
            // The scaled sum with an added matrix takes the same kernels.
            const mx::array c = mx::full({3, n}, 0.25f);
            const auto scaled = values(mx::addmm(c, mx::slice(x, {3, 0}, {6, k}), right, 0.5f, 2.0f));
            for (int j = 0; j < n; j += 19) {
                double want = 0;
                for (int t = 0; t < k; ++t) want += xv[5 * k + t] * wv[j * k + t];
                EXPECT_NEAR(alone[5][j], want, 1e-4) << "column " << j;
                EXPECT_NEAR(scaled[2 * n + j], 0.5 * want + 0.5, 1e-4) << "column " << j;
            }
            for (int m : {2, 4, 5, 17, 32}) {
                SCOPED_TRACE(std::string(plain ? "plain" : "transposed") + " threads " + std::to_string(threads) +
                             " rows " + std::to_string(m));
                const auto all = values(mx::matmul(mx::slice(x, {0, 0}, {m, k}), right));
                for (int r = 0; r < m; ++r)
                    EXPECT_EQ(std::vector<double>(all.begin() + r * n, all.begin() + (r + 1) * n), alone[r]) << "row " << r;
            }
        }
    }
    mx::detail::set_thread_count(0);
}

// A tall narrow matrix (few columns, many rows: the mixes of
// hyper-connections), plain or the transposed view of a wide weight, is
// summed in stretches of its rows: the sums stay those of plain loops, and the
// same bits at any row count and thread count.
TEST(MxMatmul, FewRowsTimesATallNarrowMatrixKeepTheirBits) {
    const int k = 5000, n = 24, rows = 5;
    const mx::array x = make(random_values(rows * k, -1, 1, false, 63), {rows, k}, mx::float32);
    const mx::array b = make(random_values(k * n, -1, 1, false, 64), {k, n}, mx::float32);
    const auto xv = values(x), bv = values(b);
    for (bool transposed : {false, true}) {
        const mx::array right = transposed ? mx::transpose(mx::contiguous(mx::transpose(b))) : b;
        std::vector<double> first;
        for (int threads : {1, 3, 0}) {
            SCOPED_TRACE(std::string(transposed ? "transposed" : "plain") + " threads " + std::to_string(threads));
            mx::detail::set_thread_count(threads);
            const auto all = values(mx::matmul(x, right));
            for (int r = 0; r < rows; ++r) {
                const auto alone = values(mx::matmul(mx::slice(x, {r, 0}, {r + 1, k}), right));
                EXPECT_EQ(std::vector<double>(all.begin() + r * n, all.begin() + (r + 1) * n), alone) << "row " << r;
                for (int j = 0; j < n; ++j) {
                    double want = 0;
                    for (int t = 0; t < k; ++t) want += xv[r * k + t] * bv[t * n + j];
                    EXPECT_NEAR(alone[j], want, 1e-3) << "row " << r << " column " << j;
                }
            }
            if (first.empty()) first = all;
            EXPECT_EQ(all, first);
        }
    }
    mx::detail::set_thread_count(0);
}

// One row times a transposed 16-bit weight of many stretches (the last one
// short), on any thread count, is the rows kernel's sum per weight row rounded
// once; the rows kernel reads a linear layer's transposed view as well.
TEST(MxMatmul, OneRowOverManyWeightStretchesIsTheRowsKernel) {
    const int k = 300, n = 1000;
    for (mx::Dtype type : {mx::bfloat16, mx::float16}) {
        mx::array x = make(random_values(k, -1, 1, false, 71), {1, k}, type);
        mx::array w = make(random_values(n * k, -1, 1, false, 72), {n, k}, type);
        mx::array wt = mx::transpose(w);
        wt.eval();
        const auto xv = values(x);
        const std::vector<float> xf(xv.begin(), xv.end());
        std::vector<float> rows(n), columns(n);
        mx::HalfRows(w).product(xf.data(), 1, 0, n, rows.data(), n);
        mx::HalfRows::columns(wt).product(xf.data(), 1, 0, n, columns.data(), n);
        EXPECT_EQ(rows, columns);
        std::vector<double> want;
        for (float v : rows) want.push_back(values(mx::astype(mx::array(v), type))[0]);
        for (int threads : {1, 3, 16}) {
            mx::detail::set_thread_count(threads);
            EXPECT_EQ(values(mx::matmul(x, wt)), want) << mx::dtype_name(type) << ", threads " << threads;
        }
        EXPECT_THROW(mx::HalfRows::columns(w), std::invalid_argument);
    }
    mx::detail::set_thread_count(0);
}

// Batches of few-row products run as one job over every batch's column
// stretches: each batch still gets the bits of its own product, with the
// right operand batched or broadcast, plain or transposed, on any thread
// count.
TEST(MxMatmul, SmallBatchedProductsEqualEachBatchAlone) {
    const int batches = 40, k = 130, n = 70;
    struct Case {
        const char* what;
        int m;
        bool broadcast, transposed;
    };
    const Case cases[] = {{"one row", 1, false, false}, {"three rows, shared right", 3, true, false},
                          {"one row, transposed right", 1, false, true}};
    for (const Case& c : cases) {
        mx::array a = make(random_values(batches * c.m * k, -1, 1, false, 71), {batches, c.m, k}, mx::float32);
        const int right_batches = c.broadcast ? 1 : batches;
        // As stored: [k, n] per batch, or [n, k] (a linear layer's weight).
        const mx::array stored_b = make(random_values(right_batches * k * n, -1, 1, false, 72),
                                        c.transposed ? mx::Shape{right_batches, n, k} : mx::Shape{right_batches, k, n},
                                        mx::float32);
        const mx::array b = c.transposed ? mx::transpose(stored_b, {0, 2, 1}) : stored_b;
        auto right_of = [&](int j) {
            const int rows = c.transposed ? n : k, cols = c.transposed ? k : n;
            mx::array one = mx::reshape(mx::slice(stored_b, {j, 0, 0}, {j + 1, rows, cols}), {rows, cols});
            return c.transposed ? mx::transpose(one) : one;
        };
        const auto av = values(a), bv = values(mx::contiguous(b));
        for (int threads : {1, 3, 16}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            mx::detail::set_thread_count(threads);
            const auto all = values(mx::matmul(a, b));
            ASSERT_EQ(all.size(), static_cast<std::size_t>(batches * c.m * n));
            for (int i = 0; i < batches; ++i) {
                const int j = c.broadcast ? 0 : i;
                mx::array ai = mx::reshape(mx::slice(a, {i, 0, 0}, {i + 1, c.m, k}), {c.m, k});
                const auto alone = values(mx::matmul(ai, right_of(j)));
                EXPECT_EQ(std::vector<double>(all.begin() + i * c.m * n, all.begin() + (i + 1) * c.m * n), alone)
                    << "batch " << i;
                for (int r = 0; r < c.m; ++r) {
                    double want = 0;
                    for (int t = 0; t < k; ++t) want += av[(i * c.m + r) * k + t] * bv[(j * k + t) * n + 5];
                    EXPECT_NEAR(all[(i * c.m + r) * n + 5], want, 1e-4) << "batch " << i << " row " << r;
                }
            }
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
    }, 1, std::nullopt, c.dtype == mx::bfloat16);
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

}  // namespace matmul_test
