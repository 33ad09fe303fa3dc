/*
 * Checks what Transformer::init binds from a model's weights: which arrays it takes over as they
 * are, which it derives, and how it reports one that is absent. writeAndLoad supplies a config and
 * a weight map, and the construction tests pass that pair to init. Refusals are provoked by taking
 * a tensor out of the map and calling init again. Nothing is run forward; the tests look at
 * shapes, array ids, buffer addresses and single values. The last test leaves models aside and
 * tries the name lookups on a small map built by hand.
 */
#include <gtest/gtest.h>

#include "fixtures/dense_model.h"
#include "fixtures/temp_dir.h"
#include "models/model.h"
#include "mx/ops.h"
#include "transformer/transformer.h"
#include "transformer/weight_naming.h"

namespace construction_test {

// weights holds the values the writer returned and map the arrays read back from disk, so a test
// can compare a bound array with the number it came from.
struct Folder {
    fixtures::TempDir dir;
    fixtures::DenseWeights weights;
    model::ModelConfig config;
    weight_map::WeightMap map;
};

std::unique_ptr<Folder> writeAndLoad(const fixtures::DenseModelSpec& desc) {
    auto f = std::make_unique<Folder>();
    f->weights = fixtures::writeDenseModel(f->dir.path(), desc);
    auto config = model::parseConfig(f->dir.path().string());
    auto map = model::loadWeightsOpt(f->dir.path().string(), false);
    // A folder that can't be parsed or read gives null, which the callers' first assertion catches
    // before any member is used.
    if (!config || !map) return nullptr;
    f->config = *config;
    f->map = std::move(*map);
    // Runs last because it needs both the parsed config and the filled map, and before init, which
    // composes its weight names from the prefix.
    model::resolveWeightPrefix(f->config, f->map);
    return f;
}

TEST(ConstructionTest, HeadIsSeparateTiedOrMissing) {
    auto untied = writeAndLoad(fixtures::tinyLlamaSpec());
    ASSERT_TRUE(untied);
    {
        auto m = transformer::Transformer::init(untied->config, untied->map);
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->lm_head_untied);
        // Equal ids mean the very same array, so a separate head is bound without a copy.
        EXPECT_EQ(m->lm_head.id(), untied->map.find("lm_head.weight")->id());
        EXPECT_EQ(m->layers.size(), 2u);
    }

    // With the head gone but the config still untied, init has to fail; falling back to the
    // embedding table would hide a broken checkpoint.
    untied->map.take("lm_head.weight");
    testing::internal::CaptureStderr();
    auto missing = transformer::Transformer::init(untied->config, untied->map);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "MissingWeight");
    EXPECT_NE(log.find("MISSING WEIGHT: lm_head.weight"), std::string::npos) << log;

    auto tied = writeAndLoad(fixtures::tinyQwen3Spec(true));
    ASSERT_TRUE(tied);
    auto m = transformer::Transformer::init(tied->config, tied->map);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->lm_head_untied);
    // A tied head is the embedding array itself and takes no second copy.
    EXPECT_EQ(m->lm_head.id(), m->embed_tokens.id());
    EXPECT_TRUE(m->layers[0].q_norm.valid());
    EXPECT_TRUE(m->layers[0].k_norm.valid());
}

TEST(ConstructionTest, MissingLayerWeightIsNamedInFull) {
    auto f = writeAndLoad(fixtures::tinyQwen3Spec(false));
    ASSERT_TRUE(f);
    f->map.take("model.layers.1.mlp.up_proj.weight");
    testing::internal::CaptureStderr();
    auto m = transformer::Transformer::init(f->config, f->map);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().name, "MissingWeight");
    // The detail carries prefix, layer index and suffix, so one missing tensor among many layers
    // can be found from the error alone.
    EXPECT_EQ(m.error().detail, "model.layers.1.mlp.up_proj.weight");
    EXPECT_NE(log.find("MISSING WEIGHT: model.layers.1.mlp.up_proj.weight"), std::string::npos);
}

