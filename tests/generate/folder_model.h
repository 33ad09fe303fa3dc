#pragma once
// A model folder a fixture wrote, built into a decoder as a load builds it.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "models/model.h"
#include "transformer/transformer.h"

namespace generate_test {

inline transformer::Transformer loadFolderModel(const std::string& folder) {
    auto cfg = model::parseConfig(folder);
    auto weights = model::loadWeightsOpt(folder, false);
    EXPECT_TRUE(cfg && weights) << folder;
    if (!cfg || !weights) return {};
    model::resolveWeightPrefix(*cfg, *weights);
    auto built = transformer::Transformer::init(*cfg, *weights);
    EXPECT_TRUE(built) << built.error().name;
    return built ? std::move(*built) : transformer::Transformer{};
}

}  // namespace generate_test
