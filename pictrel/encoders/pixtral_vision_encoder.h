#pragma once
// The Pixtral vision tower of the Mistral vision-language model: a patch
// convolution, an RMS norm, and pre-norm transformer layers with a SiLU-gated
// feed-forward and a two-dimensional rotary embedding (a patch's row turns
// one half of each head's channel pairs, its column the other). One feature
// per patch, row-major; every patch of an image attends to every other.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "mx/nn.h"
#include "text_towers/text_encoder_memory_config.h"

namespace pixtral_vision_encoder {

struct PixtralVisionConfig {
    std::int64_t hiddenSize = 1024;
    std::int64_t intermediateSize = 4096;
    std::int64_t numHiddenLayers = 24;
    std::int64_t numAttentionHeads = 16;
    std::int64_t headDim = 64;
    std::int64_t patchSize = 14;
    std::int64_t imageSize = 1540;  // the largest side the rotary table covers
    std::int64_t numChannels = 3;
    std::string hiddenAct = "silu";  // recorded only
    float ropeTheta = 10000.0f;
    float attentionDropout = 0.0f;  // recorded only
    float normEps = 1e-5f;

    static const PixtralVisionConfig mistralSmall;

    // Every key (the field names) is required.
    static base::Result<PixtralVisionConfig> fromJson(const nlohmann::json& json);
    nlohmann::ordered_json toJson() const;
    bool operator==(const PixtralVisionConfig&) const = default;
    // imageSize / patchSize.
    int maxPatchesPerSide() const { return static_cast<int>(imageSize / patchSize); }
};

// The angles of every table position: row r · M + c holds r times the even
// frequencies and c times the odd ones, the half repeated, [M², headDim].
class PixtralRoPE {
public:
    PixtralRoPE(int headDim, float ropeTheta, int maxPatchesPerSide);
    // (cos, sin) of the rows at the ids, each [ids, headDim], in x's type.
    std::pair<mx::array, mx::array> operator()(const mx::array& x, const mx::array& positionIds) const;
    const mx::array& table() const { return table_; }

private:
    mx::array table_;
};

// row · maxWidth + column for every patch, row-major, int32.
mx::array positionIdsInMeshgrid(int height, int width, int maxWidth);
// The last axis halves (x1, x2) become (−x2, x1).
mx::array rotateHalf(const mx::array& x);

class PixtralAttention : public mx::nn::Module {
public:
    explicit PixtralAttention(const PixtralVisionConfig& config);
    // x [B, L, hidden], (cos, sin) [L, headDim]; no mask.
    mx::array operator()(const mx::array& x, const std::pair<mx::array, mx::array>& positionEmbeddings) const;

private:
    int numHeads_, headDim_;
    float scale_;
};

// down_proj(silu(gate_proj(x)) · up_proj(x)).
class PixtralMLP : public mx::nn::Module {
public:
    explicit PixtralMLP(const PixtralVisionConfig& config);
    mx::array operator()(const mx::array& x) const;
};

class PixtralTransformerLayer : public mx::nn::Module {
public:
    explicit PixtralTransformerLayer(const PixtralVisionConfig& config);
    mx::array operator()(const mx::array& x, const std::pair<mx::array, mx::array>& positionEmbeddings) const;
};

class VisionTransformer : public mx::nn::Module {
public:
    explicit VisionTransformer(const PixtralVisionConfig& config);
    const PixtralTransformerLayer& layer(int i) const;
};

struct OutputInfo {
    int numPatches = 0;
    int patchesH = 0;
    int patchesW = 0;
};

class VisionEncoder : public mx::nn::Module {
public:
    explicit VisionEncoder(const PixtralVisionConfig& config);

    // Pixels [B, H, W, channels] (sides multiples of the patch size) to
    // features [B, patches, hidden]. Another rank or channel count, sides
    // that are not whole patches, or more patches per side than the rotary
    // table covers fail with "invalidInput".
    base::Result<mx::array> operator()(const mx::array& pixels) const;
    OutputInfo getOutputInfo(int imageHeight, int imageWidth) const;

    const PixtralVisionConfig& config() const { return config_; }
    const PixtralRoPE& rope() const { return rope_; }

    text_encoder_memory_config::TextEncoderMemoryConfig memoryConfig =
        text_encoder_memory_config::TextEncoderMemoryConfig::disabled;
    const text_encoder_memory_config::MemoryCheckpoints& lastCheckpoints() const { return checkpoints_; }

private:
    base::Result<void> checkInput(const mx::array& pixels) const;

    PixtralVisionConfig config_;
    PixtralRoPE rope_;
    mutable text_encoder_memory_config::MemoryCheckpoints checkpoints_;
};

// The encoder's diagnostic lines ("[VisionEnc]" after the patch convolution,
// after ln_pre and after layers 0, 5, 10, …, 20 and every later one): on
// when VLM_DEBUG is set, read once per process; tests assign it.
bool visionDebug();
void setVisionDebug(bool on);

// The tower under the key "vision_model".
class VisionModel : public mx::nn::Module {
public:
    explicit VisionModel(const PixtralVisionConfig& config);
    base::Result<mx::array> operator()(const mx::array& pixels) const { return visionModel()(pixels); }
    OutputInfo getOutputInfo(int imageHeight, int imageWidth) const {
        return visionModel().getOutputInfo(imageHeight, imageWidth);
    }
    VisionEncoder& visionModel() const { return child_as<VisionEncoder>("vision_model"); }
};

}  // namespace pixtral_vision_encoder
