#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <vector>

#include "encoders/mistral_vlm.h"
#include "encoders/pixtral_image_processor.h"
#include "fixtures/image_files.h"
#include "fixtures/mistral_vlm_folder.h"
#include "fixtures/temp_dir.h"
#include "vision_test_support.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace mistral_vlm_test {

using vision_test::values;
using mistral_vlm::MistralVLM;
using mistral_vlm_config::MistralVLMConfig;

float maxDifference(const mx::array& a, const mx::array& b) {
    const std::vector<float> x = values(a), y = values(b);
    EXPECT_EQ(x.size(), y.size());
    float worst = 0;
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) worst = std::max(worst, std::abs(x[i] - y[i]));
    return worst;
}

struct WrittenVLM {
    fixtures::TempDir dir;
    fixtures::MistralVLMWeights weights;
    explicit WrittenVLM(int quantBits = 0, int layers = 31) {
        fixtures::MistralVLMSpec spec;
        spec.text.quantBits = quantBits;
        spec.text.layers = layers;
        weights = fixtures::writeMistralVLM(dir.path(), spec);
    }
    std::shared_ptr<MistralVLM> load() const {
        auto model = MistralVLM::load(dir.path());
        EXPECT_TRUE(model.has_value()) << (model ? "" : model.error().detail);
        return model ? *model : nullptr;
    }
};

mx::array pixels(std::uint64_t seed, int side = 56) {
    mx::random::seed(seed);
    return mx::random::normal({1, side, side, 3});
}

void writeConfig(const std::filesystem::path& folder, const std::string& text) {
    std::ofstream(folder / "config.json") << text;
}

TEST(MistralVLMConfig, AnEmptyObjectGivesMistralSmall) {
    fixtures::TempDir dir;
    writeConfig(dir.path(), "{}");
    auto c = MistralVLMConfig::load(dir.path());
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->visionConfig, pixtral_vision_encoder::PixtralVisionConfig::mistralSmall);
    EXPECT_EQ(c->textConfig.hiddenSize, 5120);
    EXPECT_EQ(c->textConfig.numHiddenLayers, 40);
    EXPECT_EQ(c->textConfig.numAttentionHeads, 32);
    EXPECT_EQ(c->textConfig.numKeyValueHeads, 8);
    EXPECT_EQ(c->textConfig.headDim, 128);
    EXPECT_EQ(c->textConfig.vocabSize, 131072);
    EXPECT_FLOAT_EQ(c->textConfig.ropeTheta, 1e9f);
    EXPECT_TRUE(c->textConfig.tieWordEmbeddings);
    EXPECT_EQ(c->projectorConfig, multimodal_projector::MultiModalProjectorConfig::mistralSmall);
    EXPECT_EQ(c->imageTokenIndex, 10);
    EXPECT_EQ(c->visionFeatureLayer, -1);
    auto viaFile = MistralVLMConfig::load(dir.path() / "config.json");
    ASSERT_TRUE(viaFile.has_value());
    EXPECT_EQ(viaFile->toJson(), c->toJson());
}

TEST(MistralVLMConfig, WrongKindsCountAsMissingAndTyingIsReadAtTheTop) {
    fixtures::TempDir dir;
    writeConfig(dir.path(), R"({"vision_config": {"hidden_size": 1024.5, "rope_theta": 20000, "patch_size": 16.0},
        "text_config": {"tie_word_embeddings": false, "hidden_size": "wide", "head_dim": 96},
        "spatial_merge_size": 3, "image_token_index": 11})");
    auto c = MistralVLMConfig::load(dir.path());
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->visionConfig.hiddenSize, 1024);
    EXPECT_FLOAT_EQ(c->visionConfig.ropeTheta, 20000.0f);
    EXPECT_EQ(c->visionConfig.patchSize, 16);
    EXPECT_TRUE(c->textConfig.tieWordEmbeddings);
    EXPECT_EQ(c->textConfig.hiddenSize, 5120);
    EXPECT_EQ(c->textConfig.headDim, 96);
    EXPECT_EQ(c->projectorConfig.spatialMergeSize, 3);
    EXPECT_EQ(c->imageTokenIndex, 11);
    writeConfig(dir.path(), "not json");
    EXPECT_FALSE(MistralVLMConfig::load(dir.path()).has_value());
    EXPECT_FALSE(MistralVLMConfig::load(dir.path() / "missing").has_value());
}

