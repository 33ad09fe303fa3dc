// The model variants, the transformer and autoencoder records and their JSON
// and text forms.
#include <gtest/gtest.h>

#include "base/float_text.h"
#include "fixtures/temp_dir.h"
#include "flux2/vae_config.h"
#include "flux2/zedu2_config.h"

namespace zedu2_config_test {

using vae_config::VAEConfig;
using zedu2_config::Zedu2Model;
using zedu2_config::Zedu2TransformerConfig;

TEST(Zedu2ModelTest, RawTextsParseExactly) {
    for (const Zedu2Model model : Zedu2Model::allCases()) EXPECT_EQ(Zedu2Model::fromRawValue(model.rawValue()), model);
    EXPECT_EQ(Zedu2Model::fromRawValue("klein-9b-kv"), Zedu2Model::klein9BKV);
    for (const char* wrong : {"klein-9B", "klein9b", "Dev", "", "klein-9b "}) {
        EXPECT_FALSE(Zedu2Model::fromRawValue(wrong).has_value()) << wrong;
    }
    EXPECT_EQ(Zedu2Model::allCases().size(), 6u);
    EXPECT_EQ(Zedu2Model::allCases().front(), Zedu2Model::dev);
    EXPECT_EQ(Zedu2Model::allCases().back(), Zedu2Model::klein9BKV);
}

TEST(Zedu2ModelTest, KvAndBaseVariantsMapToTheirFamilies) {
    const Zedu2Model kv = Zedu2Model::klein9BKV;
    EXPECT_EQ(kv.inferenceVariant(), Zedu2Model::klein9B);
    EXPECT_EQ(kv.trainingVariant(), Zedu2Model::klein9BBase);
    EXPECT_EQ(&kv.transformerConfig(), &Zedu2TransformerConfig::klein9B());
    EXPECT_TRUE(kv.supportsKVCache());
    EXPECT_EQ(kv.defaultSteps(), 4);

    const Zedu2Model base = Zedu2Model::klein4BBase;
    EXPECT_FALSE(base.isForInference());
    EXPECT_TRUE(base.isForTraining());
    EXPECT_EQ(base.defaultSteps(), 28);
    EXPECT_EQ(base.defaultGuidance(), 1.0f);
    EXPECT_EQ(base.license(), "Apache 2.0");
    EXPECT_TRUE(base.isCommercialUseAllowed());
    EXPECT_EQ(base.inferenceVariant(), Zedu2Model::klein4B);
}

TEST(Zedu2ModelTest, DerivedPropertiesAgreeWithTheirSources) {
    for (const Zedu2Model model : Zedu2Model::allCases()) {
        SCOPED_TRACE(std::string(model.rawValue()));
        EXPECT_EQ(model.isForInference(), !model.isBaseModel());
        EXPECT_EQ(model.isForTraining(), model == Zedu2Model::dev || model.isBaseModel());
        EXPECT_EQ(model.jointAttentionDim(), model.transformerConfig().jointAttentionDim);
        EXPECT_EQ(model.usesGuidanceEmbeds(), model == Zedu2Model::dev);
        EXPECT_EQ(model.supportsKVCache(), model == Zedu2Model::klein9BKV);
        EXPECT_EQ(model.inferenceVariant().trainingVariant(), model.trainingVariant());
    }
    EXPECT_EQ(Zedu2Model(Zedu2Model::dev).displayName(), "Flux.2 Dev (32B)");
    EXPECT_EQ(Zedu2Model(Zedu2Model::dev).maxReferenceImages(), 6);
    EXPECT_EQ(Zedu2Model(Zedu2Model::dev).defaultGuidance(), 4.0f);
    EXPECT_EQ(Zedu2Model(Zedu2Model::klein9B).jointAttentionDim(), 12288);
}

TEST(Zedu2TransformerConfigTest, PresetsHaveTheirInnerWidths) {
    EXPECT_EQ(Zedu2TransformerConfig::zedu2Dev().innerDim(), 6144);
    EXPECT_EQ(Zedu2TransformerConfig::klein4B().innerDim(), 3072);
    EXPECT_EQ(Zedu2TransformerConfig::klein9B().innerDim(), 4096);
}

TEST(Zedu2TransformerConfigTest, DecodingFillsAbsentKeysFromDev) {
    EXPECT_EQ(Zedu2TransformerConfig::fromJson(nlohmann::json::object()), Zedu2TransformerConfig::zedu2Dev());

    auto five = Zedu2TransformerConfig::fromJson({{"num_layers", 5}, {"rope_theta", nullptr}, {"unknown", "x"}});
    ASSERT_TRUE(five);
    Zedu2TransformerConfig expected = Zedu2TransformerConfig::zedu2Dev();
    expected.numLayers = 5;
    EXPECT_EQ(*five, expected);
}

TEST(Zedu2TransformerConfigTest, AValueOfTheWrongTypeFailsTheDecode) {
    for (const nlohmann::json& bad : {nlohmann::json{{"num_layers", "5"}}, nlohmann::json{{"num_layers", 5.5}},
                                      nlohmann::json{{"guidance_embeds", 1}}, nlohmann::json{{"axes_dims_rope", {32, "x"}}},
                                      nlohmann::json::array()}) {
        const auto decoded = Zedu2TransformerConfig::fromJson(bad);
        ASSERT_FALSE(decoded) << bad.dump();
        EXPECT_EQ(decoded.error().name, "decodingError");
    }
}

TEST(Zedu2TransformerConfigTest, PresetsSurviveAFileRoundTrip) {
    fixtures::TempDir dir;
    for (const Zedu2TransformerConfig* preset :
         {&Zedu2TransformerConfig::zedu2Dev(), &Zedu2TransformerConfig::klein4B(), &Zedu2TransformerConfig::klein9B()}) {
        fixtures::writeFile(dir / "config.json", preset->toJson().dump());
        const auto loaded = Zedu2TransformerConfig::load(dir / "config.json");
        ASSERT_TRUE(loaded);
        EXPECT_EQ(*loaded, *preset);
    }
    EXPECT_EQ(Zedu2TransformerConfig::zedu2Dev().toJson().size(), 14u);
    EXPECT_EQ(Zedu2TransformerConfig::load(dir / "missing.json").error().name, "fileReadError");
    fixtures::writeFile(dir / "broken.json", "{\"num_layers\": ");
    EXPECT_EQ(Zedu2TransformerConfig::load(dir / "broken.json").error().name, "decodingError");
}

TEST(Zedu2TransformerConfigTest, DescriptionReadsAsSixLines) {
    EXPECT_EQ(Zedu2TransformerConfig::zedu2Dev().description(),
              "Zedu2TransformerConfig(\n"
              "    layers: 8 double + 48 single,\n"
              "    heads: 48 × 128 = 6144,\n"
              "    jointDim: 15360,\n"
              "    rope: [32, 32, 32, 32] θ=2000.0\n"
              ")");
}

TEST(VAEConfigTest, DecodingIgnoresPatchSizeAndRoundTrips) {
    const auto decoded = VAEConfig::fromJson({{"patch_size", {4, 4}}, {"latent_channels", 16}});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->patchSize, (std::pair<std::int64_t, std::int64_t>{2, 2}));
    EXPECT_EQ(decoded->latentChannels, 16);
    EXPECT_EQ(decoded->normEps, 1e-6f);

