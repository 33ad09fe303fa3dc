// Quantization layouts, round trips, quantized and gathered products against
// float loops written here.
#include "mx/quantized.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <numeric>
#include <span>
#include <vector>

#include "base/switches.h"
#include "mx/ops.h"
#include "plain_quantized.h"
#include "row_sweep.h"
#include "simd/simd.h"
#include "test_util.h"
#include "thread_pool.h"
#include "weight_gemm.h"

namespace quantized_test {

using mx_test::Mode;
using mx_test::group_scale;
using mx_test::plain_weights;
using mx_test::values;

mx::array normal(mx::Shape shape, unsigned seed, mx::Dtype dtype = mx::float32) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::size_t count = 1;
    for (int d : shape) count *= static_cast<std::size_t>(d);
    std::vector<double> v(count);
    for (auto& x : v) x = dist(gen);
    return mx_test::make(v, shape, dtype);
}

std::vector<Mode> all_modes() {
    std::vector<Mode> m;
    for (int bits : {2, 3, 4, 5, 6, 8})
        for (int group : {32, 64, 128}) m.push_back({"affine", bits, group});
    m.push_back({"mxfp4", 4, 32});
    m.push_back({"mxfp8", 8, 32});
    m.push_back({"nvfp4", 4, 16});
    return m;
}

std::string label(const Mode& m) { return m.name + " bits " + std::to_string(m.bits) + " group " + std::to_string(m.group); }

// The biases of quantize's result, where the mode has them.
std::optional<mx::array> biasesOf(const std::vector<mx::array>& q) {
    return q.size() > 2 ? std::optional(q[2]) : std::nullopt;
}

mx::array dequant(const std::vector<mx::array>& q, const Mode& m, mx::Dtype dtype = mx::float32) {
    return mx::dequantize(q[0], q[1], biasesOf(q), m.group, m.bits, m.name, dtype);
}

