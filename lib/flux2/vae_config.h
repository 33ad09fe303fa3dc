#pragma once
// The FLUX.2 autoencoder's architecture record. JSON keys are snake_case; a
// key that is absent or null takes the zedu2Dev value. The patch size has no
// JSON key and is always (2, 2) after decoding.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vae_config {

struct VAEConfig {
    std::int64_t inChannels;
    std::int64_t outChannels;
    std::int64_t latentChannels;
    std::vector<std::int64_t> blockOutChannels;
    std::int64_t layersPerBlock;
    std::string activationFunction;
    float normEps;
    std::int64_t normNumGroups;
    float scalingFactor;
    bool useBatchNorm;
    std::pair<std::int64_t, std::int64_t> patchSize;
    // The encoder's stride-2 convolutions: 1 pads a row and a column on
    // every side; 0 pads one on the right and the bottom only, as the
    // published autoencoder was trained. No JSON key.
    std::int64_t downsamplePadding = 1;

    static const VAEConfig& zedu2Dev();

    static base::Result<VAEConfig> load(const std::filesystem::path& path);
    static base::Result<VAEConfig> fromJson(const nlohmann::json& json);
    nlohmann::ordered_json toJson() const;
    std::string description() const;

    bool operator==(const VAEConfig&) const = default;
};

}  // namespace vae_config
