// The Hunyuan3D weight helpers and linear layers: a quantized layer's bits
// and group size from its shapes and its product against the dequantized
// weight, a dense layer against x · Wᵀ, the stored bias's type, the
// missing-weight report, and the head layouts.
#include <gtest/gtest.h>

#include "fixtures/affine_quant.h"
#include "fixtures/safetensors_writer.h"
#include "mx/random.h"
#include "support.h"

namespace hunyuan3d_linear_test {

using mesh_test::valuesOf;

mx::array seeded(const mx::Shape& shape, std::uint64_t seed) {
    return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

// x rounded to float16 times wᵀ, in float32.
std::vector<float> product(const mx::array& x, const std::vector<float>& w, int out, int in) {
    // The layer casts its input to float16, so the expected product starts from the same rounded
    // values. The leading dimensions are flattened: a {2, 3, 512} input becomes 3072 / 512 = 6
    // rows.
    const std::vector<float> xs = valuesOf(mx::astype(x, mx::float16));
    const int rows = static_cast<int>(xs.size()) / in;
    std::vector<float> y(static_cast<std::size_t>(rows) * out);
    for (int r = 0; r < rows; ++r)
        for (int o = 0; o < out; ++o) {
            // Summing in double keeps the reference's own rounding far below the tolerances used
            // with it.
            double s = 0;
            for (int k = 0; k < in; ++k) s += double(xs[r * in + k]) * w[o * in + k];
            y[r * out + o] = static_cast<float>(s);
        }
    return y;
}

// The margin is absolute near zero and relative for large values: at a tolerance of 0.002, an
// expected 0 allows 0.002 and an expected 9 allows 0.02. A size mismatch ends this helper only,
// not the calling test.
void expectNear(const std::vector<float>& got, const std::vector<float>& want, double tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tolerance * (1.0 + std::fabs(want[i]))) << "element " << i;
}

TEST(MixedLinear, QuantizedLayerTakesBitsAndGroupFromShapesAndMatchesTheDequantizedProduct) {
    const int out = 8, in = 512;
    const std::vector<float> w = fixtures::seededFloats(3, static_cast<std::size_t>(out) * in, 0.1f);
    const fixtures::AffineQuantized q = fixtures::quantizeAffine(w, out, in, 4, 32);
    weight_map::WeightMap map;
    // Eight 4-bit values share a 32-bit word, so a row of 512 takes 64 words, and groups of 32
    // need 16 scales. Loading works backwards: 64 · 32 / 512 = 4 bits and 512 / 16 = 32 per group.
    map.map.emplace("p.weight", mx::array(q.packed.data(), {out, in / 8}));
    map.map.emplace("p.scales", mx::astype(mx::array(q.scales.data(), {out, in / 32}), mx::float16));
    map.map.emplace("p.biases", mx::astype(mx::array(q.biases.data(), {out, in / 32}), mx::float16));
    // The input width has to be supplied, because the packed shape alone fits several pairs of
    // bits and width: 64 words could equally be 256 values of 8 bits.
    auto layer = hunyuan3d::MixedLinear::load({map}, "p", in);
    ASSERT_TRUE(layer) << layer.error().name;
    EXPECT_TRUE(layer->quantized);
    EXPECT_EQ(layer->bits, 4u);
    EXPECT_EQ(layer->groupSize, 32u);
    EXPECT_FALSE(layer->bias.has_value());
    EXPECT_EQ(layer->outFeatures(), out);
    const mx::array x = seeded({2, 3, in}, 5);
    const mx::array y = layer->forward(x);
    EXPECT_EQ(y.shape(), (mx::Shape{2, 3, out}));
    // Measured against the dequantized weight and not the original w, so the loss from quantizing
    // does not count as an error of the layer.
    expectNear(valuesOf(y), product(x, q.dequantized, out, in), 2e-3);

    // A width of 0 still loads, so a caller with a wrong width gets unusable bits and no error
    // here.
    auto unsized = hunyuan3d::MixedLinear::load({map}, "p", 0);
    ASSERT_TRUE(unsized);
    EXPECT_EQ(unsized->bits, 0u) << "the derived width is not validated at load";
}

TEST(MixedLinear, DenseLayerIsTransposedToFloat16OnceAndAddsItsBiasAsStored) {
    const int out = 6, in = 10;
    const std::vector<float> w = fixtures::seededFloats(7, static_cast<std::size_t>(out) * in, 0.5f);
    std::vector<float> w16(w.size());
    // The layer holds its weight in float16, so the expected product has to use the rounded
    // weights as well.
    for (std::size_t i = 0; i < w.size(); ++i) w16[i] = fixtures::f16ToFloat(fixtures::floatToF16(w[i]));
    const std::vector<float> b = fixtures::seededFloats(8, out, 0.5f);
    for (mx::Dtype biasType : {mx::float32, mx::bfloat16, mx::float16}) {
        weight_map::WeightMap map;
        map.map.emplace("p.weight", mx::array(w.data(), {out, in}));
        map.map.emplace("p.bias", mx::astype(mx::array(b.data(), {out}), biasType));
        auto layer = hunyuan3d::MixedLinear::load({map}, "p", in);
        ASSERT_TRUE(layer);
        EXPECT_FALSE(layer->quantized);
        EXPECT_EQ(layer->weight.shape(), (mx::Shape{in, out}));
        EXPECT_EQ(layer->weight.dtype(), mx::float16);
        // A bare transpose would be a strided view of the stored array. Row-contiguous data shows
        // that the reordering was done at load and is not left to each forward call.
        EXPECT_TRUE(layer->weight.is_row_contiguous());
        EXPECT_EQ(layer->bias->dtype(), biasType) << "the bias keeps its stored type";
        const mx::array x = seeded({4, in}, 9);
        const mx::array y = layer->forward(x);
        // MLX promotes float16 with either float32 or bfloat16 to float32, so only a float16 bias
        // keeps the output in half precision.
        EXPECT_EQ(y.dtype(), biasType == mx::float16 ? mx::float16 : mx::float32);
        std::vector<float> want = product(x, w16, out, in);
        // Taken from the layer, not from b, so the rounding of the narrower bias types is already
        // in the expected values. The index i % out repeats the bias for each row.
        const std::vector<float> bias = valuesOf(*layer->bias);
        for (std::size_t i = 0; i < want.size(); ++i) want[i] += bias[i % out];
        expectNear(valuesOf(y), want, 4e-3);
    }
}

TEST(MixedLinear, ScalesWithoutBiasesFailNamingTheBiases) {
    weight_map::WeightMap map;
    map.map.emplace("blocks.2.attn.q.weight", mx::zeros({4, 8}, mx::uint32));
    // The presence of scales is what marks a layer as quantized. From then on the biases are
    // required; falling back to a dense layer would treat packed integers as weights.
    map.map.emplace("blocks.2.attn.q.scales", mx::ones({4, 2}, mx::float16));
    fixtures::OutputCapture log(2);
    auto layer = hunyuan3d::MixedLinear::load({map}, "blocks.2.attn.q", 64);
    const std::string text = log.finish();
    ASSERT_FALSE(layer);
    EXPECT_EQ(layer.error().name, "MissingHy3dWeight");
    EXPECT_NE(text.find("[hy3d] MISSING WEIGHT: blocks.2.attn.q.biases\n"), std::string::npos) << text;

    // The map holds no tensor under this prefix. The error name comes from the source given here,
    // so shape and paint models can share the loader and still report separately.
    auto mlp = hunyuan3d::Mlp::load({map, "[hy3d-paint]", "MissingPaintWeight"}, "mlp", 8, 32);
    ASSERT_FALSE(mlp);
    EXPECT_EQ(mlp.error().name, "MissingPaintWeight") << "the source names the error";
}

TEST(MixedLinear, FileOfNoTensorsGivesAnEmptyMapAndLogsItsCount) {
    fixtures::TempDir dir;
    fixtures::SafetensorsWriter().write(dir / "empty.safetensors");
    fixtures::OutputCapture log(2);
    auto map = hunyuan3d::loadFileWeights(dir.path().string(), "empty.safetensors");
    const std::string text = log.finish();
    ASSERT_TRUE(map);
    // A file without tensors counts as a successful load; anything lacking shows up later, when a
    // layer asks for its weight. A file that cannot be opened fails at once with a different error
    // name.
    EXPECT_EQ(map->size(), 0u);
    EXPECT_NE(text.find("[hy3d] loaded 0 tensors from empty.safetensors\n"), std::string::npos) << text;
    auto absent = hunyuan3d::loadFileWeights(dir.path().string(), "absent.safetensors");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().name, "MlxError");
}

TEST(HeadLayout, SplitAndMergeRoundTripKeepingChannelOrder) {
    // Each element equals its own flat index, so a wrong permutation changes values even when the
    // resulting shape is right.
    const mx::array x = mx::reshape(mx::arange(2 * 10 * 64), {2, 10, 64});
    const mx::array heads = hunyuan3d::splitHeads(x, 4, 16);
    EXPECT_EQ(heads.shape(), (mx::Shape{2, 4, 10, 16}));
    // Head h of token l holds channels 16h … 16h + 15.
    EXPECT_EQ(mx::slice(heads, {1, 2, 7, 5}, {2, 3, 8, 6}).item<int>(), (1 * 10 + 7) * 64 + 2 * 16 + 5);
    const mx::array back = hunyuan3d::mergeHeads(heads);
    EXPECT_EQ(back.shape(), (mx::Shape{2, 10, 64}));
    EXPECT_TRUE(mx::array_equal(back, x).item<bool>());
}

}  // namespace hunyuan3d_linear_test