TEST(MistralVLMConfig, TheRecordRoundTripsThroughItsOwnJson) {
    fixtures::TempDir dir;
    writeConfig(dir.path(), R"({"text_config": {"hidden_size": 64}, "vision_feature_layer": -2})");
    const MistralVLMConfig c = *MistralVLMConfig::load(dir.path());
    auto back = MistralVLMConfig::fromJson(nlohmann::json::parse(c.toJson().dump()));
    ASSERT_TRUE(back.has_value()) << back.error().detail;
    EXPECT_EQ(back->toJson(), c.toJson());
    EXPECT_EQ(back->visionFeatureLayer, -2);
    nlohmann::json partial = nlohmann::json::parse(c.toJson().dump());
    partial.erase("visionFeatureLayer");
    EXPECT_FALSE(MistralVLMConfig::fromJson(partial).has_value());
    partial = nlohmann::json::parse(c.toJson().dump());
    partial["imageTokenIndex"] = "ten";
    EXPECT_FALSE(MistralVLMConfig::fromJson(partial).has_value());
}

TEST(MistralVLMConfig, ZeroPatchOrMergeSizesAreRefusedAtBuilding) {
    fixtures::TempDir dir;
    writeConfig(dir.path(), "{}");
    const MistralVLMConfig preset = *MistralVLMConfig::load(dir.path());
    MistralVLMConfig c = preset;
    EXPECT_TRUE(MistralVLM::validate(c).has_value());
    c.visionConfig.patchSize = 0;
    EXPECT_EQ(MistralVLM::validate(c).error().name, "invalidConfig");
    c = preset;
    c.projectorConfig.spatialMergeSize = 0;
    EXPECT_EQ(MistralVLM::validate(c).error().name, "invalidConfig");
}

TEST(MistralVLMLoading, PatchConvLayoutsArriveChannelsLast) {
    const mx::array stored = mx::reshape(mx::arange(0.0, 2 * 3 * 4 * 4, mx::float32), {2, 4, 4, 3});
    const mx::array nchw = mx::transpose(stored, {0, 3, 1, 2});
    const mx::array hcw = mx::transpose(stored, {0, 1, 3, 2});
    for (const mx::array& w : {stored, nchw, hcw}) {
        const mx::array out = mistral_vlm::patchConvChannelsLast(w);
        EXPECT_EQ(out.shape(), (mx::Shape{2, 4, 4, 3}));
        EXPECT_EQ(values(out), values(stored));
    }
}

TEST(MistralVLMLoading, ShardsLoadInNameOrderWithTheVisionLevelAdded) {
    const WrittenVLM written;
    auto model = written.load();
    ASSERT_TRUE(model);
    for (const auto& [name, want] : written.weights.vision) {
        const mx::array* found = nullptr;
        const auto flat = mx::nn::flatten(model->parameters());
        for (const auto& [path, value] : flat)
            if (path == name) found = &value;
        ASSERT_NE(found, nullptr) << name;
        EXPECT_EQ(values(*found), want) << name;
    }
    const std::vector<float> norm = values(model->languageModel().model().parameters().map().at("norm").map().at("weight").leaf());
    EXPECT_EQ(norm, std::vector<float>(norm.size(), 0.75f));
    EXPECT_FALSE(model->hasVisionCache());
}

