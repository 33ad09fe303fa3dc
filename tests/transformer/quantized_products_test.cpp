#include "transformer/quantized_products.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "../mx/plain_quantized.h"
#include "../mx/row_sweep.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "array_checks.h"

namespace quantized_products_test {

using blockcheck::randn;
using blockcheck::toFloats;

using transformer::VqmmLane;

// Largest |a - b| relative to the largest |b|.
double relativeError(const mx::array& got, const mx::array& want) {
    auto g = toFloats(got), w = toFloats(want);
    EXPECT_EQ(g.size(), w.size());
    double worst = 0, scale = 1e-6;
    for (std::size_t i = 0; i < g.size() && i < w.size(); ++i) {
        worst = std::max(worst, std::abs(double(g[i]) - w[i]));
        scale = std::max(scale, std::abs(double(w[i])));
    }
    return worst / scale;
}

struct Quantized {
    mx::array w, scales, biases, reference;  // reference: dequantized weight in float32 [N, K]
};

Quantized quantizedWeight(int N, int K, int group, int bits, mx::Dtype t, std::uint64_t seed) {
    auto parts = mx::quantize(randn({N, K}, t, seed), group, bits, "affine");
    mx::array ref = mx::dequantize(parts[0], parts[1], parts[2], group, bits, "affine", mx::float32);
    return {parts[0], parts[1], parts[2], ref};
}

// x (any float type) times the dequantized weight, in float32.
mx::array reference(const mx::array& x, const Quantized& q) {
    return mx::matmul(mx::astype(x, mx::float32), mx::transpose(q.reference));
}

TEST(QuantizedProductsTest, LaneChoice) {
    struct Case {
        int M, K, N;
        bool nax_ok;
        VqmmLane lane;
    };
    const Case cases[] = {
        {1, 4096, 4096, false, VqmmLane::none},   {17, 4096, 4096, true, VqmmLane::none},
        {4, 4096, 511, false, VqmmLane::none},    {7, 4096, 4096, false, VqmmLane::ks},
        {3, 2048, 151936, false, VqmmLane::msg},  {8, 4096, 4096, false, VqmmLane::none},
        {8, 4096, 4096, true, VqmmLane::nax},     {7, 4096, 4096, true, VqmmLane::ks},  // below min M 8
        {4, 4032, 4096, false, VqmmLane::ks},     {4, 4000, 4096, false, VqmmLane::none},
        {4, 4096, 4098, false, VqmmLane::none},   {16, 4096, 4096, true, VqmmLane::nax},
        {12, 4160, 4096, true, VqmmLane::none},   // K not a multiple of 256
    };
    for (const Case& c : cases)
        EXPECT_EQ(transformer::vqmmLaneFor(c.M, c.K, c.N, c.nax_ok, 8), c.lane) << c.M << " " << c.K << " " << c.N;
}

TEST(QuantizedProductsTest, BlockWidthPartsAndSwitchParsing) {
    EXPECT_EQ(transformer::vqmmBnFor(6, 4096, 8), 4);  // 8 × 6 = 48 > 40
    EXPECT_EQ(transformer::vqmmBnFor(5, 4096, 8), 8);
    EXPECT_EQ(transformer::vqmmBnFor(7, 4096, 0), 2);
    EXPECT_EQ(transformer::vqmmBnFor(3, 4098, 0), 0);
    EXPECT_EQ(transformer::vqmmBnFor(3, 4100, 8), 4);  // forced width does not divide N
    EXPECT_EQ(transformer::vqmmKParts(4095, 0), 4);
    EXPECT_EQ(transformer::vqmmKParts(4096, 0), 2);
    EXPECT_EQ(transformer::vqmmKParts(4096, 3), 3);

    EXPECT_EQ(transformer::parseNaxMinM("1"), 2);
    EXPECT_EQ(transformer::parseNaxMinM("40"), 16);
    EXPECT_EQ(transformer::parseNaxMinM("abc"), 8);
    EXPECT_EQ(transformer::parseNaxMinM(""), 8);
    EXPECT_EQ(transformer::parseNaxMinM(nullptr), 8);
    EXPECT_EQ(transformer::parseNaxMinM("12"), 12);
    EXPECT_EQ(transformer::parseForcedBn("8"), 8);
    EXPECT_EQ(transformer::parseForcedBn("3"), 0);
    EXPECT_EQ(transformer::parseForcedKParts("9"), 0);
    EXPECT_EQ(transformer::parseForcedKParts("1"), 1);
}

TEST(QuantizedProductsTest, TensorOpProbes) {
    for (const char* yes : {"AppleGPU_G17P", "applegpu_g17x", "applegpu_g17"})
        EXPECT_TRUE(transformer::naxArchIsG17(yes)) << yes;
    for (const char* no : {"applegpu_g16s", "applegpu_g1", "", "x86_64-cpu"})
        EXPECT_FALSE(transformer::naxArchIsG17(no)) << no;
    for (const char* yes : {"26.2", "26.10", "27", "26.2.1", "30.0"})
        EXPECT_TRUE(transformer::macosVersionAtLeast(yes)) << yes;
    for (const char* no : {"26.1", "25.9", "26", "", "26.x", "abc.5"})
        EXPECT_FALSE(transformer::macosVersionAtLeast(no)) << no;
    char buffer[128];
    EXPECT_FALSE(transformer::gpuArchitecture(buffer).empty());
    EXPECT_FALSE(transformer::verifyQmmNaxAvailable());  // no tensor-op GPU on this machine
}

TEST(QuantizedProductsTest, VerifyKernelsMatchDequantizedProduct) {
    struct Case {
        int M, K, N, group;
        mx::Dtype t;
    };
    const Case cases[] = {
        {2, 256, 512, 64, mx::bfloat16}, {3, 512, 1024, 32, mx::float16}, {6, 384, 516, 128, mx::bfloat16},
        {7, 256, 4096, 64, mx::bfloat16},  // width 2, two parts
        {5, 256, 4100, 64, mx::bfloat16},  // worker blocks of an odd column count
    };
    std::uint64_t seed = 1;
    for (const Case& c : cases) {
        Quantized q = quantizedWeight(c.N, c.K, c.group, 4, c.t, seed++);
        mx::array x = randn({1, c.M, c.K}, c.t, seed++);
        auto handled = transformer::verifyQmm(x, q.w, q.scales, q.biases, 4, c.group);
        ASSERT_TRUE(handled.has_value());
        ASSERT_TRUE(handled->has_value()) << "M " << c.M;
        EXPECT_EQ((*handled)->shape(), (mx::Shape{1, c.M, c.N}));
        EXPECT_EQ((*handled)->dtype(), c.t);
        EXPECT_LT(relativeError(**handled, reference(x, q)), 1e-2) << "M " << c.M << " N " << c.N;

        // The multi-simdgroup lane computes the same product.
        auto msg = transformer::runVerifyQmmMsg(mx::reshape(x, {c.M, c.K}), q.w, q.scales, q.biases, c.M, c.K, c.N,
                                                c.group);
        ASSERT_TRUE(msg.has_value());
        EXPECT_LT(relativeError(*msg, mx::reshape(reference(x, q), {c.M, c.N})), 1e-2);

        // qmatmulBits takes the kernel and agrees with the runtime's own product.
        auto viaProduct = transformer::qmatmulBits(x, q.w, q.scales, q.biases, 4, c.group, 0);
        ASSERT_TRUE(viaProduct.has_value());
        mx::array plain = mx::quantized_matmul(x, q.w, q.scales, q.biases, true, c.group, 4, "affine");
        EXPECT_LT(relativeError(*viaProduct, plain), 1e-2);
    }
}

TEST(QuantizedProductsTest, TensorOpKernelUnpacksFourFiveAndSixBits) {
    std::uint64_t seed = 40;
    for (int bits : {4, 5, 6}) {
        const int M = 5, K = 512, N = 64;
        Quantized q = quantizedWeight(N, K, 64, bits, mx::bfloat16, seed++);
        mx::array x = randn({M, K}, mx::bfloat16, seed++);
        auto y = transformer::runVerifyQmmNax(x, q.w, q.scales, q.biases, M, K, N, bits, 64);
        ASSERT_TRUE(y.has_value()) << bits;
        EXPECT_EQ(y->shape(), (mx::Shape{M, N}));
        EXPECT_LT(relativeError(*y, reference(x, q)), 1e-2) << bits << " bits";
    }
}

TEST(QuantizedProductsTest, VerifyDeclines) {
    Quantized q4 = quantizedWeight(512, 256, 64, 4, mx::bfloat16, 7);
    Quantized q8 = quantizedWeight(512, 256, 64, 8, mx::bfloat16, 8);
    Quantized q5 = quantizedWeight(512, 256, 32, 5, mx::bfloat16, 9);
    Quantized narrow = quantizedWeight(508, 256, 64, 4, mx::bfloat16, 10);
    mx::array x3 = randn({3, 256}, mx::bfloat16, 11);
    struct Case {
        const char* what;
        mx::array x;
        const Quantized* q;
        std::uint32_t bits, group;
        mx::array scales;
    };
    const Case cases[] = {
        {"one row", randn({1, 256}, mx::bfloat16, 12), &q4, 4, 64, q4.scales},
        {"17 rows", randn({17, 256}, mx::bfloat16, 13), &q4, 4, 64, q4.scales},
        {"float32 rows", randn({3, 256}, mx::float32, 14), &q4, 4, 64, q4.scales},
        {"8 bits", x3, &q8, 8, 64, q8.scales},
        {"5 bits group 32", x3, &q5, 5, 32, q5.scales},
        {"N 508 below 512", x3, &narrow, 4, 64, narrow.scales},
        {"scales of another shape", x3, &q4, 4, 64, mx::zeros({512, 2}, mx::bfloat16)},
        {"bits do not match the packing", x3, &q4, 6, 64, q4.scales},
    };
    for (const Case& c : cases) {
        auto r = transformer::verifyQmm(c.x, c.q->w, c.scales, c.q->biases, c.bits, c.group);
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_FALSE(r->has_value()) << c.what;
    }
}

TEST(QuantizedProductsTest, ProductBranches) {
    // Dense weights are stored transposed: [K, N].
    mx::array x = randn({2, 3, 64}, mx::bfloat16, 20);
    mx::array dense = randn({64, 32}, mx::bfloat16, 21);
    auto d = transformer::qmatmulBits(x, dense, {}, {}, 0, 0, 0);
    ASSERT_TRUE(d.has_value());
    EXPECT_LT(relativeError(*d, mx::matmul(x, dense)), 1e-6);

    // Microscaling modes, and affine without biases treated as mxfp8 with the
    // group implied by the shapes.
    mx::array w = randn({32, 64}, mx::bfloat16, 22);
    for (auto [mode, name, bits, group] : {std::tuple{1, "nvfp4", 4, 16}, std::tuple{2, "mxfp4", 4, 32},
                                           std::tuple{3, "mxfp8", 8, 32}, std::tuple{0, "mxfp8", 8, 32}}) {
        auto p = mx::quantize(w, group, bits, name);
        auto y = transformer::qmatmulBits(x, p[0], p[1], {}, bits, mode == 0 ? 64 : group, mode);
        ASSERT_TRUE(y.has_value()) << name;
        mx::array want = mx::quantized_matmul(x, p[0], p[1], std::nullopt, true, group, bits, name);
        EXPECT_LT(relativeError(*y, want), 1e-6) << "mode " << mode;
    }

    // 2048 rows take the dequantize-then-multiply path: same product.
    Quantized q = quantizedWeight(64, 64, 32, 3, mx::bfloat16, 23);
    mx::array rows = randn({2048, 64}, mx::bfloat16, 24);
    auto long_prefill = transformer::qmatmulBits(rows, q.w, q.scales, q.biases, 3, 32, 0);
    ASSERT_TRUE(long_prefill.has_value());
    EXPECT_LT(relativeError(*long_prefill, reference(rows, q)), 1e-2);

    // A shape the runtime rejects is an error value, not an exception.
    auto bad = transformer::qmatmulBits(x, randn({65, 32}, mx::bfloat16, 25), {}, {}, 0, 0, 0);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().name, "MlxError");
}

