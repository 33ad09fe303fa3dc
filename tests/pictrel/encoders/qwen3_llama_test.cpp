// The Qwen3 model against llama.cpp on the same weights: the bf16 folder and
// the 8-bit folder (whose dequantized values the GGUF holds) give llama.cpp's
// next-token logits, and decoding with caches gives what one prefill gives.
#include <gtest/gtest.h>

#include "encoder_models.h"
#include "llama_reference.h"

namespace qwen3_llama_test {

using encoder_test::WrittenEncoder;

// The parameter is the number of quantization bits, where 0 keeps the bf16 weights.
class Qwen3AgainstLlama : public ::testing::TestWithParam<int> {};

TEST_P(Qwen3AgainstLlama, NextTokenLogitsMatchTheGgufAtEveryCheckedPosition) {
    fixtures::Qwen3EncoderSpec spec = fixtures::teQwen3Spec();
    spec.quantBits = GetParam();
    WrittenEncoder encoder(spec);
    const std::string gguf = (encoder.dir / "model.gguf").string();
    // The GGUF is written from the weights the encoder folder was made with, so a difference in
    // the logits comes from the computation and not from the numbers stored.
    fixtures::writeQwen3Gguf(gguf, spec, encoder.weights);
    auto model = encoder_test::loadQwen3(encoder.folder());
    ASSERT_TRUE(model);
    // The tied output head is covered here, and the untied one in the cache test below.
    ASSERT_TRUE(model->useTiedWeights);

    const std::vector<std::int32_t> ids = encoder_test::promptIds(512);
    auto out = model->model()(encoder_test::idArray(ids));
    ASSERT_TRUE(out.has_value()) << out.error().detail;
    // Positions count from 0, so 511 is the last of the 512 ids.
    const std::vector<int> positions = {1, 17, 200, 511};
    const auto want = encoder_test::llamaLogits(gguf, ids, positions);
    ASSERT_EQ(want.size(), positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const int p = positions[i];
        // The slice keeps all three axes, giving a {1, 1, hidden} block for computeLogits.
        const mx::array row = mx::slice(out->hiddenStates, {0, p, 0}, {1, p + 1, spec.hidden});
        const mx::array logits = model->computeLogits(row);
        EXPECT_EQ(logits.dtype(), mx::float32);
        const auto d = encoder_test::difference(encoder_test::floats(logits), want[i]);
        // The bound grows with the size of the logits: at a scale of 20 the worst value may be off
        // by 0.06.
        EXPECT_LT(d.worst, 3e-3f * d.scale) << "position " << p << " bits " << GetParam() << ": " << d.worst
                                            << " of " << d.scale;
    }
}

INSTANTIATE_TEST_SUITE_P(Bf16And8Bit, Qwen3AgainstLlama, ::testing::Values(0, 8));

TEST(Qwen3Cache, APrefillThenSingleStepsGiveTheLogitsOfOnePrefill) {
    WrittenEncoder encoder(fixtures::teQwen3UntiedSpec());
    auto model = encoder_test::loadQwen3(encoder.folder());
    ASSERT_TRUE(model);
    ASSERT_FALSE(model->useTiedWeights);
    // The first 23 ids go in at once and the other 6 one by one, 29 in all.
    const int prefill = 23, steps = 6;
    const std::vector<std::int32_t> ids = encoder_test::promptIds(prefill + steps);
    auto whole = model->forward(encoder_test::idArray(ids));
    ASSERT_TRUE(whole.has_value());
    const int vocab = fixtures::kQwen3VocabSize;

    std::vector<kv_cache::KVCache> caches = model->createCache();
    auto first = model->forward(encoder_test::idArray({ids.begin(), ids.begin() + prefill}), &caches);
    ASSERT_TRUE(first.has_value());
    auto rowOf = [&](const mx::array& logits, int at) {
        return encoder_test::floats(mx::slice(logits, {0, at, 0}, {1, at + 1, vocab}));
    };
    auto close = [&](const std::vector<float>& got, const std::vector<float>& want, int at) {
        const auto d = encoder_test::difference(got, want);
        // The small fixed term keeps the bound above zero when the scale itself is close to zero.
        EXPECT_LT(d.worst, 1e-4f * d.scale + 1e-5f) << "position " << at;
    };
    close(rowOf(*first, prefill - 1), rowOf(*whole, prefill - 1), prefill - 1);
    for (int k = 0; k < steps; ++k) {
        const int at = prefill + k;
        // A single id says nothing about its place, so the position has to come from the caches.
        // If they did not grow between calls, each step would be computed as if near the start.
        auto step = model->forward(encoder_test::idArray({ids[static_cast<std::size_t>(at)]}), &caches);
        ASSERT_TRUE(step.has_value());
        // After the step at position 23 the cache holds 24 entries, ids 0 to 23.
        EXPECT_EQ(caches.front().length(), at + 1);
        close(rowOf(*step, 0), rowOf(*whole, at), at);
    }
}

}  // namespace qwen3_llama_test
