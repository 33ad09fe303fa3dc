// The generator's DSpark step over a DeepSeek-V4 model's draft stages:
// greedy rounds produce the plain greedy continuation, keep the cache length
// at the decode state's position, and profile every 16 rounds.
#include "engines/native/dsv4_stages.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/switches.h"
#include "fixtures/dsv4_model.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "generate/generator.h"
#include "generate/speculation_plan.h"
#include "generate/transformer_forward.h"
#include "transformer/transformer.h"

namespace dsv4_stages_test {

// Owns everything one tiny model needs, in dependency order: members are destroyed in reverse, so
// the model goes before its weights and the folder they were loaded from. When the build fails,
// `model` stays empty, so tests check it before dereferencing.
struct DsparkFolder {
    fixtures::TempDir dir;
    model::ModelConfig config;
    weight_map::WeightMap weights;
    std::optional<transformer::Transformer> model;
    std::string log;

    DsparkFolder() {
        fixtures::writeDsv4Model(dir.path(), fixtures::tinyDsparkShape());
        config = *model::parseConfig(dir.path().string());
        weights = std::move(*model::loadWeightsOpt(dir.path().string(), false));
        base::Switches s = base::switches();
        s.dsv4_dspark = "1";
        s.dspark_profile = true;
        // Lasts until the constructor returns, so it covers the model's init but not the later
        // generation. Profiling must therefore be picked up at load to still be on in the tests.
        base::ScopedSwitches scoped(s);
        fixtures::OutputCapture err(2);
        auto built = transformer::Transformer::init(config, weights);
        log = err.finish();
        // A constructor cannot use gtest's ASSERT macros, which return from the function, so a
        // failure is recorded here and the test stops on the empty model.
        EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().name);
        if (built) model.emplace(std::move(*built));
    }
};

std::vector<std::uint32_t> prompt() {
    std::vector<std::uint32_t> ids;
    // A fixed sequence, so both runs start from the same prompt; before the modulo it goes 7, 60,
    // 113, and the modulo keeps each id inside the vocabulary.
    for (int i = 0; i < 30; ++i) ids.push_back(static_cast<std::uint32_t>((i * 53 + 7) % fixtures::dsv4VocabSize()));
    return ids;
}

struct Generated {
    std::vector<std::uint32_t> tokens;
    std::string log;
    bool speculated = false;
};

// Greedy generation of `count` tokens, with DSpark rounds or plainly.
Generated generateGreedy(transformer::Transformer& model, std::uint32_t count, bool dspark) {
    kv::KVCache cache;
    generate::TransformerForward forward(model, cache);
    // Takes pointers to the cache and to the forward's state handle, so both are declared first
    // and outlive it.
    engines::native::Dsv4Stages stages(model.dsv4, &cache, &forward.dsv4State());
    generate::SamplingParams greedy;
    greedy.temperature = 0.0f;
    generate::GenerateOptions options;
    speculation::Ask ask;
    // This flag alone separates the two runs: the stages are offered either way, and the plan
    // decides whether they are used.
    ask.promptLookup = dspark;
    ask.greedy = true;
    const std::vector<std::uint32_t> ids = prompt();
    Generated run;
    // Opened before planning and init so that the `spec=dspark` line is captured along with the
    // profile lines of the rounds.
    fixtures::OutputCapture err(2);
    options.speculation = generate::planSpeculation(ask, {.dspark = &stages}, ids);
    options.drafts.dspark = &stages;
    auto gen = generate::Generator::initWithOptions(forward, nullptr, ids, count, greedy, {}, options);
    EXPECT_TRUE(gen.has_value()) << (gen ? "" : gen.error().name);
    if (!gen) return run;
    run.speculated = gen->speculates();
    // The scheduler ends a speculative reply at its budget; rounds never overshoot it.
    while (!gen->done && gen->outputTokens.size() < count) {
        if (run.speculated) {
            auto block = gen->nextBlock();
            EXPECT_TRUE(block.has_value()) << (block ? "" : block.error().name + " " + block.error().detail);
            // An empty optional means the generator has nothing more to give; stopping here also
            // prevents an endless loop after an error.
            if (!block || !*block) break;
            // Checked after each round, because a rejected draft has to be taken back from the
            // cache and the decode state alike.
            EXPECT_EQ(cache.offset, forward.dsv4State()->position);
        } else {
            auto token = gen->next();
            EXPECT_TRUE(token.has_value());
            if (!token || !*token) break;
        }
    }
    run.log = err.finish();
    run.tokens = gen->outputTokens;
    return run;
}

TEST(Dsv4Stages, GreedyRoundsGiveThePlainGreedyTokens) {
    DsparkFolder folder;
    ASSERT_TRUE(folder.model && folder.model->dsv4);
    ASSERT_EQ(folder.model->dsv4->n_stages, 2u);
    const Generated plain = generateGreedy(*folder.model, 80, false);
    const Generated rounds = generateGreedy(*folder.model, 80, true);
    EXPECT_FALSE(plain.speculated);
    EXPECT_TRUE(rounds.speculated);
    // Pins the full length first, so two equally short or empty replies cannot pass as a match.
    ASSERT_EQ(plain.tokens.size(), 80u);
    EXPECT_EQ(rounds.tokens, plain.tokens);
    EXPECT_NE(rounds.log.find("  spec=dspark (deepseek_v4 native draft stages, block=4)"), std::string::npos)
        << rounds.log;
    // 80 tokens take at least 16 rounds of at most 5: the first averages line.
    const std::regex line(
        R"(\[dspark-prof\] rounds=16 sub/round=\d+\.\d\d accepts/round=\d+\.\d\d round=\d+\.\dms \(draft \d+\.\d )"
        R"(\[markov \d+\.\d\] snap \d+\.\d verify \d+\.\d \[head \d+\.\d sync \d+\.\d\] rollback \d+\.\d\) -> )"
        R"(\d+\.\d ms/token\n)");
    // Timings differ from run to run, so only their format is matched, while the round count is
    // exact.
    EXPECT_TRUE(std::regex_search(rounds.log, line)) << rounds.log;
    // An average of 4.00 equals the block size, as when 16 rounds submit 64 draft tokens.
    EXPECT_NE(rounds.log.find("sub/round=4.00"), std::string::npos) << rounds.log;
}

// The model-wide view answers what a request plan needs before any sequence.
TEST(Dsv4Stages, ModelViewBeforeASequence) {
    DsparkFolder folder;
    ASSERT_TRUE(folder.model && folder.model->dsv4);
    engines::native::Dsv4Stages stages(folder.model->dsv4, nullptr, nullptr);
    EXPECT_EQ(stages.draftStageCount(), 2u);
    EXPECT_EQ(stages.blockSize(), 4u);
    EXPECT_EQ(stages.vocabSize(), static_cast<std::uint32_t>(fixtures::dsv4VocabSize()));
    EXPECT_EQ(stages.position(), 0u);
    EXPECT_TRUE(stages.profiling());
    // With no cache or state attached, drafting must return an error instead of following the null
    // pointers.
    auto draft = stages.draft(5);
    ASSERT_FALSE(draft.has_value());
    EXPECT_EQ(draft.error().name, "Dsv4StateMismatch");
}

}  // namespace dsv4_stages_test