TEST(QuantizedProductsTest, KernelsAndScalarsAreCached) {
    auto a = transformer::getVerifyQmmKernel(3, 4);
    auto b = transformer::getVerifyQmmKernel(3, 4);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ((*a)->name(), "vantor_vqmm_ks_m3_n4");
    EXPECT_EQ(transformer::getVerifyQmmKernel(8, 4).error().name, "UnsupportedShape");
    EXPECT_EQ(transformer::getVerifyQmmKernel(1, 2).error().name, "UnsupportedShape");

    mx::array first = transformer::cachedScalarInt(123456);
    EXPECT_EQ(transformer::cachedScalarInt(123456).id(), first.id());
    EXPECT_EQ(first.item<int>(), 123456);
    for (int v = 0; v < 16; ++v) transformer::cachedScalarInt(900000 + v);
    EXPECT_NE(transformer::cachedScalarInt(123456).id(), first.id());  // evicted as least recently used
}

TEST(QuantizedProductsTest, ConcurrentCallersGetTheSameProduct) {
    Quantized q = quantizedWeight(1024, 512, 64, 4, mx::bfloat16, 60);
    mx::array x = randn({4, 512}, mx::bfloat16, 61);
    auto solo = transformer::verifyQmm(x, q.w, q.scales, q.biases, 4, 64);
    ASSERT_TRUE(solo.has_value() && solo->has_value());
    mx::array want = **solo;
    want.eval();
    std::vector<mx::array> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            mx::array y = *transformer::qmatmulBits(x, q.w, q.scales, q.biases, 4, 64, 0);
            y.eval();
            got[t] = y;
        });
    for (auto& t : threads) t.join();
    for (const mx::array& y : got) EXPECT_TRUE(mx::array_equal(y, want).item<bool>());
}

