// The configuration records of the Mistral Small models.
#include <gtest/gtest.h>

#include "encoders/flux_debug.h"
#include "encoders/mistral_config.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"

namespace mistral_config_test {

using mistral_config::MistralConfig;
using mistral_config::MistralTextConfig;

const char* const kNineKeys =
    R"("vocab_size": 100, "hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 2,
       "num_attention_heads": 4, "num_key_value_heads": 1, "max_position_embeddings": 512,
       "rms_norm_eps": 1e-5, "rope_theta": 1000000.0)";

std::string flat(const std::string& extra = "") { return std::string("{") + kNineKeys + extra + "}"; }

nlohmann::json object(const std::string& text) { return nlohmann::json::parse(text); }

TEST(MistralConfig, NineKeysTakeEveryDefaultAndNullCountsAsAbsent) {
    for (const std::string& text : {flat(), flat(R"(, "head_dim": null, "llama_4_scaling_beta": null,
                                                    "sliding_window": null, "mlp_bias": null)")}) {
        auto c = MistralTextConfig::fromJson(object(text));
        ASSERT_TRUE(c.has_value()) << c.error().detail;
        EXPECT_EQ(c->headDim, 128);
        EXPECT_EQ(c->hiddenAct, "silu");
        EXPECT_FLOAT_EQ(c->llama4ScalingBeta, 0.1f);
        EXPECT_EQ(c->originalMaxPositionEmbeddings, 16384);
        EXPECT_EQ(c->slidingWindow, std::nullopt);
        EXPECT_FALSE(c->tieWordEmbeddings || c->attentionBias || c->mlpBias);
        EXPECT_EQ(c->attentionDropout, 0.0f);
    }
    // The two float keys are required here, unlike in the Qwen configurations.
    for (const char* dropped : {"rms_norm_eps", "rope_theta"}) {
        nlohmann::json j = object(flat());
        j.erase(dropped);
        auto c = MistralTextConfig::fromJson(j);
        ASSERT_FALSE(c.has_value()) << dropped;
        EXPECT_EQ(c.error().name, "decodingError");
        EXPECT_NE(c.error().detail.find(dropped), std::string::npos);
        j[dropped] = nullptr;
        EXPECT_FALSE(MistralTextConfig::fromJson(j).has_value()) << dropped;
    }
    EXPECT_FALSE(MistralTextConfig::fromJson(object(flat(R"(, "head_dim": "wide")"))).has_value());
}

TEST(MistralConfig, WritingKeepsTheTableOrderAndLeavesAnAbsentWindowOut) {
    auto c = MistralTextConfig::fromJson(object(flat(R"(, "head_dim": 32, "original_max_position_embeddings": 8)")));
    ASSERT_TRUE(c.has_value());
    const nlohmann::ordered_json written = c->toJson();
    EXPECT_EQ(written.size(), 17u);
    EXPECT_FALSE(written.contains("sliding_window"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_EQ(keys.front(), "vocab_size");
    EXPECT_EQ(keys[13], "mlp_bias");
    EXPECT_EQ(keys.back(), "original_max_position_embeddings");
    auto back = MistralTextConfig::fromJson(written);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->toJson(), written);

    MistralTextConfig windowed = *c;
    windowed.slidingWindow = 4096;
    const nlohmann::ordered_json withWindow = windowed.toJson();
    ASSERT_EQ(withWindow.size(), 18u);
    EXPECT_EQ(withWindow["sliding_window"], 4096);
    EXPECT_EQ(MistralTextConfig::fromJson(withWindow)->slidingWindow, 4096);
}

struct LoadCase {
    const char* name;
    std::string text;
    std::int64_t hidden;  // 0: the load fails
};

TEST(MistralConfig, LoadingReadsFlatOrNestedFilesAndFallsBackToThePreset) {
    const std::string nested = std::string(R"({"model_type": "mistral3", "image_token_index": 10, "text_config": {)") +
                               kNineKeys + R"(, "hidden_size": 96}})";
    const std::string nestedWithoutTheta =
        R"({"text_config": {"vocab_size": 1, "hidden_size": 1, "intermediate_size": 1, "num_hidden_layers": 1,
            "num_attention_heads": 1, "num_key_value_heads": 1, "max_position_embeddings": 1, "rms_norm_eps": 1e-5}})";
    const LoadCase cases[] = {
        {"flat", flat(), 64},
        {"nested", nested, 96},
        {"nested without rope_theta", nestedWithoutTheta, 0},
        {"not JSON", "{\"vocab_size\": ", 5120},
        {"flat without vocab_size", R"({"hidden_size": 64})", 5120},
        {"text_config not an object", R"({"text_config": [1, 2]})", 5120},
        {"a list", "[1, 2]", 5120},
    };
    fixtures::TempDir dir;
    flux_debug::FluxDebug::setEnabled(true);
    for (const LoadCase& c : cases) {
        fixtures::writeFile(dir / "config.json", c.text);
        fixtures::OutputCapture out(1);
        auto loaded = MistralTextConfig::load(dir.path().string() + "/config.json");
        const std::string printed = out.finish();
        if (c.hidden == 0) {
            ASSERT_FALSE(loaded.has_value()) << c.name;
            EXPECT_EQ(loaded.error().name, "decodingError") << c.name;
            EXPECT_NE(loaded.error().detail.find("rope_theta"), std::string::npos) << c.name;
            continue;
        }
        ASSERT_TRUE(loaded.has_value()) << c.name;
        EXPECT_EQ(loaded->hiddenSize, c.hidden) << c.name;
        const bool preset = c.hidden == 5120;
        EXPECT_EQ(printed.find("Warning: Could not parse config.json, using default configuration") != std::string::npos,
                  preset)
            << c.name;
        if (preset) {
            EXPECT_EQ(loaded->toJson(), MistralTextConfig::mistralSmall32.toJson()) << c.name;
        }
    }
    flux_debug::FluxDebug::setEnabled(false);
    EXPECT_EQ(MistralTextConfig::mistralSmall32.intermediateSize, 14336);
    EXPECT_EQ(MistralTextConfig::mistralSmall32.numKeyValueHeads, 8);

    auto missing = MistralTextConfig::load(dir.path().string() + "/absent.json");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().name, "fileReadError");
}