TEST(Quantized, PackedWordsOfOddWidthsFollowOneBitStream) {
    // Row of 32 codes; words built by hand from the bit stream (value i at
    // bits [i * bits, (i + 1) * bits)).
    struct Case {
        int bits;
        std::vector<std::uint32_t> words;
        int (*code)(int);
    };
    std::vector<Case> cases = {
        {3, {0x88fac688u, 0xc688fac6u, 0xfac688fau}, [](int i) { return i % 8; }},
        {5, {0x87cab8e0u, 0x469bf88au, 0xfaf048b7u, 0xe80ea6c2u, 0xcc964ed9u}, [](int i) { return (i * 7) % 32; }},
        {6, {0x543ca140u, 0x2b688de6u, 0x2c607cdfu, 0x647da550u, 0x2f78ceeau, 0x6d644c1cu},
         [](int i) { return (i * 5) % 64; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        int words = static_cast<int>(c.words.size());
        mx::array wq(c.words.data(), {1, words});
        mx::array scales = mx::ones({1, 1}), biases = mx::zeros({1, 1});
        auto d = values(mx::dequantize(wq, scales, biases, 32, c.bits, "affine"));
        ASSERT_EQ(d.size(), 32u);
        for (int i = 0; i < 32; ++i) EXPECT_EQ(d[i], c.code(i)) << i;

        // A row whose codes are exact quantizes to the same words: with the
        // code range present, scale 1 and bias 0.
        std::vector<float> row(32);
        for (int i = 0; i < 32; ++i) row[i] = static_cast<float>(c.code(i));
        row[0] = 0.0f;
        row[1] = static_cast<float>((1 << c.bits) - 1);
        std::vector<std::uint32_t> expect = c.words;
        // Fix the first two codes in the expected words.
        expect[0] = (expect[0] & ~((1u << (2 * c.bits)) - 1u)) | (static_cast<std::uint32_t>((1 << c.bits) - 1) << c.bits);
        auto q = mx::quantize(mx::array(row.data(), {1, 32}), 32, c.bits, "affine");
        ASSERT_EQ(q.size(), 3u);
        EXPECT_EQ(q[0].shape(), (mx::Shape{1, words}));
        q[0].eval();
        for (int w = 0; w < words; ++w) EXPECT_EQ(q[0].data<std::uint32_t>()[w], expect[w]) << "word " << w;
        EXPECT_EQ(values(q[1])[0], 1.0);
        EXPECT_EQ(values(q[2])[0], 0.0);
    }
}

TEST(Quantized, FourBitCodesStartAtTheLeastSignificantNibble) {
    std::uint32_t word = 0x76543210u;
    mx::array wq(&word, {1, 1});
    // 32 values need 4 words; fill the rest with 0xF.
    std::vector<std::uint32_t> words = {word, 0xffffffffu, 0xffffffffu, 0xffffffffu};
    mx::array w4(words.data(), {1, 4});
    auto d = values(mx::dequantize(w4, mx::full({1, 1}, mx::array(2.0f)), mx::full({1, 1}, mx::array(-1.0f)), 32, 4));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(d[i], 2.0 * i - 1.0);
    EXPECT_EQ(d[8], 29.0);
}

TEST(Quantized, RoundTripStaysWithinEachFormatsBound) {
    mx::array w = normal({6, 256}, 7);
    auto wv = values(w);
    for (const Mode& m : all_modes()) {
        SCOPED_TRACE(label(m));
        auto q = mx::quantize(w, m.group, m.bits, m.name);
        ASSERT_EQ(q.size(), m.name == "affine" ? 3u : 2u);
        EXPECT_EQ(q[0].dtype(), mx::uint32);
        EXPECT_EQ(q[0].shape(), (mx::Shape{6, 256 * m.bits / 32}));
        EXPECT_EQ(q[1].shape(), (mx::Shape{6, 256 / m.group}));
        EXPECT_EQ(q[1].dtype(), m.name == "affine" ? mx::float32 : mx::uint8);
        auto d = values(dequant(q, m));
        auto s = values(q[1]);
        double worst = 0.0;
        for (std::size_t i = 0; i < wv.size(); ++i) {
            std::size_t row = i / 256, g = (i % 256) / m.group;
            double scale = group_scale(m, s[row * (256 / m.group) + g]);
            double bound = m.name == "affine"  ? 0.5 * scale * (1 + 1e-5) + 1e-6
                           : m.name == "mxfp4" ? 2.0 * scale
                           : m.name == "mxfp8" ? 0.125 * std::fabs(wv[i]) + std::ldexp(scale, -9)
                                               : 1.5 * scale;
            worst = std::max(worst, std::fabs(d[i] - wv[i]) / bound);
        }
        EXPECT_LE(worst, 1.0);
    }
}

TEST(Quantized, NonFiniteValuesSpoilOnlyTheirOwnGroup) {
    std::vector<float> w(128);
    for (int i = 0; i < 128; ++i) w[i] = static_cast<float>(i % 16) / 4.0f;
    w[3] = NAN;
    w[40] = INFINITY;
    for (const Mode& m : {Mode{"affine", 4, 32}, Mode{"mxfp4", 4, 32}, Mode{"mxfp8", 8, 32}}) {
        SCOPED_TRACE(label(m));
        auto d = values(dequant(mx::quantize(mx::array(w.data(), {1, 128}), m.group, m.bits, m.name), m));
        for (int i = 64; i < 128; ++i) EXPECT_NEAR(d[i], w[i], 1.0) << i;  // the formats' bound at scale 0.5
    }
}

TEST(Quantized, HalfWeightsKeepTheirTypeForScales) {
    mx::array w = normal({4, 64}, 3, mx::bfloat16);
    auto q = mx::quantize(w, 64, 8);
    EXPECT_EQ(q[1].dtype(), mx::bfloat16);
    EXPECT_EQ(q[2].dtype(), mx::bfloat16);
    mx::array d = mx::dequantize(q[0], q[1], q[2], 64, 8);
    EXPECT_EQ(d.dtype(), mx::bfloat16);
    auto dv = values(d), wv = values(w);
    for (std::size_t i = 0; i < wv.size(); ++i) EXPECT_NEAR(dv[i], wv[i], 0.03) << i;
}

// out [m, n] = x [m, k] @ w.T (or @ w) in double.
// The product and the sum of its terms' magnitudes.
std::pair<std::vector<double>, std::vector<double>> reference(const std::vector<double>& x, const std::vector<double>& w,
                                                              int m, int k, int n, bool transpose) {
    std::vector<double> out(m * n, 0.0), mag(m * n, 0.0);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            for (int t = 0; t < k; ++t) {
                const double term = x[i * k + t] * (transpose ? w[j * k + t] : w[t * n + j]);
                out[i * n + j] += term;
                mag[i * n + j] += std::fabs(term);
            }
    return {out, mag};
}

TEST(Quantized, MatmulEqualsDequantizeThenMatmul) {
    const int k = 128, n = 128;
    for (const Mode& m : all_modes()) {
        if (m.name == "affine" && m.group != 64 && m.bits != 3) continue;  // groups are covered by the round trip
        for (bool transpose : {true, false})
            for (int rows : {1, 3, 40}) {
                for (mx::Dtype xt : {mx::float32, mx::bfloat16}) {
                    SCOPED_TRACE(label(m) + (transpose ? " transposed" : " plain") + " rows " + std::to_string(rows) +
                                 " " + std::string(mx::dtype_name(xt)));
                    mx::array w = transpose ? normal({n, k}, 11, xt) : normal({k, n}, 11, xt);
                    auto q = mx::quantize(w, m.group, m.bits, m.name);
                    auto wd = values(dequant(q, m));
                    mx::array x = normal({rows, k}, 5, xt);
                    std::optional<mx::array> biases;
                    if (q.size() == 3) biases = q[2];
                    mx::array y = mx::quantized_matmul(x, q[0], q[1], biases, transpose, m.group, m.bits, m.name);
                    EXPECT_EQ(y.dtype(), xt);
                    ASSERT_EQ(y.shape(), (mx::Shape{rows, n}));
                    auto yv = values(y), xv = values(x);
                    const auto [ref, mag] = reference(xv, wd, rows, k, n, transpose);
                    // bfloat16: the output's rounding, and on the dot-product
                    // path the weight's rounding to bfloat16 in every term.
                    for (std::size_t i = 0; i < ref.size(); ++i) {
                        const double bound = xt == mx::float32 ? 2e-4 * (1 + std::fabs(ref[i]))
                                                               : std::ldexp(1.0, -8) * (std::fabs(ref[i]) + mag[i]);
                        EXPECT_NEAR(yv[i], ref[i], bound) << i;
                    }
                }
            }
    }
}

// y[i, j] as one float32 multiply-add chain over k in order, from zero.
std::vector<float> fma_chain(const std::vector<double>& x, const std::vector<double>& w, int m, int k, int n) {
    std::vector<float> y(static_cast<std::size_t>(m) * n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            float acc = 0.0f;
            for (int t = 0; t < k; ++t)
                acc = std::fma(static_cast<float>(x[i * k + t]), static_cast<float>(w[j * k + t]), acc);
            y[i * n + j] = acc;
        }
    return y;
}

// The many-row product: tiles of x rows and weight rows that do not divide
// the shape, and weight stretches that end inside the row (k = 640), give
// each output the ordered multiply-add chain, bit for bit (rounded once to
// bfloat16 for bfloat16 rows), on every instruction set and thread count.
TEST(Quantized, ManyRowProductIsTheOrderedMultiplyAddChain) {
    const int rows = 45, k = 640, n = 50;
    const std::vector<Mode> modes = {{"affine", 4, 64}, {"affine", 3, 32}, {"affine", 8, 128}, {"mxfp4", 4, 32},
                                     {"nvfp4", 4, 16}};
    const mx::simd::Isa best = mx::simd::kernels().isa;
    for (const Mode& m : modes) {
        // bfloat16 weights, so that bfloat16 rows give bfloat16 results.
        auto q = mx::quantize(normal({n, k}, 42, mx::bfloat16), m.group, m.bits, m.name);
        std::optional<mx::array> biases;
        if (q.size() == 3) biases = q[2];
        const auto wd = values(dequant(q, m));
        for (mx::Dtype xt : {mx::float32, mx::bfloat16}) {
            mx::array x = normal({rows, k}, 41, xt);
            const auto chain = fma_chain(values(x), wd, rows, k, n);
            for (auto isa : {mx::simd::Isa::scalar, mx::simd::Isa::avx2, mx::simd::Isa::avx512}) {
                if (!mx::simd::use_isa(isa)) continue;
                for (int threads : {1, 0}) {
                    SCOPED_TRACE(label(m) + " " + std::string(mx::dtype_name(xt)) + " " + mx::simd::kernels().name + " threads " +
                                 std::to_string(threads));
                    mx::detail::set_thread_count(threads);
                    mx::array y = mx::quantized_matmul(x, q[0], q[1], biases, true, m.group, m.bits, m.name);
                    ASSERT_EQ(y.dtype(), xt);
                    auto got = values(y);
                    for (std::size_t i = 0; i < chain.size(); ++i) ASSERT_EQ(got[i], mx_test::stored(chain[i], xt)) << i;
                }
            }
            mx::simd::use_isa(best);
        }
    }
    mx::detail::set_thread_count(0);
}

// On the bfloat16 dot products the many-row product of bfloat16 rows is the
// ordered chain over pairs of k with the weight rounded to bfloat16, bit for
// bit, on any thread count; float32 rows keep the float32 chain. 600 rows
// take two blocks of rows. On the matrix tiles the bfloat16 rows get the
// product within float32's bound, and the same bits on any thread count.
TEST(Quantized, ManyBfloat16RowsAreThePairChainOnTheDotProducts) {
    if (!mx::simd::kernels_for(mx::simd::Isa::avx512_bf16)) GTEST_SKIP() << "no bfloat16 dot-product instructions";
    const int k = 640, n = 50;
    const mx::simd::Isa best = mx::simd::kernels().isa;
    mx::simd::use_isa(mx::simd::Isa::avx512_bf16);
    for (const Mode& m : std::vector<Mode>{{"affine", 4, 64}, {"affine", 3, 32}, {"affine", 8, 128}, {"nvfp4", 4, 16}}) {
        const int rows = m.bits == 4 && m.group == 64 ? 600 : 45;
        auto q = mx::quantize(normal({n, k}, 42, mx::bfloat16), m.group, m.bits, m.name);
        std::optional<mx::array> biases;
        if (q.size() == 3) biases = q[2];
        const auto wd = values(dequant(q, m));
        mx::array x = normal({rows, k}, 41, mx::bfloat16);
        const auto chain = mx_test::bf16_pair_chain(values(x), wd, rows, k, n);
        mx::array xf = mx::astype(x, mx::float32);
        const auto f32_chain = fma_chain(values(xf), wd, rows, k, n);
        auto product = [&](const mx::array& rows_of) {
            return values(mx::quantized_matmul(rows_of, q[0], q[1], biases, true, m.group, m.bits, m.name));
        };
        const bool tiles = mx::detail::use_amx_tiles(false);
        for (int threads : {1, 0}) {
            SCOPED_TRACE(label(m) + " threads " + std::to_string(threads));
            mx::detail::set_thread_count(threads);
            const auto got = product(x);
            for (std::size_t i = 0; i < chain.size(); ++i) ASSERT_EQ(got[i], mx_test::stored(chain[i], mx::bfloat16)) << i;
            const auto got_f32 = product(xf);
            for (std::size_t i = 0; i < chain.size(); ++i) ASSERT_EQ(got_f32[i], f32_chain[i]) << i;
        }
        mx::detail::use_amx_tiles(true);
        if (tiles) {
            SCOPED_TRACE(label(m) + " on the tiles");
            mx::detail::set_thread_count(1);
            const auto one = product(x);
            mx_test::expect_bf16_product(one, values(x), wd, rows, k, n);
            mx::detail::set_thread_count(0);
            EXPECT_EQ(product(x), one);
        }
    }
    mx::simd::use_isa(best);
    mx::detail::set_thread_count(0);
}

// Every format, bit width and group size, for every row count from 1 to 300
// (the matrix-vector kernel up to 16 rows, the weight product beyond), with
// inner sizes that are awkward multiples of the group (some ending inside a
// second stretch of 256 values) and outer sizes that fill no block.
struct SweepCase {
    Mode mode;
    mx::Dtype dtype;  // of the rows and of the weight quantized
    int k, n;
    bool transpose;  // weight [n, k]; otherwise [k, n], quantized along n
};

// "affine4_g64", "nvfp4": a format as a test name takes it.
std::string format_name(const Mode& m) {
    return m.name == "affine" ? "affine" + std::to_string(m.bits) + "_g" + std::to_string(m.group) : m.name;
}

std::string sweep_name(const testing::TestParamInfo<SweepCase>& info) {
    const SweepCase& c = info.param;
    return format_name(c.mode) + "_" + std::string(mx::dtype_name(c.dtype)) + "_k" + std::to_string(c.k) + "_n" + std::to_string(c.n) +
           (c.transpose ? "" : "_plain");
}

class QuantizedRows : public testing::TestWithParam<SweepCase> {};

TEST_P(QuantizedRows, EveryRowCountMatchesPlainLoops) {
    const SweepCase& c = GetParam();
    const int rows = 300, k = c.k, n = c.n;
    const int w_rows = c.transpose ? n : k, w_cols = c.transpose ? k : n;
    auto q = mx::quantize(normal({w_rows, w_cols}, 60 + k + n, c.dtype), c.mode.group, c.mode.bits, c.mode.name);
    std::optional<mx::array> biases;
    if (q.size() == 3) biases = q[2];
    const auto w = plain_weights(q, c.mode, w_rows, w_cols);
    mx::array x = normal({rows, k}, 61 + k + n, c.dtype);
    const auto xv = values(x);
    mx_test::RowReference ref(rows, n);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < n; ++j)
            for (int t = 0; t < k; ++t)
                ref.add(i, j, xv[i * k + t] * (c.transpose ? w[j * k + t] : w[t * n + j]));
    // Weights stored as [n, k] rows promise the same bits on any thread count;
    // on the bfloat16 dot products every term carries the weight's rounding
    // to bfloat16.
    const mx_test::Tolerance f32{mx_test::output_eps(c.dtype), 1e-5};
    mx_test::sweep_rows(ref, f32, c.transpose, [&](int m) {
        return values(mx::quantized_matmul(mx::slice(x, {0, 0}, {m, k}), q[0], q[1], biases, c.transpose,
                                           c.mode.group, c.mode.bits, c.mode.name));
    }, 1, mx_test::Tolerance{f32.out_eps, std::ldexp(1.0, -8) + 1e-5}, c.dtype == mx::bfloat16);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, QuantizedRows,
    testing::Values(
        SweepCase{{"affine", 2, 32}, mx::float32, 96, 50, true}, SweepCase{{"affine", 2, 64}, mx::bfloat16, 320, 13, true},
        SweepCase{{"affine", 2, 128}, mx::float16, 384, 1, true},
        SweepCase{{"affine", 3, 32}, mx::bfloat16, 288, 128, true}, SweepCase{{"affine", 3, 64}, mx::float32, 192, 13, true},
        SweepCase{{"affine", 3, 128}, mx::float32, 384, 50, true}, SweepCase{{"affine", 3, 64}, mx::float32, 257, 192, false},
        SweepCase{{"affine", 4, 32}, mx::float16, 96, 200, true}, SweepCase{{"affine", 4, 64}, mx::bfloat16, 320, 50, true},
        SweepCase{{"affine", 4, 128}, mx::float32, 384, 128, true}, SweepCase{{"affine", 4, 64}, mx::bfloat16, 100, 320, false},
        SweepCase{{"affine", 5, 32}, mx::float32, 160, 13, true}, SweepCase{{"affine", 5, 64}, mx::float16, 192, 50, true},
        SweepCase{{"affine", 5, 128}, mx::bfloat16, 384, 1, true},
        SweepCase{{"affine", 6, 32}, mx::bfloat16, 96, 50, true}, SweepCase{{"affine", 6, 64}, mx::float32, 320, 128, true},
        SweepCase{{"affine", 6, 128}, mx::float16, 384, 13, true},
        SweepCase{{"affine", 8, 32}, mx::float32, 288, 13, true}, SweepCase{{"affine", 8, 64}, mx::bfloat16, 192, 200, true},
        SweepCase{{"affine", 8, 128}, mx::float16, 384, 50, true}, SweepCase{{"affine", 8, 32}, mx::float16, 13, 96, false},
        SweepCase{{"mxfp4", 4, 32}, mx::bfloat16, 288, 50, true}, SweepCase{{"mxfp4", 4, 32}, mx::float32, 50, 96, false},
        SweepCase{{"mxfp8", 8, 32}, mx::float16, 160, 128, true}, SweepCase{{"nvfp4", 4, 16}, mx::bfloat16, 272, 13, true},
        SweepCase{{"nvfp4", 4, 16}, mx::float32, 112, 50, true}),
    sweep_name);

TEST(Quantized, MatmulKeepsLeadingDimensions) {
    mx::array w = normal({32, 64}, 2);
    auto q = mx::quantize(w, 32, 4);
    mx::array x = normal({2, 3, 64}, 9);
    mx::array y = mx::quantized_matmul(x, q[0], q[1], q[2], true, 32, 4);
    EXPECT_EQ(y.shape(), (mx::Shape{2, 3, 32}));
    auto flat = values(mx::quantized_matmul(mx::reshape(x, {6, 64}), q[0], q[1], q[2], true, 32, 4));
    EXPECT_EQ(values(y), flat);
}

TEST(Quantized, BadArgumentsAreRefused) {
    mx::array w = normal({4, 64}, 1);
    auto q = mx::quantize(w, 32, 4);
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    std::vector<Case> cases = {
        {"bits 7", [&] { mx::quantize(w, 32, 7); }},
        {"group 48", [&] { mx::quantize(w, 48, 4); }},
        {"mxfp4 group 64", [&] { mx::quantize(w, 64, 4, "mxfp4"); }},
        {"unknown mode", [&] { mx::quantize(w, 32, 4, "int4"); }},
        {"width not a group multiple", [&] { mx::quantize(normal({2, 40}, 1), 32, 4); }},
        {"integer weight", [&] { mx::quantize(mx::zeros({2, 64}, mx::int32), 32, 4); }},
        {"affine without biases", [&] { mx::dequantize(q[0], q[1], std::nullopt, 32, 4); }},
        {"scales of the wrong shape", [&] { mx::dequantize(q[0], mx::ones({4, 3}), mx::zeros({4, 3}), 32, 4); }},
        {"inner size mismatch", [&] { mx::quantized_matmul(normal({1, 32}, 1), q[0], q[1], q[2], true, 32, 4); }},
        {"other bits than packed", [&] { mx::quantized_matmul(normal({1, 64}, 1), q[0], q[1], q[2], true, 32, 8); }},
    };
    for (const auto& c : cases) EXPECT_THROW(c.call(), std::invalid_argument) << c.what;
}

// A decode step of up to 32 sequences multiplies their rows together: each
// row must get exactly the bits of its own one-row product, in every format,
// for row counts that fill no kernel block, on any thread count. Dense
// bfloat16 and float16 weights held transposed (a linear layer) likewise.
TEST(Quantized, DecodeRowsGetTheBitsOfTheirOwnProduct) {
    const int k = 320, n = 75;
    const mx::array x = normal({32, k}, 7, mx::bfloat16);
    auto one_by_one = [&](int m, const std::function<mx::array(const mx::array&)>& product) {
        std::vector<double> out;
        for (int r = 0; r < m; ++r) {
            const auto row = values(product(mx::slice(x, {r, 0}, {r + 1, k})));
            out.insert(out.end(), row.begin(), row.end());
        }
        return out;
    };
    std::vector<std::pair<std::string, std::function<mx::array(const mx::array&)>>> products;
    for (const Mode& m : all_modes()) {
        if (k % m.group != 0) continue;
        auto q = mx::quantize(normal({n, k}, 8, mx::bfloat16), m.group, m.bits, m.name);
        std::optional<mx::array> biases;
        if (q.size() == 3) biases = q[2];
        products.emplace_back(label(m), [q, biases, m](const mx::array& rows) {
            return mx::quantized_matmul(rows, q[0], q[1], biases, true, m.group, m.bits, m.name);
        });
    }
    for (mx::Dtype t : {mx::bfloat16, mx::float16}) {
        const mx::array w = normal({n, k}, 9, t);
        products.emplace_back("dense " + std::string(mx::dtype_name(t)), [w, t](const mx::array& rows) {
            return mx::matmul(mx::astype(rows, t), mx::transpose(w));
        });
        // Rows of 300 values end in a partial block of 16.
        const mx::array short_w = normal({n, 300}, 10, t);
        products.emplace_back("dense k 300 " + std::string(mx::dtype_name(t)), [short_w, t](const mx::array& rows) {
            return mx::matmul(mx::astype(mx::slice(rows, {0, 0}, {rows.shape(0), 300}), t), mx::transpose(short_w));
        });
    }
    // Few bfloat16 rows on the float kernels and, where the processor has
    // them, on the bfloat16 dot products (MX_ROW_DOTS), whichever this
    // processor would pick; the two give 4-bit rows other bits.
    std::vector<bool> choices = {false};
    if (mx::simd::kernels().qmv_bf16) choices.push_back(true);
    const std::string four_bit = label({"affine", 4, 64});
    const auto& four_bit_product =
        std::find_if(products.begin(), products.end(), [&](const auto& p) { return p.first == four_bit; })->second;
    std::vector<std::vector<double>> first_rows;
    for (bool dots : choices) {
        base::Switches chosen = base::switches();
        chosen.mx_row_dots = dots;
        const base::ScopedSwitches scoped(chosen);
        first_rows.push_back(values(four_bit_product(mx::slice(x, {0, 0}, {1, k}))));
        for (const auto& [name, product] : products) {
            for (int threads : {1, 3, 0}) {
                mx::detail::set_thread_count(threads);
                for (int m : {2, 3, 7, 9, 16, 17, 31, 32}) {
                    SCOPED_TRACE(name + " threads " + std::to_string(threads) + " rows " + std::to_string(m) +
                                 (dots ? " on the dot products" : ""));
                    ASSERT_EQ(values(product(mx::slice(x, {0, 0}, {m, k}))), one_by_one(m, product));
                }
            }
        }
    }
    if (choices.size() == 2) {
        EXPECT_NE(first_rows[0], first_rows[1]) << four_bit;
    }
    mx::detail::set_thread_count(0);
}

// One activation row against a weight of many rows: the threads claim tiles
// of rows whose size follows the thread count, and each output keeps the
// bits it gets at one thread, on any thread count, and those of the product
// of its own block of weight rows (blocks of 37, fitting no tile).
TEST(Quantized, OneRowKeepsItsBitsHoweverTheWeightRowsAreCut) {
    const int k = 256, n = 2003, block = 37;
    for (mx::Dtype t : {mx::bfloat16, mx::float32}) {
        const mx::array x = normal({1, k}, 11, t);
        for (const Mode& m : std::vector<Mode>{{"affine", 4, 64}, {"affine", 8, 32}, {"mxfp4", 4, 32}}) {
            auto q = mx::quantize(normal({n, k}, 12, mx::bfloat16), m.group, m.bits, m.name);
            auto rows = [](const mx::array& a, int r0, int r1) { return mx::slice(a, {r0, 0}, {r1, a.shape(1)}); };
            auto product = [&](int r0, int r1) {
                std::optional<mx::array> biases;
                if (q.size() == 3) biases = rows(q[2], r0, r1);
                return values(mx::quantized_matmul(x, rows(q[0], r0, r1), rows(q[1], r0, r1), biases, true, m.group,
                                                   m.bits, m.name));
            };
            mx::detail::set_thread_count(1);
            std::vector<double> blocks;
            for (int r = 0; r < n; r += block) {
                const std::vector<double> part = product(r, std::min(n, r + block));
                blocks.insert(blocks.end(), part.begin(), part.end());
            }
            for (int threads : {1, 2, 3, 7, 0}) {
                SCOPED_TRACE(label(m) + " " + std::string(mx::dtype_name(t)) + " threads " + std::to_string(threads));
                mx::detail::set_thread_count(threads);
                ASSERT_EQ(product(0, n), blocks);
            }
        }
    }
    mx::detail::set_thread_count(0);
}

// A process that prefers the matrix tiles (a server of several requests at
// once) puts few bfloat16 rows against a model's own weights on them (the
// dot products' family, as MX_ROW_DOTS=1 does), whatever the one-row probe
// finds; a stack of experts keeps the probe's choice, as does every weight
// of a process that does not prefer them.
TEST(Quantized, ProcessesPreferringTheTilesPutModelWeightsOnThem) {
    if (!mx::simd::kernels().qmv_bf16 || !mx::detail::use_amx_tiles(true)) GTEST_SKIP() << "no matrix tiles here";
    const int k = 256, n = 64;
    const mx::array w = normal({n, k}, 41);
    const auto matrix = mx::quantize(w, 64, 4), stack = mx::quantize(mx::reshape(w, {1, n, k}), 64, 4);
    const mx::array x = normal({1, k}, 42, mx::bfloat16);
    const std::uint32_t zero = 0;
    const mx::array index(&zero, {1});
    auto products = [&](std::optional<bool> dots) {
        base::Switches chosen = base::switches();
        chosen.mx_row_dots = dots;
        const base::ScopedSwitches scoped(chosen);
        return std::pair{values(mx::quantized_matmul(x, matrix[0], matrix[1], matrix[2], true, 64, 4)),
                         values(mx::gather_qmm(mx::reshape(x, {1, 1, k}), stack[0], stack[1], stack[2], index, index,
                                               true, 64, 4))};
    };
    const auto [matrix_dots, stack_dots] = products(true);
    const auto [matrix_floats, stack_floats] = products(false);
    ASSERT_EQ(matrix_dots, stack_dots);
    ASSERT_NE(matrix_dots, matrix_floats);
    const auto [matrix_plain, stack_plain] = products(std::nullopt);
    EXPECT_EQ(matrix_plain, stack_plain);
    mx::set_row_tiles_preferred(true);
    const auto [matrix_preferred, stack_preferred] = products(std::nullopt);
    mx::set_row_tiles_preferred(false);
    EXPECT_EQ(matrix_preferred, matrix_dots);
    EXPECT_EQ(stack_preferred, stack_plain);
}

TEST(Quantized, GatherQmmEqualsPerRowProducts) {
    const int experts = 4, k = 64, n = 24, m = 2;
    mx::array w = normal({experts, n, k}, 21);
    auto q = mx::quantize(w, 32, 4);
    mx::array x = normal({5, m, k}, 22, mx::bfloat16);
    std::vector<std::uint32_t> lhs = {0, 1, 2, 3, 4, 4}, rhs_sorted = {0, 0, 1, 3, 3, 3}, rhs_mixed = {3, 0, 3, 1, 0, 3};
    for (const auto* rhs : {&rhs_sorted, &rhs_mixed}) {
        bool sorted = rhs == &rhs_sorted;
        SCOPED_TRACE(sorted ? "sorted" : "unsorted");
        mx::array li(lhs.data(), {6}), ri(rhs->data(), {6});
        mx::array y = mx::gather_qmm(x, q[0], q[1], q[2], li, ri, true, 32, 4, "affine", sorted);
        ASSERT_EQ(y.shape(), (mx::Shape{6, m, n}));
        auto yv = values(y);
        for (int p = 0; p < 6; ++p) {
            mx::array xe = mx::take(x, static_cast<int>(lhs[p]), 0);
            int e = static_cast<int>((*rhs)[p]);
            auto one = values(mx::quantized_matmul(xe, mx::take(q[0], e, 0), mx::take(q[1], e, 0),
                                                   mx::take(q[2], e, 0), true, 32, 4));
            for (int i = 0; i < m * n; ++i) EXPECT_EQ(yv[p * m * n + i], one[i]) << p << " " << i;
        }
    }
    // Without lhs indices the batch of x broadcasts against the rhs indices.
    std::vector<std::uint32_t> r = {2, 0};
    mx::array y = mx::gather_qmm(mx::reshape(mx::take(x, 0, 0), {1, m, k}), q[0], q[1], q[2], std::nullopt,
                                 mx::array(r.data(), {2}), true, 32, 4);
    EXPECT_EQ(y.shape(), (mx::Shape{2, m, n}));
    mx::array bad(std::vector<std::uint32_t>{7}.data(), {1});
    EXPECT_ANY_THROW(mx::gather_qmm(x, q[0], q[1], q[2], std::nullopt, bad, true, 32, 4).eval());
}

// A decode step's expert slots (one row each, one expert picked twice)
// share one job over all their output rows: with float32 and bfloat16 rows,
// on the dot products and off them, on any thread count, each slot gets the
// bits of its expert's own product, over an output width that no tile
// divides; experts that read the same rows (the slots of one token) too.
TEST(Quantized, GatheredSlotsOfOneRowEqualTheirExpertsOwnProducts) {
    const int experts = 8, k = 256, n = 200;
    const auto q = mx::quantize(normal({experts, n, k}, 91), 32, 4);
    const std::vector<std::uint32_t> rhs = {5, 1, 7, 1, 0, 3};
    for (const std::vector<std::uint32_t>& lhs : {std::vector<std::uint32_t>{0, 0, 1, 2, 3, 4},
                                                  std::vector<std::uint32_t>{0, 0, 0, 1, 1, 1}}) {
        for (const mx::Dtype dtype : {mx::float32, mx::bfloat16})
            for (const bool dots : {false, true})
                for (const int threads : {1, 3, 0}) {
                    SCOPED_TRACE(std::string(mx::dtype_name(dtype)) + (dots ? " dots" : " floats") + " threads " +
                                 std::to_string(threads));
                    base::Switches chosen = base::switches();
                    chosen.mx_row_dots = dots;
                    const base::ScopedSwitches scoped(chosen);
                    mx::detail::set_thread_count(threads);
                    const mx::array x = normal({5, 1, k}, 92, dtype);
                    const mx::array li(lhs.data(), {6}), ri(rhs.data(), {6});
                    const auto y = values(mx::gather_qmm(x, q[0], q[1], q[2], li, ri, true, 32, 4));
                    for (int p = 0; p < 6; ++p) {
                        const int e = static_cast<int>(rhs[p]);
                        const auto own = values(mx::quantized_matmul(mx::take(x, static_cast<int>(lhs[p]), 0),
                                                                     mx::take(q[0], e, 0), mx::take(q[1], e, 0),
                                                                     mx::take(q[2], e, 0), true, 32, 4));
                        for (int i = 0; i < n; ++i) ASSERT_EQ(y[p * n + i], own[i]) << "slot " << p << " at " << i;
                    }
                }
    }
    mx::detail::set_thread_count(0);
}

// The slots of a gathered product: row lhs[i] of x [xrows, 1, K] against
// matrix rhs[i].
struct GatherSlots {
    const char* name;
    std::vector<std::uint32_t> lhs, rhs;
    int xrows;
};

// check(case, x, lhs, rhs) for each case at one, three and every thread,
// x [xrows, 1, k] bfloat16 rows drawn from `seed`.
template <class Check>
void eachGatherSlots(std::span<const GatherSlots> cases, const Mode& m, int k, unsigned seed, const Check& check) {
    for (const GatherSlots& c : cases)
        for (int threads : {1, 3, 0}) {
            SCOPED_TRACE(label(m) + " k " + std::to_string(k) + " " + c.name + " threads " + std::to_string(threads));
            mx::detail::set_thread_count(threads);
            const int p = static_cast<int>(c.lhs.size());
            check(c, normal({c.xrows, 1, k}, seed, mx::bfloat16), mx::array(c.lhs.data(), {p}),
                  mx::array(c.rhs.data(), {p}));
        }
    mx::detail::set_thread_count(0);
}

// A pair of stacks gives each its own gather_qmm's bits, side by side: the
// slots of one decode row (shared rows, one own row each, repeated experts)
// and a prefill's rows grouped by expert (many rows a matrix), at several
// thread counts; stacks that differ are refused.
TEST(Quantized, GatherPairEqualsEachStacksOwnGather) {
    std::vector<std::uint32_t> many_lhs, many_rhs;
    for (std::uint32_t t = 0; t < 80; ++t)  // 40 rows an expert
        for (std::uint32_t e : {t % 2, 2 + t % 2}) many_lhs.push_back(t), many_rhs.push_back(e);
    const GatherSlots cases[] = {{"one row", {0, 0, 0, 0, 0, 0}, {5, 1, 7, 2, 0, 3}, 1},
                          {"own rows", {0, 1, 2, 3, 4, 5}, {5, 1, 7, 1, 0, 3}, 6},
                          {"many rows", many_lhs, many_rhs, 80}};
    const int experts = 8, k = 256;
    for (const Mode& m : {Mode{"affine", 4, 64}, Mode{"mxfp4", 4, 32}}) {
        const auto gate = mx::quantize(normal({experts, 96, k}, 93), m.group, m.bits, m.name);
        const auto up = mx::quantize(normal({experts, 40, k}, 94), m.group, m.bits, m.name);
        eachGatherSlots(cases, m, k, 95, [&](const GatherSlots& c, const mx::array& x, const mx::array& li,
                                            const mx::array& ri) {
                const int p = static_cast<int>(c.lhs.size());
                const auto both = values(mx::gather_qmm_pair(x, gate[0], gate[1], biasesOf(gate), up[0], up[1],
                                                             biasesOf(up), li, ri, m.group, m.bits, m.name));
                const auto g = values(mx::gather_qmm(x, gate[0], gate[1], biasesOf(gate), li, ri, true, m.group,
                                                     m.bits, m.name));
                const auto u = values(
                    mx::gather_qmm(x, up[0], up[1], biasesOf(up), li, ri, true, m.group, m.bits, m.name));
                ASSERT_EQ(both.size(), static_cast<std::size_t>(p * 136));
                for (int q = 0; q < p; ++q) {
                    for (int i = 0; i < 96; ++i) ASSERT_EQ(both[q * 136 + i], g[q * 96 + i]) << "slot " << q;
                    for (int i = 0; i < 40; ++i) ASSERT_EQ(both[q * 136 + 96 + i], u[q * 40 + i]) << "slot " << q;
                }
            });
    }
    const auto a = mx::quantize(normal({4, 32, 128}, 96), 64, 4), wide = mx::quantize(normal({4, 32, 256}, 97), 64, 4),
               fewer = mx::quantize(normal({3, 32, 128}, 98), 64, 4);
    const mx::array x = normal({1, 1, 128}, 99, mx::bfloat16);
    const std::uint32_t index = 1;
    const mx::array i1(&index, {1});
    for (const auto* other : {&wide, &fewer})
        EXPECT_ANY_THROW(
            mx::gather_qmm_pair(x, a[0], a[1], a[2], (*other)[0], (*other)[1], (*other)[2], i1, i1).eval());
    EXPECT_ANY_THROW(mx::gather_qmm_pair(x, a[0], a[1], a[2], a[0], a[1], std::nullopt, i1, i1).eval());
}

// An extra matrix beside the stacks (index E) gives its slots the bits of
// its own quantized_matmul, and every other slot the bits it has without
// it: one decode row's slots (the extra reading the routed experts' row),
// own rows, and a prefill's many rows, alone and as a pair, at several
// thread counts; an extra that is not a matrix of the stack, one extra for
// a pair and an index past E are refused.
TEST(Quantized, GatherExtraMatrixGivesItsSlotsItsOwnProduct) {
    std::vector<std::uint32_t> many_lhs, many_rhs;
    for (std::uint32_t t = 0; t < 40; ++t)  // 40 rows for the extra matrix
        for (std::uint32_t e : {t % 3, 8u}) many_lhs.push_back(t), many_rhs.push_back(e);
    const GatherSlots cases[] = {{"one row", {0, 0, 0, 0}, {5, 8, 1, 7}, 1},
                                 {"own rows", {0, 1, 2, 3}, {8, 1, 8, 0}, 4},
                                 {"many rows", many_lhs, many_rhs, 40}};
    const int experts = 8;
    struct Layout {
        Mode m;
        int k;
    };
    for (const auto& [m, k] : {Layout{{"affine", 4, 32}, 256}, Layout{{"affine", 4, 64}, 256},
                               Layout{{"mxfp4", 4, 32}, 256}, Layout{{"affine", 4, 32}, 320},
                               Layout{{"affine", 4, 64}, 320}}) {
        const auto gate = mx::quantize(normal({experts, 96, k}, 101), m.group, m.bits, m.name);
        const auto up = mx::quantize(normal({experts, 40, k}, 102), m.group, m.bits, m.name);
        const auto gate_x = mx::quantize(normal({96, k}, 103), m.group, m.bits, m.name);
        const auto up_x = mx::quantize(normal({40, k}, 104), m.group, m.bits, m.name);
        const auto extra = [&](const std::vector<mx::array>& q) { return mx::ExtraMatrix{q[0], q[1], biasesOf(q)}; };
        eachGatherSlots(cases, m, k, 105, [&](const GatherSlots& c, const mx::array& x, const mx::array& li,
                                            const mx::array& ri) {
                const int p = static_cast<int>(c.lhs.size());
                const auto both = values(mx::gather_qmm_pair(x, gate[0], gate[1], biasesOf(gate), up[0], up[1],
                                                             biasesOf(up), li, ri, m.group, m.bits, m.name,
                                                             extra(gate_x), extra(up_x)));
                const auto alone = values(mx::gather_qmm(x, gate[0], gate[1], biasesOf(gate), li, ri, true, m.group,
                                                         m.bits, m.name, false, extra(gate_x)));
                ASSERT_EQ(both.size(), static_cast<std::size_t>(p * 136));
                // Each matrix's own product of the rows that pick it, in order.
                for (std::uint32_t e = 0; e <= experts; ++e) {
                    std::vector<int> slots, rows;
                    for (int q = 0; q < p; ++q)
                        if (c.rhs[q] == e) slots.push_back(q), rows.push_back(static_cast<int>(c.lhs[q]));
                    if (slots.empty()) continue;
                    const mx::array xs = mx::take(x, mx::array(rows.data(), {static_cast<int>(rows.size())}), 0);
                    const auto own = [&](const std::vector<mx::array>& stack, const std::vector<mx::array>& extra_q) {
                        if (e == experts)
                            return values(mx::quantized_matmul(xs, extra_q[0], extra_q[1], biasesOf(extra_q), true,
                                                               m.group, m.bits, m.name));
                        const int i = static_cast<int>(e);
                        return values(mx::quantized_matmul(
                            xs, mx::take(stack[0], i, 0), mx::take(stack[1], i, 0),
                            biasesOf(stack) ? std::optional(mx::take(stack[2], i, 0)) : std::nullopt, true, m.group,
                            m.bits, m.name));
                    };
                    const auto g = own(gate, gate_x), u = own(up, up_x);
                    for (std::size_t j = 0; j < slots.size(); ++j) {
                        const int q = slots[j];
                        for (int i = 0; i < 96; ++i) {
                            ASSERT_EQ(both[q * 136 + i], g[j * 96 + i]) << "slot " << q << " at " << i;
                            ASSERT_EQ(alone[q * 96 + i], g[j * 96 + i]) << "slot " << q << " at " << i;
                        }
                        for (int i = 0; i < 40; ++i) ASSERT_EQ(both[q * 136 + 96 + i], u[j * 40 + i]) << "slot " << q;
                    }
                }
            });
    }
    const auto a = mx::quantize(normal({4, 32, 128}, 106), 64, 4);
    const auto fits = mx::quantize(normal({32, 128}, 107), 64, 4), wide = mx::quantize(normal({32, 256}, 108), 64, 4),
               taller = mx::quantize(normal({48, 128}, 109), 64, 4);
    const mx::array x = normal({1, 1, 128}, 110, mx::bfloat16);
    const std::uint32_t zero = 0, four = 4, five = 5;
    const mx::array i0(&zero, {1}), i4(&four, {1}), i5(&five, {1});
    for (const auto* other : {&wide, &taller})
        EXPECT_ANY_THROW(mx::gather_qmm(x, a[0], a[1], a[2], i0, i4, true, 64, 4, "affine", false,
                                        mx::ExtraMatrix{(*other)[0], (*other)[1], (*other)[2]})
                             .eval());
    EXPECT_ANY_THROW(mx::gather_qmm(x, a[0], a[1], a[2], i0, i4, true, 64, 4, "affine", false,
                                    mx::ExtraMatrix{fits[0], fits[1], std::nullopt})
                         .eval());
    EXPECT_ANY_THROW(mx::gather_qmm_pair(x, a[0], a[1], a[2], a[0], a[1], a[2], i0, i4, 64, 4, "affine",
                                         mx::ExtraMatrix{fits[0], fits[1], fits[2]}, std::nullopt)
                         .eval());
    const mx::ExtraMatrix e{fits[0], fits[1], fits[2]};
    EXPECT_ANY_THROW(mx::gather_qmm(x, a[0], a[1], a[2], i0, i5, true, 64, 4, "affine", false, e).eval());
    EXPECT_NO_THROW(mx::gather_qmm(x, a[0], a[1], a[2], i0, i4, true, 64, 4, "affine", false, e).eval());
}

TEST(Quantized, StackedWeightsBroadcastTheirLeadingAxesAgainstX) {
    // x [2, 1, M, K] against w [1, 3, ...]: out[b, h] = x[b, 0] times w[0, h],
    // compared with dequantized float products written here.
    const int k = 64, n = 96, m = 5;
    for (bool transpose : {true, false}) {
        SCOPED_TRACE(transpose ? "transposed" : "plain");
        mx::Shape wshape = transpose ? mx::Shape{1, 3, n, k} : mx::Shape{1, 3, k, n};
        auto q = mx::quantize(normal(wshape, 31), 32, 4);
        auto wd = values(mx::dequantize(q[0], q[1], q[2], 32, 4, "affine", mx::float32));
        mx::array x = normal({2, 1, m, k}, 32);
        auto xv = values(x);
        mx::array y = mx::quantized_matmul(x, q[0], q[1], q[2], transpose, 32, 4);
        ASSERT_EQ(y.shape(), (mx::Shape{2, 3, m, n}));
        auto yv = values(y);
        for (int b = 0; b < 2; ++b)
            for (int h = 0; h < 3; ++h)
                for (int r = 0; r < m; ++r)
                    for (int c = 0; c < n; ++c) {
                        double want = 0.0;
                        for (int e = 0; e < k; ++e) {
                            double wv = transpose ? wd[(h * n + c) * k + e] : wd[(h * k + e) * n + c];
                            want += xv[(b * m + r) * k + e] * wv;
                        }
                        EXPECT_NEAR(yv[((b * 3 + h) * m + r) * n + c], want, 1e-3) << b << h << r << c;
                    }
    }
    auto q = mx::quantize(normal({3, 8, 64}, 33), 32, 4);
    EXPECT_THROW(mx::quantized_matmul(normal({64}, 34), q[0], q[1], q[2], true, 32, 4), std::invalid_argument);
    EXPECT_THROW(mx::quantized_matmul(normal({2, 1, 64}, 35), q[0], q[1], q[2], true, 32, 4), std::invalid_argument);
}

// A prefill's gathered products pick many experts, which the threads share
// out: each expert's rows (1 to 70 of them, across the few-row limit of 32)
// get the bits the product of that expert's rows alone gives them, on any
// thread count.
TEST(Quantized, GatherOverManyExpertsEqualsEachExpertsOwnProduct) {
    const int experts = 40, k = 128, n = 48;
    auto q = mx::quantize(normal({experts, n, k}, 81), 64, 4);
    const mx::array wf = normal({experts, k, n}, 82);
    std::vector<std::uint32_t> rhs;
    for (int e = 0; e < experts; ++e)
        for (int r = 0; r < 1 + (e * 37) % 70; ++r) rhs.push_back(static_cast<std::uint32_t>(e));
    const int p = static_cast<int>(rhs.size());
    std::vector<std::uint32_t> lhs(p);
    std::iota(lhs.begin(), lhs.end(), 0u);
    const mx::array x = normal({p, 1, k}, 83, mx::bfloat16), xf = mx::astype(x, mx::float32);
    const mx::array li(lhs.data(), {p}), ri(rhs.data(), {p});
    for (int threads : {1, 3, 0}) {
        mx::detail::set_thread_count(threads);
        SCOPED_TRACE("threads " + std::to_string(threads));
        const auto y = values(mx::gather_qmm(x, q[0], q[1], q[2], li, ri, true, 64, 4, "affine", true));
        const auto ym = values(mx::gather_mm(xf, wf, li, ri));
        for (int e = 0, first = 0; e < experts; ++e) {
            const int rows = 1 + (e * 37) % 70;
            const mx::array xe = mx::reshape(mx::slice(x, {first, 0, 0}, {first + rows, 1, k}), {rows, k});
            std::vector<std::uint32_t> own(static_cast<std::size_t>(rows), static_cast<std::uint32_t>(e));
            std::vector<std::uint32_t> own_lhs(static_cast<std::size_t>(rows));
            std::iota(own_lhs.begin(), own_lhs.end(), 0u);
            const auto want = values(mx::gather_qmm(mx::reshape(xe, {rows, 1, k}), q[0], q[1], q[2],
                                                    mx::array(own_lhs.data(), {rows}), mx::array(own.data(), {rows}),
                                                    true, 64, 4, "affine", true));
            const auto want_mm = values(mx::matmul(mx::astype(xe, mx::float32), mx::take(wf, e, 0)));
            for (int i = 0; i < rows * n; ++i) {
                ASSERT_EQ(y[first * n + i], want[i]) << "expert " << e << " rows " << rows << " at " << i;
                ASSERT_NEAR(ym[first * n + i], want_mm[i], 1e-4) << "expert " << e << " at " << i;
            }
            first += rows;
        }
    }
    mx::detail::set_thread_count(0);
}

// Gathered products for every row count: two entries that pick the same
// matrix are computed as one product of twice the rows.
struct GatherCase {
    std::optional<Mode> mode;  // none: gather_mm over float matrices
    mx::Dtype dtype;
    int k, n;
};

std::string gather_name(const testing::TestParamInfo<GatherCase>& info) {
    const GatherCase& c = info.param;
    const std::string product = c.mode ? "gather_qmm_" + format_name(*c.mode) : "gather_mm";
    return product + "_" + std::string(mx::dtype_name(c.dtype)) + "_k" + std::to_string(c.k) + "_n" + std::to_string(c.n);
}

class GatheredRows : public testing::TestWithParam<GatherCase> {};

TEST_P(GatheredRows, EveryRowCountMatchesPlainLoops) {
    const GatherCase& c = GetParam();
    const int rows = 300, matrices = 3, k = c.k, n = c.n;
    const std::vector<std::uint32_t> lhs = {0, 1, 1}, rhs = {2, 0, 2};
    const mx::array lhs_indices(lhs.data(), {3}), rhs_indices(rhs.data(), {3});
    mx::array x = normal({2, rows, k}, 70 + k, c.dtype);
    // The matrices as [matrices, n, k] rows (quantized) or [matrices, k, n].
    std::vector<mx::array> q;
    std::vector<double> w;  // [matrices, n, k] either way
    if (c.mode) {
        q = mx::quantize(normal({matrices, n, k}, 71 + k, c.dtype), c.mode->group, c.mode->bits, c.mode->name);
        w = plain_weights(q, *c.mode, matrices * n, k);
    } else {
        q = {normal({matrices, k, n}, 71 + k, c.dtype)};
        const auto b = values(q[0]);
        for (int e = 0; e < matrices; ++e)
            for (int j = 0; j < n; ++j)
                for (int t = 0; t < k; ++t) w.push_back(b[(e * k + t) * n + j]);
    }
    const auto xv = values(x);
    mx_test::RowReference ref(rows, n, 3);
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < n; ++j)
                for (int t = 0; t < k; ++t) ref.add(i, j, xv[(lhs[p] * rows + i) * k + t] * w[(rhs[p] * n + j) * k + t], p);
    std::optional<mx::array> biases;
    if (q.size() == 3) biases = q[2];
    // The quantized products promise the same bits on any thread count; on
    // the bfloat16 dot products the few-row 4-bit products of bfloat16 rows
    // carry the weight's rounding to bfloat16 in every term.
    const mx_test::Tolerance f32{mx_test::output_eps(c.dtype), 1e-5};
    mx_test::sweep_rows(ref, f32, c.mode.has_value(), [&](int m) {
        mx::array xm = mx::slice(x, {0, 0, 0}, {2, m, k});
        if (!c.mode) return values(mx::gather_mm(xm, q[0], lhs_indices, rhs_indices));
        return values(mx::gather_qmm(xm, q[0], q[1], biases, lhs_indices, rhs_indices, true, c.mode->group,
                                     c.mode->bits, c.mode->name));
    }, 1, mx_test::Tolerance{f32.out_eps, std::ldexp(1.0, -8) + 1e-5}, c.dtype == mx::bfloat16);
}

