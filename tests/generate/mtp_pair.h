#pragma once
// A trunk folder with its multi-token-prediction head beside it (as
// "mtp.safetensors"), loaded and bound, for the MTP tests.
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "fixtures/moe_model.h"
#include "fixtures/mtp_head.h"
#include "fixtures/temp_dir.h"
#include "generate/mtp.h"
#include "models/model.h"
#include "tokenizer/tokenizer.h"
#include "transformer/transformer.h"

namespace mtptest {

struct Pair {
    fixtures::TempDir dir;
    fixtures::MoeModelSpec spec;
    fixtures::DenseWeights trunkValues, headValues;  // what the checkpoints stand for
    weight_map::WeightMap weights;
    std::optional<transformer::Transformer> trunk;
    std::unique_ptr<mtp::MtpModel> head;
    tokenizer::Tokenizer tok;

    Pair(fixtures::MoeModelSpec trunkSpec, const fixtures::MtpHeadSpec& headSpec) : spec(std::move(trunkSpec)) {
        trunkValues = fixtures::writeMoeModel(dir.path(), spec);
        headValues = fixtures::writeMtpSidecar(dir.path(), "mtp.safetensors", spec, headSpec);
        auto config = model::parseConfig(dir.path().string());
        auto loaded = model::loadWeightsOpt(dir.path().string(), false);
        EXPECT_TRUE(config && loaded);
        weights = std::move(*loaded);
        model::resolveWeightPrefix(*config, weights);
        auto built = transformer::Transformer::init(*config, weights);
        EXPECT_TRUE(built) << built.error().name;
        trunk.emplace(std::move(*built));
        auto read = mtp::loadMtp(dir.path().string());
        EXPECT_TRUE(read && *read);
        head = std::move(*read);
        EXPECT_TRUE(head->bind(*trunk));
        auto t = tokenizer::loadTokenizer(dir.path().string());
        EXPECT_TRUE(t);
        tok = std::move(*t);
    }

    // A fresh cache for the trunk, and one for the head (one layer).
    kv::KVCache trunkCache() const {
        return *kv::KVCache::initWithConfigAndHeadDim(trunk->config.num_hidden_layers, {});
    }
    kv::KVCache headCache() const { return *kv::KVCache::initWithConfigAndHeadDim(1, {}); }
};

}  // namespace mtptest
