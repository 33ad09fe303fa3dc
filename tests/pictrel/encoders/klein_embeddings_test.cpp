// Klein prompt ids on the real Qwen vocabulary and the klein conditioning of
// the Qwen3 model and the Qwen3-VL language tower.
#include "encoders/klein_embeddings.h"

#include <gtest/gtest.h>

#include "encoder_models.h"
#include "encoders/klein_vl_embeddings.h"
#include "fixtures/output_capture.h"
#include "encoders/flux_debug.h"

namespace klein_embeddings_test {

using encoder_test::WrittenEncoder;
using klein_embeddings::KleinEmbeddingExtractor;
using klein_embeddings::KleinVariant;

// A prompt whose markup encodes to `n` ids: the markup takes 12 of them and
// each " cat" one more.
std::string promptOfIds(int n) {
    std::string prompt;
    for (int i = 0; i < n - 12; ++i) prompt += " cat";
    return prompt;
}

class KleinIds : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new fixtures::TempDir();
        fixtures::writeFile(dir_->path() / "tokenizer.json", fixtures::qwen3TokenizerJson());
        fixtures::writeFile(dir_->path() / "tokenizer_config.json", R"({"bos_token": null, "eos_token": "<|im_end|>"})");
        tokenizer_ = new std::shared_ptr<const tokenizer_loader::LoadedTokenizer>(encoder_test::loadTokenizer(dir_->path()));
    }
    static void TearDownTestSuite() {
        delete tokenizer_;
        delete dir_;
    }
    static const tokenizer_loader::LoadedTokenizer& tok() { return **tokenizer_; }

    static fixtures::TempDir* dir_;
    static std::shared_ptr<const tokenizer_loader::LoadedTokenizer>* tokenizer_;
};
fixtures::TempDir* KleinIds::dir_ = nullptr;
std::shared_ptr<const tokenizer_loader::LoadedTokenizer>* KleinIds::tokenizer_ = nullptr;

TEST_F(KleinIds, TheChatMarkersAreOneIdEach) {
    const std::pair<const char*, std::int32_t> markers[] = {
        {"<|im_start|>", 151644}, {"<|im_end|>", 151645}, {"<think>", 151667}, {"</think>", 151668}};
    for (const auto& [text, id] : markers) EXPECT_EQ(tok().encode(text), std::vector<std::int32_t>{id}) << text;
    EXPECT_EQ(tok().eosTokenId(), 151645);
    EXPECT_EQ(tok().bosTokenId(), std::nullopt);
    EXPECT_EQ(tok().decode(tok().encode("a cat on a mat")), "a cat on a mat");
}

TEST_F(KleinIds, PromptsArePaddedOrCutToTheLength) {
    // 40 ids: 472 pads and a mask of 40 ones.
    const auto forty = klein_embeddings::kleinTokens(tok(), promptOfIds(40), 512, "", klein_embeddings::TokenLog::none);
    ASSERT_EQ(forty.ids.size(), 512u);
    EXPECT_EQ(forty.realCount, 40);
    EXPECT_EQ(forty.ids.front(), klein_embeddings::kImStartTokenId);
    EXPECT_EQ(std::count(forty.ids.begin() + 40, forty.ids.end(), klein_embeddings::kPadTokenId), 472);
    EXPECT_NE(forty.ids[39], klein_embeddings::kPadTokenId);
    const auto mask = encoder_test::floats(klein_embeddings::kleinInputs(forty).second);
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 1.0f), 40);
    EXPECT_EQ(std::count(mask.begin() + 40, mask.end(), 0.0f), 472);

    // Exactly the length: no padding; 2,000 ids: the first 512, the assistant marker gone.
    const auto exact = klein_embeddings::kleinTokens(tok(), promptOfIds(512), 512, "", klein_embeddings::TokenLog::none);
    EXPECT_EQ(exact.realCount, 512);
    const auto longer = klein_embeddings::kleinTokens(tok(), promptOfIds(2000), 512, "", klein_embeddings::TokenLog::none);
    const auto whole = tok().encode("<|im_start|>user\n" + promptOfIds(2000));
    ASSERT_EQ(longer.ids.size(), 512u);
    EXPECT_EQ(longer.realCount, 512);
    EXPECT_TRUE(std::equal(longer.ids.begin(), longer.ids.end(), whole.begin()));
    EXPECT_EQ(std::count(longer.ids.begin(), longer.ids.end(), 151668), 0);
}

