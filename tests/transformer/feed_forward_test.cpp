/*
 * Checks the feed-forward building blocks: fused kernels, activations, the gated MLP and a few
 * array helpers. Fused kernels are compared with the same expression composed from single mx
 * operations, bit for bit where the rounding must agree and within a tolerance elsewhere.
 * Activations are compared with scalar formulas or known values, and the quantized MLP with a
 * float32 pass over its dequantized weights. The fused calls return a result around an optional,
 * so the tests tell an error from a declined input. Two tests also capture stderr and expect one
 * notice from the first launch, which makes the order of their cases matter.
 */
#include "transformer/feed_forward.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "array_checks.h"
#include "transformer/kernel_support.h"

namespace feed_forward_test {

using blockcheck::randn;
using blockcheck::toFloats;
using blockcheck::maxAbsDiff;

using transformer::Activation;
using transformer::ActivationSet;

// The dtype is compared first because array_equal would promote mixed types and could still answer
// true. NaNs in the same places count as equal, and so do zeros of either sign.
bool bitEqual(const mx::array& a, const mx::array& b) {
    return a.dtype() == b.dtype() && a.shape() == b.shape() && mx::array_equal(a, b, true).item<bool>();
}

TEST(FeedForwardTest, FusedSwigluEqualsComposedExpressionBitForBit) {
    // Capture starts before the first launch, because the notice is checked at the end of the
    // test.
    testing::internal::CaptureStderr();
    for (mx::Dtype t : {mx::bfloat16, mx::float16}) {
        // Shapes of one, three and five dimensions, with sizes on both sides of a 256-wide
        // threadgroup. Shape {100} has to stay first, since the expected notice carries its size.
        for (const mx::Shape& shape : {mx::Shape{100}, mx::Shape{2, 3, 300}, mx::Shape{1, 1, 1, 2, 7}}) {
            mx::array gate = randn(shape, t, 1, 4.0f), up = randn(shape, t, 2);
            auto fused = transformer::fusedSwiGLU(gate, up);
            ASSERT_TRUE(fused.has_value()) << fused.error().name << " " << fused.error().detail;
            ASSERT_TRUE(fused->has_value());
            // The grouping matters: each half-precision product is rounded, so multiplying gate by
            // up first could change the last bit.
            mx::array composed = mx::multiply(mx::multiply(gate, mx::sigmoid(gate)), up);
            EXPECT_TRUE(bitEqual(**fused, composed)) << mx::dtype_name(t) << " size " << gate.size();
        }
        // Halves of a stacked gate/up product, rows a stride apart (rows
        // of 300 values cross the kernel's blocks, rows of 7 share one).
        for (int width : {300, 7}) {
            // Both halves are views into one buffer: with width 300, a row holds 300 values but
            // the next one starts 600 further on. A kernel that ignored the strides would read the
            // other half.
            mx::array stacked = randn({4, 1, 2 * width}, t, 5, 4.0f);
            mx::array g = mx::slice(stacked, {0, 0, 0}, {4, 1, width});
            mx::array u = mx::slice(stacked, {0, 0, width}, {4, 1, 2 * width});
            auto halves = transformer::fusedSwiGLU(g, u);
            ASSERT_TRUE(halves.has_value() && halves->has_value());
            EXPECT_TRUE(bitEqual(**halves, mx::multiply(mx::multiply(g, mx::sigmoid(g)), u))) << "width " << width;
        }
        // Strided views are read in logical order.
        mx::array gate = mx::transpose(randn({300, 3}, t, 3, 4.0f)), up = mx::transpose(randn({300, 3}, t, 4));
        auto fused = transformer::fusedSwiGLU(gate, up);
        ASSERT_TRUE(fused.has_value() && fused->has_value());
        EXPECT_TRUE(bitEqual(**fused, mx::multiply(mx::multiply(gate, mx::sigmoid(gate)), up))) << "transposed";
    }
    // Exactly one notice is expected though the kernel ran many times, and it reports the first
    // size, 100, with its group of 128.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mlp] fused SwiGLU kernel engaged: n=100 tg=128\n");
}

// The vectorised kernels round with a branch-free copy of the runtime's
// bfloat16 rounding: ties, infinities, NaNs and random patterns agree.
TEST(FeedForwardTest, BranchFreeBf16RoundingMatchesRuntime) {
    std::vector<std::uint32_t> patterns = {0x00000000u, 0x80000000u, 0x3f808000u, 0x3f818000u, 0x3f80ffffu,
                                           0x7f7fffffu, 0x7f800000u, 0xff800000u, 0x7f800001u, 0x7fc00001u,
                                           0xffffffffu, 0x00000001u, 0x807fffffu};
    std::uint32_t state = 12345;
    // Unsigned overflow wraps, so the sequence is well defined and the same in every run.
    for (int i = 0; i < 100000; ++i) patterns.push_back(state = state * 1664525u + 1013904223u);
    for (std::uint32_t p : patterns) {
        const float v = std::bit_cast<float>(p);
        // Bits are compared, not floats, so that NaN results can be checked as well. The assertion
        // stops at the first mismatch and prints the input pattern in hex.
        ASSERT_EQ(transformer::kernel_support::bf16BitsOf(v), mx::float_to_bf16_bits(v)) << std::hex << p;
    }
}

// An input the kernel does not take is no error: the outer result holds a value and the inner
// optional is empty. The cases are float32, mixed dtypes, equal sizes in different shapes, and six
// dimensions.
TEST(FeedForwardTest, FusedSwigluDeclinesAndLaunchGeometry) {
    mx::array f32 = randn({8}, mx::float32, 3);
    auto r = transformer::fusedSwiGLU(f32, f32);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    auto mixed = transformer::fusedSwiGLU(randn({8}, mx::bfloat16, 4), randn({8}, mx::float16, 5));
    ASSERT_TRUE(mixed.has_value());
    EXPECT_FALSE(mixed->has_value());
    auto shapes = transformer::fusedSwiGLU(randn({8}, mx::bfloat16, 4), randn({2, 4}, mx::bfloat16, 5));
    ASSERT_TRUE(shapes.has_value());
    EXPECT_FALSE(shapes->has_value());
    auto six = transformer::fusedSwiGLU(randn({1, 1, 1, 1, 1, 2}, mx::bfloat16, 4),
                                        randn({1, 1, 1, 1, 1, 2}, mx::bfloat16, 5));
    ASSERT_TRUE(six.has_value());
    EXPECT_FALSE(six->has_value());

    // Unlike the fused call, the table builder reports an unsupported dtype as an error.
    EXPECT_EQ(transformer::swigluSigTable(mx::float32).error().name, "UnsupportedSwigluDtype");
    auto table = transformer::swigluSigTable(mx::bfloat16);
    ASSERT_TRUE(table.has_value());
    // One entry for each 16-bit pattern: the bits of the gate value are the index.
    EXPECT_EQ(table->shape(), (mx::Shape{65536}));
    auto values = toFloats(*table);
    EXPECT_FLOAT_EQ(values[0x0000], 0.5f);                        // +0
    // The sigmoid of 1 is about 0.7311, and the tolerance is about one bfloat16 step there, 1/256.
    EXPECT_NEAR(values[0x3f80], 1.0f / (1.0f + std::exp(-1.0f)), 4e-3);  // 1.0
    EXPECT_EQ(values[0xff80], 0.0f);                              // -inf

    auto a = transformer::swigluLaunchFor(100);
    EXPECT_EQ(a.tg, 128);
    EXPECT_EQ(a.grid, 128);
    // The grid is a whole number of threadgroups that covers the input: 300 values need two groups
    // of 256, hence 512, while 100 fit in one group of 128.
    auto b = transformer::swigluLaunchFor(300);
    EXPECT_EQ(b.tg, 256);
    EXPECT_EQ(b.grid, 512);
}

// The fused kernel returns both the residual sum and its normalised form, and the two are held to
// different standards: the sum must match exactly, the norm within a tolerance set for each dtype.
TEST(FeedForwardTest, FusedAddRmsNormMatchesAddThenNorm) {
    struct Case {
        mx::Shape shape;
        mx::Dtype t;
        double tolerance;
    };
    const Case cases[] = {
        {{3, 64}, mx::float32, 1e-5}, {{2, 5, 130}, mx::bfloat16, 3e-2}, {{1, 4096}, mx::float16, 5e-3},
        {{7}, mx::bfloat16, 3e-2},
    };
    // Incremented at each use, so a, b and the weight hold different values in each case.
    std::uint64_t seed = 10;
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        mx::array a = randn(c.shape, c.t, seed++), b = randn(c.shape, c.t, seed++);
        mx::array w = randn({c.shape.back()}, c.t, seed++);
        auto fused = transformer::fusedAddRmsNormUngated(a, b, w, 1e-6f);
        ASSERT_TRUE(fused.has_value());
        ASSERT_TRUE(fused->has_value());
        mx::array sum = mx::add(a, b);
        EXPECT_TRUE(bitEqual((*fused)->sum, sum));
        EXPECT_EQ((*fused)->normed.dtype(), c.t);
        // The comparison normalises the separately computed sum, so it repeats the two steps that
        // the kernel joins.
        EXPECT_LT(maxAbsDiff((*fused)->normed, mx::fast::rms_norm(sum, w, 1e-6f)), c.tolerance)
            << mx::dtype_name(c.t) << " axis " << c.shape.back();
    }
    // The axis of 64 is that of the first case, so {3, 64} must stay at the head of the list.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[layer] fused residual+RMSNorm kernel engaged: axis=64 tg=32\n");
    // The group size does not grow in proportion to the axis: 64 gives 32, 130 gives 64 and 4096
    // gives 1024.
    EXPECT_EQ(transformer::addRmsNormThreadgroup(4096), 1024);
    EXPECT_EQ(transformer::addRmsNormThreadgroup(130), 64);

