// The LoRA manager's index, scales, run-time application and clearing, and
// the unfused LoRA layer.
#include "core/lora_adapter.h"

#include <gtest/gtest.h>

#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "flux2/flux2_test_models.h"
#include "mx/random.h"

namespace lora_adapter_test {

using namespace pictrel_test;
using lora_adapter::LoRALinear;
using lora_adapter::LoRAManager;
using lora_config::LoRAConfig;

// An adapter of one layer per base name: A [rank, in], B [out,
// rank] of seeded values, with optional alpha / rank metadata.
std::string writeAdapter(const std::filesystem::path& file, const std::vector<std::string>& bases, int rank, int in,
                         int out, std::uint64_t seed, std::optional<std::pair<int, int>> alphaRank = std::nullopt) {
    fixtures::SafetensorsWriter w;
    // The seed moves on with each matrix: two bases from seed 1 use 1 and 2, then 3 and 4.
    // Adapters given start seeds far enough apart share no values.
    for (const auto& base : bases) {
        w.addF32(base + ".lora_A.weight", {rank, in}, fixtures::seededFloats(seed++, rank * in));
        w.addF32(base + ".lora_B.weight", {out, rank}, fixtures::seededFloats(seed++, out * rank));
    }
    if (alphaRank) {
        // These two entries feed the scale only; they need not match the real rank of the
        // matrices.
        w.setMetadata("lora_alpha", std::to_string(alphaRank->first));
        w.setMetadata("lora_rank", std::to_string(alphaRank->second));
    }
    w.write(file);
    return file.string();
}

// x · Aᵀ · Bᵀ · scale, in doubles on the host.
std::vector<double> lowRankReference(const std::vector<float>& x, int rows, const std::vector<float>& a,
                                     const std::vector<float>& b, int rank, int in, int out, double scale) {
    std::vector<double> y(rows * out, 0.0);
    // Works through one rank component at a time: h is the product of input row r with row k of A,
    // and column k of B spreads it over the outputs. Both matrices are stored row by row, hence k
    // · in + i and o · rank + k.
    for (int r = 0; r < rows; ++r)
        for (int k = 0; k < rank; ++k) {
            double h = 0;
            for (int i = 0; i < in; ++i) h += double(x[r * in + i]) * a[k * in + i];
            for (int o = 0; o < out; ++o) y[r * out + o] += scale * h * b[o * rank + k];
        }
    return y;
}

TEST(LoRAManager, AFileLoadedTwiceIsIndexedTwiceAndUnloadedAtOnce) {
    fixtures::TempDir dir;
    const auto ink = writeAdapter(dir / "ink.safetensors", {"transformer_blocks.0.attn.to_q", "x_embedder"}, 2, 4, 4, 1);
    // img_in and x_embedder are two spellings of the same layer, xEmbedder, so this adapter meets
    // the ink adapter there.
    const auto sketch = writeAdapter(dir / "sketch.safetensors", {"img_in"}, 2, 4, 4, 9);
    LoRAManager manager;
    std::vector<std::string> log;
    // A failing ASSERT inside the lambda leaves only the lambda, and the test carries on with the
    // checks below.
    log = logOf([&] {
        ASSERT_TRUE(manager.loadLoRA({ink, 0.5f, "ink style"}));
        ASSERT_TRUE(manager.loadLoRA({ink, 2.0f}));
        ASSERT_TRUE(manager.loadLoRA({sketch, std::nullopt, "sketch"}));
    }, zedu2_debug::Level::info);
    // The adapter is registered under its file name without the extension, and that name is also
    // what unloadLoRA expects.
    EXPECT_TRUE(hasLine(log, "[Zedu2] [LoRA] Registered ink with 2 layers"));
    EXPECT_EQ(manager.count(), 3u);
    EXPECT_EQ(manager.loadedNames(), (std::vector<std::string>{"ink", "ink", "sketch"}));
    // Each layer is listed once, however many adapters touch it.
    EXPECT_EQ(manager.loadedLayerPaths(), (std::vector<std::string>{"transformerBlocks.0.attn.toQ", "xEmbedder"}));
    const auto pairs = manager.getLoRAPairs("xEmbedder");
    // Two loads of ink and one of sketch, in load order. The missing scale of sketch counts as
    // 1.0.
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].scale, 0.5f);
    EXPECT_EQ(pairs[1].scale, 2.0f);
    EXPECT_EQ(pairs[2].scale, 1.0f);
    EXPECT_NE(pairs[0].loraA.id(), pairs[1].loraA.id()) << "each loader holds its own pair";
    EXPECT_EQ(values(pairs[0].loraA), values(pairs[1].loraA));
    // Activation keywords go in front of the prompt in load order. The second load of ink had no
    // keyword and adds nothing.
    EXPECT_EQ(manager.enhancePrompt("a cat"), "ink style, sketch, a cat");

    // Unloading goes by name and takes both copies of ink; the pair of sketch on the shared layer
    // must survive.
    manager.unloadLoRA("ink");
    EXPECT_EQ(manager.loadedNames(), std::vector<std::string>{"sketch"});
    EXPECT_EQ(manager.getLoRAPairs("xEmbedder").size(), 1u);
    EXPECT_FALSE(manager.hasLoRA("transformerBlocks.0.attn.toQ"));
    // An unknown name changes nothing and is no error.
    manager.unloadLoRA("nothing");
    EXPECT_EQ(manager.count(), 1u);
    manager.unloadAll();
    EXPECT_EQ(manager.count(), 0u);
    EXPECT_TRUE(manager.getLoRAPairs("xEmbedder").empty());
    EXPECT_EQ(manager.enhancePrompt("a cat"), "a cat");
}