// ---------------------------------------------------------------- every row count

// x [rows, K] times the weight [N, K] (or [K, N] when not transposed) in double.
mx_test::RowReference plainProduct(const mx::array& x, const std::vector<double>& w, int rows, int K, int N,
                                   bool transposed = true) {
    const auto xv = mx_test::values(x);
    mx_test::RowReference ref(rows, N);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < N; ++j)
            for (int t = 0; t < K; ++t) ref.add(i, j, xv[i * K + t] * (transposed ? w[j * K + t] : w[t * N + j]));
    return ref;
}

// The decoder's weight product for every prompt length from 1 to 300 rows,
// in each mode, with sizes that fill no block; N 516 lets the verify kernel
// take 2 to 7 rows.
struct ProductCase {
    std::uint8_t mode;  // as qmatmulBits takes it; dense when bits is 0
    std::uint32_t bits, group;
    mx::Dtype dtype;
    int K, N;
};

std::string productName(const testing::TestParamInfo<ProductCase>& info) {
    const ProductCase& c = info.param;
    return "mode" + std::to_string(c.mode) + "_bits" + std::to_string(c.bits) + "_g" + std::to_string(c.group) + "_" +
           std::string(mx::dtype_name(c.dtype)) + "_K" + std::to_string(c.K) + "_N" + std::to_string(c.N);
}