    // One past the 4096 axis accepted above, so the limit lies exactly between the two.
    mx::array wide = randn({1, 4097}, mx::bfloat16, 30);
    auto declined = transformer::fusedAddRmsNormUngated(wide, wide, randn({4097}, mx::bfloat16, 31), 1e-6f);
    ASSERT_TRUE(declined.has_value());
    EXPECT_FALSE(declined->has_value());
    mx::array a = randn({2, 8}, mx::bfloat16, 32);
    // The shapes fit here; the float32 weight beside bfloat16 inputs is what makes the kernel
    // decline.
    auto wrong_weight = transformer::fusedAddRmsNormUngated(a, a, randn({8}, mx::float32, 33), 1e-6f);
    ASSERT_TRUE(wrong_weight.has_value());
    EXPECT_FALSE(wrong_weight->has_value());
}

TEST(FeedForwardTest, GeluValuesAndCompiledForm) {
    // The inputs cover zero, both saturated ends and the curved part around zero.
    mx::array x = mx::astype(mx::array({0.0f, 20.0f, -20.0f, 1.0f, -0.5f}), mx::bfloat16);
    auto y = transformer::geluUncompiled(x);
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(y->dtype(), mx::bfloat16);
    auto v = toFloats(*y);
    EXPECT_EQ(v[0], 0.0f);
    // At ±20 the tanh has reached ±1, so the results are exactly x and 0 and need no tolerance.
    EXPECT_EQ(v[1], 20.0f);
    EXPECT_EQ(v[2], 0.0f);
    // Values near 0.84 are 1/256 apart in bfloat16, so the tolerance allows about two steps.
    EXPECT_NEAR(v[3], 0.8412f, 8e-3);
    EXPECT_NEAR(v[4], -0.1543f, 4e-3);

    // With the compiled functions present, the results must equal the uncompiled ones to the bit.
    ActivationSet compiled{Activation::gelu_tanh, transformer::compileGelu(), transformer::compileGeglu()};
    ASSERT_TRUE(compiled.gelu && compiled.geglu);
    auto g = transformer::gelu(compiled, x);
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(bitEqual(*g, *y));
    mx::array up = mx::astype(mx::array({1.0f, 2.0f, 3.0f, 4.0f, 5.0f}), mx::bfloat16);
    auto geglu = transformer::computeGeglu(compiled, x, up);
    ASSERT_TRUE(geglu.has_value());
    // The gated form is the activation of the first input times the second, checked against the
    // uncompiled GELU above.
    EXPECT_TRUE(bitEqual(*geglu, mx::multiply(*y, up)));

    auto softcap = transformer::compileSoftcap(mx::array(30.0f, mx::bfloat16));
    ASSERT_TRUE(softcap.has_value());
    // 300 is ten times the cap, where 30 * tanh(10) is 30 within the tolerance; 0 passes through
    // unchanged.
    auto capped = toFloats((*softcap)({mx::array({300.0f, 0.0f})}).at(0));
    EXPECT_NEAR(capped[0], 30.0f, 1e-3);
    EXPECT_EQ(capped[1], 0.0f);
    // Compiling with an empty cap succeeds, and the failure appears as an exception when the
    // function is called.
    auto no_cap = transformer::compileSoftcap(mx::array());
    ASSERT_TRUE(no_cap.has_value());
    EXPECT_THROW((*no_cap)({mx::array({1.0f})}), std::exception);
}