TEST(MistralVLMLoading, TheFourBitFolderQuantizesOnlyTheLanguageModel) {
    const WrittenVLM full(0, 2), quantized(4, 2);
    auto a = full.load(), b = quantized.load();
    ASSERT_TRUE(a && b);
    const auto& attention =
        b->visionTower().visionModel().child_as<pixtral_vision_encoder::VisionTransformer>("transformer").layer(0)
            .child_as<pixtral_vision_encoder::PixtralAttention>("attention");
    EXPECT_EQ(dynamic_cast<const mx::nn::QuantizedLinear*>(attention.child("q_proj").get()), nullptr);
    EXPECT_EQ(dynamic_cast<const mx::nn::QuantizedLinear*>(
                  b->multiModalProjector().child("linear_1").get()), nullptr);
    const auto layer = b->languageModel().model().child_list("layers")[0];
    EXPECT_NE(dynamic_cast<const mx::nn::QuantizedLinear*>(layer->child("self_attn")->child("q_proj").get()), nullptr);

    const mx::array ids(std::vector<std::int32_t>{1, 3, 10, 10, 10, 10, 7, 2}, {1, 8});
    auto la = (*a)(ids, pixels(1), nullptr), lb = (*b)(ids, pixels(1), nullptr);
    ASSERT_TRUE(la && lb);
    const float spread = maxDifference(*la, mx::zeros_like(*la));
    EXPECT_LT(maxDifference(*la, *lb), 0.25f * spread);
    EXPECT_GT(maxDifference(*la, *lb), 0.0f);
}

TEST(MistralVLMLoading, FolderFaultsFailTheLoad) {
    fixtures::TempDir dir;
    writeConfig(dir.path(), "{}");
    auto none = MistralVLM::load(dir.path());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().detail, "No safetensors files found in model directory");

    const WrittenVLM quantized(4, 2);
    std::stringstream text;
    text << std::ifstream(quantized.dir.path() / "config.json").rdbuf();
    nlohmann::json config = nlohmann::json::parse(text.str());
    config.erase("quantization");
    writeConfig(quantized.dir.path(), config.dump());
    auto unusable = MistralVLM::load(quantized.dir.path());
    ASSERT_FALSE(unusable.has_value());
    EXPECT_EQ(unusable.error().name, "loadError");
    EXPECT_NE(unusable.error().detail.find("language_model"), std::string::npos);
}

TEST(MistralVLM, TheVisionCacheServesTheSamePixelsAndOnlyThem) {
    const WrittenVLM written(0, 2);
    auto model = written.load();
    ASSERT_TRUE(model);
    auto first = model->encodeImage(pixels(1), true);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->embeddings.shape(), (mx::Shape{1, 4, 64}));
    EXPECT_EQ(first->patchesH, 4);
    EXPECT_TRUE(model->hasVisionCache());
    // Changing the weights shows whether the networks ran again.
    auto& ln = model->visionTower().visionModel();
    ln.update(mx::nn::unflatten({{"ln_pre.weight", mx::full({32}, 2.0f)}}));
    auto again = model->encodeImage(pixels(1), true);
    EXPECT_EQ(maxDifference(again->embeddings, first->embeddings), 0.0f);

    // Same shape and first pixel, another picture: a new entry.
    mx::array other = pixels(2);
    other = mx::slice_update(other, mx::slice(pixels(1), {0, 0, 0, 0}, {1, 1, 1, 1}), {0, 0, 0, 0}, {1, 1, 1, 1});
    auto uncached = model->encodeImage(other, false);
    EXPECT_GT(maxDifference(uncached->embeddings, first->embeddings), 0.0f);
    auto stillFirst = model->encodeImage(pixels(1), true);
    EXPECT_EQ(maxDifference(stillFirst->embeddings, first->embeddings), 0.0f);  // not written by useCache false
    auto fresh = model->encodeImage(pixels(1), false);
    EXPECT_GT(maxDifference(fresh->embeddings, first->embeddings), 0.0f);  // not read either
    model->clearVisionCache();
    EXPECT_FALSE(model->hasVisionCache());
    EXPECT_EQ(model->getNumImageTokens(1540, 1540), 3025);
}