TEST(LoRAManager, PairScalesMultiplyStrengthAndMetadata) {
    fixtures::TempDir dir;
    // The metadata says rank 32 although the matrices have rank 2, so the test can tell which of
    // the two the scale is taken from.
    const auto tagged = writeAdapter(dir / "t.safetensors", {"img_in"}, 2, 4, 4, 1, std::pair{16, 32});
    const auto plain = writeAdapter(dir / "p.safetensors", {"img_in"}, 2, 4, 4, 1);
    LoRAManager manager;
    logOf([&] {
        ASSERT_TRUE(manager.loadLoRA({tagged, 0.8f}));
        ASSERT_TRUE(manager.loadLoRA({plain, 0.8f}));
    });
    const auto pairs = manager.getLoRAPairs("xEmbedder");
    // 0.8 · 16 / 32 = 0.4. Without metadata the factor is 1, and the strength of 0.8 stays as it
    // is.
    EXPECT_FLOAT_EQ(pairs[0].scale, 0.4f);
    EXPECT_FLOAT_EQ(pairs[1].scale, 0.8f);

    auto failed = manager.loadLoRA({(dir / "none.safetensors").string()});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().name, "fileNotFound");
    EXPECT_EQ(manager.count(), 2u) << "a failed load registers nothing";
}

TEST(LoRAManager, ApplyingAddsEachPairsLowRankTerm) {
    fixtures::TempDir dir;
    // The adapters differ in rank (3 and 2) but share the 5 inputs and 6 outputs, so their terms
    // can be summed. The key final_layer.linear is indexed as projOut.
    const auto first = writeAdapter(dir / "a.safetensors", {"final_layer.linear"}, 3, 5, 6, 1);
    const auto second = writeAdapter(dir / "b.safetensors", {"final_layer.linear"}, 2, 5, 6, 7);
    LoRAManager manager;
    logOf([&] {
        ASSERT_TRUE(manager.loadLoRA({first, 0.5f}));
        // A negative strength is allowed and subtracts the term of this adapter.
        ASSERT_TRUE(manager.loadLoRA({second, -1.5f}));
    });
    const std::vector<float> x = fixtures::seededFloats(40, 4 * 5);
    const mx::array input(x, {4, 5}), base = mx::ones({4, 6});
    // Comparing ids shows that no new array was built, which equal values alone would not prove.
    EXPECT_EQ(manager.applyLoRA(base, input, "xEmbedder").id(), base.id()) << "no pairs: the base output itself";

    const auto pairs = manager.getLoRAPairs("projOut");
    // Starts from the base output of ones; the loop then adds the term of each pair, with the rank
    // read from the first axis of its A.
    std::vector<double> expected(4 * 6, 1.0);
    for (const auto& pair : pairs) {
        const auto term = lowRankReference(x, 4, values(pair.loraA), values(pair.loraB), pair.loraA.shape(0), 5, 6,
                                           pair.scale);
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] += term[i];
    }
    const auto got = values(manager.applyLoRA(base, input, "projOut"));
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-5) << i;
}

