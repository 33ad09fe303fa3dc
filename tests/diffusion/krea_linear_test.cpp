// Krea's weight lookup and mixed linear layers: the dense and quantized
// loading rules, the forward product against a float reference, the bias
// before the LoRA deltas, and the norm weight stored as an offset from one.
#include <gtest/gtest.h>

#include "diffusion/krea_linear.h"
#include "fixtures/affine_quant.h"
#include "fixtures/safetensors_writer.h"
#include "mx/random.h"
#include "support.h"

namespace krea_linear_test {

using diffusion_test::LogCapture;
using diffusion_test::relativeError;
using diffusion_test::sameBits;
using diffusion_test::valuesOf;

// Builds a weight map in memory, so a loader can be tested without a file. The vector is taken by
// value, which lets each array be moved into the map; names within one call have to differ.
weight_map::WeightMap mapOf(std::vector<std::pair<std::string, mx::array>> tensors) {
    weight_map::WeightMap map;
    for (auto& [name, a] : tensors) map.map.emplace(name, std::move(a));
    return map;
}

// Normal values drawn from an explicit key: the same shape, seed and scale give the same array
// however many draws came before, so tests don't depend on their order.
mx::array seeded(const mx::Shape& shape, std::uint64_t seed, float scale = 1.0f) {
    return mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(seed));
}

// x · Wᵀ (+ bias) in double precision, over the float values of x and W [out, in].
std::vector<float> product(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& bias,
                           int rows, int in, int out) {
    // The cast comes first so that the size is multiplied as size_t and not as int.
    std::vector<float> y(static_cast<std::size_t>(rows) * out);
    for (int r = 0; r < rows; ++r)
        for (int o = 0; o < out; ++o) {
            double s = bias.empty() ? 0.0 : bias[o];
            // Row o of W holds the weights of output o, hence w[o * in + i]. Summing in double
            // keeps the reference's own rounding far below the tolerance; the result is narrowed
            // to float once, after the last term.
            for (int i = 0; i < in; ++i) s += double(x[r * in + i]) * w[o * in + i];
            y[r * out + o] = static_cast<float>(s);
        }
    return y;
}

// A dense matrix is stored as [out, in] and held transposed as [in, out], so the layer can
// multiply x by it directly. Zero bits and a zero group size go with a layer that has no scales.
TEST(KreaLinear, AWeightAloneIsADenseBf16InputMajorMatrixWithNoBits) {
    const auto map = mapOf({{"blocks.0.attn.wq.weight", mx::zeros({6144, 2560}, mx::bfloat16)}});
    auto layer = krea::loadMixedLinear(map, "blocks.0.attn.wq", 2560);
    ASSERT_TRUE(layer) << layer.error().name;
    EXPECT_EQ(layer->weight.shape(), (mx::Shape{2560, 6144}));
    EXPECT_EQ(layer->weight.dtype(), mx::bfloat16);
    EXPECT_FALSE(layer->scales || layer->biases || layer->bias);
    EXPECT_EQ(layer->bits, 0);
    EXPECT_EQ(layer->groupSize, 0);
    EXPECT_EQ(layer->loraCount, 0);
    EXPECT_EQ((*layer)(mx::zeros({1, 3, 2560})).shape(), (mx::Shape{1, 3, 6144}));
}

// Bits and group size are not stored but follow from shapes. Each packed column is a 32-bit word,
// so bits = packed * 32 / in, and group = in / scaleColumns. For 320 words, 40 columns and 2560
// inputs that is 10240 / 2560 = 4 bits and 2560 / 40 = 64.
TEST(KreaLinear, PackedAndScaleColumnsGiveBitsAndGroup) {
    struct Case {
        int packed, scaleColumns, in, bits, group;
    };
    // The last two cases are the edges: 192 * 32 / 2560 is 2.4 and becomes 2, and zero scale
    // columns give group 0 in place of a division by zero. Neither is run forward; they only pin
    // the derived numbers.
    for (const Case c : {Case{320, 40, 2560, 4, 64}, Case{640, 40, 2560, 8, 64}, Case{320, 20, 2560, 4, 128},
                         Case{192, 40, 2560, 2, 64} /* 2.4 rounds down */, Case{320, 0, 2560, 4, 0}}) {
        const auto map = mapOf({{"l.weight", mx::zeros({6144, c.packed}, mx::uint32)},
                                {"l.scales", mx::zeros({6144, c.scaleColumns}, mx::bfloat16)},
                                {"l.biases", mx::zeros({6144, c.scaleColumns}, mx::bfloat16)}});
        auto layer = krea::loadMixedLinear(map, "l", static_cast<std::uint32_t>(c.in));
        ASSERT_TRUE(layer) << c.packed;
        EXPECT_EQ(layer->bits, c.bits) << c.packed << " " << c.scaleColumns;
        EXPECT_EQ(layer->groupSize, c.group) << c.packed << " " << c.scaleColumns;
        EXPECT_TRUE(layer->scales && layer->biases);
        // Unlike a dense matrix, packed codes can't be transposed by swapping axes, since one word
        // holds several inputs of the same row.
        EXPECT_EQ(layer->weight.shape(), (mx::Shape{6144, c.packed}));  // as stored
    }
    // A consistent set for the forward pass: 320 words of eight 4-bit codes cover 2560 inputs, as
    // do 40 groups of 64.
    const auto map = mapOf({{"l.weight", mx::zeros({6144, 320}, mx::uint32)},
                            {"l.scales", mx::zeros({6144, 40}, mx::bfloat16)},
                            {"l.biases", mx::zeros({6144, 40}, mx::bfloat16)}});
    auto layer = krea::loadMixedLinear(map, "l", 2560);
    ASSERT_TRUE(layer);
    EXPECT_EQ((*layer)(mx::zeros({1, 5, 2560})).shape(), (mx::Shape{1, 5, 6144}));
}