TEST(MistralVLM, TheMergePutsFeatureRowKAtTheKthImagePosition) {
    const WrittenVLM written(0, 2);
    auto model = written.load();
    ASSERT_TRUE(model);
    const mx::array text = mx::reshape(mx::arange(0.0, 6 * 2, mx::float32), {1, 6, 2});
    const mx::array rows(std::vector<float>{100, 101, 200, 201, 300, 301}, {1, 3, 2});
    const mx::array ids(std::vector<std::int32_t>{1, 10, 5, 10, 10, 7}, {1, 6});
    auto merged = model->mergeEmbeddings(text, rows, ids);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(values(*merged), (std::vector<float>{0, 1, 100, 101, 4, 5, 200, 201, 300, 301, 10, 11}));
    const mx::array fewer(std::vector<std::int32_t>{1, 10, 5, 2, 3, 7}, {1, 6});
    EXPECT_EQ(values(*model->mergeEmbeddings(text, rows, fewer))[2], 100.0f);
    const mx::array plain(std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}, {1, 6});
    EXPECT_EQ(values(*model->mergeEmbeddings(text, rows, plain)), values(text));
    const mx::array tooMany(std::vector<std::int32_t>{10, 10, 10, 10, 5, 7}, {1, 6});
    auto refused = model->mergeEmbeddings(text, rows, tooMany);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().name, "invalidInput");
}

TEST(MistralVLM, PrefillWithPixelsRunsTheLanguageModelsLayers) {
    const WrittenVLM written(0, 3);
    auto model = written.load();
    ASSERT_TRUE(model);
    EXPECT_FALSE(MistralVLM::createCausalMask(1, 7).has_value());
    const auto mask = MistralVLM::createCausalMask(3, 2);
    ASSERT_TRUE(mask.has_value());
    EXPECT_EQ(mask->shape(), (mx::Shape{1, 1, 3, 5}));
    EXPECT_TRUE(std::isinf(values(*mask)[3]));
    EXPECT_EQ(values(*mask)[2], 0.0f);

    // Without image tokens the merge changes nothing, so the two roads must
    // give the same logits, over a fresh cache and after cached positions
    // (up to bf16 rounding: the merged embeddings are float32, as the
    // features are).
    const mx::array first(std::vector<std::int32_t>{1, 3, 4}, {1, 3});
    const mx::array second(std::vector<std::int32_t>{5, 6, 7, 8}, {1, 4});
    auto viaVlm = model->createCache(), viaLm = model->createCache();
    auto a1 = (*model)(first, pixels(1), &viaVlm), b1 = model->languageModel().forward(first, &viaLm);
    auto a2 = (*model)(second, pixels(1), &viaVlm), b2 = model->languageModel().forward(second, &viaLm);
    ASSERT_TRUE(a1 && b1 && a2 && b2);
    const float spread = maxDifference(*b2, mx::zeros_like(*b2));
    EXPECT_LT(maxDifference(*a1, *b1), 0.01f * spread);
    EXPECT_LT(maxDifference(*a2, *b2), 0.01f * spread);
    EXPECT_EQ(viaVlm.front().length(), 7);
    auto decode = (*model)(mx::array(std::vector<std::int32_t>{9}, {1, 1}), std::nullopt, &viaVlm);
    ASSERT_TRUE(decode.has_value());
    EXPECT_EQ(decode->shape(), (mx::Shape{1, 1, model->config().textConfig.vocabSize}));
}