TEST_F(KleinIds, ImageMarkersAreRemovedAndTheirSpacesKept) {
    const auto withMarker = klein_embeddings::kleinTokens(tok(), "a cat [IMG] on a mat", 64, "", klein_embeddings::TokenLog::none);
    const auto twoSpaces = klein_embeddings::kleinTokens(tok(), "a cat  on a mat", 64, "", klein_embeddings::TokenLog::none);
    EXPECT_EQ(withMarker.ids, twoSpaces.ids);
    const std::vector<std::int32_t> real(withMarker.ids.begin(), withMarker.ids.begin() + withMarker.realCount);
    EXPECT_EQ(tok().decode(real), "<|im_start|>user\na cat  on a mat<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
}

TEST(KleinConfig, VariantsAndMessages) {
    EXPECT_EQ(klein_embeddings::outputDimension(KleinVariant::klein4B), 7680);
    EXPECT_EQ(klein_embeddings::outputDimension(KleinVariant::klein9B), 12288);
    EXPECT_EQ(klein_embeddings::qwen3Config(KleinVariant::klein4B).headDim, 80);
    using klein_embeddings::klein_config::Mode;
    EXPECT_EQ(klein_embeddings::klein_config::systemMessage(Mode::embeddings).size(), 168u);
    EXPECT_EQ(klein_embeddings::klein_config::systemMessage(Mode::upsamplingT2I).size(), 770u);
    EXPECT_EQ(klein_embeddings::klein_config::systemMessage(Mode::upsamplingI2I).size(), 606u);
    const auto messages = klein_embeddings::klein_config::buildMessages("a cat", Mode::embeddings);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].at("role"), "system");
    EXPECT_EQ(messages[0].at("content").size(), 168u);
    EXPECT_EQ(messages[1].at("content"), "a cat");
}

// The conditioning of a loaded encoder folder.
class KleinConditioning : public ::testing::TestWithParam<int> {};

TEST_P(KleinConditioning, TheJoinedStatesAreTheModelsOwn) {
    fixtures::Qwen3EncoderSpec spec = fixtures::teQwen3Spec();
    spec.quantBits = GetParam();
    WrittenEncoder encoder(spec);
    auto model = encoder_test::loadQwen3(encoder.folder());
    auto tok = encoder_test::loadTokenizer(encoder.folder());
    ASSERT_TRUE(model && tok);
    const KleinEmbeddingExtractor extractor(model, tok, KleinVariant::klein4B);
    EXPECT_EQ(extractor.embeddingDimension(), 7680) << "the variant's width, whatever model is loaded";

    const std::string prompt = "a red fox jumps over a sleeping dog";
    auto embeddings = extractor.extractKleinEmbeddings(prompt, 512);
    ASSERT_TRUE(embeddings.has_value()) << embeddings.error().detail;
    EXPECT_EQ(embeddings->shape(), (mx::Shape{1, 512, 192}));
    EXPECT_EQ(embeddings->dtype(), mx::float32);

    // The ids fed are getKleinTokenIds; the real rows are those of the
    // unpadded prompt run alone.
    const std::vector<std::int32_t> ids = extractor.getKleinTokenIds(prompt, 512);
    const auto tokens = klein_embeddings::kleinTokens(*tok, prompt, 512, "", klein_embeddings::TokenLog::none);
    EXPECT_EQ(ids, tokens.ids);
    const int r = tokens.realCount;
    auto alone = model->model().forwardWithHiddenStates(encoder_test::idArray({ids.begin(), ids.begin() + r}), {9, 18, 27});
    ASSERT_TRUE(alone.has_value());
    const mx::array aloneJoined = mx::concatenate({alone->at(9), alone->at(18), alone->at(27)}, -1);
    const auto d = encoder_test::difference(encoder_test::floats(mx::slice(*embeddings, {0, 0, 0}, {1, r, 192})),
                                            encoder_test::floats(aloneJoined));
    EXPECT_LT(d.worst, 1e-5f * d.scale + 1e-6f);

    // The blocks are entries 9, 18 and 27 of the collected list of the same run.
    const auto [idArray, mask] = klein_embeddings::kleinInputs(tokens);
    auto collected = (*model)(idArray, nullptr, true, mask);
    ASSERT_TRUE(collected.has_value());
    ASSERT_EQ(collected->hiddenStates->size(), 29u);
    EXPECT_TRUE(mx::array_equal(collected->hiddenStates->back(), collected->lastHiddenState).item<bool>());
    for (int b = 0; b < 3; ++b) {
        const mx::array block = mx::slice(*embeddings, {0, 0, 64 * b}, {1, 512, 64 * (b + 1)});
        const auto db = encoder_test::difference(encoder_test::floats(block),
                                                 encoder_test::floats((*collected->hiddenStates)[static_cast<std::size_t>(9 * (b + 1))]));
        EXPECT_LT(db.worst, 1e-5f * db.scale + 1e-6f) << "block " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Bf16And8Bit, KleinConditioning, ::testing::Values(0, 8));

TEST(KleinConditioning, SelectedStatesKeepOnlyTheLayersThatExist) {
    fixtures::Qwen3EncoderSpec spec = fixtures::teQwen3Spec();
    spec.layers = 24;
    WrittenEncoder encoder(spec);
    auto model = encoder_test::loadQwen3(encoder.folder());
    auto tok = encoder_test::loadTokenizer(encoder.folder());
    ASSERT_TRUE(model && tok);
    const mx::array ids = encoder_test::idArray(encoder_test::promptIds(12));
    auto states = model->model().forwardWithHiddenStates(ids, {0, 9, 24, 37, -1});
    ASSERT_TRUE(states.has_value());
    std::vector<int> keys;
    for (const auto& [k, v] : *states) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<int>{0, 9, 24}));
    auto all = (*model)(ids, nullptr, true);
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(mx::array_equal(states->at(24), all->lastHiddenState).item<bool>()) << "the last index is final-normed";
    EXPECT_TRUE(mx::array_equal(states->at(0), all->hiddenStates->front()).item<bool>());

    auto failed = KleinEmbeddingExtractor(model, tok, KleinVariant::klein4B).extractKleinEmbeddings("a cat", 64);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().name, "invalidLayerIndex");
    EXPECT_EQ(failed.error().detail, "Invalid layer index 27, Qwen3 model has 24 layers");
}

