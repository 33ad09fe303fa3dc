#pragma once
// The tiny ACE-Step pack of the audio tests, written into a folder of its
// own and loaded as the audio engine loads it, the configuration of its
// shape, and its torch reference (tests/audio/acestep_reference.py).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "audio/acestep.h"
#include "fixtures/acestep_config.h"
#include "fixtures/acestep_pack.h"
#include "fixtures/host_values.h"
#include "fixtures/temp_dir.h"
#include "fixtures/torch_reference.h"
#include "models/media_engines.h"
#include "models/model.h"
#include "mx/random.h"
#include "tokenizer/tokenizer.h"

namespace acestep_test {

inline acestep::Config tinyConfig() { return fixtures::acestepTinyConfig(); }

// Seeded standard normal draws.
inline mx::array normal(const mx::Shape& shape, std::uint64_t seed) {
    return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

// The reference's settings for one stack shape.
inline std::string settings(int heads, int kvHeads, int headDim, int window, const std::string& more = "") {
    return "'{\"heads\":" + std::to_string(heads) + ",\"kv_heads\":" + std::to_string(kvHeads) +
           ",\"head_dim\":" + std::to_string(headDim) + ",\"window\":" + std::to_string(window) +
           ",\"eps\":1e-6,\"theta\":1000000" + more + "}'";
}

struct Pack {
    explicit Pack(const fixtures::AceStepPackSpec& spec = {}) { fixtures::writeAceStepModel(dir.path(), spec); }
    std::string path() const { return dir.path().string(); }

    // The pack as the audio engine loads it; text encoder resident unless lowMemory.
    std::unique_ptr<gen::AceStepEngine> load(bool lowMemory = false) const {
        auto engine = std::make_unique<gen::AceStepEngine>();
        auto model = acestep::loadFileWeights(path(), "model.safetensors");
        auto vae = acestep::loadFileWeights(path(), "vae.safetensors");
        engine->textEncoderFolder = path() + "/text_encoder";
        auto tokenizer = tokenizer::loadTokenizerAny(engine->textEncoderFolder);
        EXPECT_TRUE(model && vae && tokenizer);
        if (!model || !vae || !tokenizer) return nullptr;
        engine->model = std::move(*model);
        engine->vae = std::move(*vae);
        engine->tokenizer = std::make_shared<tokenizer::Tokenizer>(std::move(*tokenizer));
        engine->lowMemory = lowMemory;
        if (!lowMemory) {
            auto encoder = model::loadWeightsOpt(engine->textEncoderFolder, false);
            EXPECT_TRUE(encoder);
            if (!encoder) return nullptr;
            engine->textEncoder = std::move(*encoder);
        }
        return engine;
    }

    // The outputs of one reference stage.
    mx::SafetensorsFile reference(const std::string& stage, const fixtures::ReferenceInputs& inputs,
                                  const std::string& settingsJson) const {
        return fixtures::runTorchReference("audio/acestep_reference.py", stage, dir.path(), path(), inputs,
                                           settingsJson);
    }

    fixtures::TempDir dir;
};

// ours against the named output of the stage, same shape.
inline void expectClose(const mx::array& ours, const mx::SafetensorsFile& out, const std::string& name,
                        double tolerance) {
    const mx::array* theirs = out.find(name);
    ASSERT_NE(theirs, nullptr) << name;
    ASSERT_EQ(ours.shape(), theirs->shape()) << name;
    EXPECT_LT(fixtures::relativeError(fixtures::valuesOf(ours), fixtures::valuesOf(*theirs)), tolerance) << name;
}

}  // namespace acestep_test