TEST(LoRAManager, ClearingAfterFusionFreesEachAdapterOnce) {
    fixtures::TempDir dir;
    // 64 × 2048 × 2 = 262,144 and 128 × 2048 × 2 = 524,288 parameters.
    const auto small = writeAdapter(dir / "small.safetensors", {"img_in"}, 64, 2048, 2048, 1);
    const auto large = writeAdapter(dir / "large.safetensors", {"img_in"}, 128, 2048, 2048, 3);
    LoRAManager manager;
    logOf([&] {
        ASSERT_TRUE(manager.loadLoRA({small, std::nullopt, "s"}));
        ASSERT_TRUE(manager.loadLoRA({large}));
    });
    ASSERT_TRUE(manager.hasWeightsInMemory());
    auto log = logOf([&] { manager.clearWeightsAfterFusion(); }, zedu2_debug::Level::info);
    // At four bytes per float, 262,144 parameters are 1.0 MB and 524,288 are 2.0 MB. The total of
    // 3.0 shows that neither adapter was counted twice.
    EXPECT_EQ(log, (std::vector<std::string>{"[Zedu2] [LoRA] Cleared weights after fusion, freed ~1.0 MB",
                                             "[Zedu2] [LoRA] Cleared weights after fusion, freed ~2.0 MB",
                                             "[Zedu2] [LoRA] Total memory freed after fusion: ~3.0 MB"}));
    EXPECT_FALSE(manager.hasWeightsInMemory());
    EXPECT_FALSE(manager.hasLoRA("xEmbedder"));
    EXPECT_TRUE(manager.loadedLayerPaths().empty());
    // Only the matrices are dropped. Names and keywords stay, since a fused adapter still needs
    // its keyword in the prompt.
    EXPECT_EQ(manager.loadedNames(), (std::vector<std::string>{"small", "large"}));
    EXPECT_EQ(manager.activationKeywords(), std::vector<std::string>{"s"});
    // With nothing left to free, clearing again is harmless and logs only the total.
    log = logOf([&] { manager.clearWeightsAfterFusion(); }, zedu2_debug::Level::info);
    EXPECT_EQ(log, std::vector<std::string>{"[Zedu2] [LoRA] Total memory freed after fusion: ~0.0 MB"});
    // Unloading builds the layer index anew from the adapters that remain. The large adapter is
    // still registered but empty, so it must not bring its layer back.
    manager.unloadLoRA("small");
    EXPECT_TRUE(manager.loadedLayerPaths().empty()) << "a rebuild finds no matrices";
}

TEST(LoRALinear, AddsTheScaledLowRankTermToTheBaseLayer) {
    // Fixes the random initial weights of the base layers, so each run compares the same numbers.
    mx::random::seed(3);
    // Rows, inputs, outputs and rank, from the smallest case to unequal sizes; 33 × 17 would
    // expose swapped axes that a square layer hides.
    for (auto [rows, in, out, rank] : {std::tuple{1, 8, 8, 1}, std::tuple{5, 33, 17, 4}, std::tuple{3, 64, 96, 8}}) {
        auto base = std::make_shared<mx::nn::Linear>(in, out, true);
        const std::vector<float> a = fixtures::seededFloats(1, rank * in), b = fixtures::seededFloats(2, out * rank),
                                 x = fixtures::seededFloats(3, rows * in);
        LoRALinear layer(base, mx::array(a, {rank, in}), mx::array(b, {out, rank}), 0.75f);
        const mx::array input(x, {rows, in});
        const auto expectedTerm = lowRankReference(x, rows, a, b, rank, in, out, 0.75);
        // The base layer is run on its own, bias included, so the difference to the full layer is
        // just the scaled term.
        const auto baseOut = values((*base)(input)), got = values(layer(input));
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], baseOut[i] + expectedTerm[i], 1e-4) << i;
        // The base layer contributes its weight and its bias, hence two; A and B would make it
        // four.
        EXPECT_TRUE(mx::nn::flatten(layer.trainable_parameters()).size() == 2u) << "only the base layer's own are trainable";
    }
}

}  // namespace lora_adapter_test
