#include "generate/embeddings.h"

#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/bert_model.h"
#include "fixtures/dense_model.h"
#include "fixtures/temp_dir.h"
#include "models/model.h"
#include "mx/ops.h"
#include "transformer/bert_encoder.h"

namespace embeddings_test {

using Inputs = std::vector<std::vector<std::uint32_t>>;

TEST(EmbeddingBatches, Planning) {
    auto repeat = [](std::size_t n, std::size_t len) { return Inputs(n, std::vector<std::uint32_t>(len, 1)); };
    using R = generate::BatchRange;
    EXPECT_EQ(generate::planEmbeddingBatches(repeat(100, 10)), (std::vector<R>{{0, 64}, {64, 36}}));
    EXPECT_EQ(generate::planEmbeddingBatches(repeat(40, 1000)), (std::vector<R>{{0, 32}, {32, 8}}));
    Inputs mixed = repeat(3, 5);
    mixed.insert(mixed.begin() + 1, std::vector<std::uint32_t>(40000, 2));
    // The long input stands alone; the bound counts the longest input of a batch.
    EXPECT_EQ(generate::planEmbeddingBatches(mixed), (std::vector<R>{{0, 1}, {1, 1}, {2, 2}}));
    EXPECT_TRUE(generate::planEmbeddingBatches(Inputs{}).empty());

    auto batch = generate::padBatch(Inputs{{4, 5, 6}, {7}});
    EXPECT_EQ(batch.T, 3u);
    EXPECT_EQ(batch.ids, (std::vector<std::uint32_t>{4, 5, 6, 7, 0, 0}));
    EXPECT_EQ(batch.lengths, (std::vector<std::uint64_t>{3, 1}));
}

TEST(EmbeddingBatches, NormalisesRowsAndKeepsZeros) {
    auto rows = generate::l2NormalizeRows(mx::array({3.0f, 4.0f, 0.0f, 0.0f}, {2, 2}));
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0], (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ((*rows)[1], (std::vector<float>{0.0f, 0.0f}));
}

std::vector<float> hostRows(const mx::array& a) {
    mx::array f = mx::contiguous(mx::astype(a, mx::float32));
    mx::eval(f);
    return {f.data<float>(), f.data<float>() + f.size()};
}

// The expected vector of one input: the single unpadded forward, pooled in
// float64 and normalised.
std::vector<float> expectedVector(transformer::Transformer& model, const std::vector<std::uint32_t>& input,
                                  std::optional<model::Pooling> pooling) {
    std::vector<std::int32_t> ids(input.begin(), input.end());
    const int T = static_cast<int>(ids.size());
    base::Result<mx::array> hidden = base::fail("unset");
    if (model.bert) {
        hidden = transformer::forwardBertWith(*model.bert, mx::array(), false, mx::array(ids, {1, T}));
    } else {
        EXPECT_TRUE(model.resetCache());
        transformer::ForwardCtx ctx;
        ctx.cache = &model.kv_cache;
        model.return_hidden_states = true;
        hidden = model.forwardWith(ctx, mx::array(ids, {1, T}));
        model.return_hidden_states = false;
    }
    EXPECT_TRUE(hidden);
    const auto h = hostRows(*hidden);
    const std::size_t H = h.size() / static_cast<std::size_t>(T);
    std::vector<double> pooled(H, 0.0);
    for (int t = 0; t < T; ++t) {
        double w = pooling == model::Pooling::cls ? (t == 0) : pooling == model::Pooling::last_token ? (t == T - 1)
                                                                                                   : 1.0 / T;
        for (std::size_t d = 0; d < H; ++d) pooled[d] += w * h[t * H + d];
    }
    const double norm = std::sqrt(std::inner_product(pooled.begin(), pooled.end(), pooled.begin(), 0.0));
    std::vector<float> out;
    for (double v : pooled) out.push_back(static_cast<float>(v / norm));
    return out;
}

void expectClose(const std::vector<float>& got, const std::vector<float>& want, float tol) {
    ASSERT_EQ(got.size(), want.size());
    double norm = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], tol) << i;
        norm += static_cast<double>(got[i]) * got[i];
    }
    EXPECT_NEAR(norm, 1.0, 1e-4);
}

