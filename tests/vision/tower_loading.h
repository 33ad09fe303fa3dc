/*
 * Parsing, loading and building run in that order and stop at the first failure, which is recorded
 * as a failed expectation while encoder keeps its NotBuilt error.
 */
#pragma once
// Loads a fixture folder's configuration and weights (vision tensors kept)
// and builds its vision encoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "models/model.h"
#include "vision/vision.h"

namespace tower_ref {

struct LoadedTower {
    model::ModelConfig config;
    weight_map::WeightMap weights;
    base::Result<vision::VisionEncoder> encoder = base::fail("NotBuilt");
};

inline std::unique_ptr<LoadedTower> loadTower(const std::filesystem::path& folder) {
    auto loaded = std::make_unique<LoadedTower>();
    auto config = model::parseConfig(folder.string());
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().name);
    if (!config) return loaded;
    loaded->config = *config;
    auto weights = model::loadWeightsOpt(folder.string(), true);
    EXPECT_TRUE(weights.has_value());
    if (!weights) return loaded;
    loaded->weights = std::move(*weights);
    // init receives the members, not the locals that end with this function, and the heap object
    // keeps their addresses unchanged after the return.
    loaded->encoder = vision::VisionEncoder::init(loaded->config, loaded->weights);
    return loaded;
}

}  // namespace tower_ref