TEST(MistralConfig, TheCheckpointRecordTakesAFlatFileAsATextOnlyMistral) {
    fixtures::TempDir dir;
    fixtures::writeFile(dir / "config.json", flat());
    auto plain = MistralConfig::load(dir.path());
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->modelType, "mistral");
    EXPECT_FALSE(plain->visionConfig.has_value());

    const nlohmann::ordered_json vision = mistral_config::MistralVisionConfig::defaultVision.toJson();
    fixtures::writeFile(dir / "config.json", std::string(R"({"model_type": "mistral3", "vision_config": )") +
                                                 vision.dump() + R"(, "text_config": )" + flat() + "}");
    auto both = MistralConfig::load(dir.path());
    ASSERT_TRUE(both.has_value()) << both.error().detail;
    EXPECT_EQ(both->modelType, "mistral3");
    ASSERT_TRUE(both->visionConfig.has_value());
    EXPECT_EQ(both->visionConfig->patchSize, 14);
    EXPECT_EQ(both->toJson()["vision_config"], vision);

    // A vision part lacking one of its seven keys, or no model type, fails.
    nlohmann::json partial = vision;
    partial.erase("patch_size");
    fixtures::writeFile(dir / "config.json", std::string(R"({"model_type": "mistral3", "vision_config": )") +
                                                 partial.dump() + R"(, "text_config": )" + flat() + "}");
    EXPECT_FALSE(MistralConfig::load(dir.path()).has_value());
    fixtures::writeFile(dir / "config.json", std::string(R"({"text_config": )") + flat() + "}");
    EXPECT_FALSE(MistralConfig::load(dir.path()).has_value());
    EXPECT_EQ(mistral_config::mistralDefault.eosTokenId, 2);
    EXPECT_FALSE(mistral_config::mistralDefault.padTokenId.has_value());
}

}  // namespace mistral_config_test
