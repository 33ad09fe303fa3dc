#pragma once
// The projector of the Mistral vision-language model: an RMS norm over the
// patch features, a learned merge of every s × s block of neighbouring
// patches into one token (channel-major inside the block), and a two-layer
// exact-GELU network into the language model's width.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "mx/nn.h"

namespace multimodal_projector {

struct MultiModalProjectorConfig {
    std::int64_t visionHiddenSize = 1024;
    std::int64_t textHiddenSize = 5120;
    std::int64_t spatialMergeSize = 2;
    std::string projectorHiddenAct = "gelu";  // recorded only
    float normEps = 1e-5f;

    static const MultiModalProjectorConfig mistralSmall;

    // Every key (the field names) is required.
    static base::Result<MultiModalProjectorConfig> fromJson(const nlohmann::json& json);
    nlohmann::ordered_json toJson() const;
    bool operator==(const MultiModalProjectorConfig&) const = default;
};

// The projector's and merger's diagnostic lines ("[Proj]", "[PatchMerger]"
// after each step): on when VLM_DEBUG is set, read once per process; tests
// assign it.
bool projDebug();
void setProjDebug(bool on);

class PatchMerger : public mx::nn::Module {
public:
    PatchMerger(int inputDim, int outputDim, int spatialMergeSize);
    // [B, patchesH · patchesW, D] to [B, (patchesH / s) · (patchesW / s),
    // outputDim]; surplus patch rows and columns at the end are dropped.
    mx::array operator()(const mx::array& x, int patchesH, int patchesW) const;

private:
    int s_;
};

struct ProjectorOutputInfo {
    int mergedPatches = 0;
    int hiddenSize = 0;
};

class MultiModalProjector : public mx::nn::Module {
public:
    explicit MultiModalProjector(const MultiModalProjectorConfig& config);
    // Features [B, patchesH · patchesW, visionHiddenSize], row-major patches;
    // sizes that do not match the features fail with "invalidInput".
    base::Result<mx::array> operator()(const mx::array& x, int patchesH, int patchesW) const;
    ProjectorOutputInfo getOutputInfo(int patchesH, int patchesW) const;
    const MultiModalProjectorConfig& config() const { return config_; }

private:
    MultiModalProjectorConfig config_;
};

}  // namespace multimodal_projector
