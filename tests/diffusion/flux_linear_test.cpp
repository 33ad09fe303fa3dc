// The quantized linear layer: its geometry read from shapes, its product
// against a plain product with the dequantized weight at every width and
// group size, the bias and LoRA order, its module form for lib/flux2's
// model trees, and the missing-weight report.
#include <gtest/gtest.h>

#include "diffusion/flux_linear.h"
#include "fixtures/affine_quant.h"
#include "fixtures/safetensors_writer.h"
#include "models/lora.h"
#include "mx/quantized.h"
#include "support.h"

namespace flux_linear_test {

using diffusion_test::sameBits;
using diffusion_test::valuesOf;

// Neither number is stored, so both are worked out from one ratio: the words of a weight row times
// 32, divided by the number of scale groups, gives the bits in a group, which must equal bits ×
// group size. 40 words over 8 groups give 160, which is 5 bits at 32. Where several pairs fit, a
// group of 64 wins; where none fits, the answer is 4 bits at 64.
TEST(FluxQuantGeometry, ReadsBitsAndGroupFromTheLastDimensions) {
    struct Case {
        // The last dimensions of the two tensors: 32-bit words in a packed weight row, and scale
        // groups in a row.
        int weightWords, scaleGroups;
        flux::QuantGeometry expected;
    };
    const Case cases[] = {
        {48, 6, {4, 64}},   // 256 bits a group: 4-bit at 64 before 8-bit at 32 or 2-bit at 128
        {16, 8, {2, 32}},   // 64
        {40, 8, {5, 32}},   // 160
        {80, 4, {5, 128}},  // 640
        {112, 4, {4, 64}},  // 896 would be 7 bits: the fallback
        {12, 1, {6, 64}},   // 384
        {24, 2, {6, 64}},   // 384
        {4, 1, {2, 64}},    // a 32-wide 4-bit layer reads as 64-wide 2-bit
        {10, 3, {4, 64}},   // not a whole number of bits a group
        {8, 0, {4, 64}},    // no groups
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.weightWords) + "/" + std::to_string(c.scaleGroups));
        const mx::array w = mx::zeros({3, c.weightWords}, mx::uint32);
        const mx::array s = mx::zeros({3, c.scaleGroups}, mx::bfloat16);
        EXPECT_EQ(flux::inferQuantGeometryOf(w, s), c.expected);
    }
    // A scalar weight has no last dimension to read, so this too must end in the fallback and not
    // in an out-of-range access.
    EXPECT_EQ(flux::inferQuantGeometryOf(mx::array(1u), mx::zeros({3, 6}, mx::bfloat16)), (flux::QuantGeometry{4, 64}));
}

// A layer together with the float matrix its packed weight stands for, so a test can work out the
// expected product without the quantized kernel.
struct Quantized {
    flux::QLinear layer;
    std::vector<float> dequantized;  // [out, in]
};

// The input width must be a multiple of the group size, since each group has one scale and one
// bias. Groups here are multiples of 32, so a row also fills whole words: 32 inputs at 3 bits are
// 96 bits, or 3 words. The layer's additive bias stays unset.
Quantized quantized(int out, int in, int bits, int group, std::uint64_t seed) {
    const std::vector<float> w = fixtures::seededFloats(seed, std::size_t(out) * in, 0.5f);
    const fixtures::AffineQuantized q = fixtures::quantizeAffine(w, out, in, bits, group);
    Quantized result;
    result.layer.weight = mx::array(q.packed.data(), {out, in * bits / 32});
    result.layer.scales = mx::astype(mx::array(q.scales.data(), {out, in / group}), mx::bfloat16);
    result.layer.biases = mx::astype(mx::array(q.biases.data(), {out, in / group}), mx::bfloat16);
    result.layer.bits = bits;
    result.layer.groupSize = group;
    result.dequantized = q.dequantized;
    return result;
}

