// Quantized products of DeepSeek-V4 linears and expert stacks in the mode
// their record names.
#include <gtest/gtest.h>

#include "deepseek_v4/experts.h"
#include "deepseek_v4/quantized_linear.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"

namespace quantized_linear_test {

// One quantization mode in both of its forms: the name that mx::quantize and mx::dequantize take,
// and the code stored in the record. The two must agree, because the name builds the reference and
// the code steers the product under test.
struct ModeCase {
    const char* mode;
    std::uint8_t code;
    int bits, group;
};

TEST(Dsv4QuantizedLinear, ProductsFollowTheRecordsMode) {
    // Fixed seed, so the random inputs are the same on every run.
    mx::random::seed(21);
    const mx::array x = mx::astype(mx::random::normal({3, 64}), mx::bfloat16);
    for (const ModeCase& c : {ModeCase{"affine", 0, 4, 32}, ModeCase{"mxfp4", 2, 4, 32}, ModeCase{"mxfp8", 3, 8, 32},
                              ModeCase{"nvfp4", 1, 4, 16}}) {
        const mx::array w = mx::random::normal({2, 48, 64});
        // Affine mode returns weight, scales and biases; the floating-point modes return no
        // biases. The size tests below turn that into an invalid array for the record and into
        // nullopt for mx::dequantize.
        const std::vector<mx::array> q = mx::quantize(w, c.group, c.bits, c.mode);
        deepseek_v4::Dsv4QuantLinear stack{q[0], q[1], q.size() > 2 ? q[2] : mx::array(),
                                           static_cast<std::uint32_t>(c.bits), static_cast<std::uint32_t>(c.group),
                                           c.code};
        // The reference is built from the dequantized weights, not from w. The error of quantizing
        // is then on both sides, and the tolerance has to cover the arithmetic of the product
        // alone.
        const mx::array dense = mx::dequantize(q[0], q[1], q.size() > 2 ? std::optional(q[2]) : std::nullopt,
                                               c.group, c.bits, c.mode, mx::float32);
        // One matrix of the stack through gpuQmmB: x (bf16) times its transpose, in float32.
        deepseek_v4::Dsv4QuantLinear one = stack;
        // Takes matrix 1 out of the stack and drops the leading axis. The bounds come from each
        // array because the widths differ: 64 values of 4 bits are packed into 8 words of 32 bits.
        // Biases are skipped when the mode has none.
        for (mx::array* a : {&one.weight, &one.scales, &one.biases})
            if (a->valid()) *a = mx::squeeze(mx::slice(*a, {1, 0, 0}, {2, a->shape(1), a->shape(2)}), 0);
        auto y = deepseek_v4::gpuQmmB(one, x);
        ASSERT_TRUE(y.has_value()) << c.mode << ": " << y.error().detail;
        // The input is bfloat16, yet the product must come back in float32.
        EXPECT_EQ(y->dtype(), mx::float32);
        const mx::array second = mx::squeeze(mx::slice(dense, {1, 0, 0}, {2, 48, 64}), 0);
        const mx::array want = mx::matmul(mx::astype(x, mx::float32), mx::transpose(second));
        EXPECT_TRUE(mx::allclose(*y, want, 2e-2, 2e-2).item<bool>()) << c.mode;
        // The expert stack: row t of x times expert indices[t].
        const mx::array indices = mx::array({1, 0, 1}, {3, 1});
        // One token per row, with two axes of length 1 between token and width. Tokens 0 and 2 go
        // to expert 1 and token 1 to expert 0, so ignoring the indices would give wrong rows.
        auto g = deepseek_v4::gatherQmmE(stack, mx::reshape(x, {3, 1, 1, 64}), indices);
        ASSERT_TRUE(g.has_value()) << c.mode;
        for (int t = 0; t < 3; ++t) {
            // Repeats the indices 1, 0, 1 from above; change the two together.
            const int e = t == 1 ? 0 : 1;
            const mx::array row = mx::matmul(mx::astype(mx::slice(x, {t, 0}, {t + 1, 64}), mx::float32),
                                             mx::transpose(mx::squeeze(mx::slice(dense, {e, 0, 0}, {e + 1, 48, 64}), 0)));
            const mx::array got = mx::reshape(mx::slice(*g, {t, 0, 0, 0}, {t + 1, 1, 1, 48}), {1, 48});
            EXPECT_TRUE(mx::allclose(mx::astype(got, mx::float32), row, 2e-2, 2e-2).item<bool>())
                << c.mode << " token " << t;
        }
    }
}

// Quantizes one random matrix into a record. It draws from the shared random stream, so the values
// depend on the seed and on the order of the calls.
deepseek_v4::Dsv4QuantLinear quantizedRecord(int rows, int cols, const ModeCase& c) {
    const std::vector<mx::array> q = mx::quantize(mx::random::normal({rows, cols}), c.group, c.bits, c.mode);
    return {q[0], q[1], q.size() > 2 ? q[2] : mx::array(), static_cast<std::uint32_t>(c.bits),
            static_cast<std::uint32_t>(c.group), c.code};
}

// A stacked record's product holds each record's own product, bit for bit,
// for one row (decode) and for many (prefill); records of other bits, row
// widths or scale types are not stacked.
TEST(Dsv4QuantizedLinear, StackedRowsGiveEachRecordsOwnProduct) {
    mx::random::seed(5);
    for (const ModeCase& c : {ModeCase{"affine", 0, 4, 64}, ModeCase{"mxfp8", 3, 8, 32}}) {
        // Different row counts, 72 and 40, make a wrong split visible: outputs 0 to 71 of the
        // stacked product belong to a, outputs 72 to 111 to b.
        const deepseek_v4::Dsv4QuantLinear a = quantizedRecord(72, 256, c), b = quantizedRecord(40, 256, c);
        auto stacked = deepseek_v4::stackedRows(a, b);
        // Two conditions, because a successful call may still return a record with no valid
        // weight, which means that nothing was stacked.
        ASSERT_TRUE(stacked.has_value() && stacked->weight.valid()) << c.mode;
        for (int n : {1, 3, 37}) {
            const mx::array x = mx::astype(mx::random::normal({n, 256}), mx::bfloat16);
            auto both = deepseek_v4::gpuQmmB(*stacked, x), ya = deepseek_v4::gpuQmmB(a, x),
                 yb = deepseek_v4::gpuQmmB(b, x);
            ASSERT_TRUE(both && ya && yb) << c.mode;
            // Exact equality, not a tolerance: stacking must not change a single value of either
            // product.
            EXPECT_TRUE(mx::array_equal(mx::slice(*both, {0, 0}, {n, 72}), *ya).item<bool>()) << c.mode << " n=" << n;
            EXPECT_TRUE(mx::array_equal(mx::slice(*both, {0, 72}, {n, 112}), *yb).item<bool>()) << c.mode << " n=" << n;
        }
    }
    const deepseek_v4::Dsv4QuantLinear four = quantizedRecord(8, 128, {"affine", 0, 4, 64}),
                                       eight = quantizedRecord(8, 128, {"affine", 0, 8, 64});
    const deepseek_v4::Dsv4QuantLinear wider = quantizedRecord(8, 256, {"affine", 0, 4, 64});
    // A copy of the base record in which the type of the scales is the one difference. The other
    // two differ from the base in bits alone and in row width alone, so each refusal has a single
    // cause.
    const deepseek_v4::Dsv4QuantLinear half_scales = [&] {
        deepseek_v4::Dsv4QuantLinear r = four;
        r.scales = mx::astype(four.scales, mx::float16);
        return r;
    }();
    for (const deepseek_v4::Dsv4QuantLinear* other : {&eight, &wider, &half_scales}) {
        // Records that do not match are no error: the call succeeds and leaves the weight invalid,
        // so a caller has to test the weight and use the two records separately.
        auto mixed = deepseek_v4::stackedRows(four, *other);
        ASSERT_TRUE(mixed.has_value());
        EXPECT_FALSE(mixed->weight.valid());
    }
}

}  // namespace quantized_linear_test
