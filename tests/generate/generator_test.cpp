/*
 * Drives the token generator against a scripted model, so each expected token sequence can be
 * worked out by hand. A test builds a ScriptedModel from a row function, and runAll creates a
 * Generator over it, calls next() until it reports the end and returns the tokens with the finish
 * reason. The model also records what the generator did to it: the runs it was fed and whether it
 * was told that decoding is greedy. The prefill chunk rules are checked without a model, through
 * the switch and the installed settings that feed them.
 */
#include "fixtures/switches.h"
#include "generate/generator.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/settings.h"
#include "constrained/schema_constraint.h"
#include "mx/ops.h"

namespace generator_test {

// Width of each logit row. Token ids fed to a chain model must stay below it, because the id
// indexes the `next` table directly.
constexpr int kVocab = 16;

// A scripted model: the logits after each position depend only on the token
// at that position (`row(token)`); it records the token runs it was fed.
class ScriptedModel : public generate::ForwardModel {
public:
    explicit ScriptedModel(std::function<std::vector<float>(std::int32_t)> row) : row_(std::move(row)) {
        config_.head_dim = 64;
        config_.num_attention_heads = 4;
    }
    // Greedy chain: token t is followed by next[t].
    static ScriptedModel chain(std::vector<std::int32_t> next) {
        // `next` is captured by copy because the lambda outlives this function's argument.
        return ScriptedModel([next](std::int32_t t) {
            std::vector<float> logits(kVocab, 0.0f);
            // One logit at 10 over zeros gives a unique maximum, so greedy decoding has no ties to
            // break.
            logits[static_cast<std::size_t>(next[static_cast<std::size_t>(t)])] = 10.0f;
            return logits;
        });
    }

    base::Result<mx::array> forward(const mx::array& tokens) override {
        // The raw pointer read below needs int32 elements laid out without gaps, and MLX computes
        // lazily, so the array is converted, made contiguous and evaluated first.
        mx::array ids = mx::contiguous(mx::astype(tokens, mx::int32));
        mx::eval(ids);
        const int L = tokens.shape(1);
        std::vector<float> logits;
        std::vector<std::int32_t> run;
        for (int i = 0; i < L; ++i) {
            run.push_back(ids.data<std::int32_t>()[i]);
            // The row function runs once per fed position, in order, prompt tokens included. A row
            // function with its own counter, as in ZeroTokenRuns, relies on this.
            auto r = row_(run.back());
            logits.insert(logits.end(), r.begin(), r.end());
        }
        runs.push_back(run);
        position += static_cast<std::uint64_t>(L);
        // The shape holds only if each row has exactly kVocab entries; the batch size is fixed at
        // 1.
        return mx::array(logits, {1, L, kVocab});
    }
    std::vector<mx::array> stateArrays() const override { return {}; }
    const model::ModelConfig& config() const override { return config_; }
    void setGreedy(bool greedy) override { told_greedy = greedy; }