TEST(FluxLinear, EqualsTheProductWithTheDequantizedWeightAtEveryWidthAndGroup) {
    for (int bits : {2, 3, 4, 5, 6, 8}) {
        for (int group : {32, 64, 128}) {
            // One short case with a single row and a single group, and one with several of each,
            // so that a mistake in stepping from group to group or row to row shows. The output
            // counts 7 and 33 are odd, which also exercises leftovers after an even split.
            for (auto [rows, out, groups] : {std::tuple{1, 7, 1}, std::tuple{5, 33, 3}}) {
                SCOPED_TRACE(std::to_string(bits) + "-bit, group " + std::to_string(group) + ", rows " +
                             std::to_string(rows));
                const int in = group * groups;
                const Quantized q = quantized(out, in, bits, group, 100 + bits * group + rows);
                const std::vector<float> x = fixtures::seededFloats(7 + rows, std::size_t(rows) * in);
                const std::vector<float> y = valuesOf(q.layer(mx::array(x.data(), {rows, in})));
                ASSERT_EQ(y.size(), std::size_t(rows) * out);
                for (int r = 0; r < rows; ++r) {
                    for (int o = 0; o < out; ++o) {
                        // The tolerance grows with the sum of absolute terms, not with the result.
                        // Large terms that cancel can leave a tiny sum whose rounding error still
                        // follows their size. With a magnitude of 10, the allowed difference is
                        // about 0.0001.
                        double sum = 0, magnitude = 0;
                        for (int k = 0; k < in; ++k) {
                            sum += double(x[r * in + k]) * q.dequantized[o * in + k];
                            magnitude += std::abs(double(x[r * in + k]) * q.dequantized[o * in + k]);
                        }
                        EXPECT_NEAR(y[r * out + o], sum, 1e-5 * magnitude + 1e-6) << "row " << r << " out " << o;
                    }
                }
            }
        }
    }
}

TEST(FluxLinear, AddsTheBiasBeforeTheLoraDeltasAndNothingWithoutParts) {
    Quantized q = quantized(48, 128, 4, 64, 3);
    q.layer.bias = mx::astype(mx::array(fixtures::seededFloats(4, 48).data(), {48}), mx::bfloat16);
    const mx::array x = mx::astype(mx::array(fixtures::seededFloats(5, 6 * 128).data(), {1, 6, 128}), mx::bfloat16);
    // The weight is stored with one row per output, so the transposed form is needed to take 128
    // inputs to 48 outputs. Bit equality with this call pins the layer to the same kernel and the
    // same argument types.
    const mx::array product = mx::quantized_matmul(x, q.layer.weight, *q.layer.scales, q.layer.biases, true, 64, 4);
    const mx::array withBias = mx::add(product, *q.layer.bias);
    EXPECT_TRUE(sameBits(q.layer(x), withBias));

    // The factors are laid out for row vectors, in × 4 and then 4 × out, so x times the first
    // times the second has the layer's output width at rank 4. The second uses the next seed,
    // which keeps the two from sharing values.
    auto part = [](int in, int out, std::uint64_t seed, float scale) {
        return lora::ActivePart{mx::astype(mx::array(fixtures::seededFloats(seed, in * 4).data(), {in, 4}), mx::bfloat16),
                                mx::astype(mx::array(fixtures::seededFloats(seed + 1, 4 * out).data(), {4, out}), mx::bfloat16),
                                scale};
    };
    // Two parts with scales of different size and sign, so a dropped part or a scale applied to
    // the wrong one changes the sum.
    const std::vector<lora::ActivePart> parts = {part(128, 48, 10, 0.75f), part(128, 48, 20, -1.5f)};
    q.layer.attach(parts);
    ASSERT_EQ(q.layer.loraCount, 2);
    const mx::array delta = lora::deltaSum(x, parts);
    const mx::array y = q.layer(x);
    EXPECT_TRUE(sameBits(y, mx::add(withBias, delta)));
    // The order shows in bfloat16: adding the deltas to the bias first rounds differently.
    EXPECT_FALSE(sameBits(y, mx::add(product, mx::add(*q.layer.bias, delta))));

    q.layer.detach();
    EXPECT_EQ(q.layer.loraCount, 0);
    // The layer must return to its earlier output bit for bit, so attaching may not alter the
    // weight or the bias.
    EXPECT_TRUE(sameBits(q.layer(x), withBias));
}