TEST(ConstructionTest, GemmaLayersNormsAndConstants) {
    auto f = writeAndLoad(fixtures::tinyGemma3Spec());
    ASSERT_TRUE(f);
    auto m = transformer::Transformer::init(f->config, f->map);
    ASSERT_TRUE(m);
    std::vector<std::uint32_t> global;
    for (std::uint32_t i = 0; i < m->layers.size(); ++i)
        if (transformer::layerIsGlobal(m->config, i)) global.push_back(i);
    // Each sixth layer is global, counting from one: the 6th and 12th are indices 5 and 11.
    EXPECT_EQ(global, (std::vector<std::uint32_t>{5, 11}));

    // Stored offsets get one added; sandwich norms are bound.
    const float stored = f->weights.at("model.layers.3.input_layernorm.weight")[0];
    mx::array first = mx::astype(mx::slice(m->layers[3].input_norm, {0}, {1}), mx::float32);
    EXPECT_NEAR(first.item<float>(), 1.0f + stored, 1e-2);
    // Adding one makes new arrays, so the norms belong to the model and are no longer the map's.
    EXPECT_TRUE(m->norms_owned);
    EXPECT_TRUE(m->layers[3].pre_ffn_norm.valid());
    EXPECT_TRUE(m->layers[3].post_ffn_norm.valid());
    // Gemma multiplies embeddings by the square root of the hidden size; a factor of 8 goes with a
    // width of 64.
    EXPECT_FLOAT_EQ(m->embed_scale.item<float>(), 8.0f);
    EXPECT_FLOAT_EQ(m->softcap_scalar.item<float>(), 5.0f);
    EXPECT_EQ(m->lm_head.id(), m->embed_tokens.id());
    // GELU-tanh constants, no SiLU constant.
    EXPECT_TRUE(m->gelu_consts.sqrt_2_over_pi.valid());
    EXPECT_FALSE(m->gelu_consts.minus_one.valid());
}

TEST(ConstructionTest, QuantizedCheckpointBindsCompanionsAndKeepsThemPacked) {
    fixtures::DenseModelSpec desc = fixtures::tinyLlamaSpec();
    desc.quant_bits = 4;
    auto f = writeAndLoad(desc);
    ASSERT_TRUE(f);
    auto m = transformer::Transformer::init(f->config, f->map);
    ASSERT_TRUE(m);
    const transformer::Projection& up = m->layers[0].mlp_up;
    EXPECT_EQ(up.weight.dtype(), mx::uint32);
    EXPECT_EQ(up.weight.shape(), (mx::Shape{128, 64 * 4 / 32}));  // not transposed
    EXPECT_TRUE(up.scales.valid());
    EXPECT_TRUE(up.biases.valid());
    EXPECT_TRUE(m->embed_scales.valid());
    // q|k|v and gate|up are stacked once; the parts are row ranges of the
    // stacked matrices, not second copies.
    const transformer::StandardLayer& layer = m->layers[0];
    // The stack puts 64 query rows first, then 32 for keys and 32 for values, 128 in all. A row is
    // 64 inputs x 4 bits / 32 = 8 words.
    EXPECT_EQ(layer.qkv_proj.weight.shape(), (mx::Shape{64 + 32 + 32, 64 * 4 / 32}));
    EXPECT_EQ(layer.gate_up_proj.weight.shape(), (mx::Shape{128 + 128, 64 * 4 / 32}));
    // Values start after 64 + 32 = 96 rows with 2 scales each, so 192 elements in. Comparing
    // addresses proves that the part is a view; equal values would not tell it from a copy.
    EXPECT_EQ(layer.v_proj.scales.data<mx::bfloat16_t>(), layer.qkv_proj.scales.data<mx::bfloat16_t>() + 96 * 2);
    EXPECT_EQ(up.weight.data<std::uint32_t>(), layer.gate_up_proj.weight.data<std::uint32_t>() + 128 * 8);
    // Two stacks per layer, each with a weight, scales and biases, make six arrays; the row ranges
    // own nothing and are not counted.
    EXPECT_EQ(m->owned_arrays.size(), 6u * m->layers.size());

    // Affine weights can't be decoded without their biases, so a missing companion fails the build
    // just as a missing weight does.
    f->map.take("model.layers.0.self_attn.k_proj.biases");
    testing::internal::CaptureStderr();
    auto missing = transformer::Transformer::init(f->config, f->map);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail, "model.layers.0.self_attn.k_proj.biases");
}