INSTANTIATE_TEST_SUITE_P(Products, GatheredRows,
                         testing::Values(GatherCase{Mode{"affine", 4, 64}, mx::bfloat16, 192, 50},
                                         GatherCase{Mode{"nvfp4", 4, 16}, mx::float32, 112, 13},
                                         GatherCase{std::nullopt, mx::float32, 100, 13},
                                         GatherCase{std::nullopt, mx::bfloat16, 257, 50}),
                         gather_name);

TEST(Quantized, GatherMmPicksEachMatrix) {
    mx::array a = normal({3, 2, 5}, 31), b = normal({4, 5, 6}, 32, mx::bfloat16);
    std::vector<std::uint32_t> lhs = {2, 0, 1}, rhs = {1, 3, 1};
    mx::array y = mx::gather_mm(a, b, mx::array(lhs.data(), {3}), mx::array(rhs.data(), {3}));
    ASSERT_EQ(y.shape(), (mx::Shape{3, 2, 6}));
    auto yv = values(y), av = values(a), bv = values(b);
    for (int p = 0; p < 3; ++p) {
        std::vector<double> ap(av.begin() + lhs[p] * 10, av.begin() + lhs[p] * 10 + 10);
        std::vector<double> bp(bv.begin() + rhs[p] * 30, bv.begin() + rhs[p] * 30 + 30);
        const auto ref = reference(ap, bp, 2, 5, 6, false).first;
        for (int i = 0; i < 12; ++i) EXPECT_NEAR(yv[p * 12 + i], ref[i], 1e-5) << p;
    }
}

}  // namespace quantized_test