const Inputs kInputs = {{5, 77, 130, 2, 41}, {9, 200, 33}, {17}, {60, 61, 62, 63, 64, 65, 66}};

TEST(Embeddings, BertPoolingModesMatchSingleInputs) {
    const std::vector<std::pair<const char*, std::optional<model::Pooling>>> modes = {
        {"", std::nullopt}, {"cls", model::Pooling::cls}, {"lasttoken", model::Pooling::last_token}};
    for (const auto& [mode, pooling] : modes) {
        SCOPED_TRACE(mode);
        fixtures::TempDir dir;
        fixtures::writeBertModelFolder(dir.path() / "bert", {}, mode);
        auto cfg = model::parseConfig((dir.path() / "bert").string());
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->pooling, pooling);
        auto weights = model::loadWeightsOpt((dir.path() / "bert").string(), false);
        ASSERT_TRUE(weights);
        auto bert = transformer::initBertTransformer(*cfg, *weights);
        ASSERT_TRUE(bert) << bert.error().name;

        auto vectors = generate::computeEmbeddingsBatch(*bert, kInputs);
        ASSERT_TRUE(vectors) << vectors.error().name;
        ASSERT_EQ(vectors->size(), kInputs.size());
        for (std::size_t i = 0; i < kInputs.size(); ++i)
            expectClose((*vectors)[i], expectedVector(*bert, kInputs[i], cfg->pooling), 0.03f);
    }
}

TEST(Embeddings, EmptyInputs) {
    fixtures::TempDir dir;
    fixtures::writeBertModelFolder(dir.path() / "bert");
    auto cfg = model::parseConfig((dir.path() / "bert").string());
    auto weights = model::loadWeightsOpt((dir.path() / "bert").string(), false);
    ASSERT_TRUE(cfg && weights);
    auto bert = transformer::initBertTransformer(*cfg, *weights);
    ASSERT_TRUE(bert);

    auto alone = generate::computeEmbeddingsBatch(*bert, Inputs{{}});
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().name, "EmptyInput");
    auto none = generate::computeEmbeddingsBatch(*bert, Inputs{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Batched with a real input, an empty one pools to zero under mean pooling.
    auto mixed = generate::computeEmbeddingsBatch(*bert, Inputs{{4, 5}, {}});
    ASSERT_TRUE(mixed);
    EXPECT_EQ((*mixed)[1], std::vector<float>(32, 0.0f));
}

TEST(Embeddings, DecoderModelBatchesMatchSingleInputs) {
    fixtures::TempDir dir;
    fixtures::writeDenseModel(dir.path() / "llama", fixtures::tinyLlamaSpec());
    auto cfg = model::parseConfig((dir.path() / "llama").string());
    ASSERT_TRUE(cfg);
    auto weights = model::loadWeightsOpt((dir.path() / "llama").string(), false);
    ASSERT_TRUE(weights);
    model::resolveWeightPrefix(*cfg, *weights);
    auto decoder = transformer::Transformer::init(*cfg, *weights);
    ASSERT_TRUE(decoder) << decoder.error().name;
    for (auto pooling : {std::optional<model::Pooling>{}, std::optional{model::Pooling::last_token}}) {
        decoder->config.pooling = pooling;
        auto vectors = generate::computeEmbeddingsBatch(*decoder, kInputs);
        ASSERT_TRUE(vectors) << vectors.error().name;
        for (std::size_t i = 0; i < kInputs.size(); ++i)
            expectClose((*vectors)[i], expectedVector(*decoder, kInputs[i], pooling), 0.03f);
    }
}

}  // namespace embeddings_test