    std::vector<std::vector<std::int32_t>> runs;
    std::uint64_t position = 0;
    // Stays empty until setGreedy is called, so comparing it with `false` also fails when the
    // model was never told anything.
    std::optional<bool> told_greedy;

private:
    std::function<std::vector<float>(std::int32_t)> row_;
    model::ModelConfig config_;
};

generate::SamplingParams greedySampling() {
    generate::SamplingParams s;
    s.temperature = 0.0f;
    return s;
}

struct Outcome {
    std::vector<std::uint32_t> tokens;
    std::string finish;
};

// Runs one request to its end. `stops`, `tok` and `logprobs` default to a plain request without
// stop ids, tokenizer or log-probabilities.
Outcome runAll(generate::ForwardModel& model, std::vector<std::uint32_t> prompt, std::uint32_t maxTokens,
               generate::SamplingParams sampling, std::vector<std::uint32_t> stops = {},
               const tokenizer::Tokenizer* tok = nullptr, std::uint32_t logprobs = 0) {
    generate::GenerateOptions options;
    options.logprobCount = logprobs;
    auto gen = generate::Generator::initWithOptions(model, tok, prompt, maxTokens, sampling, stops, options);
    EXPECT_TRUE(gen) << gen.error().name;
    gen->logprobCount = logprobs;
    Outcome out;
    // Bounds the loop if the generator never reports its end. A test with a budget of 100 tokens
    // or more would need a higher limit.
    for (int guard = 0; guard < 100; ++guard) {
        auto token = gen->next();
        EXPECT_TRUE(token);
        // Two layers: `token` holds success or an error, and `*token` is empty once generation has
        // finished. `**token` is the id.
        if (!*token) break;
        out.tokens.push_back(**token);
        if (logprobs) {
            // The alternatives belong to the token just handed out.
            EXPECT_TRUE(gen->lastLogprobs.present);
            EXPECT_EQ(gen->lastLogprobs.entries.at(0).token, **token);
        }
    }
    // The generator's own record must match what was handed out, so a stop id that ends the run
    // may not appear in it.
    EXPECT_EQ(out.tokens, gen->outputTokens);
    out.finish = gen->finishReason;
    return out;
}

// The model hears whether the request decodes greedily (then it may prune
// its head): temperature near 0 or top-k 1, and nothing that reads the
// other logits (penalties, log-probabilities).
TEST(Decode, ModelIsToldWhenDecodingIsGreedy) {
    struct Case {
        const char* name;
        // Applied on top of greedySampling(), so the penalty and log-probability cases keep
        // temperature 0 and differ from the first case in one setting.
        std::function<void(generate::SamplingParams&)> change;
        std::uint32_t logprobs;
        bool greedy;
    };
    const Case cases[] = {
        {"temperature 0", [](generate::SamplingParams&) {}, 0, true},
        {"top-k 1", [](generate::SamplingParams& s) { s.temperature = 1.0f, s.topK = 1; }, 0, true},
        {"temperature 1", [](generate::SamplingParams& s) { s.temperature = 1.0f; }, 0, false},
        {"repetition penalty", [](generate::SamplingParams& s) { s.repetitionPenalty = 1.2f; }, 0, false},
        {"log-probabilities", [](generate::SamplingParams&) {}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModel model = ScriptedModel::chain({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0});
        generate::SamplingParams sampling = greedySampling();
        c.change(sampling);
        runAll(model, {1, 2}, 3, sampling, {}, nullptr, c.logprobs);
        EXPECT_EQ(model.told_greedy, c.greedy);
    }
}

TEST(PrefillChunk, Rules) {
    const base::ScopedSwitches unset(fixtures::switchesWith("VANTOR_PREFILL_CHUNK", nullptr));
    struct Case {
        std::uint32_t headDim, heads;
        std::uint64_t context;
        bool sliding, moe;
        std::uint32_t expected;
    };
    // The bound in the notes is q = 2^32 / (heads × context × 2), rounded down: 2^32 / (16 ×
    // 300,000 × 2) = 447. The third and fourth rows differ only in `moe`, which halves the chunk.
    // The all-zero row must give the default and not divide by zero.
    const std::vector<Case> cases = {
        {512, 16, 300'000, false, false, 512},  // q = 447: rounds to 0, raised to 512
        {128, 32, 1'000'000, false, false, 8192},
        {256, 16, 100'000, false, false, 8192},
        {256, 16, 100'000, false, true, 4096},
        {256, 8, 1000, true, false, 8192},      // q is large: the configured chunk
        {512, 16, 60'000, true, false, 2048},   // q = 2236 → 2048
        {0, 0, 0, false, false, 8192},
    };
    for (const Case& c : cases)
        EXPECT_EQ(generate::effectivePrefillChunk(c.headDim, c.heads, c.context, c.sliding, c.moe), c.expected)
            << c.headDim << " " << c.heads << " " << c.context;

    // With the fused causal path off, head dimension 256 follows the score bound
    // with the chunk capped at 2048: q = 2^32 / (16 × 100,000 × 2) = 1342 → 1024.
    EXPECT_EQ(generate::effectivePrefillChunk(256, 16, 100'000, false, false, true), 1024u);
    // Here q = 2^32 / (16 × 1000 × 2) = 134,217, far above the cap, so the cap decides.
    EXPECT_EQ(generate::effectivePrefillChunk(256, 16, 1000, false, false, true), 2048u);

    {
        const base::ScopedSwitches chunk(fixtures::switchesWith("VANTOR_PREFILL_CHUNK", "1024"));
        // The same inputs gave 512 in the table above, so a set switch wins over the score bound.
        EXPECT_EQ(generate::effectivePrefillChunk(512, 16, 300'000, false, false), 1024u);
    }
    {
        const base::ScopedSwitches chunk(fixtures::switchesWith("VANTOR_PREFILL_CHUNK", "0"));
        // Zero counts as no choice and falls back to the default, since a chunk of no tokens could
        // never advance.
        EXPECT_EQ(generate::effectivePrefillChunk(128, 16, 10, false, false), 8192u);
    }

    base::settings::Settings configured;
    configured.prefill_chunk = 4096;
    base::settings::install(configured);
    EXPECT_EQ(generate::effectivePrefillChunk(128, 16, 10, false, false), 4096u);
    EXPECT_EQ(generate::effectivePrefillChunk(256, 16, 10, false, false), 4096u);
    // Installed settings outlive this test's local variable, so the defaults go back in before
    // other tests run. The checks above are EXPECTs, which do not return early, so this line is
    // reached even when one fails.
    base::settings::install(base::settings::Settings{});
    EXPECT_EQ(generate::effectivePrefillChunk(128, 16, 10, false, false), 8192u);
}

TEST(Prefill, ChunksThenFinalPassAndCancel) {
    const base::ScopedSwitches chunk(fixtures::switchesWith("VANTOR_PREFILL_CHUNK", "1024"));
    ScriptedModel model = ScriptedModel::chain(std::vector<std::int32_t>(kVocab, 1));
    std::vector<std::uint32_t> prompt(3000, 2);
    std::atomic<std::uint64_t> progress{0};
    generate::GenerateOptions options;
    options.prefillProgress = &progress;
    // next() is never called on this generator: all the runs checked below come from creating it.
    auto gen = generate::Generator::initWithOptions(model, nullptr, prompt, 4, greedySampling(), {}, options);
    ASSERT_TRUE(gen);
    // 1024 + 1024, then the last 951 in one chunk (fewer than 512 would be left
    // after a third full chunk), then the final token; then the first token's
    // forward pass is already queued.
    std::vector<std::size_t> lengths;
    for (const auto& run : model.runs) lengths.push_back(run.size());
    // The first four runs add up to the prompt, 1024 + 1024 + 951 + 1 = 3000. The fifth feeds the
    // first generated token, which progress does not count.
    EXPECT_EQ(lengths, (std::vector<std::size_t>{1024, 1024, 951, 1, 1}));
    EXPECT_EQ(progress.load(), 3000u);

    ScriptedModel single = ScriptedModel::chain(std::vector<std::int32_t>(kVocab, 1));
    ASSERT_TRUE(generate::Generator::initWithOptions(single, nullptr, std::vector<std::uint32_t>{5}, 4,
                                                     greedySampling(), {}, {}));
    // A prompt of one token has nothing to prefill, so its first run is already the final pass.
    EXPECT_EQ(single.runs.front(), (std::vector<std::int32_t>{5}));

    // The flag is set before creation starts, so the request must be refused before any forward
    // pass, which the empty `runs` confirms.
    std::atomic<bool> cancel{true};
    options.cancelFlag = &cancel;
    ScriptedModel cancelled = ScriptedModel::chain(std::vector<std::int32_t>(kVocab, 1));
    auto refused = generate::Generator::initWithOptions(cancelled, nullptr, prompt, 4, greedySampling(), {}, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "Cancelled");
    EXPECT_TRUE(cancelled.runs.empty());

    auto empty = generate::Generator::initWithOptions(single, nullptr, {}, 4, greedySampling(), {}, {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().name, "EmptyPrompt");
}

TEST(Decode, BudgetsAndStopRules) {
    // 1 → 2 → 3 → 4 → 5 → 6 ...
    std::vector<std::int32_t> next(kVocab);
    for (int t = 0; t < kVocab; ++t) next[static_cast<std::size_t>(t)] = (t + 1) % kVocab;
    struct Case {
        const char* name;
        std::uint32_t maxTokens;
        std::vector<std::uint32_t> stops;
        std::uint32_t logprobs;
        Outcome expected;
    };
    // The prompt is token 1, so the chain yields 2, 3, 4, 5. A stop id is withheld from the
    // output: with stop 4 the run returns 2, 3 and finishes with "stop". Budget 0 returns nothing
    // and still finishes with "length".
    const std::vector<Case> cases = {
        {"budget 0", 0, {}, 0, {{}, "length"}},
        {"budget 1", 1, {}, 0, {{2}, "length"}},
        {"budget 4", 4, {}, 0, {{2, 3, 4, 5}, "length"}},
        {"stop id as the third token", 10, {4}, 0, {{2, 3}, "stop"}},
        {"stop id as the first token", 10, {2}, 0, {{}, "stop"}},
        {"log-probabilities take the unpipelined step", 4, {}, 3, {{2, 3, 4, 5}, "length"}},
        {"log-probabilities with a stop id", 10, {5}, 2, {{2, 3, 4}, "stop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModel model = ScriptedModel::chain(next);
        Outcome out = runAll(model, {1}, c.maxTokens, greedySampling(), c.stops, nullptr, c.logprobs);
        EXPECT_EQ(out.tokens, c.expected.tokens);
        EXPECT_EQ(out.finish, c.expected.finish);
    }
}

TEST(Decode, ZeroTokenRuns) {
    // Prompt 9 → 0 → 0 → 0 → ...; and 7 → 0 → 5 → 0 → 0 → 1 → 1 ...
    std::vector<std::int32_t> next(kVocab, 0);
    next[9] = 0;
    ScriptedModel zeros = ScriptedModel::chain(next);
    Outcome out = runAll(zeros, {9}, 10, greedySampling());
    // The budget is 10, yet the run ends after two zeros: without a tokenizer, a longer run of id
    // 0 is taken as the end.
    EXPECT_EQ(out.tokens, (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(out.finish, "stop");

    std::vector<std::int32_t> seq = {7, 0, 5, 0, 0, 1};
    std::size_t at = 0;
    // Zero is followed by 5, 0 and then 1 here, which a chain cannot express, so the row ignores
    // its token and counts calls. `++at` skips the prompt's entry: the first call returns seq[1] =
    // 0, the next seq[2] = 5, and calls past the end repeat the final 1.
    ScriptedModel mixed([&](std::int32_t) {
        std::vector<float> logits(kVocab, 0.0f);
        logits[static_cast<std::size_t>(seq[std::min(++at, seq.size() - 1)])] = 10.0f;
        return logits;
    });
    out = runAll(mixed, {7}, 5, greedySampling());
    // The lone zero before 5 does not add to the later pair, so three zeros in total do not end
    // the run.
    EXPECT_EQ(out.tokens, (std::vector<std::uint32_t>{0, 5, 0, 0, 1}));

    // Where id 0 is an ordinary token of the vocabulary, zeros never stop.
    tokenizer::Tokenizer tok;
    tok.addVocabEntry("a", 0);
    tok.addVocabEntry("b", 1);
    ScriptedModel ordinary = ScriptedModel::chain(next);
    out = runAll(ordinary, {9}, 6, greedySampling(), {}, &tok);
    EXPECT_EQ(out.tokens, std::vector<std::uint32_t>(6, 0));
    EXPECT_EQ(out.finish, "length");

    // A special id 0 keeps the guard.
    tok.special_tokens.push_back({"a", 0});
    ScriptedModel special = ScriptedModel::chain(next);
    // Same model and budget as the run before; just the special entry for id 0 changed, and the
    // output drops from six zeros to two.
    EXPECT_EQ(runAll(special, {9}, 6, greedySampling(), {}, &tok).tokens, (std::vector<std::uint32_t>{0, 0}));
}

TEST(Decode, SeededRequestsReproduceAndDrawFreshNoise) {
    // The logits never change, so only the random draw picks the token.
    auto flat = [](std::int32_t) { return std::vector<float>(kVocab, 0.0f); };
    generate::SamplingParams sampling;
    sampling.temperature = 1.0f;
    sampling.hasSeed = true;
    sampling.seed = 1234;
    ScriptedModel a(flat), b(flat), c(flat);
    Outcome first = runAll(a, {1, 2, 3}, 24, sampling);
    Outcome again = runAll(b, {1, 2, 3}, 24, sampling);
    sampling.seed = 99;
    Outcome other = runAll(c, {1, 2, 3}, 24, sampling);
    // Checked first because id 0 can be drawn here too, and a run cut short would make the
    // comparisons below mean little.
    ASSERT_EQ(first.tokens.size(), 24u);
    EXPECT_EQ(first.tokens, again.tokens);
    EXPECT_NE(first.tokens, other.tokens);
    // If each step reused the same noise, equal logits would give one token 24 times and a set of
    // size 1.
    EXPECT_GT(std::set<std::uint32_t>(first.tokens.begin(), first.tokens.end()).size(), 4u);
}

TEST(Decode, RepetitionPenaltyApplies) {
    auto fixed = [](std::int32_t) {
        std::vector<float> logits(kVocab, 0.0f);
        logits[2] = 2.4f;
        logits[3] = 2.1f;
        return logits;
    };
    ScriptedModel plain(fixed), penalised(fixed);
    EXPECT_EQ(runAll(plain, {1}, 4, greedySampling()).tokens, (std::vector<std::uint32_t>{2, 2, 2, 2}));
    generate::SamplingParams sampling = greedySampling();
    // The penalty divides a seen token's positive logit once, however often it occurred: 2.4 / 1.2
    // = 2.0 and 2.1 / 1.2 = 1.75. The fourth token proves this: applied twice to token 2 it would
    // give 2.4 / 1.44 = 1.67, below 1.75, and 3 would win.
    sampling.repetitionPenalty = 1.2f;
    // After 2: 2.4 → 2.0 < 2.1, so 3; after both: 2.0 > 1.75, so 2 again.
    EXPECT_EQ(runAll(penalised, {1}, 4, sampling).tokens, (std::vector<std::uint32_t>{2, 3, 2, 2}));
}

}  // namespace generator_test
