#pragma once
// The FLUX.2 model variants and the transformer's architecture record.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zedu2_config {

// The denoising transformer: double-stream and single-stream blocks. JSON
// keys are the snake_case field names; a key that is absent or null takes
// the zedu2Dev value.
struct Zedu2TransformerConfig {
    std::int64_t patchSize;
    std::int64_t inChannels;
    std::int64_t outChannels;
    std::int64_t numLayers;        // double-stream blocks
    std::int64_t numSingleLayers;  // single-stream blocks
    std::int64_t attentionHeadDim;
    std::int64_t numAttentionHeads;
    std::int64_t jointAttentionDim;  // width of the prompt embeddings
    std::int64_t pooledProjectionDim;
    bool guidanceEmbeds;
    std::vector<std::int64_t> axesDimsRope;  // rotary dimensions per position axis
    float ropeTheta;
    float mlpRatio;
    std::string activationFunction;

    static const Zedu2TransformerConfig& zedu2Dev();
    static const Zedu2TransformerConfig& klein4B();
    static const Zedu2TransformerConfig& klein9B();

    std::int64_t innerDim() const { return attentionHeadDim * numAttentionHeads; }

    static base::Result<Zedu2TransformerConfig> load(const std::filesystem::path& path);
    static base::Result<Zedu2TransformerConfig> fromJson(const nlohmann::json& json);
    nlohmann::ordered_json toJson() const;
    std::string description() const;

    bool operator==(const Zedu2TransformerConfig&) const = default;
};

// The six FLUX.2 variants, identified by their raw text.
class Zedu2Model {
public:
    enum Case : std::uint8_t { dev, klein4B, klein4BBase, klein9B, klein9BBase, klein9BKV };

    constexpr Zedu2Model(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    static std::optional<Zedu2Model> fromRawValue(std::string_view raw);
    static const std::array<Zedu2Model, 6>& allCases();

    std::string_view rawValue() const;
    std::string_view displayName() const;
    bool isBaseModel() const;
    bool isForInference() const { return !isBaseModel(); }
    bool isForTraining() const;
    Zedu2Model trainingVariant() const;
    Zedu2Model inferenceVariant() const;
    bool usesGuidanceEmbeds() const;
    std::int64_t jointAttentionDim() const { return transformerConfig().jointAttentionDim; }
    const Zedu2TransformerConfig& transformerConfig() const;
    int estimatedVRAM() const;  // whole gigabytes
    std::string_view license() const;
    bool isCommercialUseAllowed() const;
    int defaultSteps() const;
    float defaultGuidance() const;
    int estimatedTimeSeconds() const;
    int maxReferenceImages() const;
    bool supportsKVCache() const { return value_ == klein9BKV; }

private:
    Case value_;
};

// The three sizes memory planning tells apart: dev, the 4B models and the
// 9B models.
enum class ModelFamily { dev, klein4B, klein9B };
ModelFamily modelFamily(Zedu2Model model);

}  // namespace zedu2_config