TEST(KleinConditioning, TheDebugLogTellsThePadding) {
    WrittenEncoder encoder(fixtures::teQwen3Spec());
    auto model = encoder_test::loadQwen3(encoder.folder());
    auto tok = encoder_test::loadTokenizer(encoder.folder());
    ASSERT_TRUE(model && tok);
    flux_debug::FluxDebug::setEnabled(true);
    fixtures::OutputCapture out(1);
    ASSERT_TRUE(KleinEmbeddingExtractor(model, tok, KleinVariant::klein4B).extractKleinEmbeddings(promptOfIds(40), 512));
    const std::string text = out.finish();
    flux_debug::FluxDebug::setEnabled(false);
    for (const char* line : {"] Klein embeddings: encoded 40 tokens before padding\n",
                             "] Klein embeddings: padded from 40 to 512 tokens (pad count: 472)\n",
                             "] Klein embeddings: attention mask created with 472 masked positions\n",
                             "] Klein embeddings: shape [1, 512, 192]\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("truncated"), std::string::npos);
}

TEST(KleinVLConditioning, TheTowerTakesTheKleinIdsAndMask) {
    WrittenEncoder encoder(fixtures::teQwen3VLSpec());
    auto model = encoder_test::loadQwen3VL(encoder.folder());
    auto tok = encoder_test::loadTokenizer(encoder.folder());
    ASSERT_TRUE(model && tok);
    const std::string prompt = "a lighthouse at dusk";
    auto embeddings = klein_vl_embeddings::KleinVLEmbeddingExtractor(model, tok, KleinVariant::klein4B)
                          .extractKleinEmbeddings(prompt, 128);
    ASSERT_TRUE(embeddings.has_value()) << embeddings.error().detail;
    EXPECT_EQ(embeddings->shape(), (mx::Shape{1, 128, 192}));
    EXPECT_EQ(embeddings->dtype(), mx::float32);
    const auto tokens = klein_embeddings::kleinTokens(*tok, prompt, 128, "", klein_embeddings::TokenLog::none);
    const auto [ids, mask] = klein_embeddings::kleinInputs(tokens);
    auto direct = model->model().forwardWithHiddenStates(ids, {9, 18, 27}, std::nullopt, mask);
    ASSERT_TRUE(direct.has_value());
    const mx::array joined = mx::concatenate({direct->at(9), direct->at(18), direct->at(27)}, -1);
    EXPECT_TRUE(mx::array_equal(*embeddings, joined).item<bool>());
}

}  // namespace klein_embeddings_test
