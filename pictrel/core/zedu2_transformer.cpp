/*
 * Builds the module tree in constructors and contains no forward computation. The top-level model
 * reads its sizes from the config, registers the embedders, modulations and output layers, and
 * fills two block lists. The registered names become parts of the parameter paths, so renaming a
 * key here also changes the name under which its weights are found.
 */
#include "core/zedu2_transformer.h"

#include "core/zedu2_single_transformer_block.h"
#include "core/zedu2_transformer_block.h"

namespace zedu2_transformer {

using zedu2_transformer_block::linear;

TimestepEmbedding::TimestepEmbedding(int inChannels, int timeEmbedDim) {
    register_child("linear1", linear(inChannels, timeEmbedDim));
    register_child("linear2", linear(timeEmbedDim, timeEmbedDim));
}

Zedu2TimestepGuidanceEmbeddings::Zedu2TimestepGuidanceEmbeddings(int embeddingDim, int timeEmbedDim,
                                                                 bool useGuidanceEmbeds) {
    register_child("timestepEmbedder", std::make_shared<TimestepEmbedding>(embeddingDim, timeEmbedDim));
    // Without guidance embeds the child is absent, so the tree has no parameter paths for it.
    if (useGuidanceEmbeds)
        register_child("guidanceEmbedder", std::make_shared<TimestepEmbedding>(embeddingDim, timeEmbedDim));
}

// Each set needs three vectors of width dim: dim 8 with 2 sets gives 48 outputs.
Zedu2Modulation::Zedu2Modulation(int dim, int numSets) { register_child("linear", linear(dim, 3 * dim * numSets)); }

AdaLayerNormContinuous::AdaLayerNormContinuous(int dim) {
    register_child("norm", zedu2_transformer_block::plainLayerNorm(dim));
    register_child("linear", linear(dim, 2 * dim));
}

Zedu2Transformer2DModel::Zedu2Transformer2DModel(const zedu2_config::Zedu2TransformerConfig& config)
    : config_(config) {
    const int dim = static_cast<int>(config.innerDim());
    const int heads = static_cast<int>(config.numAttentionHeads), headDim = static_cast<int>(config.attentionHeadDim);
    register_child("xEmbedder", linear(static_cast<int>(config.inChannels), dim));
    register_child("contextEmbedder", linear(static_cast<int>(config.jointAttentionDim), dim));
    register_child("timeGuidanceEmbed", std::make_shared<Zedu2TimestepGuidanceEmbeddings>(256, dim, config.guidanceEmbeds));
    register_child("doubleStreamModulationImg", std::make_shared<Zedu2Modulation>(dim, 2));
    register_child("doubleStreamModulationTxt", std::make_shared<Zedu2Modulation>(dim, 2));
    // One set is enough because the single-stream block reads modParams[0] only.
    register_child("singleStreamModulation", std::make_shared<Zedu2Modulation>(dim, 1));
    std::vector<std::shared_ptr<mx::nn::Module>> blocks, singleBlocks;
    // The position in the list becomes the index in the path, as in "transformerBlocks.0", so
    // blocks must be added in checkpoint order.
    for (std::int64_t i = 0; i < config.numLayers; ++i)
        blocks.push_back(std::make_shared<zedu2_transformer_block::Zedu2TransformerBlock>(dim, heads, headDim));
    // The MLP ratio is left at the block's default of 3.
    for (std::int64_t i = 0; i < config.numSingleLayers; ++i)
        singleBlocks.push_back(
            std::make_shared<zedu2_single_transformer_block::Zedu2SingleTransformerBlock>(dim, heads, headDim));
    register_list("transformerBlocks", std::move(blocks));
    register_list("singleTransformerBlocks", std::move(singleBlocks));
    register_child("normOut", std::make_shared<AdaLayerNormContinuous>(dim));
    register_child("projOut", linear(dim, static_cast<int>(config.outChannels)));
}

}  // namespace zedu2_transformer
