// The Qwen3.5 language model on the te-qwen35 fixtures: the per-layer caches,
// the positions and mask the stack derives, incremental decoding against one
// prefill, the tied head, and the loader's rules and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "encoder_models.h"
#include "encoders/flux_debug.h"
#include "fixtures/output_capture.h"
#include "mx/io.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "qwen35_models.h"

namespace qwen35_model_test {

using encoder_test::floats;
using encoder_test::relative;
using encoder_test::ints;
using qwen35_language_model::Qwen35ForConditionalGeneration;
using qwen35_language_model::Qwen35LayerCache;
using qwen35_test::WrittenQwen35;

TEST(Qwen35Model, CachesFollowTheLayerKinds) {
    WrittenQwen35 plain(fixtures::teQwen35Spec()), typed(fixtures::teQwen35LayerTypesSpec());
    const std::vector<bool> interval = {true, true, true, false, true, true, true, false};
    const std::vector<bool> listed = {true, false, true, false, true, true, true, false};
    for (auto [folder, kinds] : {std::pair{plain.folder(), interval}, {typed.folder(), listed}}) {
        auto model = qwen35_test::loadQwen35(folder);
        ASSERT_TRUE(model);
        const std::vector<Qwen35LayerCache> caches = model->createCache();
        ASSERT_EQ(caches.size(), kinds.size());
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            EXPECT_EQ(caches[i].isLinear, kinds[i]) << i;
            EXPECT_EQ(caches[i].kvCache.has_value(), !kinds[i]) << i;
            EXPECT_EQ(caches[i].length(), 0);
        }
        auto logits = model->forward(qwen35_test::promptIds(4), nullptr);
        ASSERT_TRUE(logits) << logits.error().detail;
        EXPECT_EQ(logits->shape(), (mx::Shape{1, 4, 285}));
    }
}

