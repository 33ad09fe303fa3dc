#pragma once
// Shared by the transformer forward tests: the tiny forward geometry's
// configuration, a model loaded from its BFL-layout folder, the inputs the
// fixture wrote beside it, and the torch reference over the same files.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/flux2_checkpoint.h"
#include "fixtures/temp_dir.h"
#include "fixtures/torch_reference.h"
#include "flux2/weight_loader.h"
#include "flux2/zedu2_transformer.h"
#include "flux2_test_models.h"
#include "mx/io.h"

namespace pictrel_test {

inline zedu2_config::Zedu2TransformerConfig forwardConfig(const fixtures::Flux2Geometry& g) {
    auto config = tinyTransformerConfig(g);
    config.axesDimsRope = {8, 8, 8, 8};
    config.guidanceEmbeds = g.guidance;
    return config;
}

// The forward geometry written in both layouts ("bfl", the model's own names
// in "own" for the reference) with its inputs ("inputs.safetensors").
class ForwardFolder {
public:
    explicit ForwardFolder(bool guidance, int doubleBlocks = 2, int singleBlocks = 2)
        : geometry_(fixtures::flux2ForwardGeometry(guidance)) {
        geometry_.doubleBlocks = doubleBlocks;
        geometry_.singleBlocks = singleBlocks;
        const auto weights = fixtures::flux2TransformerWeights(geometry_);
        fixtures::writeFlux2BflCheckpoint(dir_ / "bfl", weights);
        fixtures::writeFlux2OwnCheckpoint(dir_ / "own", weights);
        fixtures::writeFlux2Inputs(dir_.path(), geometry_);
        for (const auto& t : weights) own_.emplace(t.name, fromTensor(t));
        auto inputs = mx::load_safetensors((dir_ / "inputs.safetensors").string());
        EXPECT_TRUE(inputs.has_value());
        for (const char* name : {"hiddenStates", "encoderHiddenStates", "reference", "timestep", "guidance", "imgIds",
                                 "txtIds", "refIds"})
            inputs_.emplace(name, *inputs->find(name));
    }

    const fixtures::Flux2Geometry& geometry() const { return geometry_; }
    zedu2_config::Zedu2TransformerConfig config() const { return forwardConfig(geometry_); }
    const std::filesystem::path& path() const { return dir_.path(); }
    const mx::array& input(const std::string& name) const { return inputs_.at(name); }
    const mx::array& weight(const std::string& name) const { return own_.at(name); }

    // Loaded from the BFL folder.
    std::unique_ptr<zedu2_transformer::Zedu2Transformer2DModel> load() const {
        auto model = std::make_unique<zedu2_transformer::Zedu2Transformer2DModel>(config());
        auto table = weight_loader::Zedu2WeightLoader::loadWeights(dir_ / "bfl");
        EXPECT_TRUE(table.has_value());
        EXPECT_TRUE(weight_loader::Zedu2WeightLoader::applyTransformerWeights(*table, *model).has_value());
        return model;
    }

    // The plain call's inputs, with or without guidance.
    zedu2_transformer::TransformerInputs inputs(bool withGuidance = true) const {
        zedu2_transformer::TransformerInputs in{input("hiddenStates"), input("encoderHiddenStates"), input("timestep"),
                                                std::nullopt, input("imgIds"), input("txtIds")};
        if (withGuidance) in.guidance = input("guidance");
        return in;
    }

    std::string geometryArgument() const { return std::to_string(geometry_.heads) + ":2000:8,8,8,8"; }

    mx::SafetensorsFile reference(const std::string& stage, const fixtures::ReferenceInputs& in) const {
        return fixtures::runTorchReference("flux2/flux2_reference.py", stage, dir_.path(),
                                           (dir_ / "own").string(), in, geometryArgument());
    }

private:
    fixtures::TempDir dir_;
    fixtures::Flux2Geometry geometry_;
    std::map<std::string, mx::array> own_;
    std::map<std::string, mx::array> inputs_;
};

// max |a − b| / max |b|.
inline float relativeError(const mx::array& a, const mx::array& b) {
    const float scale = mx::max(mx::abs(mx::astype(b, mx::float32))).item<float>();
    return maxAbsDifference(a, b) / std::max(scale, 1e-30f);
}

}  // namespace pictrel_test