TEST(FeedForwardTest, ActivationKindsInTheGatedProduct) {
    mx::array gate = mx::astype(mx::array({-2.0f, -0.5f, 0.0f, 0.5f, 3.0f}), mx::bfloat16);
    mx::array up = mx::astype(mx::array({1.0f, 2.0f, 3.0f, -1.0f, 0.5f}), mx::bfloat16);
    // The same numbers as the two arrays above, for the scalar formulas; the lists must be kept in
    // step.
    const float g[] = {-2.0f, -0.5f, 0.0f, 0.5f, 3.0f}, u[] = {1.0f, 2.0f, 3.0f, -1.0f, 0.5f};
    struct Case {
        Activation kind;
        float (*f)(float);
    };
    // Both squared-ReLU kinds are held to the same formula.
    const Case cases[] = {
        {Activation::silu, [](float x) { return x / (1.0f + std::exp(-x)); }},
        {Activation::relu_squared, [](float x) { return x > 0 ? x * x : 0.0f; }},
        {Activation::relu_squared_alt, [](float x) { return x > 0 ? x * x : 0.0f; }},
        {Activation::gelu_tanh,
         [](float x) { return 0.5f * x * (1.0f + std::tanh(0.7978846f * (x + 0.044715f * x * x * x))); }},
    };
    for (const Case& c : cases) {
        // The compiled slots are left empty, so these results come without the compiled functions.
        auto y = transformer::computeGeglu(ActivationSet{c.kind, {}, {}}, gate, up);
        ASSERT_TRUE(y.has_value());
        auto v = toFloats(*y);
        // The tolerance is absolute for products up to 1 and relative above: squared ReLU at 3
        // times 0.5 gives 4.5, so 0.09 is allowed.
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR(v[i], c.f(g[i]) * u[i], 0.02 * std::max(1.0f, std::abs(c.f(g[i]) * u[i])))
                << static_cast<int>(c.kind) << " at " << i;
    }
}