TEST(Qwen35Model, APromptGetsTextPositionsAndACausalMask) {
    WrittenQwen35 written(fixtures::teQwen35Spec());
    auto model = qwen35_test::loadQwen35(written.folder());
    ASSERT_TRUE(model);
    std::vector<Qwen35LayerCache> caches = model->createCache();
    const qwen35_language_model::StackInputs prompt = qwen35_language_model::stackInputs(5, &caches);
    EXPECT_EQ(prompt.offset, 0);
    EXPECT_EQ(ints(prompt.positionIds), (std::vector<int>{0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(prompt.mask.has_value());
    EXPECT_EQ(prompt.mask->shape(), (mx::Shape{1, 1, 5, 5}));
    const std::vector<float> mask = floats(*prompt.mask);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(mask[static_cast<std::size_t>(r * 5 + c)], c <= r ? 0.0f : -std::numeric_limits<float>::infinity());

    ASSERT_TRUE(model->forward(qwen35_test::promptIds(5), &caches));
    for (const Qwen35LayerCache& cache : caches) {
        EXPECT_EQ(cache.offset, 5);
        EXPECT_EQ(cache.length(), 5);
        if (cache.kvCache) EXPECT_EQ(cache.kvCache->length(), 5);
    }
    const qwen35_language_model::StackInputs next = qwen35_language_model::stackInputs(1, &caches);
    EXPECT_EQ(next.offset, 5);
    EXPECT_EQ(ints(next.positionIds), (std::vector<int>{5, 0, 0}));
    EXPECT_FALSE(next.mask.has_value());
    EXPECT_FALSE(qwen35_language_model::stackInputs(1, nullptr).mask.has_value());
}

// A prefill of 5 tokens then 8 one-token steps give the logits of one
// prefill of all 13 (bf16 and 4-bit weights).
TEST(Qwen35Model, StepsAfterAPrefillEqualOnePrefill) {
    for (int bits : {0, 4}) {
        SCOPED_TRACE(bits);
        WrittenQwen35 written(qwen35_test::quantized(fixtures::teQwen35Spec(), bits));
        auto model = qwen35_test::loadQwen35(written.folder());
        ASSERT_TRUE(model);
        const mx::array ids = qwen35_test::promptIds(13);
        auto whole = model->forward(ids);
        ASSERT_TRUE(whole);
        const std::vector<float> want = floats(*whole);
        std::vector<Qwen35LayerCache> caches = model->createCache();
        std::vector<float> got = floats(*model->forward(mx::slice(ids, {0, 0}, {1, 5}), &caches));
        for (int t = 5; t < 13; ++t) {
            auto step = model->forward(mx::slice(ids, {0, t}, {1, t + 1}), &caches);
            ASSERT_TRUE(step) << step.error().detail;
            const std::vector<float> row = floats(*step);
            got.insert(got.end(), row.begin(), row.end());
        }
        EXPECT_LT(relative(got, want), 1e-4f);
        EXPECT_EQ(caches.front().offset, 13);
    }
}

TEST(Qwen35Model, TiedLogitsThroughTheQuantizedTableAreItsDequantizedProduct) {
    WrittenQwen35 written(qwen35_test::quantized(fixtures::teQwen35Spec()));
    auto model = qwen35_test::loadQwen35(written.folder());
    ASSERT_TRUE(model);
    EXPECT_TRUE(model->useTiedWeights);
    const auto& table = dynamic_cast<const mx::nn::QuantizedEmbedding&>(model->model().embedTokens());
    // Dequantized in float32, as the product does it.
    const mx::array dequantized = mx::dequantize(table.parameter("weight"), mx::astype(table.parameter("scales"), mx::float32),
                                                 mx::astype(table.parameter("biases"), mx::float32), table.group_size(),
                                                 table.bits());
    auto hidden = model->model()(qwen35_test::promptIds(3));
    ASSERT_TRUE(hidden);
    const std::vector<float> got = floats(model->computeLogits(*hidden));
    const std::vector<float> want = floats(mx::matmul(*hidden, mx::transpose(dequantized)));
    EXPECT_LT(relative(got, want), 1e-5f);
}

TEST(Qwen35Model, AHeadInTheFilesIsUsedWhateverTheConfigurationSays) {
    WrittenQwen35 written(fixtures::teQwen35Spec());
    const mx::array head = mx::random::normal({285, 64}, mx::float32, 0.0f, 0.1f, mx::random::key(5));
    ASSERT_TRUE(mx::save_safetensors((written.folder() / "head.safetensors").string(), {{"language_model.lm_head.weight", head}}));
    auto model = qwen35_test::loadQwen35(written.folder());
    ASSERT_TRUE(model);
    EXPECT_FALSE(model->useTiedWeights);
    auto hidden = model->model()(qwen35_test::promptIds(2));
    ASSERT_TRUE(hidden);
    EXPECT_LT(relative(floats(model->computeLogits(*hidden)), floats(mx::matmul(*hidden, mx::transpose(head)))), 1e-5f);
}

// model.safetensors holds "language_model.model.norm.weight"; a file named
// before it and one named after it hold the plain name: the later file wins.
TEST(Qwen35Loading, APlainAndAPrefixedNameLandOnOneParameter) {
    for (const char* file : {"a.safetensors", "z.safetensors"}) {
        SCOPED_TRACE(file);
        WrittenQwen35 written(fixtures::teQwen35Spec());
        const mx::array norm = mx::full({64}, mx::array(0.25f));
        ASSERT_TRUE(mx::save_safetensors((written.folder() / file).string(), {{"model.norm.weight", norm}}));
        auto model = qwen35_test::loadQwen35(written.folder());
        ASSERT_TRUE(model);
        const std::vector<float> loaded = floats(model->model().child_as<mx::nn::Module>("norm").parameter("weight"));
        const bool later = std::string(file) > "model.safetensors";
        EXPECT_EQ(loaded == floats(norm), later);
        const std::vector<float> written_norm = written.weights.at("language_model.model.norm.weight");
        EXPECT_EQ(loaded == written_norm, !later);
    }
}

TEST(Qwen35Loading, TheLogCountsLanguageAndVisionTensors) {
    WrittenQwen35 written(fixtures::teQwen35Spec());
    flux_debug::FluxDebug::setEnabled(true);
    fixtures::OutputCapture out(1);
    auto model = Qwen35ForConditionalGeneration::load(written.folder());
    const std::string log = out.finish();
    flux_debug::FluxDebug::setEnabled(false);
    ASSERT_TRUE(model.has_value());
    const std::size_t tensors = written.weights.values.size() - 3;
    EXPECT_NE(log.find("] Qwen3.5: loaded " + std::to_string(tensors) + " language tensors, skipped 3 vision tensors\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] Qwen3.5: Enabling weight tying\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Qwen3.5 model loaded successfully\n"), std::string::npos) << log;
}

TEST(Qwen35Loading, RefusedFolders) {
    fixtures::TempDir indexOnly;
    WrittenQwen35 source(fixtures::teQwen35Spec());
    std::filesystem::copy_file(source.folder() / "config.json", indexOnly / "config.json");
    fixtures::writeFile(indexOnly / "model.safetensors.index.json", "{}");
    auto none = Qwen35ForConditionalGeneration::load(indexOnly.path());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().name, "noWeightsFound");
    EXPECT_EQ(none.error().detail, "No safetensors files found in Qwen3.5 model directory");

    // A parameter the files lack, and one held in another shape.
    auto dropped = fixtures::teQwen35Spec();
    for (auto [name, value] : {std::pair<std::string, mx::array>{"language_model.model.norm.weight", mx::ones({65})},
                               {"language_model.model.layers.0.linear_attn.A_log", mx::ones({4})}}) {
        WrittenQwen35 written(dropped);
        auto file = mx::load_safetensors((written.folder() / "model.safetensors").string());
        ASSERT_TRUE(file);
        std::vector<std::pair<std::string, mx::array>> kept;
        for (const auto& [tensor, array] : file->tensors)
            if (tensor != name) kept.emplace_back(tensor, array);
        if (value.shape(0) == 65) kept.emplace_back(name, value);
        ASSERT_TRUE(mx::save_safetensors((written.folder() / "edited.safetensors").string(), kept));
        std::filesystem::remove(written.folder() / "model.safetensors");
        auto failed = Qwen35ForConditionalGeneration::load(written.folder());
        ASSERT_FALSE(failed.has_value()) << name;
        EXPECT_EQ(failed.error().name, "loadError");
        EXPECT_NE(failed.error().detail.find(name.substr(std::string("language_model.").size())), std::string::npos)
            << failed.error().detail;
    }
}

TEST(Qwen35Loading, ConfigurationsTheModelCannotRunAreRefused) {
    using Text = qwen35_config::Qwen35TextConfig;
    Text valid;
    valid.vocabSize = 10, valid.hiddenSize = 8, valid.intermediateSize = 8, valid.numHiddenLayers = 4;
    valid.numAttentionHeads = 2, valid.numKeyValueHeads = 1, valid.headDim = 8;
    EXPECT_TRUE(Qwen35ForConditionalGeneration::validate(valid));
    Text coveredZero = valid;
    coveredZero.fullAttentionInterval = 0;
    coveredZero.layerTypes = {"linear_attention", "full_attention", "linear_attention", "full_attention"};
    EXPECT_TRUE(Qwen35ForConditionalGeneration::validate(coveredZero)) << "every layer listed: the interval is unused";
    const std::vector<std::function<void(Text&)>> broken = {
        [](Text& c) { c.fullAttentionInterval = 0; },
        [](Text& c) { c.fullAttentionInterval = 0, c.layerTypes = {"linear_attention"}; },
        [](Text& c) { c.numKeyValueHeads = 3; },
        [](Text& c) { c.linearNumValueHeads = 24, c.linearNumKeyHeads = 16; },
        [](Text& c) { c.partialRotaryFactor = 0.1f; },  // 0 rotary channels
        [](Text& c) { c.partialRotaryFactor = 2.0f; },  // more than the head
        [](Text& c) { c.mropeSectionSizes = {2, 2}; },
        [](Text& c) { c.linearConvKernelDim = 0; },
    };
    for (std::size_t i = 0; i < broken.size(); ++i) {
        Text c = valid;
        broken[i](c);
        auto refused = Qwen35ForConditionalGeneration::validate(c);
        ASSERT_FALSE(refused.has_value()) << i;
        EXPECT_EQ(refused.error().detail, "Invalid Qwen3.5 model configuration");
    }
}

TEST(Qwen35Model, InputsThatDoNotFitFailBeforeAnyCacheChanges) {
    WrittenQwen35 written(fixtures::teQwen35Spec());
    auto model = qwen35_test::loadQwen35(written.folder());
    ASSERT_TRUE(model);
    const mx::array ids = qwen35_test::promptIds(3);
    std::vector<Qwen35LayerCache> shortList(1, Qwen35LayerCache(true));
    EXPECT_EQ(model->forward(ids, &shortList).error().detail, "Qwen3.5 model: 1 caches for 8 layers");
    std::vector<Qwen35LayerCache> allLinear(8, Qwen35LayerCache(true));
    EXPECT_EQ(model->forward(ids, &allLinear).error().detail, "Qwen3.5 model: cache 3 is not made for its layer");
    EXPECT_EQ(allLinear.front().offset, 0);
    auto badPositions = model->model()(ids, mx::zeros({3, 1, 2}, mx::int32));
    EXPECT_EQ(badPositions.error().detail, "Qwen3.5 model: the position ids must be [3, 1, 3]");
    EXPECT_EQ(model->model()(mx::zeros({3}, mx::int32)).error().name, "invalidInput");
    EXPECT_EQ(model->forward(ids, nullptr, mx::zeros({1, 3, 7})).error().name, "invalidInput");
    // Given embeddings take the place of the ids' rows.
    auto embedded = model->forward(mx::zeros({1, 1}, mx::int32), nullptr, model->model().embedTokens()(ids));
    ASSERT_TRUE(embedded);
    EXPECT_EQ(floats(*embedded), floats(*model->forward(ids)));
}

TEST(Qwen35Model, TheMemoryRecordEvaluatesEveryNthLayer) {
    WrittenQwen35 written(fixtures::teQwen35Spec());
    auto model = qwen35_test::loadQwen35(written.folder());
    ASSERT_TRUE(model);
    const mx::array ids = qwen35_test::promptIds(4);
    const std::vector<float> lazy = floats(*model->forward(ids));
    EXPECT_EQ(model->model().lastCheckpoints().evaluations, 0);
    model->model().memoryConfig = text_encoder_memory_config::TextEncoderMemoryConfig::aggressive;
    EXPECT_EQ(floats(*model->forward(ids)), lazy);
    EXPECT_EQ(model->model().lastCheckpoints().evaluations, 2);
    EXPECT_EQ(model->model().lastCheckpoints().cacheClears, 2);
}

}  // namespace qwen35_model_test