class DecoderProductRows : public testing::TestWithParam<ProductCase> {};

TEST_P(DecoderProductRows, EveryRowCountMatchesPlainLoops) {
    const ProductCase& c = GetParam();
    const int rows = 300;
    const char* names[] = {"affine", "nvfp4", "mxfp4", "mxfp8"};
    const mx_test::Mode mode{names[c.mode], static_cast<int>(c.bits), static_cast<int>(c.group)};
    const bool dense = c.bits == 0;
    std::vector<mx::array> q;
    std::vector<double> w;
    if (dense) {
        q = {randn({c.K, c.N}, c.dtype, 80)};  // stored transposed
        w = mx_test::values(q[0]);
    } else {
        q = mx::quantize(randn({c.N, c.K}, c.dtype, 80), mode.group, mode.bits, mode.name);
        w = mx_test::plain_weights(q, mode, c.N, c.K);
    }
    mx::array x = randn({1, rows, c.K}, c.dtype, 81);
    const mx_test::RowReference ref = plainProduct(mx::reshape(x, {rows, c.K}), w, rows, c.K, c.N, !dense);
    const mx::array none;
    // The quantized products promise the same bits on any thread count; on
    // the bfloat16 dot products every term carries the weight's rounding.
    const mx_test::Tolerance f32{mx_test::output_eps(c.dtype), 1e-5};
    mx_test::sweep_rows(ref, f32, !dense, [&](int m) {
        auto y = transformer::qmatmulBits(mx::slice(x, {0, 0, 0}, {1, m, c.K}), q[0], dense ? none : q[1],
                                          q.size() == 3 ? q[2] : none, c.bits, c.group, c.mode);
        EXPECT_TRUE(y.has_value()) << y.error().detail;
        if (!y) return std::vector<double>{};
        EXPECT_EQ(y->shape(), (mx::Shape{1, m, c.N}));
        return mx_test::values(*y);
    }, 1, mx_test::Tolerance{f32.out_eps, std::ldexp(1.0, -8) + 1e-5});
}

INSTANTIATE_TEST_SUITE_P(Modes, DecoderProductRows,
                         testing::Values(ProductCase{0, 4, 64, mx::bfloat16, 64, 516},
                                         ProductCase{0, 3, 32, mx::float16, 96, 50},
                                         ProductCase{0, 8, 128, mx::bfloat16, 384, 13},
                                         ProductCase{1, 4, 16, mx::bfloat16, 272, 50},
                                         ProductCase{2, 4, 32, mx::float16, 160, 13},
                                         ProductCase{3, 8, 32, mx::bfloat16, 288, 1},
                                         ProductCase{0, 0, 0, mx::bfloat16, 100, 50}),
                         productName);