TEST(FeedForwardTest, DenseMlpOverQuantizedProjections) {
    const int hidden = 64, inter = 128;
    auto quantized = [](mx::array w) {
        // Groups of 32 values with 8 bits each. The last dimension of a weight must be a multiple
        // of 32, as 64 and 128 are.
        auto p = mx::quantize(w, 32, 8, "affine");
        return transformer::QuantWeight{p[0], p[1], p[2]};
    };
    mx::array wg = randn({inter, hidden}, mx::bfloat16, 40, 0.1f), wu = randn({inter, hidden}, mx::bfloat16, 41, 0.1f);
    // Weights are stored as [out, in], so the down projection has the two sizes swapped.
    mx::array wd = randn({hidden, inter}, mx::bfloat16, 42, 0.1f);
    transformer::DenseMlp mlp{quantized(wg), quantized(wu), quantized(wd)};
    transformer::ProjectFn project = [](const mx::array& x, const transformer::QuantWeight& w) {
        // Bits come before the group size here, the reverse of mx::quantize; both must match what
        // the weights were quantized with.
        return transformer::qmatmulBits(x, w.weight, w.scales, w.biases, 8, 32, 0);
    };
    mx::array x = randn({1, 3, hidden}, mx::bfloat16, 43);
    auto y = transformer::denseMLP(ActivationSet{Activation::silu, {}, {}}, x, mlp, project);
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(y->shape(), (mx::Shape{1, 3, hidden}));

    // Float reference over the same (dequantized) weights.
    auto deq = [](const transformer::QuantWeight& w) {
        return mx::dequantize(w.weight, w.scales, w.biases, 32, 8, "affine", mx::float32);
    };
    mx::array xf = mx::astype(x, mx::float32);
    // The transpose is needed because weights are stored as [out, in] while the input rows
    // multiply from the left.
    mx::array g = mx::matmul(xf, mx::transpose(deq(mlp.gate)));
    mx::array u = mx::matmul(xf, mx::transpose(deq(mlp.up)));
    mx::array want = mx::matmul(mx::multiply(mx::multiply(g, mx::sigmoid(g)), u), mx::transpose(deq(mlp.down)));
    EXPECT_LT(maxAbsDiff(*y, want), 2e-2);

    // A projection that fails must end the MLP with its own error name, not with a different one
    // or an exception.
    transformer::ProjectFn failing = [](const mx::array&, const transformer::QuantWeight&) -> base::Result<mx::array> {
        return base::fail("MissingWeight");
    };
    auto err = transformer::denseMLP(ActivationSet{}, x, mlp, failing);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().name, "MissingWeight");
}