TEST(FluxPackLinear, IsTheLayersProductOnRowsOfTheScalesTypeWithTheDeltasAfterTheBias) {
    Quantized q = quantized(48, 128, 4, 64, 3);
    q.layer.bias = mx::astype(mx::array(fixtures::seededFloats(4, 48).data(), {48}), mx::bfloat16);
    // The wrapper is built before any deltas are attached. Later attach and detach calls are made
    // on both objects, so that the comparison stays like for like.
    flux::PackLinear layer(q.layer);
    EXPECT_EQ(layer.bits(), 4);
    EXPECT_EQ(layer.group_size(), 64);
    const mx::array rows = mx::array(fixtures::seededFloats(5, 6 * 128).data(), {1, 6, 128});
    const mx::array x = mx::astype(rows, mx::bfloat16);
    EXPECT_TRUE(sameBits(layer(x), q.layer(x)));
    // The rows are passed as float32, while x holds the same values already cast. Equal bits show
    // that the wrapper casts before the product; casting the result afterwards would round
    // differently.
    EXPECT_TRUE(sameBits(layer(rows), q.layer(x))) << "float32 rows are cast to bfloat16 first";

    const lora::ActivePart part{mx::astype(mx::array(fixtures::seededFloats(10, 128 * 4).data(), {128, 4}), mx::bfloat16),
                                mx::astype(mx::array(fixtures::seededFloats(11, 4 * 48).data(), {4, 48}), mx::bfloat16),
                                0.75f};
    // The same part is listed twice on purpose: duplicates are not merged, so the count is 2 and
    // the delta is added twice.
    const std::vector<lora::ActivePart> parts = {part, part};
    layer.attach(parts);
    q.layer.attach(parts);
    EXPECT_EQ(layer.loraCount(), 2u);
    EXPECT_TRUE(sameBits(layer(rows), q.layer(x)));
    layer.detach();
    q.layer.detach();
    EXPECT_EQ(layer.loraCount(), 0u);
    EXPECT_TRUE(sameBits(layer(x), q.layer(x)));
}

// The weight holds one row per output, 5 × 64, so it is transposed to take rows of 64 to 5 values.
// Without a bias nothing is added, and the bits equal those of the bare product.
TEST(FluxLinear, DenseWeightIsAPlainTransposedProduct) {
    diffusion::Linear dense;
    dense.weight = mx::array(fixtures::seededFloats(1, 5 * 64).data(), {5, 64});
    const mx::array x = mx::array(fixtures::seededFloats(2, 3 * 64).data(), {3, 64});
    EXPECT_TRUE(sameBits(dense(x), mx::matmul(x, mx::transpose(dense.weight))));
}

// Builds the tensors of one 4-bit layer, 16 outputs by 128 inputs, and leaves out the scales when
// asked. The ".biases" entry holds the quantization offsets of the groups and is not the layer's
// additive bias, for which there is no entry.
weight_map::WeightMap layerMap(const std::string& prefix, bool withScales) {
    const Quantized q = quantized(16, 128, 4, 64, 9);
    weight_map::WeightMap map;
    map.map.emplace(prefix + ".weight", q.layer.weight);
    if (withScales) map.map.emplace(prefix + ".scales", *q.layer.scales);
    map.map.emplace(prefix + ".biases", *q.layer.biases);
    return map;
}

TEST(FluxWeights, LoadsALayerWithItsGeometryAndWithoutBias) {
    const weight_map::WeightMap map = layerMap("blocks.0.proj", true);
    auto layer = flux::loadQLinear(map, "blocks.0.proj");
    ASSERT_TRUE(layer) << layer.error().name;
    // A row of 128 inputs at 4 bits takes 16 words over 2 groups, so 16 × 32 / 2 = 256 bits a
    // group, read as 4 bits at 64.
    EXPECT_EQ(layer->bits, 4);
    EXPECT_EQ(layer->groupSize, 64);
    EXPECT_FALSE(layer->bias.has_value());
    EXPECT_EQ(layer->loraCount, 0);
    // The packed weight is 16 words wide, so its own shape does not give the input width. It has
    // to be worked back: 16 × 32 / 4 = 128.
    EXPECT_EQ(flux::logicalInDim(map, "blocks.0.proj"), 128u);
}

TEST(FluxWeights, AMissingScalesTensorIsLoggedAtAnyLevelAndFailsTheLoad) {
    const weight_map::WeightMap map = layerMap("blocks.0.proj", false);
    // The level is global state. It is saved here and restored before the first assertion, because
    // a fatal assertion returns at once and would leave later tests logging at the error level.
    const base::logging::Level saved = base::logging::level();
    base::logging::setLevel(base::logging::Level::error);
    diffusion_test::LogCapture log;
    auto layer = flux::loadQLinear(map, "blocks.0.proj");
    // The capture is finished before its texts are read, and both standard error and the log file
    // must hold the line.
    log.finish();
    base::logging::setLevel(saved);
    ASSERT_FALSE(layer);
    EXPECT_EQ(layer.error().name, "MissingFluxWeight");
    EXPECT_EQ(log.standardError(), "[flux] MISSING WEIGHT: blocks.0.proj.scales\n");
    EXPECT_EQ(log.logFile(), "[flux] MISSING WEIGHT: blocks.0.proj.scales\n");
    // The width query answers 0 when the scales are missing instead of failing, so a caller has to
    // treat 0 as unknown.
    EXPECT_EQ(flux::logicalInDim(map, "blocks.0.proj"), 0u);
}

}  // namespace flux_linear_test