// The verify kernels over every row count they take, with sizes their lanes
// accept but no power of two: each column's sum is one thread's, so the
// bits do not depend on the thread count.
TEST(QuantizedProductsTest, VerifyKernelsForEveryRowCountTheyTake) {
    enum class Lane { split_k, multi_group, tensor_op };
    struct Case {
        Lane lane;
        std::uint32_t bits, group;
        mx::Dtype dtype;
        int K, N;
    };
    const Case cases[] = {
        {Lane::split_k, 4, 64, mx::bfloat16, 192, 516}, {Lane::split_k, 4, 128, mx::float16, 384, 4100},
        {Lane::split_k, 4, 32, mx::bfloat16, 320, 1028},  {Lane::multi_group, 4, 64, mx::float16, 320, 516},
        {Lane::tensor_op, 4, 64, mx::bfloat16, 768, 544}, {Lane::tensor_op, 5, 32, mx::float16, 512, 96},
        {Lane::tensor_op, 6, 128, mx::bfloat16, 768, 160},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("lane " + std::to_string(static_cast<int>(c.lane)) + " bits " + std::to_string(c.bits) + " K " +
                     std::to_string(c.K) + " N " + std::to_string(c.N));
        const bool tensor_op = c.lane == Lane::tensor_op;
        const int rows = tensor_op ? 16 : 7;
        auto q = mx::quantize(randn({c.N, c.K}, c.dtype, 90), c.group, c.bits, "affine");
        std::vector<double> w = mx_test::plain_weights(q, {"affine", static_cast<int>(c.bits), static_cast<int>(c.group)},
                                                       c.N, c.K);
        // The tensor-op lane rounds each weight to the rows' type first.
        if (tensor_op)
            for (double& v : w) v = mx_test::stored(v, c.dtype);
        mx::array x = randn({rows, c.K}, c.dtype, 91);
        const mx_test::RowReference ref = plainProduct(x, w, rows, c.K, c.N);
        auto product = [&](int m) {
            mx::array xm = mx::slice(x, {0, 0}, {m, c.K});
            base::Result<mx::array> y = base::fail("UnsupportedShape");
            if (c.lane == Lane::split_k) {
                auto r = transformer::verifyQmm(xm, q[0], q[1], q[2], c.bits, c.group);
                EXPECT_TRUE(r && r->has_value()) << "declined " << m << " rows";
                if (r && r->has_value()) y = **r;
            } else if (c.lane == Lane::multi_group) {
                y = transformer::runVerifyQmmMsg(xm, q[0], q[1], q[2], m, c.K, c.N, c.group);
            } else {
                y = transformer::runVerifyQmmNax(xm, q[0], q[1], q[2], m, c.K, c.N, c.bits, c.group);
            }
            EXPECT_TRUE(y.has_value()) << m << " rows";
            return y ? mx_test::values(*y) : std::vector<double>{};
        };
        mx_test::sweep_rows(ref, {mx_test::output_eps(c.dtype), 1e-5}, true, product, tensor_op ? 1 : 2);
        if (HasFatalFailure()) return;
    }
}

// ---------------------------------------------------------------- the 4-bit lanes' order

