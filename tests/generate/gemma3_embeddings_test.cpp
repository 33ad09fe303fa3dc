// Embeddings of a bidirectional Gemma-3 model run its encoder forward.
#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "../transformer/dense_reference.h"
#include "fixtures/gemma3_encoder_model.h"
#include "fixtures/temp_dir.h"
#include "generate/embeddings.h"
#include "models/model.h"
#include "mx/ops.h"
#include "transformer/gemma3_encoder.h"

namespace gemma3_embeddings_test {

std::unique_ptr<dense_test::LoadedDense> loadEncoder() {
    return dense_test::loadWritten([](const std::filesystem::path& folder) {
        return fixtures::writeGemma3EncoderModel(folder, fixtures::tinyGemma3EncoderSpec());
    });
}

// The mean of the encoder's hidden states over one unpadded input, normalised.
std::vector<float> meanPooledEncoder(transformer::Transformer& model, const std::vector<std::uint32_t>& input) {
    std::vector<std::int32_t> ids(input.begin(), input.end());
    const int T = static_cast<int>(ids.size());
    transformer::ForwardCtx ctx;
    auto hidden = transformer::forwardGemma3EncoderWith(model, ctx, mx::array(ids, {1, T}));
    EXPECT_TRUE(hidden);
    if (!hidden) return {};
    mx::array f = mx::contiguous(mx::astype(*hidden, mx::float32));
    mx::eval(f);
    const std::size_t H = static_cast<std::size_t>(f.shape(2));
    std::vector<double> pooled(H, 0.0);
    for (int t = 0; t < T; ++t)
        for (std::size_t d = 0; d < H; ++d) pooled[d] += f.data<float>()[t * H + d] / T;
    double norm = 0;
    for (double v : pooled) norm += v * v;
    std::vector<float> out;
    for (double v : pooled) out.push_back(static_cast<float>(v / std::sqrt(norm)));
    return out;
}

float maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float worst = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// Inputs longer and shorter than the sliding window (8), batched with
// padding: each vector equals the input embedded alone, which equals the
// pooled encoder output.
TEST(Gemma3Embeddings, PaddedBatchMatchesEachInputAlone) {
    auto loaded = loadEncoder();
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->config.bidirectional_attention);
    const std::vector<std::vector<std::uint32_t>> inputs = {
        {5, 9, 14, 3, 27, 8, 40, 2, 11, 19, 23, 31, 6, 17, 12, 50, 4, 29, 33, 7},
        {21, 13, 8},
        {3, 44, 18, 9, 26, 1, 15, 36, 22, 10, 5, 47},
    };
    auto batched = generate::computeEmbeddingsBatch(loaded->model, inputs);
    ASSERT_TRUE(batched) << batched.error().name << ": " << batched.error().detail;
    ASSERT_EQ(batched->size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        auto alone = generate::computeEmbeddingsBatch(loaded->model, std::span(&inputs[i], 1));
        ASSERT_TRUE(alone);
        EXPECT_LT(maxAbsDiff((*batched)[i], (*alone)[0]), 0.01f);
        EXPECT_LT(maxAbsDiff((*alone)[0], meanPooledEncoder(loaded->model, inputs[i])), 1e-4f);
    }
}

}  // namespace gemma3_embeddings_test
