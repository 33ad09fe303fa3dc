// The parameter paths and shapes of the transformer and the autoencoder at
// their published sizes (nothing is evaluated: construction is lazy).
#include <gtest/gtest.h>

#include "flux2/autoencoder_kl_zedu2.h"
#include "flux2/zedu2_transformer.h"
#include "flux2_test_models.h"

namespace model_trees_test {

using pictrel_test::parameters;

// Each module tree is flattened to a map from dotted path to array. The table samples one path of
// many kinds, and the size checks further down catch parameters that are extra or missing and that
// no sample names.
TEST(ModelTrees, TransformerPathsAndShapesFollowTheConfiguration) {
    const auto& klein = zedu2_config::Zedu2TransformerConfig::klein4B();
    const auto params = parameters(zedu2_transformer::Zedu2Transformer2DModel(klein));
    // Linear weights are [out, in], so the factors count what a projection emits. 6 * 3072 rows
    // hold two sets of shift, scale and gate, and 2 * 9216 rows hold the gate and up halves of the
    // MLP. toOut has 3072 + 9216 columns because it reads attention and MLP output side by side.
    const std::vector<std::pair<std::string, mx::Shape>> expected = {
        {"xEmbedder.weight", {3072, 128}},
        {"contextEmbedder.weight", {3072, 7680}},
        {"timeGuidanceEmbed.timestepEmbedder.linear1.weight", {3072, 256}},
        {"timeGuidanceEmbed.timestepEmbedder.linear2.weight", {3072, 3072}},
        {"doubleStreamModulationImg.linear.weight", {6 * 3072, 3072}},
        {"singleStreamModulation.linear.weight", {3 * 3072, 3072}},
        {"transformerBlocks.4.attn.addVProj.weight", {3072, 3072}},
        {"transformerBlocks.0.attn.normAddedK.weight", {128}},
        {"transformerBlocks.0.ff.activation.proj.weight", {2 * 9216, 3072}},
        {"transformerBlocks.0.ffContext.linearOut.weight", {3072, 9216}},
        {"singleTransformerBlocks.19.attn.toQkvMlp.weight", {3 * 3072 + 2 * 9216, 3072}},
        {"singleTransformerBlocks.0.attn.toOut.weight", {3072, 3072 + 9216}},
        {"singleTransformerBlocks.0.attn.normK.weight", {128}},
        {"normOut.linear.weight", {2 * 3072, 3072}},
        {"projOut.weight", {128, 3072}},
    };
    for (const auto& [key, shape] : expected) {
        // The assertion ends the test on a missing path and prints it; without it, at() on the
        // next line would throw.
        ASSERT_TRUE(params.count(key)) << key;
        EXPECT_EQ(params.at(key).shape(), shape) << key;
    }
    // 9 global, 16 per double block, 4 per single block; no biases, no norm parameters.
    EXPECT_EQ(params.size(), 9u + 16u * 5 + 4u * 20);
    // This configuration builds no guidance embedder, while the one below has its two linear
    // layers, which is why the global count goes from 9 to 11.
    EXPECT_FALSE(params.count("timeGuidanceEmbed.guidanceEmbedder.linear1.weight"));

    const auto dev = parameters(zedu2_transformer::Zedu2Transformer2DModel(zedu2_config::Zedu2TransformerConfig::zedu2Dev()));
    EXPECT_EQ(dev.at("timeGuidanceEmbed.guidanceEmbedder.linear2.weight").shape(), (mx::Shape{6144, 6144}));
    // 11 + 128 + 192 = 331 parameters, against 9 + 80 + 80 = 169 for the smaller configuration.
    EXPECT_EQ(dev.size(), 11u + 16u * 8 + 4u * 48);

    // The feed-forward widths follow the record's MLP ratio.
    auto wide = klein;
    // wide is a copy, since auto drops the reference, so the shared preset keeps its ratio. 3072 *
    // 4 gives 12288 where the preset gave 9216.
    wide.mlpRatio = 4.0f;
    const auto widths = parameters(zedu2_transformer::Zedu2Transformer2DModel(wide));
    EXPECT_EQ(widths.at("transformerBlocks.0.ff.activation.proj.weight").shape(), (mx::Shape{2 * 12288, 3072}));
    EXPECT_EQ(widths.at("singleTransformerBlocks.0.attn.toOut.weight").shape(), (mx::Shape{3072, 3072 + 12288}));
}

TEST(ModelTrees, AutoencoderPathsAndShapesFollowTheConfiguration) {
    autoencoder_kl_zedu2::AutoencoderKLZedu2 vae(vae_config::VAEConfig::zedu2Dev());
    const auto params = parameters(vae);
    // Convolution weights are [out, height, width, in]. The encoder ends in 64 channels, twice the
    // 32 that the decoder takes in, so quantConv works on 64 and postQuantConv on 32.
    const std::vector<std::pair<std::string, mx::Shape>> expected = {
        {"encoder.convIn.weight", {128, 3, 3, 3}},
        {"encoder.downBlocks.0.0.1.conv2.weight", {128, 3, 3, 128}},
        {"encoder.downBlocks.1.0.0.convShortcut.weight", {256, 1, 1, 128}},
        {"encoder.downBlocks.2.1.conv.bias", {512}},
        {"encoder.midBlock.1.toQ.weight", {512, 512}},
        {"encoder.midBlock.2.norm2.bias", {512}},
        {"encoder.convOut.weight", {64, 3, 3, 512}},
        {"decoder.convIn.weight", {512, 3, 3, 32}},
        {"decoder.upBlocks.0.0.2.conv1.weight", {512, 3, 3, 512}},
        {"decoder.upBlocks.2.0.0.convShortcut.weight", {256, 1, 1, 512}},
        {"decoder.upBlocks.3.0.0.convShortcut.weight", {128, 1, 1, 256}},
        {"decoder.upBlocks.2.1.conv.weight", {256, 3, 3, 256}},
        {"decoder.convNormOut.weight", {128}},
        {"decoder.convOut.weight", {3, 3, 3, 128}},
        {"quantConv.weight", {64, 1, 1, 64}},
        {"postQuantConv.weight", {32, 1, 1, 32}},
        {"latentBatchNorm.runningVar", {32}},
    };
    for (const auto& [key, shape] : expected) {
        ASSERT_TRUE(params.count(key)) << key;
        EXPECT_EQ(params.at(key).shape(), shape) << key;
    }
    // These paths mark where the stages stop: the last stage on either side has no resampling
    // convolution, a block that keeps 128 channels needs no shortcut, and the decoder stage ends
    // at index 2.
    for (const char* absent : {"encoder.downBlocks.3.1.conv.weight", "decoder.upBlocks.3.1.conv.weight",
                               "encoder.downBlocks.0.0.0.convShortcut.weight", "decoder.upBlocks.0.0.3.conv1.weight"})
        EXPECT_FALSE(params.count(absent)) << absent;
    EXPECT_EQ(pictrel_test::values(vae.latentBatchNorm().parameter("runningVar")), std::vector<float>(32, 1.0f));
    EXPECT_EQ(vae.scalingFactor(), vae_config::VAEConfig::zedu2Dev().scalingFactor);

    // The loaded statistics are 128 long while the initial ones are 32, so loading has to replace
    // the arrays and cannot fill the old ones in place.
    const mx::array mean = mx::full({128}, mx::array(0.5f)), var = mx::full({128}, mx::array(2.0f));
    vae.loadBatchNormStats(mean, var);
    // Comparing ids tests identity: a copy with equal values would have another id and fail.
    EXPECT_EQ(vae.latentBatchNorm().parameter("runningMean").id(), mean.id()) << "stored without a copy";
    EXPECT_EQ(vae.latentBatchNorm().parameter("runningVar").id(), var.id());
    // Counted after the load, so this also shows that swapping in new arrays does not make them
    // trainable.
    const auto trainable = mx::nn::flatten(vae.latentBatchNorm().trainable_parameters());
    EXPECT_EQ(trainable.size(), 2u) << "the running statistics are frozen";
}

}  // namespace model_trees_test
