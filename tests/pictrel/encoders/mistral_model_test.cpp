// The Mistral language model: the position-dependent query scale, the layers
// against a plain float reference, caches and chunked prefills, the
// hidden-state list, and loading checkpoint folders.
#include <gtest/gtest.h>

#include "encoder_models.h"
#include "encoders/mistral_decoder_layer.h"
#include "fixtures/safetensors_writer.h"
#include "mistral_models.h"
#include "mx/io.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace mistral_model_test {

using encoder_test::difference;
using encoder_test::floats;
using mistral_test::WrittenMistral;

// Ids of ordinary tokens of the fixture vocabulary.
std::vector<std::int32_t> ordinaryIds(int n) {
    std::vector<std::int32_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(1000 + (i * 613 + 5) % 3256);
    return ids;
}

std::vector<float> rows(const mx::array& a, int from, int to) {
    const int width = a.shape(2);
    return floats(mx::slice(a, {0, from, 0}, {1, to, width}));
}

TEST(MistralQueryScale, FactorsStepUpEveryBlockOfTheOriginalContext) {
    const std::vector<float> eight = floats(mistral_decoder_layer::getLlama4AttentionScale(0, 20, 0.1f, 8));
    ASSERT_EQ(eight.size(), 20u);
    for (int p = 0; p < 20; ++p) {
        const float want = p < 8 ? 1.0f : p < 16 ? 1.0693147f : 1.1098612f;
        EXPECT_NEAR(eight[p], want, 1e-6f) << p;
    }
    const std::vector<float> around = floats(mistral_decoder_layer::getLlama4AttentionScale(16383, 16385, 0.1f, 16384));
    EXPECT_EQ(around[0], 1.0f);
    EXPECT_NEAR(around[1], 1.0693147f, 1e-6f);
    const mx::array empty = mistral_decoder_layer::getLlama4AttentionScale(5, 5, 0.1f, 8);
    EXPECT_EQ(empty.shape(), (mx::Shape{0, 1}));
}

// Heads of 32 on a hidden width of 64 with four query heads per key/value
// head, and queries of positions 8 and later scaled: the model's states after
// each layer equal the plain float reference.
TEST(MistralModel, LayersEqualTheFloatReferenceWithScaledQueries) {
    fixtures::MistralEncoderSpec spec = mistral_test::shortSpec(3);
    spec.originalMaxPositions = 8;
    WrittenMistral written(spec);
    auto model = mistral_test::loadMistral(written.folder());
    ASSERT_TRUE(model);
    EXPECT_EQ(model->config().originalMaxPositionEmbeddings, 8);
    const std::vector<std::int32_t> ids = ordinaryIds(20);
    auto out = model->model()(encoder_test::idArray(ids), nullptr, true);
    ASSERT_TRUE(out.has_value()) << out.error().detail;
    ASSERT_TRUE(out->allHiddenStates.has_value());

    const mistral_test::Reference reference(spec, written.weights, spec.ropeTheta, 8);
    const auto want = reference.states(ids);
    ASSERT_EQ(out->allHiddenStates->size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        const auto d = difference(floats((*out->allHiddenStates)[k]), want[k]);
        EXPECT_LT(d.worst, 2e-4f * d.scale) << "state " << k;
    }
    // Without the scale the same weights give other states from position 8 on.
    const mistral_test::Reference unscaled(spec, written.weights, spec.ropeTheta, 1 << 20);
    const auto plain = unscaled.states(ids);
    const int H = spec.hidden;
    const std::vector<float> got = floats(out->hiddenStates);
    const std::vector<float> early(got.begin(), got.begin() + 8 * H), late(got.begin() + 8 * H, got.end());
    EXPECT_LT(difference(early, {plain.back().begin(), plain.back().begin() + 8 * H}).worst, 1e-3f);
    EXPECT_GT(difference(late, {plain.back().begin() + 8 * H, plain.back().end()}).worst, 1e-2f);
}

TEST(MistralModel, APrefillInChunksOfFiveEqualsOnePrefill) {
    fixtures::MistralEncoderSpec spec = mistral_test::shortSpec(4);
    spec.originalMaxPositions = 8;
    WrittenMistral written(spec);
    auto model = mistral_test::loadMistral(written.folder());
    ASSERT_TRUE(model);
    const std::vector<std::int32_t> ids = ordinaryIds(20);
    auto whole = model->forward(encoder_test::idArray(ids));
    ASSERT_TRUE(whole.has_value());
    std::vector<kv_cache::KVCache> caches = model->createCache();
    ASSERT_EQ(caches.size(), 4u);
    for (int start = 0; start < 20; start += 5) {
        auto part = model->forward(encoder_test::idArray({ids.begin() + start, ids.begin() + start + 5}), &caches);
        ASSERT_TRUE(part.has_value()) << part.error().detail;
        EXPECT_EQ(caches.front().length(), start + 5);
        const auto d = difference(rows(*part, 0, 5), rows(*whole, start, start + 5));
        EXPECT_LT(d.worst, 1e-4f * d.scale + 1e-5f) << "chunk at " << start;
    }
}