    const nlohmann::json encoded = VAEConfig::zedu2Dev().toJson();
    EXPECT_EQ(encoded.size(), 10u);
    EXPECT_FALSE(encoded.contains("patch_size"));
    EXPECT_EQ(VAEConfig::fromJson(nlohmann::json::parse(encoded.dump())), VAEConfig::zedu2Dev());
    EXPECT_FALSE(VAEConfig::fromJson({{"use_batch_norm", "yes"}}));
}

TEST(VAEConfigTest, DescriptionReadsAsSixLines) {
    EXPECT_EQ(VAEConfig::zedu2Dev().description(),
              "VAEConfig(\n"
              "    channels: 3 -> latent 32 -> 3,\n"
              "    blocks: [128, 256, 512, 512],\n"
              "    batchNorm: true,\n"
              "    patch: (2, 2)\n"
              ")");
}

TEST(FloatTextTest, ShortestRoundTripWithAFraction) {
    const std::pair<float, const char*> cases[] = {
        {1.0f, "1.0"}, {2000.0f, "2000.0"}, {0.18215f, "0.18215"}, {4.5f, "4.5"}, {-3.0f, "-3.0"},
        {0.0f, "0.0"}, {1e-6f, "1e-06"}, {0.1f, "0.1"}, {123456.0f, "123456.0"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(float_text::floatText(value), text);
}

}  // namespace zedu2_config_test
