// The shared sampling procedure and the Mistral generator: greedy and seeded
// sampling, the nucleus, the repetition penalty's window, pieces of ten
// tokens, stopping, chat, the stream and the summary.
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <random>

#include "encoder_models.h"
#include "encoders/flux_profiler.h"
#include "encoders/mistral_generator.h"
#include "mistral_models.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace mistral_generator_test {

using generate_parameters::GenerateParameters;
using mistral_generator::MistralGenerator;
using Ids = std::vector<std::int32_t>;

GenerateParameters greedy(int maxTokens) {
    GenerateParameters p = GenerateParameters::greedy;
    p.maxTokens = maxTokens;
    return p;
}

struct Generator {
    mistral_test::WrittenMistral written{mistral_test::shortSpec(3)};
    std::shared_ptr<mistral_model::MistralForCausalLM> model = mistral_test::loadMistral(written.folder());
    std::shared_ptr<tekken_tokenizer::TekkenTokenizer> tokenizer =
        std::make_shared<tekken_tokenizer::TekkenTokenizer>(written.folder());
    MistralGenerator generator{model, tokenizer};
};

TEST(Sampling, TheNucleusOfNinetyPercentNeverDrawsTheTailInTenThousandDraws) {
    // Probabilities 0.5, 0.3, 0.15, 0.05: the top three reach 0.9, so token 3 is out.
    const std::vector<float> probabilities = {0.5f, 0.3f, 0.15f, 0.05f};
    std::vector<float> logits;
    for (float q : probabilities) logits.push_back(std::log(q));
    const mx::array rows = mx::broadcast_to(mx::array(logits, {1, 4}), {10000, 4});
    GenerateParameters p = GenerateParameters::balanced;
    p.temperature = 1.0f;
    p.topP = 0.9f;
    mx::random::seed(5);
    const std::vector<float> drawn = encoder_test::floats(generate_parameters::sampleToken(rows, p, {}));
    std::map<int, int> counts;
    for (float id : drawn) ++counts[static_cast<int>(id)];
    EXPECT_EQ(counts[3], 0);
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 10000);
    EXPECT_NEAR(counts[0] / 10000.0, 0.5 / 0.95, 0.03);
    EXPECT_NEAR(counts[2] / 10000.0, 0.15 / 0.95, 0.03);

    // At temperature 0 the seed does not matter; the penalty still applies.
    p.temperature = 0.0f;
    p.repetitionPenalty = 1.5f;
    const mx::array pair = mx::array(std::vector<float>{2.0f, 1.9f}, {2});
    EXPECT_EQ(generate_parameters::sampleToken(pair, p, {}).item<std::int32_t>(), 0);
    EXPECT_EQ(generate_parameters::sampleToken(pair, p, {0}).item<std::int32_t>(), 1);
}

// The nucleus as the sorted road defines it: ascending by probability (ties
// keep the lower index first), the inclusive running sum, and the entries
// where it exceeds 1 - topP.
std::vector<bool> sortedNucleus(const std::vector<float>& row, float topP) {
    std::vector<std::size_t> order(row.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return row[a] < row[b]; });
    std::vector<bool> kept(row.size());
    double running = 0;
    for (std::size_t i : order) {
        running += row[i];
        kept[i] = running > 1.0 - topP;
    }
    return kept;
}

TEST(Sampling, TheNucleusWithoutSortingIsTheSortedRoadsOwn) {
    std::mt19937 random(3);
    for (const std::size_t size : {1u, 2u, 7u, 1000u, 151936u})
        for (const bool ties : {false, true})
            for (const float topP : {0.37f, 0.9f, 0.993f}) {
                SCOPED_TRACE(::testing::Message() << size << (ties ? " with ties" : "") << ", top-p " << topP);
                std::vector<float> row(size);
                double total = 0;
                for (float& v : row) {
                    v = ties ? static_cast<float>(random() % 4 + 1) : std::exp(static_cast<float>(random() % 9000) / 1000.0f);
                    total += v;
                }
                for (float& v : row) v = static_cast<float>(v / total);
                const std::vector<bool> want = sortedNucleus(row, topP);
                std::vector<float> got = row;
                generate_parameters::keepNucleus(got.data(), got.size(), topP);
                for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(got[i] != 0.0f, want[i]) << i;
                for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(got[i], want[i] ? row[i] : 0.0f) << i;
            }
}