TEST(MistralModel, TheHiddenStateListStartsAtTheEmbeddingAndEndsAtTheNormalisedOutput) {
    WrittenMistral written(fixtures::teMistralSpec());
    auto model = mistral_test::loadMistral(written.folder());
    ASSERT_TRUE(model);
    EXPECT_EQ(model->createCache().size(), 31u);
    const mx::array ids = encoder_test::idArray(ordinaryIds(6));
    auto out = (*model)(ids, nullptr, true);
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->hiddenStates.has_value());
    ASSERT_EQ(out->hiddenStates->size(), 32u);
    EXPECT_EQ(floats(out->hiddenStates->front()), floats(model->model().embedTokens()(ids)));
    EXPECT_EQ(floats(out->hiddenStates->back()), floats(out->lastHiddenState));
    EXPECT_EQ(out->logits.shape(), (mx::Shape{1, 6, fixtures::teMistralTekken().vocabSize()}));
    EXPECT_EQ(out->lastHiddenState.dtype(), mx::float32);
    auto plain = (*model)(ids);
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->hiddenStates.has_value());

    // The selected states of the embedding road are the same entries.
    auto picked = model->model().forwardWithHiddenStates(ids, {10, 20, 30, 31});
    ASSERT_TRUE(picked.has_value());
    for (int k : {10, 20, 30, 31}) EXPECT_EQ(floats(picked->at(k)), floats((*out->hiddenStates)[k])) << k;
}

TEST(MistralLoading, TheVisionLanguageLayoutLoadsItsLanguageTensorsAndQuantizesFirst) {
    WrittenMistral written(mistral_test::shortSpec(2, 4));
    auto model = mistral_test::loadMistral(written.folder());
    ASSERT_TRUE(model);
    EXPECT_FALSE(model->useTiedWeights);
    std::set<std::string> names;
    for (const auto& [path, value] : mx::nn::flatten(model->parameters())) names.insert(path);
    for (const char* quantized : {"model.embed_tokens.scales", "model.layers.1.self_attn.q_proj.biases",
                                  "model.layers.0.mlp.down_proj.scales", "lm_head.scales"})
        EXPECT_TRUE(names.count(quantized)) << quantized;
    EXPECT_FALSE(names.count("model.layers.0.self_attn.q_norm.weight"));
    for (const std::string& name : names) EXPECT_FALSE(name.starts_with("vision_tower")) << name;

    // The packed head times a state equals the dequantized head's product.
    const mx::array state = mx::random::normal({1, 1, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
    const std::vector<float> head = written.weights.at("lm_head.weight");
    const int V = fixtures::teMistralTekken().vocabSize();
    const mx::array dense = mx::matmul(state, mx::transpose(mx::array(head.data(), {V, 64}, mx::float32)));
    const auto d = difference(floats(model->computeLogits(state)), floats(dense));
    EXPECT_LT(d.worst, 1e-4f * d.scale);
}

TEST(MistralLoading, AFolderWithoutAHeadReusesTheEmbeddingTable) {
    fixtures::MistralEncoderSpec spec = mistral_test::shortSpec(1);
    spec.head = false;
    spec.visionLanguage = false;
    WrittenMistral written(spec);
    auto model = mistral_test::loadMistral(written.folder());
    ASSERT_TRUE(model);
    EXPECT_TRUE(model->useTiedWeights);
    const mx::array state = mx::random::normal({1, 1, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(4));
    const int V = fixtures::teMistralTekken().vocabSize();
    const std::vector<float> table = written.weights.at("model.embed_tokens.weight");
    const mx::array dense = mx::matmul(state, mx::transpose(mx::array(table.data(), {V, 64}, mx::float32)));
    const auto d = difference(floats(model->computeLogits(state)), floats(dense));
    EXPECT_LT(d.worst, 1e-4f * d.scale);
}

TEST(MistralLoading, MissingTensorsUpperCaseSuffixesAndUnrunnableShapesFail) {
    WrittenMistral written(mistral_test::shortSpec(1));
    // A tensor the model needs is missing.
    auto file = mx::load_safetensors((written.folder() / "model.safetensors").string());
    ASSERT_TRUE(file.has_value());
    std::vector<std::pair<std::string, mx::array>> kept;
    for (const auto& [name, value] : file->tensors)
        if (name != "language_model.model.layers.0.mlp.up_proj.weight") kept.emplace_back(name, value);
    fixtures::TempDir lacking;
    std::filesystem::copy_file(written.folder() / "config.json", lacking / "config.json");
    ASSERT_TRUE(mx::save_safetensors((lacking / "model.safetensors").string(), kept).has_value());
    auto missing = mistral_model::MistralForCausalLM::load(lacking.path());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().name, "loadError");
    EXPECT_EQ(missing.error().detail, "Failed to load model: missing tensors: model.layers.0.mlp.up_proj.weight");

    std::filesystem::rename(lacking / "model.safetensors", lacking / "MODEL.SAFETENSORS");
    auto none = mistral_model::MistralForCausalLM::load(lacking.path());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().detail, "No safetensors files found in model directory");

    nlohmann::json config = nlohmann::json::parse(fixtures::readFile(written.folder() / "config.json"));
    config["text_config"]["num_key_value_heads"] = 3;  // does not divide the 4 query heads
    fixtures::writeFile(written.folder() / "config.json", config.dump());
    auto invalid = mistral_model::MistralForCausalLM::load(written.folder());
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().detail, "Invalid model configuration");
}

}  // namespace mistral_model_test
