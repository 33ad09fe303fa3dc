#pragma once
// A tiny DeepSeek-V4 folder written for one test, with its parsed
// configuration and weight map.
#include <gtest/gtest.h>

#include "fixtures/dsv4_model.h"
#include "fixtures/temp_dir.h"
#include "models/model.h"
#include "models/weight_map.h"

namespace dsv4_test {

struct Dsv4Folder {
    explicit Dsv4Folder(const fixtures::Dsv4ModelShape& shape = fixtures::tinyDsv4Shape()) {
        fixtures::writeDsv4Model(dir.path(), shape);
        auto parsed = model::parseConfig(dir.path().string());
        EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().name);
        if (parsed) config = *parsed;
        auto loaded = model::loadWeightsOpt(dir.path().string(), false);
        EXPECT_TRUE(loaded.has_value());
        if (loaded) weights = std::move(*loaded);
    }

    fixtures::TempDir dir;
    model::ModelConfig config;
    weight_map::WeightMap weights;
};

}  // namespace dsv4_test
