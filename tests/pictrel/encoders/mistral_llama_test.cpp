// The Mistral model against llama.cpp on the same weights: the bf16 and the
// 4-bit folder (whose dequantized values the GGUF holds) give llama.cpp's
// next-token logits, and the generator's greedy tokens are llama.cpp's.
#include <gtest/gtest.h>

#include "encoder_models.h"
#include "encoders/mistral_generator.h"
#include "llama_reference.h"
#include "mistral_models.h"

namespace mistral_llama_test {

class MistralAgainstLlama : public ::testing::TestWithParam<int> {};

TEST_P(MistralAgainstLlama, NextTokenLogitsMatchTheGgufAtEveryCheckedPosition) {
    fixtures::MistralEncoderSpec spec = fixtures::teMistralSpec();
    spec.quantBits = GetParam();
    mistral_test::WrittenMistral written(spec);
    const std::string gguf = (written.dir / "model.gguf").string();
    fixtures::writeMistralGguf(gguf, spec, written.weights);
    auto model = mistral_test::loadMistral(written.folder());
    ASSERT_TRUE(model);

    std::vector<std::int32_t> ids;
    for (int i = 0; i < 201; ++i) ids.push_back(1000 + (i * 2654435761u >> 7) % 3256);
    auto out = model->model()(encoder_test::idArray(ids));
    ASSERT_TRUE(out.has_value()) << out.error().detail;
    const std::vector<int> positions = {1, 17, 200};
    const auto want = encoder_test::llamaLogits(gguf, ids, positions);
    ASSERT_EQ(want.size(), positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const int p = positions[i];
        const mx::array logits = model->computeLogits(mx::slice(out->hiddenStates, {0, p, 0}, {1, p + 1, spec.hidden}));
        const auto d = encoder_test::difference(encoder_test::floats(logits), want[i]);
        // The first norm squares the bfloat16 embedding rows in bfloat16, llama.cpp in float32.
        EXPECT_LT(d.worst, 5e-3f * d.scale) << "position " << p << " bits " << GetParam() << ": " << d.worst
                                            << " of " << d.scale;
    }
}

INSTANTIATE_TEST_SUITE_P(Bf16And4Bit, MistralAgainstLlama, ::testing::Values(0, 4));

// 32 greedy tokens of the generator against llama.cpp decoding the same chat
// ids: a step may differ only where llama.cpp's two best logits nearly tie,
// and the walks part there.
TEST(MistralGreedyAgainstLlama, ThirtyTwoGreedyTokensAreLlamaCppsUpToAFloatTie) {
    const fixtures::MistralEncoderSpec spec = fixtures::teMistralSpec();
    mistral_test::WrittenMistral written(spec);
    const std::string gguf = (written.dir / "model.gguf").string();
    fixtures::writeMistralGguf(gguf, spec, written.weights);
    auto model = mistral_test::loadMistral(written.folder());
    ASSERT_TRUE(model);
    const auto tokenizer = std::make_shared<tekken_tokenizer::TekkenTokenizer>(written.folder());
    const mistral_generator::MistralGenerator generator(model, tokenizer);
    generate_parameters::GenerateParameters greedy = generate_parameters::GenerateParameters::greedy;
    greedy.maxTokens = 32;
    const std::string prompt = "Write a line about rain on a tin roof.";
    auto ours = generator.generate(prompt, greedy);
    ASSERT_TRUE(ours.has_value());
    ASSERT_FALSE(ours->tokens.empty());

    vantor_llama_set_threads(1);
    char err[256] = {};
    vantor_llama_engine* engine = vantor_llama_open(gguf.c_str(), 0, err, sizeof err);
    ASSERT_NE(engine, nullptr) << err;
    vantor_llama_session* session = vantor_llama_session_create_kv_quant(engine, 512, 0, 0, err, sizeof err);
    ASSERT_NE(session, nullptr) << err;
    const std::vector<std::int32_t> ids = tokenizer->encodeChatMessages({{{"role", "user"}, {"content", prompt}}});
    ASSERT_EQ(vantor_llama_session_sync(session, ids.data(), static_cast<std::int32_t>(ids.size()), err, sizeof err), 0)
        << err;
    const int vocab = vantor_llama_n_vocab(engine);
    int matched = 0;
    bool parted = false;
    for (std::size_t step = 0; step < ours->tokens.size() && !parted; ++step) {
        const float* row = vantor_llama_session_logits(session);
        const int best = static_cast<int>(std::max_element(row, row + vocab) - row);
        const std::int32_t mine = ours->tokens[step];
        parted = mine != best;
        if (parted) {
            EXPECT_LT(row[best] - row[mine], 1e-3f * std::abs(row[best]) + 1e-4f) << "step " << step;
        } else {
            ++matched;
            ASSERT_EQ(vantor_llama_session_eval(session, best, err, sizeof err), 0) << err;
        }
    }
    // A generation that ended before 32 tokens met the end id where llama.cpp does.
    if (!parted && ours->tokens.size() < 32u) {
        EXPECT_EQ(vantor_llama_session_argmax(session), tokenizer->eosTokenId);
    }
    vantor_llama_session_free(session);
    vantor_llama_close(engine);
    // On these weights no near tie comes early: most of the walk is compared.
    EXPECT_GE(matched, 16) << "the walks parted at step " << matched;
}

}  // namespace mistral_llama_test