TEST(MistralVLM, FluxEmbeddingsJoinLayersTenTwentyAndThirty) {
    const WrittenVLM written;
    auto model = written.load();
    ASSERT_TRUE(model);
    const mx::array ids(std::vector<std::int32_t>{1, 10, 10, 10, 10, 7}, {1, 6});
    auto joined = model->extractFluxEmbeddingsWithImage(pixels(1), ids);
    ASSERT_TRUE(joined.has_value()) << joined.error().detail;
    EXPECT_EQ(joined->shape(), (mx::Shape{1, 6, 3 * 64}));
    const mx::array merged = *model->mergeEmbeddings(model->languageModel().model().embedTokens()(ids),
                                                     model->encodeImage(pixels(1), true)->embeddings, ids);
    auto states = model->forwardWithHiddenStates(merged, {0, -1, 20, 99});
    ASSERT_TRUE(states.has_value());
    EXPECT_EQ(states->size(), 3u);
    EXPECT_EQ(maxDifference(states->at(0), merged), 0.0f);
    EXPECT_EQ(states->count(30), 1u);
    EXPECT_EQ(maxDifference(mx::slice(*joined, {0, 0, 64}, {1, 6, 128}), states->at(20)), 0.0f);


    const WrittenVLM shorter(0, 29);
    auto small = shorter.load();
    ASSERT_TRUE(small);
    auto missing = small->extractFluxEmbeddingsWithImage(pixels(1), ids);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().detail, "Missing hidden state for layer 30");
}

// The facade's road for an image question: a PNG read from disk and
// preprocessed, an explicit encoding that fills the cache, a prompt with one
// image token per feature, a prefill with the pixels and greedy decode steps.
TEST(MistralVLM, AnswersAboutAPngOnDiskAndRefusesOneTooLargeForItsTower) {
    const WrittenVLM written(0, 2);
    auto model = written.load();
    ASSERT_TRUE(model);
    pixtral_image_processor::ImageProcessorConfig small = pixtral_image_processor::ImageProcessorConfig::pixtral;
    small.imageSize = 112;
    const pixtral_image_processor::ImageProcessor processor(small);
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 60 * 40; ++i) rgba.insert(rgba.end(), {static_cast<std::uint8_t>(i), 90, 200, 255});
    fixtures::writeFile(written.dir.path() / "small.png", fixtures::pngFile(60, 40, 4, rgba));
    auto pixelValues = processor.preprocessFromFile(written.dir.path() / "small.png");
    ASSERT_TRUE(pixelValues.has_value());
    EXPECT_EQ(pixelValues->shape(), (mx::Shape{1, 42, 70, 3}));
    ASSERT_TRUE(model->encodeImage(*pixelValues, true).has_value());
    const int tokens = model->getNumImageTokens(42, 70);
    EXPECT_EQ(tokens, 1 * 2);
    std::vector<std::int32_t> prompt = {1, 3};
    prompt.insert(prompt.end(), tokens, 10);
    prompt.insert(prompt.end(), {4, 5});
    auto cache = model->createCache();
    auto logits = (*model)(mx::array(prompt, {1, static_cast<int>(prompt.size())}), *pixelValues, &cache);
    ASSERT_TRUE(logits.has_value()) << logits.error().detail;
    for (int step = 0; step < 3; ++step) {
        const int last = logits->shape(1) - 1;
        const mx::array row = mx::slice(*logits, {0, last, 0}, {1, last + 1, logits->shape(2)});
        const std::int32_t next = mx::argmax(mx::reshape(row, {-1}), 0).item<std::int32_t>();
        logits = (*model)(mx::array(std::vector<std::int32_t>{next}, {1, 1}), std::nullopt, &cache);
        ASSERT_TRUE(logits.has_value());
    }
    EXPECT_EQ(cache.front().length(), static_cast<std::int64_t>(prompt.size()) + 3);

    fixtures::writeFile(written.dir.path() / "large.png", fixtures::pngFile(200, 200, 4, std::vector<std::uint8_t>(200 * 200 * 4, 255)));
    const pixtral_image_processor::ImageProcessor preset(pixtral_image_processor::ImageProcessorConfig::pixtral);
    auto large = preset.preprocessFromFile(written.dir.path() / "large.png");
    ASSERT_TRUE(large.has_value());
    auto refused = model->encodeImage(*large, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail, "Pixtral vision encoder: more than 8 patches per side");
    EXPECT_TRUE(model->hasVisionCache());  // the earlier picture stays cached
}

}  // namespace mistral_vlm_test
