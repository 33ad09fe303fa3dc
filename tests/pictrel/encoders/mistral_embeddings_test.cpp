// FLUX.2 dev conditioning from the Mistral model: the ids it feeds, the
// padded run against the unpadded one and against the model's list of
// states, the configurable road's selection, pooling and normalisation, and
// the exports read back by numpy.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "encoder_models.h"
#include "encoders/embedding_extractor.h"
#include "mistral_models.h"
#include "mx/ops.h"

namespace mistral_embeddings_test {

using embedding_extractor::EmbeddingExtractor;
using encoder_test::floats;
using hidden_states_config::HiddenStatesConfig;
using hidden_states_config::PoolingStrategy;
using Ids = std::vector<std::int32_t>;

// A fixture folder with its model, tokenizer and extractor.
struct DevEncoder {
    mistral_test::WrittenMistral written;
    std::shared_ptr<mistral_model::MistralForCausalLM> model;
    std::shared_ptr<tekken_tokenizer::TekkenTokenizer> tokenizer;
    std::unique_ptr<EmbeddingExtractor> extractor;

    explicit DevEncoder(const fixtures::MistralEncoderSpec& spec = fixtures::teMistralSpec())
        : written(spec),
          model(mistral_test::loadMistral(written.folder())),
          tokenizer(std::make_shared<tekken_tokenizer::TekkenTokenizer>(written.folder())),
          extractor(std::make_unique<EmbeddingExtractor>(model, tokenizer)) {}
};

// The chat layout extractFluxEmbeddings starts from.
Ids layout(const tekken_tokenizer::TekkenTokenizer& tok, const std::string& prompt) {
    return tok.encodeChatMessages(embedding_extractor::flux_config::buildMessages(
        prompt, embedding_extractor::flux_config::Mode::embeddings));
}

TEST(DevConditioningIds, PromptsArePaddedOnTheLeftOrCutAtTheEnd) {
    fixtures::TempDir dir;
    fixtures::writeFile(dir / "tekken.json", fixtures::tekkenJson(fixtures::teMistralTekken()));
    const auto tokenizer = std::make_shared<tekken_tokenizer::TekkenTokenizer>(dir.path());
    const EmbeddingExtractor extractor(nullptr, tokenizer);

    const std::string prompt = "a red fox [IMG]jumps over the [img] fence";
    const Ids real = layout(*tokenizer, "a red fox jumps over the [img] fence");
    ASSERT_GT(real.size(), 40u);
    EXPECT_EQ((Ids{real[0], real[1]}), (Ids{1, 17}));
    EXPECT_EQ(real.back(), 4);
    const Ids ids = extractor.getFluxTokenIds(prompt, 512);
    ASSERT_EQ(ids.size(), 512u);
    const std::size_t pads = 512 - real.size();
    EXPECT_EQ(Ids(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(pads)), Ids(pads, 11));
    EXPECT_EQ(Ids(ids.begin() + static_cast<std::ptrdiff_t>(pads), ids.end()), real);
    EXPECT_NE(extractor.getFluxTokenIds("[img]", 512), extractor.getFluxTokenIds("", 512));
    EXPECT_EQ(extractor.getFluxTokenIds("[IMG][IMG]", 512), extractor.getFluxTokenIds("", 512));

    // Exactly the layout's length: nothing added; one less: the closing id is lost.
    const int n = static_cast<int>(real.size());
    EXPECT_EQ(extractor.getFluxTokenIds(prompt, n), real);
    const Ids cut = extractor.getFluxTokenIds(prompt, n - 1);
    EXPECT_EQ(cut, Ids(real.begin(), real.end() - 1));
    EXPECT_NE(cut.back(), 4);
    // An empty prompt still has the whole layout.
    const Ids empty = layout(*tokenizer, "");
    EXPECT_EQ(empty.back(), 4);
    EXPECT_EQ(empty[empty.size() - 2], 3);
}

TEST(DevConditioning, ThePaddedRunHoldsEntriesTenTwentyAndThirtyAndTheUnpaddedRows) {
    DevEncoder dev;
    ASSERT_TRUE(dev.model);
    const std::string prompt = "a lighthouse on a cliff at dusk";
    auto embedded = dev.extractor->extractFluxEmbeddings(prompt, 512);
    ASSERT_TRUE(embedded.has_value()) << embedded.error().detail;
    EXPECT_EQ(embedded->shape(), (mx::Shape{1, 512, 192}));
    EXPECT_EQ(embedded->dtype(), mx::float32);

    // The blocks are entries 10, 20 and 30 of the model's 32-entry list over
    // the same ids and mask.
    const Ids ids = dev.extractor->getFluxTokenIds(prompt, 512);
    const int real = static_cast<int>(layout(*dev.tokenizer, prompt).size()), pads = 512 - real;
    std::vector<std::int32_t> maskValues(512, 1);
    std::fill_n(maskValues.begin(), pads, 0);
    auto listed = (*dev.model)(encoder_test::idArray(ids), nullptr, true, mx::array(maskValues, {1, 512}));
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->hiddenStates->size(), 32u);
    const mx::array joined = mx::concatenate(
        {(*listed->hiddenStates)[10], (*listed->hiddenStates)[20], (*listed->hiddenStates)[30]}, -1);
    const auto d = encoder_test::difference(floats(*embedded), floats(joined));
    EXPECT_LT(d.worst, 1e-6f * d.scale);

