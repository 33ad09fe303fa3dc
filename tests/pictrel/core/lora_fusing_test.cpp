// Fusing loaded LoRA adapters into the transformer's plain and quantized
// linear weights.
#include <gtest/gtest.h>

#include "core/lora_adapter.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "flux2/flux2_test_models.h"
#include "flux2/weight_loader.h"
#include "mx/quantized.h"

namespace lora_fusing_test {

using namespace pictrel_test;
using lora_adapter::LoRAManager;
using weight_loader::Zedu2WeightLoader;
using zedu2_transformer::Zedu2Transformer2DModel;

// Shapes are as stored in the file: a is [rank, in] and b is [out, rank]. With constant values,
// each element of B · A is rank · aValue · bValue, so a test can state the expected change as one
// number.
struct Pair {
    std::string base;
    mx::Shape a, b;
    float aValue = 1.0f, bValue = 1.0f;
};

// Constant-valued pairs under the given base names.
std::string writeAdapter(const std::filesystem::path& file, const std::vector<Pair>& pairs) {
    fixtures::SafetensorsWriter w;
    // The first dimension is widened before the multiplication, so the product is computed in
    // size_t. Shapes must have two dimensions.
    auto size = [](const mx::Shape& s) { return static_cast<std::size_t>(s[0]) * s[1]; };
    for (const auto& p : pairs) {
        w.addF32(p.base + ".lora_A.weight", {p.a[0], p.a[1]}, std::vector<float>(size(p.a), p.aValue));
        w.addF32(p.base + ".lora_B.weight", {p.b[0], p.b[1]}, std::vector<float>(size(p.b), p.bValue));
    }
    w.write(file);
    // The path is returned as a string so that a call can stand directly in the braces of a
    // loadLoRA request.
    return file.string();
}

// The tiny transformer with the fixture's weights (float16, from the BFL layout).
std::unique_ptr<Zedu2Transformer2DModel> loadedModel() {
    fixtures::TempDir dir;
    fixtures::writeFlux2BflCheckpoint(dir.path(), fixtures::flux2TransformerWeights({}));
    auto table = Zedu2WeightLoader::loadWeights(dir.path());
    auto model = std::make_unique<Zedu2Transformer2DModel>(tinyTransformerConfig());
    // The weights are applied while the temporary directory still exists. EXPECT_TRUE is used
    // because an ASSERT cannot leave a function that returns a model.
    logOf([&] { EXPECT_TRUE(Zedu2WeightLoader::applyTransformerWeights(*table, *model)); });
    return model;
}

std::vector<std::string> merge(const LoRAManager& manager, Zedu2Transformer2DModel& model) {
    // The level decides which lines are captured, and the tests that compare the entire log depend
    // on it.
    return logOf([&] { Zedu2WeightLoader::mergeLoRAWeights(manager, model); }, zedu2_debug::Level::info);
}

// The result refers into the given map. Where a caller passes a temporary map, it has to finish
// with the reference in the same expression, as values(...) and dtype() below do.
const mx::array& weightOf(const std::map<std::string, mx::array>& params, const std::string& layer) {
    return params.at(layer + ".weight");
}

TEST(LoRAFusing, OnePairOfOnesAtHalfStrength) {
    Zedu2Transformer2DModel model(tinyTransformerConfig());
    // Starting from zeros, the merged weight is the adapter's contribution itself: 0.5 · (1 · 1 ·
    // 1) = 0.5 in all 64 · 64 elements. The file calls the layer img_in and the model xEmbedder,
    // so the name mapping is covered too.
    model.update(mx::nn::unflatten({{"xEmbedder.weight", mx::zeros({64, 64})}}), false);
    fixtures::TempDir dir;
    LoRAManager manager;
    logOf([&] { ASSERT_TRUE(manager.loadLoRA({writeAdapter(dir / "a.safetensors", {{"img_in", {1, 64}, {64, 1}}}), 0.5f})); });
    auto log = merge(manager, model);
    EXPECT_EQ(values(weightOf(parameters(model), "xEmbedder")), std::vector<float>(64 * 64, 0.5f));
    // The full log is compared, in order, so an additional line from the merge breaks this test.
    EXPECT_EQ(log, (std::vector<std::string>{"[Zedu2] [LoRA] Merging weights into transformer...",
                                             "[Zedu2] [LoRA] Processing 1 layers in 1 batches",
                                             "[Zedu2] [LoRA] dtypes - original: float32, loraA: float32, loraB: float32",
                                             "[Zedu2] [LoRA] Merged 1 layers (0 not found)"}));
    EXPECT_TRUE(manager.hasWeightsInMemory()) << "clearing is the caller's step";
}

TEST(LoRAFusing, AdaptersOnOneLayerAddInLoadOrder) {
    auto model = loadedModel();
    // Copied out as plain floats before merging, since merging changes the model's weights.
    const std::vector<float> before = values(weightOf(parameters(*model), "projOut"));
    fixtures::TempDir dir;
    LoRAManager manager;
    logOf([&] {
        // The two files differ in rank, values and strength, so a merge that used one strength for
        // both, or kept just the last adapter, would give another number.
        ASSERT_TRUE(manager.loadLoRA({writeAdapter(dir / "a.safetensors", {{"final_layer.linear", {2, 64}, {64, 2}, 0.25f, 0.5f}}), 0.5f}));
        ASSERT_TRUE(manager.loadLoRA({writeAdapter(dir / "b.safetensors", {{"final_layer.linear", {1, 64}, {64, 1}, 1.0f, -0.125f}}), 2.0f}));
    });
    merge(manager, *model);
    // 0.5 · (2 · 0.25 · 0.5) + 2 · (1 · 1 · −0.125) = −0.125 on every element.
    const std::vector<float> after = values(weightOf(parameters(*model), "projOut"));
    // Exact equality needs before[i] − 0.125 to fit in float16 without rounding. Fixture weights
    // or adapter values that break this would need a tolerance here.
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], before[i] - 0.125f) << i;
    // The adapter file is float32 and the layer float16; merging must return the weight in the
    // layer's own type.
    EXPECT_EQ(weightOf(parameters(*model), "projOut").dtype(), mx::float16);
}