// The presence of scales is what makes a layer quantized, and from then on the biases are
// required. The load fails at the lookup and does not fall back to a dense layer.
TEST(KreaLinear, ScalesWithoutBiasesFailNamingTheBiases) {
    // The shapes agree with 64 inputs (8 words at 4 bits, one group of 64), so the absent biases
    // are the only reason left to fail.
    const auto map = mapOf({{"blocks.2.mlp.up.weight", mx::zeros({16, 8}, mx::uint32)},
                            {"blocks.2.mlp.up.scales", mx::zeros({16, 1}, mx::bfloat16)}});
    LogCapture log;
    auto layer = krea::loadMixedLinear(map, "blocks.2.mlp.up", 64);
    ASSERT_FALSE(layer);
    EXPECT_EQ(layer.error().name, "MissingKreaWeight");
    EXPECT_NE(log.standardError().find("[krea] MISSING WEIGHT: blocks.2.mlp.up.biases\n"), std::string::npos);
    EXPECT_NE(log.logFile().find("[krea] MISSING WEIGHT: blocks.2.mlp.up.biases"), std::string::npos);

    // A direct lookup of one absent tensor reports the same error name and log line as the layer
    // loader.
    LogCapture again;
    auto absent = krea::ownWeight(map, "first.weight");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().name, "MissingKreaWeight");
    EXPECT_NE(again.standardError().find("[krea] MISSING WEIGHT: first.weight"), std::string::npos);
}

// The layer's product against the float product over the bfloat16 input,
// for dense and 4-bit layers with and without a bias, over several row counts.
TEST(KreaLinear, ForwardIsTheDenseOrDequantizedProductOfTheBf16InputPlusTheBias) {
    // With groups of 64, 128 inputs make two groups per row, so a mix-up between groups would show
    // in the product.
    const int in = 128, out = 24;
    const std::vector<float> w = fixtures::seededFloats(3, in * out, 0.2f);
    const fixtures::AffineQuantized q = fixtures::quantizeAffine(w, out, in, 4, 64);
    const std::vector<float> bias = fixtures::seededFloats(4, out, 0.5f);
    for (const bool quantized : {false, true}) {
        for (const bool withBias : {false, true}) {
            std::vector<std::pair<std::string, mx::array>> tensors;
            if (quantized) {
                // Eight 4-bit codes fit one 32-bit word, so 128 inputs take 128 / 8 = 16 words per
                // row.
                tensors.emplace_back("l.weight", mx::array(q.packed.data(), {out, in / 8}));
                tensors.emplace_back("l.scales", mx::astype(mx::array(q.scales.data(), {out, 2}), mx::bfloat16));
                tensors.emplace_back("l.biases", mx::astype(mx::array(q.biases.data(), {out, 2}), mx::bfloat16));
            } else {
                // The dense matrix is handed over in float32, so this branch also covers the
                // loader's cast to bfloat16.
                tensors.emplace_back("l.weight", mx::array(w.data(), {out, in}));
            }
            if (withBias) tensors.emplace_back("l.bias", mx::array(bias.data(), {out}));
            const auto map = mapOf(std::move(tensors));
            auto layer = krea::loadMixedLinear(map, "l", in);
            ASSERT_TRUE(layer);
            // The reference's weights: the dequantized codes, or the bfloat16 values of the dense matrix.
            const std::vector<float> ref =
                quantized ? q.dequantized : valuesOf(mx::astype(mx::array(w.data(), {out, in}), mx::bfloat16));
            for (const int rows : {1, 7, 33}) {
                const mx::array x = seeded({1, rows, in}, 10 + rows);
                const mx::array y = (*layer)(x);
                // The bias keeps its stored float32 here, and adding it promotes the bfloat16
                // product to float32. Without a bias nothing promotes the result.
                EXPECT_EQ(y.dtype(), withBias ? mx::float32 : mx::bfloat16);
                EXPECT_TRUE(sameBits(y, (*layer)(mx::astype(x, mx::bfloat16)))) << "the input is cast to bfloat16";
                const std::vector<float> expected = product(valuesOf(mx::astype(x, mx::bfloat16)), ref,
                                                            withBias ? bias : std::vector<float>{}, rows, in, out);
                // One percent leaves room for bfloat16 rounding, which has only 8 significant
                // bits, while a transposed matrix or a dropped bias would land far outside it.
                EXPECT_LT(relativeError(valuesOf(y), expected), 0.01) << quantized << withBias << rows;
            }
        }
    }
}