    // The real rows equal a run of the real ids alone: rotary angles depend
    // on relative positions only, and the padding is masked.
    auto alone = dev.model->model().forwardWithHiddenStates(encoder_test::idArray(layout(*dev.tokenizer, prompt)),
                                                            {10, 20, 30});
    ASSERT_TRUE(alone.has_value());
    const mx::array unpadded = mx::concatenate({alone->at(10), alone->at(20), alone->at(30)}, -1);
    const auto rows = encoder_test::difference(floats(mx::slice(*embedded, {0, pads, 0}, {1, 512, 192})),
                                               floats(unpadded));
    EXPECT_LT(rows.worst, 1e-4f * rows.scale);

    auto zero = dev.extractor->extractFluxEmbeddings(prompt, 0);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().name, "invalidInput");
}

TEST(ConfigurableExtraction, IndicesResolveFromTheEndAndOutsideOnesFail) {
    DevEncoder dev;
    ASSERT_TRUE(dev.model);
    const std::string prompt = "moss on stones";
    const Ids ids = dev.tokenizer->encode(prompt);
    const int n = static_cast<int>(ids.size());
    auto all = (*dev.model)(encoder_test::idArray(ids), nullptr, true);
    ASSERT_TRUE(all.has_value());
    const std::vector<mx::array>& states = *all->hiddenStates;

    auto last = dev.extractor->extractEmbeddings(prompt, {{-1}, false, false, PoolingStrategy::none});
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(floats(*last), floats(states.back()));
    for (const auto& [index, reported] : std::vector<std::pair<int, int>>{{32, 32}, {-33, -1}}) {
        auto failed = dev.extractor->extractEmbeddings(prompt, {{5, index, 40}, true, false, PoolingStrategy::none});
        ASSERT_FALSE(failed.has_value()) << index;
        EXPECT_EQ(failed.error().name, "invalidLayerIndex");
        EXPECT_EQ(failed.error().detail, "Invalid layer index " + std::to_string(reported) + ", model has 32 layers");
    }
    EXPECT_FALSE(dev.extractor->extractEmbeddings(prompt, {{}, true, false, PoolingStrategy::none}).has_value());

    auto mflux = dev.extractor->extractMfluxEmbeddings(prompt);
    ASSERT_TRUE(mflux.has_value());
    EXPECT_EQ(mflux->shape(), (mx::Shape{1, n, 192}));
    EXPECT_EQ(floats(*mflux), floats(mx::concatenate({states[10], states[20], states[30]}, -1)));
    EXPECT_EQ(dev.extractor->embeddingDimension(HiddenStatesConfig::mfluxDefault), 192);
    EXPECT_EQ(dev.extractor->embeddingDimension(HiddenStatesConfig::lastLayerOnly), 64);

    auto chat = dev.extractor->extractChatEmbeddings({{{"role", "user"}, {"content", prompt}}},
                                                     HiddenStatesConfig::middleLayer);
    auto same = dev.extractor->extractEmbeddings("<s>[INST]" + prompt + "[/INST]", HiddenStatesConfig::middleLayer);
    ASSERT_TRUE(chat.has_value() && same.has_value());
    EXPECT_EQ(floats(*chat), floats(*same));
}