TEST(Sampling, ANucleusTooSmallForAnyEntryKeepsTheMostProbable) {
    for (const float topP : {0.0f, 1e-9f, -0.5f}) {
        std::vector<float> row = {0.2f, 0.5f, 0.3f};
        generate_parameters::keepNucleus(row.data(), row.size(), topP);
        EXPECT_EQ(row, (std::vector<float>{0.0f, 0.5f, 0.0f})) << topP;
    }
}

TEST(Sampling, ThePenaltyTouchesOnlyTheLastContextIds) {
    const mx::array logits = mx::array(std::vector<float>{2, -2, 4, -4, 8, -8}, {6});
    // Of the last four ids 7 and -1 are outside the vocabulary; 1, 2 and 3 come earlier.
    const std::vector<float> got = encoder_test::floats(
        generate_parameters::applyRepetitionPenalty(logits, 2.0f, 4, Ids{1, 2, 3, 0, 5, 0, 7, -1, 5, 0}));
    EXPECT_EQ(got, (std::vector<float>{1, -2, 4, -4, 8, -16}));
    EXPECT_EQ(encoder_test::floats(generate_parameters::applyRepetitionPenalty(logits, 2.0f, 0, Ids{0, 1})),
              (std::vector<float>{2, -2, 4, -4, 8, -8}));
}

TEST(MistralGenerator, GreedyIgnoresTheSeedAndOneSeedGivesOneOutput) {
    Generator g;
    ASSERT_TRUE(g.model);
    GenerateParameters p = greedy(12);
    p.seed = 1;
    auto first = g.generator.generate("a lantern", p);
    p.seed = 2;
    auto second = g.generator.generate("a lantern", p);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->tokens, second->tokens);
    EXPECT_EQ(first->promptTokens, static_cast<std::int64_t>(g.tokenizer->encodeChatMessages(
                                       {{{"role", "user"}, {"content", "a lantern"}}}).size()));

    GenerateParameters sampled = GenerateParameters::creative;
    sampled.maxTokens = 12;
    sampled.seed = 7;
    auto a = g.generator.generate("a lantern", sampled);
    auto b = g.generator.generate("a lantern", sampled);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->tokens, b->tokens);
    EXPECT_EQ(a->text, b->text);
    EXPECT_EQ(a->text, g.tokenizer->decode(a->tokens, true));

    GenerateParameters negative = greedy(-1);
    auto refused = g.generator.generate("a lantern", negative);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().name, "invalidInput");
}

TEST(MistralGenerator, PiecesOfTenAndARemainderAndAStopAfterTheFirstPiece) {
    Generator g;
    ASSERT_TRUE(g.model);
    std::vector<std::string> pieces;
    auto result = g.generator.generate("a harbour at night", greedy(25), [&](const std::string& piece) {
        pieces.push_back(piece);
        return true;
    });
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->tokens.size(), 25u) << "the greedy walk met the end id";
    ASSERT_EQ(pieces.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const Ids chunk(result->tokens.begin() + static_cast<std::ptrdiff_t>(10 * i),
                        result->tokens.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(10 * i + 10, 25)));
        EXPECT_EQ(pieces[i], g.tokenizer->decode(chunk, true)) << i;
    }
    EXPECT_EQ(result->generatedTokens, 25);
    EXPECT_GT(result->tokensPerSecond, 0.0);

    int calls = 0;
    auto stopped = g.generator.generate("a harbour at night", greedy(25), [&](const std::string&) {
        ++calls;
        return false;
    });
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(stopped->tokens, Ids(result->tokens.begin(), result->tokens.begin() + 10));

    auto none = g.generator.generate("a harbour at night", greedy(0), [&](const std::string&) { return ++calls > 0; });
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->text, "");
    EXPECT_TRUE(none->tokens.empty());
    EXPECT_EQ(none->tokensPerSecond, 0.0);
    EXPECT_GT(none->promptTokens, 0);
    EXPECT_EQ(calls, 1);
}