TEST(FeedForwardTest, Utilities) {
    mx::array base = mx::reshape(mx::arange(12), {3, 4});
    // The view starts at row 1, four elements into the base buffer, so its contents alone would
    // not show whether the copy owns its storage.
    mx::array view = mx::slice(base, {1, 0}, {3, 4});
    auto copy = transformer::materializedOwnedCopy(view);
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(bitEqual(*copy, view));
    // Evaluated first, because a lazy array has no buffer position yet. An offset of 0 shows that
    // the copy does not point into the middle of the base buffer.
    copy->eval();
    EXPECT_EQ(copy->offset(), 0);

    // Two query rows, one key row and one value row are stacked in that order into one 4 x 3
    // array, which is already evaluated on return.
    auto qkv = transformer::buildFusedQkv(mx::ones({2, 3}), mx::zeros({1, 3}), mx::full({1, 3}, mx::array(7.0f)));
    ASSERT_TRUE(qkv.has_value());
    EXPECT_TRUE(qkv->is_available());
    EXPECT_EQ(toFloats(*qkv), (std::vector<float>{1, 1, 1, 1, 1, 1, 0, 0, 0, 7, 7, 7}));

    transformer::ConstTableCache cache;
    mx::array table = mx::array({1.5f, 2.5f});
    auto same = transformer::constTableAs(table, mx::float32, cache);
    // A table that already has the wanted dtype comes back as the same array, without a cast.
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->id(), table.id());
    auto bf = transformer::constTableAs(table, mx::bfloat16, cache);
    ASSERT_TRUE(bf.has_value());
    EXPECT_EQ(bf->dtype(), mx::bfloat16);
    // The second request returns the array from the first, recognised by its id, instead of
    // casting again.
    EXPECT_EQ(transformer::constTableAs(table, mx::bfloat16, cache)->id(), bf->id());
    auto f16 = transformer::constTableAs(table, mx::float16, cache);
    ASSERT_TRUE(f16.has_value());
    EXPECT_NE(f16->id(), bf->id());
    // The cache records the dtype asked for last: the float16 request has taken the place of
    // bfloat16.
    EXPECT_EQ(cache.dtype, mx::float16);
}

}  // namespace feed_forward_test