// x [M, K] times a 4-bit weight in the order the split-K and multi-simdgroup
// lanes promise: each of k_parts parts of a row's K/8 words (the last taking
// the remainder) is summed by 32 lanes, lane l taking the part's words l,
// l + 32, ... and of each the 8 values from the lowest nibble up as
// fma(q * scale + bias, x, lane); the lanes are added as a halving tree
// (lane l + 16, + 8, + 4, + 2, + 1) and the parts in order.
std::vector<float> laneOrderProduct(const mx::array& x, const std::vector<mx::array>& q, int M, int K, int N,
                                    int group, int k_parts) {
    const std::vector<float> xv = toFloats(x), scales = toFloats(q[1]), biases = toFloats(q[2]);
    mx::array words_array = mx::contiguous(q[0]);
    words_array.eval();
    const std::uint32_t* words = words_array.data<std::uint32_t>();
    const int row_words = K / 8, per_part = row_words / k_parts, groups = K / group;
    std::vector<float> y(static_cast<std::size_t>(M) * N);
    for (int j = 0; j < N; ++j)
        for (int r = 0; r < M; ++r) {
            float total = 0.0f;
            for (int p = 0; p < k_parts; ++p) {
                const int start = p * per_part, end = p == k_parts - 1 ? row_words : start + per_part;
                float lanes[32] = {};
                for (int l = 0; l < 32; ++l)
                    for (int w = start + l; w < end; w += 32)
                        for (int i = 0; i < 8; ++i) {
                            const int k = 8 * w + i, g = j * groups + k / group;
                            const float code = static_cast<float>((words[j * row_words + w] >> (4 * i)) & 15u);
                            const float product = code * scales[g];
                            lanes[l] = std::fma(product + biases[g], xv[r * K + k], lanes[l]);
                        }
                for (int width = 16; width >= 1; width /= 2)
                    for (int l = 0; l < width; ++l) lanes[l] += lanes[l + width];
                total = p == 0 ? lanes[0] : total + lanes[0];
            }
            y[static_cast<std::size_t>(r) * N + j] = total;
        }
    return y;
}

// The same bits as the plain loops on every instruction set and thread
// count: parts and rounds that fill no vector, groups of 32, 64 and 128
// (looked up in code tables or converted), and each way of walking the
// columns: one at a time, or two (with an odd one left over) with both
// halves of a round at once or one after the other.
TEST(QuantizedProductsTest, VerifyLanesAddInTheirOrderOnEveryInstructionSet) {
    struct Case {
        bool split_k;  // else the multi-simdgroup lane (one part)
        int M, K, N, group;
        mx::Dtype t;
    };
    const Case cases[] = {
        {true, 2, 192, 516, 64, mx::bfloat16},     // parts of 6 words: one partial round each
        {true, 7, 2048, 512, 64, mx::bfloat16},    // parts of 64 words: code tables
        {true, 5, 320, 1028, 32, mx::float16},     // groups of 4 words: converted
        {true, 3, 4032, 4096, 64, mx::bfloat16},   // 2 parts of 252 words: off the group grid
        {true, 6, 384, 4100, 128, mx::float16},    // 2 parts of 24 words, groups of 16
        {false, 4, 320, 515, 64, mx::bfloat16},    // one part of 40 words, an odd column count
        {false, 7, 1152, 520, 128, mx::float16},   // 144 words: a half round at the end
        {false, 6, 1792, 515, 32, mx::bfloat16},   // rows past the first-level cache, an odd column count
        {false, 3, 320, 515, 64, mx::float32},     // float32 rows and scales, called directly
    };
    const mx::cpu::Isa best = mx::cpu::current_isa();
    std::uint64_t seed = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE("M " + std::to_string(c.M) + " K " + std::to_string(c.K) + " N " + std::to_string(c.N) +
                     " group " + std::to_string(c.group));
        auto q = mx::quantize(randn({c.N, c.K}, c.t, seed++), c.group, 4, "affine");
        mx::array x = randn({c.M, c.K}, c.t, seed++);
        mx::eval({q[0], q[1], q[2], x});
        const int k_parts = c.split_k ? transformer::vqmmKParts(c.N) : 1;
        mx::array want = mx::astype(mx::array(laneOrderProduct(x, q, c.M, c.K, c.N, c.group, k_parts).data(),
                                              {c.M, c.N}),
                                    c.t);
        for (auto isa : {mx::cpu::Isa::scalar, mx::cpu::Isa::avx2, mx::cpu::Isa::avx512,
                         mx::cpu::Isa::avx512_bf16}) {
            if (!mx::cpu::use_isa(isa)) continue;
            for (int threads : {1, 3, 16}) {
                mx::cpu::set_thread_count(threads);
                base::Result<mx::array> y = base::fail("UnsupportedShape");
                if (c.split_k) {
                    auto r = transformer::verifyQmm(x, q[0], q[1], q[2], 4, c.group);
                    ASSERT_TRUE(r && r->has_value());
                    y = **r;
                } else {
                    y = transformer::runVerifyQmmMsg(x, q[0], q[1], q[2], c.M, c.K, c.N, c.group);
                }
                ASSERT_TRUE(y.has_value());
                EXPECT_TRUE(mx::array_equal(*y, want).item<bool>())
                    << mx::cpu::isa_name(mx::cpu::current_isa()) << ", " << threads << " threads";
            }
        }
        mx::cpu::set_thread_count(0);
        mx::cpu::use_isa(best);
    }
}

}  // namespace quantized_products_test