// Each fused layer computes what the unfused LoRA layer computes.
TEST(LoRAFusing, FusedLayersMatchTheUnfusedLoRALayer) {
    const fixtures::Flux2Geometry geometry;
    for (auto layout : {fixtures::Flux2LoraLayout::diffusers, fixtures::Flux2LoraLayout::peft,
                        fixtures::Flux2LoraLayout::bfl}) {
        SCOPED_TRACE(static_cast<int>(layout));
        // Loaded anew for each layout, because merging alters the model and a second adapter would
        // add to the first.
        auto model = loadedModel();
        const auto before = parameters(*model);
        fixtures::TempDir dir;
        // The last two arguments are rank 4 and alpha 2, so the file itself brings a factor of 2 /
        // 4 = 0.5.
        const auto lora = fixtures::writeFlux2Lora(dir / "l.safetensors", layout, geometry, 4, 2.0f);
        LoRAManager manager;
        logOf([&] { ASSERT_TRUE(manager.loadLoRA({(dir / "l.safetensors").string(), 0.8f})); });
        auto log = merge(manager, *model);
        EXPECT_TRUE(hasLine(log, "[Zedu2] [LoRA] Processing " + std::to_string(lora.pairs.size()) +
                                     " layers in 7 batches"));
        EXPECT_TRUE(hasLine(log, "[Zedu2] [LoRA] Merged " + std::to_string(lora.pairs.size()) + " layers (0 not found)"));
        const auto after = parameters(*model);
        for (const auto& pair : lora.pairs) {
            SCOPED_TRACE(pair.layerPath);
            const int in = static_cast<int>(pair.a.shape[1]);
            const mx::array x(fixtures::seededFloats(5, 3 * in), {3, in});
            // The reference keeps the base weight and the pair apart and adds them when applied.
            // Its scale is the requested strength times the file's alpha over rank: 0.8 · 0.5 =
            // 0.4.
            lora_adapter::LoRALinear unfused(std::make_shared<mx::nn::Linear>(weightOf(before, pair.layerPath)),
                                             fromTensor(pair.a), fromTensor(pair.b), 0.8f * 0.5f);
            const mx::array expected = unfused(x);
            const mx::array fused = mx::nn::Linear(weightOf(after, pair.layerPath))(x);
            // The bound grows with the largest expected output and has a small fixed part for
            // outputs near zero, since the fused weight is rounded when stored. The check after it
            // demands that the untouched layer differs by more than 0.1, or a merge that did
            // nothing could pass.
            const float scale = mx::max(mx::abs(mx::astype(expected, mx::float32))).item<float>();
            EXPECT_LE(maxAbsDifference(fused, expected), 4e-3f * scale + 1e-2f);
            EXPECT_GT(maxAbsDifference(mx::nn::Linear(weightOf(before, pair.layerPath))(x), expected), 1e-1f)
                << "the adapter changes the layer";
        }
    }
}