// A LoRA part adds ((x · a) · b) · scale after the bias; detaching it gives
// back the exact bits of the base output, and the weights never change.
TEST(KreaLinear, LoraDeltasComeAfterTheBiasAndDetachingRestoresTheBits) {
    const int in = 64, out = 16, rank = 4;
    const std::vector<float> w = fixtures::seededFloats(5, in * out, 0.2f);
    const fixtures::AffineQuantized q = fixtures::quantizeAffine(w, out, in, 4, 64);
    for (const bool quantized : {false, true}) {
        std::vector<std::pair<std::string, mx::array>> tensors;
        if (quantized) {
            tensors.emplace_back("l.weight", mx::array(q.packed.data(), {out, in / 8}));
            tensors.emplace_back("l.scales", mx::astype(mx::array(q.scales.data(), {out, 1}), mx::bfloat16));
            tensors.emplace_back("l.biases", mx::astype(mx::array(q.biases.data(), {out, 1}), mx::bfloat16));
        } else {
            tensors.emplace_back("l.weight", mx::astype(mx::array(w.data(), {out, in}), mx::bfloat16));
        }
        // This bias is bfloat16, so the base output and the delta share one type and the
        // comparison below can be exact.
        tensors.emplace_back("l.bias", mx::astype(seeded({out}, 6), mx::bfloat16));
        const auto map = mapOf(std::move(tensors));
        auto layer = krea::loadMixedLinear(map, "l", in);
        ASSERT_TRUE(layer);
        const mx::array weightBefore = mx::copy(layer->weight);
        const mx::array x = seeded({1, 5, in}, 7);
        mx::array base = (*layer)(x);
        // Arrays are evaluated lazily; this settles the base values before any part is attached.
        base.eval();
        // The factors are [in, rank] and [rank, out], so (x · a) · b has the width of the layer's
        // output. The 0.75 is the final factor, applied as it stands.
        const lora::ActivePart part{mx::astype(seeded({in, rank}, 8, 0.1f), mx::bfloat16),
                                    mx::astype(seeded({rank, out}, 9), mx::bfloat16), 0.75f};
        layer->attach(std::span(&part, 1));
        const mx::array xb = mx::astype(x, mx::bfloat16);
        // Rounded addition is not associative: (product + bias) + delta can differ in its last
        // bits from (product + delta) + bias. Comparing bits therefore pins the order, and the
        // delta must start from the same bfloat16 input that the layer uses.
        const mx::array expected = mx::add(base, lora::delta(xb, part));
        EXPECT_TRUE(sameBits((*layer)(x), expected)) << quantized;
        layer->detach();
        EXPECT_EQ(layer->loraCount, 0);
        EXPECT_TRUE(sameBits((*layer)(x), base)) << quantized;
        // The deltas are computed beside the base product and not merged into the matrix, which is
        // why detaching can restore the output exactly.
        EXPECT_TRUE(sameBits(layer->weight, weightBefore));
    }
}

TEST(KreaLinear, NormOfStoredZerosIsOnesInBf16) {
    const auto map =
        mapOf({{"blocks.3.prenorm.scale", mx::zeros({256})}, {"last.norm.scale", mx::array({0.5f, -0.25f})}});
    auto ones = krea::kreaNorm(map, "blocks.3.prenorm.scale");
    ASSERT_TRUE(ones);
    EXPECT_EQ(ones->dtype(), mx::bfloat16);
    EXPECT_TRUE(sameBits(*ones, mx::ones({256}, mx::bfloat16)));
    auto other = krea::kreaNorm(map, "last.norm.scale");
    ASSERT_TRUE(other);
    // 1 + 0.5 and 1 - 0.25 are both exact in bfloat16, so plain equality is enough.
    EXPECT_EQ(valuesOf(*other), (std::vector<float>{1.5f, 0.75f}));
    LogCapture log;
    EXPECT_EQ(krea::kreaNorm(map, "blocks.4.prenorm.scale").error().name, "MissingKreaWeight");
}

TEST(KreaLinear, SliceAxisTakesOneRange) {
    // The values count up from 0 in rows of 128, so each element tells its own position.
    const mx::array x = mx::reshape(mx::arange(0, 768), {1, 2, 3, 128});
    const mx::array first = krea::sliceAxis(x, 3, 0, 64);
    EXPECT_EQ(first.shape(), (mx::Shape{1, 2, 3, 64}));
    // The range is half open: columns 0 to 63 of each row remain. Element 64 of the result is then
    // the start of the second row, which held 128.
    EXPECT_EQ(valuesOf(first)[64], 128.0f);
    EXPECT_EQ(krea::sliceAxis(x, 1, 1, 2).shape(), (mx::Shape{1, 1, 3, 128}));
    // A negative axis counts from the end, so -1 is the axis of 128. The range 127 to 128 keeps
    // the last column, whose final value is 767.
    EXPECT_EQ(valuesOf(krea::sliceAxis(x, -1, 127, 128)).back(), 767.0f);
}

}  // namespace krea_linear_test