TEST(ConstructionTest, DenseProjectionsAreHeldTransposed) {
    auto f = writeAndLoad(fixtures::tinyLlamaSpec());
    ASSERT_TRUE(f);
    auto m = transformer::Transformer::init(f->config, f->map);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->layers[0].q_proj.weight.shape(), (mx::Shape{64, 64}));
    // The shape is inputs by outputs, 64 x 32, the reverse of the rows-per-output layout that the
    // packed weights keep.
    EXPECT_EQ(m->layers[0].k_proj.weight.shape(), (mx::Shape{64, 32}));
    EXPECT_EQ(m->layers[0].mlp_down.weight.shape(), (mx::Shape{128, 64}));
    // Two layers with seven projections each: q, k, v, o, gate, up and down. Each transposed copy
    // is owned separately, since dense projections are not stacked.
    EXPECT_EQ(m->owned_arrays.size(), 2u * 7u);
}

TEST(WeightNamingTest, ComposedNames) {
    weight_map::WeightMap map;
    map.map.emplace("model.layers.10.mlp.up_proj.weight", mx::zeros({2}));
    map.map.emplace("model.layers.0.mlp.up_proj.biases", mx::zeros({2}));
    EXPECT_TRUE(transformer::getLayerWeight(map, "model", 10, "mlp.up_proj.weight"));
    // Only layer 10 has this weight, so asking for layer 1 must not match on the shared beginning
    // of the name. The Opt form reports absence as an invalid array instead of an error.
    EXPECT_FALSE(transformer::getLayerWeightOpt(map, "model", 1, "mlp.up_proj.weight").valid());

    // Bits 0 makes no lookup even when the tensor exists; microscaling modes
    // accept an absent companion; affine requires it.
    EXPECT_FALSE(transformer::getLayerBias(map, "model", 0, "mlp.up_proj.biases", 0, 0)->valid());
    EXPECT_TRUE(transformer::getLayerBias(map, "model", 0, "mlp.up_proj.biases", 4, 0)->valid());
    testing::internal::CaptureStderr();
    // Dereferencing works because the lookup succeeds with an invalid array. The empty stderr
    // matters too: an absence that the mode allows must not be logged as a missing weight.
    EXPECT_FALSE(transformer::getLayerBias(map, "model", 1, "mlp.up_proj.biases", 8, 3)->valid());
    EXPECT_TRUE(testing::internal::GetCapturedStderr().empty());
    testing::internal::CaptureStderr();
    auto affine = transformer::getLayerBias(map, "model", 1, "mlp.up_proj.biases", 4, 0);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(affine);
    EXPECT_EQ(affine.error().detail, "model.layers.1.mlp.up_proj.biases");

    // A name longer than the buffer is absent, never truncated.
    const std::string long_stem(260, 'x');
    // The full name has 5 + 260 = 265 characters. Its first 256 are also stored under their own
    // key, so a lookup that cut the name short would find that tensor and fail the checks.
    map.map.emplace("model" + long_stem, mx::zeros({1}));
    map.map.emplace(("model" + long_stem).substr(0, 256), mx::zeros({1}));
    EXPECT_FALSE(transformer::getWeightFmtOpt(map, "model", long_stem).valid());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(transformer::getWeightFmt(map, "model", long_stem));
    testing::internal::GetCapturedStderr();

    // Only a trailing ".model" component is dropped; a bare "model" has nothing in front of it and
    // stays whole.
    EXPECT_EQ(transformer::headPrefix("language_model.model"), "language_model");
    EXPECT_EQ(transformer::headPrefix("model"), "model");
}

}  // namespace construction_test