TEST(LoRAFusing, QuantizedLayersAreMergedAndQuantizedAgain) {
    auto model = loadedModel();
    // Quantizing after loading gives groups of 64 at 4 bits; the same two numbers are needed below
    // to check the layers and to dequantize them.
    mx::nn::quantize(*model, 64, 4);
    const auto before = parameters(*model);
    fixtures::TempDir dir;
    // Rank 4 and alpha 4 give a factor of 1, and the request below sets no strength, so the change
    // to each weight is plain B · A.
    const auto lora = fixtures::writeFlux2Lora(dir / "l.safetensors", fixtures::Flux2LoraLayout::diffusers, {}, 4, 4.0f);
    LoRAManager manager;
    logOf([&] { ASSERT_TRUE(manager.loadLoRA({(dir / "l.safetensors").string()})); });
    auto log = merge(manager, *model);
    EXPECT_EQ(log[0], "[Zedu2] [LoRA] Detected QuantizedLinear model \u2014 will use dequant\u2192merge\u2192requant path");
    EXPECT_TRUE(hasLine(log, "[Zedu2] [LoRA] dtypes - dequantized: float16, loraA: bfloat16, loraB: bfloat16"));

    const auto after = parameters(*model);
    const auto leaves = model->leaf_modules();
    for (const auto& pair : lora.pairs) {
        SCOPED_TRACE(pair.layerPath);
        // The cast fails unless the merged layer is still a QuantizedLinear. The reference stays
        // valid after the cast's temporary pointer is gone because leaves goes on sharing
        // ownership of the module.
        const auto& layer = *std::dynamic_pointer_cast<mx::nn::QuantizedLinear>(
            std::find_if(leaves.begin(), leaves.end(), [&](const auto& l) { return l.first == pair.layerPath; })->second);
        EXPECT_EQ(layer.bits(), 4);
        EXPECT_EQ(layer.group_size(), 64);
        for (const char* part : {".weight", ".scales", ".biases"})
            EXPECT_EQ(after.at(pair.layerPath + part).shape(), before.at(pair.layerPath + part).shape()) << part;
        // Quantized values of two states cannot be compared directly, since scales and biases
        // change with the merge. Both states are therefore turned back into float32 weights first.
        auto dequantized = [&](const std::map<std::string, mx::array>& p) {
            return mx::dequantize(p.at(pair.layerPath + ".weight"), p.at(pair.layerPath + ".scales"),
                                  p.at(pair.layerPath + ".biases"), 64, 4, "affine", mx::float32);
        };
        const mx::array delta = mx::multiply(mx::matmul(fromTensor(pair.b), fromTensor(pair.a)), mx::array(1.0f));
        const mx::array target = mx::add(dequantized(before), delta);
        // The scale is the distance between two neighbouring levels. Rounding to the nearest level
        // is off by at most half of it, so the largest scale bounds the error for the whole layer,
        // with 1e-2 to spare.
        const float step = mx::max(mx::astype(after.at(pair.layerPath + ".scales"), mx::float32)).item<float>();
        EXPECT_LE(maxAbsDifference(dequantized(after), target), 0.5f * step + 1e-2f);
        EXPECT_GT(maxAbsDifference(dequantized(before), target), step) << "the update is larger than the rounding";
    }
}