TEST(ConfigurableExtraction, PoolingKeepsAnAxisOfOneAndLayersStackWithoutConcatenation) {
    DevEncoder dev;
    ASSERT_TRUE(dev.model);
    const std::string prompt = "two herons in the reeds";
    const Ids ids = dev.tokenizer->encode(prompt);
    const int n = static_cast<int>(ids.size()), H = 64;
    auto all = (*dev.model)(encoder_test::idArray(ids), nullptr, true);
    ASSERT_TRUE(all.has_value());
    const std::vector<float> state = floats((*all->hiddenStates)[7]);

    // Each strategy against the rows of state 7 computed here.
    auto reduce = [&](PoolingStrategy s) {
        std::vector<float> out(H);
        for (int i = 0; i < H; ++i) {
            float acc = s == PoolingStrategy::max ? -1e30f : 0.0f;
            for (int t = 0; t < n; ++t) {
                const float v = state[t * H + i];
                acc = s == PoolingStrategy::max ? std::max(acc, v) : acc + v / static_cast<float>(n);
            }
            out[i] = s == PoolingStrategy::lastToken ? state[(n - 1) * H + i]
                     : s == PoolingStrategy::cls     ? state[i]
                                                     : acc;
        }
        return out;
    };
    for (PoolingStrategy s : {PoolingStrategy::lastToken, PoolingStrategy::mean, PoolingStrategy::max, PoolingStrategy::cls}) {
        auto pooled = dev.extractor->extractEmbeddings(prompt, {{7}, true, false, s});
        ASSERT_TRUE(pooled.has_value());
        EXPECT_EQ(pooled->shape(), (mx::Shape{1, 1, H})) << hidden_states_config::rawValue(s);
        const auto d = encoder_test::difference(floats(*pooled), reduce(s));
        EXPECT_LT(d.worst, 1e-5f * d.scale) << hidden_states_config::rawValue(s);
    }
    EXPECT_EQ(hidden_states_config::poolingStrategy("mean"), PoolingStrategy::mean);
    EXPECT_EQ(hidden_states_config::poolingStrategy("average"), std::nullopt);

    auto stacked = dev.extractor->extractEmbeddings(prompt, {{7, 9}, false, false, PoolingStrategy::none});
    ASSERT_TRUE(stacked.has_value());
    EXPECT_EQ(stacked->shape(), (mx::Shape{1, 2, n, H}));
    const std::vector<float> layers = floats(*stacked);
    EXPECT_EQ(std::vector<float>(layers.begin(), layers.begin() + n * H), state);
    auto single = dev.extractor->extractEmbeddings(prompt, {{7}, false, false, PoolingStrategy::none});
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->shape(), (mx::Shape{1, n, H}));

    // Normalised: each row divided by its norm plus 1e-8.
    auto normalised = dev.extractor->extractEmbeddings(prompt, {{7, 9}, true, true, PoolingStrategy::none});
    ASSERT_TRUE(normalised.has_value());
    const std::vector<float> got = floats(*normalised);
    const std::vector<float> nine = floats((*all->hiddenStates)[9]);
    for (int t = 0; t < n; ++t) {
        double ss = 0;
        for (int i = 0; i < H; ++i) ss += state[t * H + i] * state[t * H + i] + nine[t * H + i] * nine[t * H + i];
        const float norm = static_cast<float>(std::sqrt(ss)) + 1e-8f;
        EXPECT_NEAR(got[t * 2 * H], state[t * H] / norm, 1e-6f) << t;
        EXPECT_NEAR(got[t * 2 * H + H + 3], nine[t * H + 3] / norm, 1e-6f) << t;
    }
}

// The 4-bit folder end to end: dev conditioning exported as raw floats, as
// .npy and as JSON, read back by numpy, equal to the array.
TEST(DevConditioningExport, TheFourBitFolderExportsWhatNumpyReadsBack) {
    DevEncoder dev(fixtures::teMistralQ4Spec());
    ASSERT_TRUE(dev.model);
    EXPECT_EQ(dev.tokenizer->mode(), tekken_tokenizer::Mode::table);
    auto embedded = dev.extractor->extractFluxEmbeddings("a paper boat on a puddle", 512);
    ASSERT_TRUE(embedded.has_value()) << embedded.error().detail;
    const fixtures::TempDir& dir = dev.written.dir;
    using embedding_extractor::ExportFormat;
    for (const auto& [name, format] : std::vector<std::pair<std::string, ExportFormat>>{
             {"e.bin", ExportFormat::binary}, {"e.npy", ExportFormat::numpy}, {"e.json", ExportFormat::json}}) {
        auto done = EmbeddingExtractor::exportEmbeddings(*embedded, dir / name, format);
        ASSERT_TRUE(done.has_value()) << name << ": " << done.error().detail;
    }
    EXPECT_EQ(std::filesystem::file_size(dir / "e.bin"), 512u * 192u * 4u);
    const std::string command = std::string("/usr/bin/python3 ") + VANTOR_SOURCE_DIR +
                                "/tests/pictrel/encoders/export_reference.py " + (dir / "e.bin").string() + " " +
                                (dir / "e.npy").string() + " " + (dir / "e.json").string() + " " +
                                (dir / "back.json").string() + " 1 512 192";
    ASSERT_EQ(std::system(command.c_str()), 0) << command << " (python3-numpy installed?)";
    const std::vector<double> back = nlohmann::json::parse(fixtures::readFile(dir / "back.json")).get<std::vector<double>>();
    const std::vector<float> values = floats(*embedded);
    ASSERT_EQ(back.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(static_cast<float>(back[i]), values[i]) << i;

    auto unwritable = EmbeddingExtractor::exportEmbeddings(*embedded, dir / "missing" / "e.bin", ExportFormat::binary);
    ASSERT_FALSE(unwritable.has_value());
}

}  // namespace mistral_embeddings_test