TEST(MistralGenerator, AnEndIdFirstGivesNothingAndNoCallback) {
    Generator g;
    ASSERT_TRUE(g.model);
    auto probe = g.generator.generate("a quiet field", greedy(1));
    ASSERT_TRUE(probe.has_value());
    ASSERT_EQ(probe->tokens.size(), 1u);
    // The folder's generation settings name that first token as the end id.
    fixtures::writeFile(g.written.dir / "generation_config.json",
                        R"({"eos_token_id": )" + std::to_string(probe->tokens[0]) + "}");
    const auto tokenizer = std::make_shared<tekken_tokenizer::TekkenTokenizer>(g.written.folder());
    ASSERT_EQ(tokenizer->eosTokenId, probe->tokens[0]);
    const MistralGenerator ending(g.model, tokenizer);
    int calls = 0;
    auto result = ending.generate("a quiet field", greedy(20), [&](const std::string&) { return ++calls > 0; });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "");
    EXPECT_EQ(result->generatedTokens, 0);
    EXPECT_EQ(calls, 0);
}

TEST(MistralGenerator, ChatCallsBackOnceUnstreamedAndTheStreamCarriesTheSameText) {
    Generator g;
    ASSERT_TRUE(g.model);
    const std::vector<tekken_tokenizer::Message> chat = {{{"role", "system"}, {"content", "Describe."}},
                                                         {{"role", "user"}, {"content", "a kite"}}};
    std::vector<std::string> whole, streamed;
    auto once = g.generator.chat(chat, greedy(23), false, [&](const std::string& t) {
        whole.push_back(t);
        return true;
    });
    auto pieces = g.generator.chat(chat, greedy(23), true, [&](const std::string& t) {
        streamed.push_back(t);
        return true;
    });
    ASSERT_TRUE(once.has_value() && pieces.has_value());
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0], once->text);
    EXPECT_EQ(streamed.size(), (pieces->tokens.size() + 9) / 10);
    EXPECT_EQ(once->tokens, pieces->tokens);

    auto reference = g.generator.generate("a kite", greedy(23));
    ASSERT_TRUE(reference.has_value());
    auto stream = g.generator.generateStream("a kite", greedy(23));
    ASSERT_TRUE(stream.has_value());
    std::string text;
    int count = 0;
    while (auto piece = stream->next()) {
        text += *piece;
        ++count;
    }
    EXPECT_EQ(count, static_cast<int>((reference->tokens.size() + 9) / 10));
    EXPECT_EQ(text, reference->text);
    EXPECT_FALSE(g.generator.generateStream("a kite", greedy(-2)).has_value());
}

TEST(MistralGenerator, TheProfilerSeesThePhasesWhileOn) {
    Generator g;
    ASSERT_TRUE(g.model);
    flux_profiler::FluxProfiler& profiler = *flux_profiler::FluxProfiler::shared();
    profiler.setEnabled(true);
    profiler.reset();
    auto result = g.generator.generate("a bridge", greedy(15));
    const flux_profiler::GenerationMetrics m = profiler.getMetrics();
    const double decoding = profiler.decodingTime();
    profiler.setEnabled(false);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(m.promptTokens, result->promptTokens);
    EXPECT_EQ(m.generatedTokens, result->generatedTokens);
    EXPECT_GT(m.prefillTime, 0.0);
    EXPECT_GT(m.generationTime, 0.0);
    EXPECT_GT(decoding, 0.0);
}

TEST(GenerationResult, TheSummaryHasFourLines) {
    generate_parameters::GenerationResult r;
    r.promptTokens = 12;
    r.generatedTokens = 40;
    r.tokensPerSecond = 20.0;
    r.totalTime = 2.0;
    EXPECT_EQ(r.summary(), "Prompt: 12 tokens\nGenerated: 40 tokens\nSpeed: 20.0 tokens/s\nTime: 2.00s");
    EXPECT_EQ(GenerateParameters::balanced.topP, 0.9f);
    EXPECT_EQ(GenerateParameters::creative.maxTokens, 4096);
    EXPECT_EQ(GenerateParameters::maxContextLength, 131072);
}

}  // namespace mistral_generator_test