TEST(LoRAFusing, LayersWithoutAWeightAreCountedAndTenListed) {
    Zedu2Transformer2DModel model(tinyTransformerConfig());
    std::vector<Pair> pairs;
    // Twelve names that translate to a valid block but to no layer in it. Ten get a warning of
    // their own and the remaining 12 − 10 = 2 are summed up in one line, while the closing count
    // still covers all 12.
    for (int i = 0; i < 12; ++i) pairs.push_back({"transformer_blocks.0.attn.nothing" + std::to_string(i), {1, 4}, {4, 1}});
    fixtures::TempDir dir;
    LoRAManager manager;
    logOf([&] { ASSERT_TRUE(manager.loadLoRA({writeAdapter(dir / "a.safetensors", pairs)})); });
    auto log = merge(manager, model);
    EXPECT_EQ(countContaining(log, "[Zedu2] [LoRA] Warning: No weight found for layer: transformerBlocks.0.attn.nothing"),
              10u);
    EXPECT_TRUE(hasLine(log, "[Zedu2] [LoRA] ... and 2 more layers not found"));
    EXPECT_EQ(log.back(), "[Zedu2] [LoRA] Merged 0 layers (12 not found)");
}

// Departure: a pair whose B · A is not the weight's shape is skipped with a
// warning, and the other pairs are still merged.
TEST(LoRAFusing, PairsOfTheWrongShapeAreSkipped) {
    auto model = loadedModel();
    const auto before = parameters(*model);
    fixtures::TempDir dir;
    LoRAManager manager;
    logOf([&] {
        // The fused qkv pair is split by rows of B into three parts. 193 rows give 64, 64 and 65,
        // so toQ and toK fit the 64 by 64 weights and toV does not. In txt_in the inner dimensions
        // 3 and 4 disagree, so B · A cannot be formed at all.
        ASSERT_TRUE(manager.loadLoRA({writeAdapter(dir / "a.safetensors",
                                                   {{"double_blocks.0.img_attn.qkv", {4, 64}, {193, 4}, 0.25f, 0.25f},
                                                    {"txt_in", {4, 128}, {64, 3}}})}));
    });
    auto log = merge(manager, *model);
    // The total of 2 is toQ and toK. Skipped pairs are counted neither as merged nor as not found;
    // they show up just in their warnings.
    for (const char* line : {"[Zedu2] [LoRA] Warning: Skipping pair for transformerBlocks.0.attn.toV.weight: B\u00b7A of "
                             "[65, 4] \u00b7 [4, 64] does not match the weight's [64, 64]",
                             "[Zedu2] [LoRA] Warning: Skipping pair for contextEmbedder.weight: B\u00b7A of [64, 3] "
                             "\u00b7 [4, 128] does not match the weight's [64, 128]",
                             "[Zedu2] [LoRA] Merged 2 layers (0 not found)"})
        EXPECT_TRUE(hasLine(log, line)) << line;
    const auto after = parameters(*model);
    // Comparing array ids is stricter than comparing values: a skipped weight must be the same
    // array as before, not an equal copy written back.
    for (const char* unchanged : {"transformerBlocks.0.attn.toV", "contextEmbedder"})
        EXPECT_EQ(weightOf(after, unchanged).id(), weightOf(before, unchanged).id()) << unchanged;
    // Rank 4 with both values at 0.25 adds 4 · 0.25 · 0.25 = 0.25 to each element of toQ, which
    // shows that a bad part does not hold back the good parts of the same pair.
    EXPECT_EQ(maxAbsDifference(weightOf(after, "transformerBlocks.0.attn.toQ"),
                               mx::add(weightOf(before, "transformerBlocks.0.attn.toQ"), mx::array(0.25f))),
              0.0f);
}

TEST(LoRAFusing, NothingRegisteredMergesNothing) {
    Zedu2Transformer2DModel model(tinyTransformerConfig());
    const auto before = parameters(model);
    LoRAManager manager;
    auto log = merge(manager, model);
    // With no pairs there is no dtypes line, as there is no first pair to describe, but the
    // opening and closing lines still appear.
    EXPECT_EQ(log, (std::vector<std::string>{"[Zedu2] [LoRA] Merging weights into transformer...",
                                             "[Zedu2] [LoRA] Processing 0 layers in 0 batches",
                                             "[Zedu2] [LoRA] Merged 0 layers (0 not found)"}));
    const auto after = parameters(model);
    // Unchanged ids show that an empty merge leaves the parameters alone and does not rewrite them
    // with equal values.
    for (const auto& [path, value] : before) EXPECT_EQ(after.at(path).id(), value.id()) << path;
}

}  // namespace lora_fusing_test
