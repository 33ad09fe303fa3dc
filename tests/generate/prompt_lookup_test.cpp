// Prompt-lookup decoding over real tiny model folders: greedy blocks are the
// plain greedy tokens on dense, recurrent and expert trunks, every draft of
// the accept-all trunk is kept, and the gates park and re-arm it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <vector>

#include "fixtures/dense_model.h"
#include "fixtures/hybrid_model.h"
#include "fixtures/moe_model.h"
#include "fixtures/output_capture.h"
#include "fixtures/switches.h"
#include "fixtures/temp_dir.h"
#include "folder_model.h"
#include "generate/generator.h"
#include "generate/pld_index.h"
#include "generate/speculation_plan.h"
#include "generate/transformer_forward.h"
#include "models/model.h"
#include "mx/ops.h"

namespace prompt_lookup_test {

using Tokens = std::vector<std::uint32_t>;

struct Trunk {
    fixtures::TempDir dir;
    transformer::Transformer model;
};

std::unique_ptr<Trunk> loadTrunk(const std::function<void(const std::filesystem::path&)>& write) {
    auto trunk = std::make_unique<Trunk>();
    const std::filesystem::path folder = trunk->dir.path() / "model";
    write(folder);
    trunk->model = generate_test::loadFolderModel(folder.string());
    return trunk;
}

struct Decoded {
    Tokens tokens;
    std::vector<generate::StepBlock> blocks;
    generate::SpecStats speculation;
    std::string finish;
};

struct Lookup {
    bool on = true;
    std::uint32_t draftLen = 5;
    std::uint32_t keyLen = 3;
};

// Decodes through nextBlock(); `check` sees the generator before each step.
Decoded decode(transformer::Transformer& model, const Tokens& prompt, std::uint32_t maxTokens,
               const generate::SamplingParams& sampling, Lookup lookup,
               const std::function<void(const generate::Generator&, const generate::StepBlock&)>& check = {}) {
    auto cache = *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {});
    generate::TransformerForward forward(model, cache);
    // Asked for by name, so that the repetition gate leaves it on.
    speculation::Ask ask;
    ask.promptLookup = lookup.on;
    ask.promptLookupNamed = true;
    ask.server.draftLength = lookup.draftLen;
    ask.server.keyLength = lookup.keyLen;
    ask.penalties = sampling.hasPenalties();
    generate::GenerateOptions options;
    options.speculation = generate::planSpeculation(ask, {}, prompt);
    auto gen = generate::Generator::initWithOptions(forward, nullptr, prompt, maxTokens, sampling, {}, options);
    EXPECT_TRUE(gen) << gen.error().name;
    Decoded out;
    if (!gen) return out;
    EXPECT_EQ(gen->speculates(), lookup.on && !sampling.hasPenalties());
    while (true) {
        auto block = gen->nextBlock();
        EXPECT_TRUE(block) << block.error().name;
        if (!block || !*block) break;
        if (check) check(*gen, **block);
        out.tokens.insert(out.tokens.end(), (*block)->tokens.begin(), (*block)->tokens.end());
        out.blocks.push_back(std::move(**block));
    }
    out.speculation = gen->speculation;
    out.finish = gen->finishReason;
    return out;
}

generate::SamplingParams greedy() {
    generate::SamplingParams s;
    s.temperature = 0.0f;
    return s;
}

// Gates that never park within a test's run, so that every step tries a draft.
base::Switches neverPark() {
    base::Switches s = fixtures::switchesWith("SPEC_GATE_WARMUP", "64");
    s.spec_yield_warmup = "256";
    return s;
}

const Tokens kRepetitivePrompt = {72, 101, 108, 108, 111, 32, 119, 111, 114, 108, 100, 46, 32,
                                  72, 101, 108, 108, 111, 32, 119, 111, 114, 108, 100, 46, 32,
                                  72, 101, 108, 108, 111, 32, 119, 111};

// Random weights: rejected drafts roll the sequence back (by truncation and
// the recorded recurrent states on the gated-delta-net trunk, by restoring
// and running the kept tokens again on the others), and every block is what
// plain greedy decoding gives. (Expert trunks are left out: their passes
// over several tokens round differently from one-token steps, so a near tie
// can break the other way whatever the decoder.)
TEST(PromptLookup, GreedyBlocksAreThePlainGreedyTokens) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> write;
    };
    const Case cases[] = {
        {"dense llama", [](const auto& p) { fixtures::writeDenseModel(p, fixtures::tinyLlamaSpec()); }},
        {"qwen3_5_moe (gated delta nets)", [](const auto& p) { fixtures::writeMoeModel(p, fixtures::tinyQwen35MoeSpec()); }},
        {"nemotron_h (Mamba-2)", [](const auto& p) { fixtures::writeHybridModel(p, fixtures::tinyNemotronHSpec()); }},
        {"lfm2 (short convolutions)", [](const auto& p) { fixtures::writeHybridModel(p, fixtures::tinyLfm2Spec()); }},
    };
    const base::ScopedSwitches parkNever(neverPark());
    for (const Case& c : cases) {
        auto trunk = loadTrunk(c.write);
        const Decoded plain = decode(trunk->model, kRepetitivePrompt, 40, greedy(), {.on = false});
        const Decoded pld = decode(trunk->model, kRepetitivePrompt, 40, greedy(), {.keyLen = 1});
        EXPECT_EQ(pld.tokens, plain.tokens) << c.what;
        EXPECT_EQ(pld.tokens.size(), 40u) << c.what;
        EXPECT_GT(pld.speculation.pldAttempts, 0u) << c.what;
        const bool rolledBack = std::any_of(pld.blocks.begin(), pld.blocks.end(), [](const auto& b) {
            return b.speculative && b.tokens.size() == 1;
        });
        EXPECT_TRUE(rolledBack) << c.what << ": no draft was rejected";
    }
}

// The trunk's own greedy walk from a line feed.
Tokens walkOf(transformer::Transformer& model) { return decode(model, {10}, 60, greedy(), {.on = false}).tokens; }

// The accept-all trunk predicts from the current token alone, so the draft
// found in its own earlier text is always right: each verified block holds
// the whole draft and the pending token (n + 1), up to the budget.
TEST(PromptLookup, AcceptAllTrunkKeepsEveryDraft) {
    auto trunk = loadTrunk([](const auto& p) { fixtures::writeDenseModel(p, fixtures::acceptAllTrunkSpec()); });
    const Tokens prompt = walkOf(trunk->model);
    const Decoded plain = decode(trunk->model, prompt, 50, greedy(), {.on = false});
    const Decoded pld = decode(trunk->model, prompt, 50, greedy(), {}, [&](const auto& gen, const auto& block) {
        if (!block.speculative) return;
        // The draft the step looked up, with the budget it had.
        Tokens context(gen.lookupHistory().begin(), gen.lookupHistory().end());
        const std::size_t before = gen.outputTokens.size() - block.tokens.size();
        context.insert(context.end(), gen.outputTokens.begin(), gen.outputTokens.begin() + before);
        context.push_back(block.tokens.front());
        const auto draft = pld_index::findDraft(context, 3, 5);
        const std::uint32_t kept = generate::budgetCappedKeep(static_cast<std::uint32_t>(draft.size()), 50,
                                                              static_cast<std::uint32_t>(before));
        EXPECT_EQ(block.tokens.size(), kept + 1);
        EXPECT_EQ(block.accepted, kept);
    });
    EXPECT_EQ(pld.tokens, plain.tokens);
    EXPECT_GT(pld.speculation.pldAttempts, 5u);
    EXPECT_GT(pld.speculation.pldAccepted, 4 * pld.speculation.pldAttempts - 5);

    // A draft length of 20 is cut to 15: blocks of 16.
    const Decoded long_ = decode(trunk->model, prompt, 60, greedy(), {.draftLen = 20});
    ASSERT_GE(long_.blocks.size(), 2u);
    EXPECT_EQ(long_.blocks[0].tokens.size(), 16u);
    EXPECT_EQ(long_.blocks[1].tokens.size(), 16u);
    EXPECT_EQ(long_.tokens, decode(trunk->model, prompt, 60, greedy(), {.on = false}).tokens);
    // A draft length of 0 takes plain steps only.
    const Decoded none = decode(trunk->model, prompt, 20, greedy(), {.draftLen = 0});
    EXPECT_EQ(none.speculation.pldAttempts, 0u);
    EXPECT_EQ(none.blocks.size(), 20u);
}

// Where the suppression mask hides the raw arg-max, verification keeps what
// plain decoding under the mask gives (drafts from the unmasked walk are
// rejected at the hidden token).
TEST(PromptLookup, MaskedGreedyBlocksAreThePlainMaskedTokens) {
    auto trunk = loadTrunk([](const auto& p) { fixtures::writeDenseModel(p, fixtures::acceptAllTrunkSpec()); });
    const Tokens prompt = walkOf(trunk->model);
    const Decoded unmasked = decode(trunk->model, prompt, 40, greedy(), {.on = false});
    const std::uint32_t hidden = unmasked.tokens.at(3);

    generate::SamplingParams masked = greedy();
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(trunk->model.config.vocab_size), 0);
    bits[hidden] = 1;
    masked.suppressMask = mx::array(bits.data(), {static_cast<int>(bits.size())}, mx::bool_);
    masked.hasSuppressMask = true;
    const Decoded plain = decode(trunk->model, prompt, 40, masked, {.on = false});
    const Decoded pld = decode(trunk->model, prompt, 40, masked, {});
    EXPECT_EQ(pld.tokens, plain.tokens);
    EXPECT_GT(pld.speculation.pldAttempts, 0u);
    EXPECT_EQ(std::count(plain.tokens.begin(), plain.tokens.end(), hidden), 0);
    EXPECT_NE(plain.tokens, unmasked.tokens);
}

// Starting from a line feed, the accept-all walk has nothing to look up for
// a whole cycle: the yield gate parks prompt lookup after 8 plain steps (a
// warm-up of 300 is out of range and counts as 8). Parked, it looks at the
// text every 32 steps and re-arms once it repeats itself; the tokens stay
// the plain greedy ones throughout.
TEST(PromptLookup, YieldGateParksAndRepetitiveTextRearms) {
    auto trunk = loadTrunk([](const auto& p) { fixtures::writeDenseModel(p, fixtures::acceptAllTrunkSpec()); });
    const base::ScopedSwitches warmup(fixtures::switchesWith("SPEC_YIELD_WARMUP", "300"));
    fixtures::OutputCapture capture(2);
    const Decoded pld = decode(trunk->model, {10}, 80, greedy(), {});
    const std::string log = capture.finish();
    EXPECT_NE(log.find("  pld=disabled (yield gate: 0 drafted tokens over 8 steps < 0.25/step)\n"), std::string::npos)
        << log;
    EXPECT_EQ(pld.tokens, decode(trunk->model, {10}, 80, greedy(), {.on = false}).tokens);
    // 8 armed plain steps, 32 parked ones (the last drains the plain pipeline), then whole drafts.
    ASSERT_GT(pld.blocks.size(), 41u);
    for (std::size_t i = 0; i < 40; ++i) EXPECT_FALSE(pld.blocks[i].speculative) << i;
    EXPECT_TRUE(pld.blocks[40].speculative);
    EXPECT_EQ(pld.blocks[40].tokens.size(), 6u);
    EXPECT_FALSE(pld.speculation.gateTripped);
}

// Random weights keep few drafts: after the warm-up of verification passes
// (65 is out of range and counts as 5) the runtime gate parks prompt lookup.
TEST(PromptLookup, RuntimeGateParksAfterItsWarmup) {
    auto trunk = loadTrunk([](const auto& p) { fixtures::writeDenseModel(p, fixtures::tinyLlamaSpec()); });
    base::Switches switches = fixtures::switchesWith("SPEC_GATE_WARMUP", "65");
    switches.spec_yield_warmup = "256";
    const base::ScopedSwitches scoped(switches);
    fixtures::OutputCapture capture(2);
    const Decoded pld = decode(trunk->model, kRepetitivePrompt, 40, greedy(), {.keyLen = 1});
    const std::string log = capture.finish();
    const std::regex line(R"(  pld=disabled \(runtime per-draft rate 0\.\d\d < 0\.50 after (\d+) attempts\)\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, line)) << log;
    const auto attempts = std::stoul(m[1].str());
    EXPECT_GE(attempts, 5u);
    EXPECT_LT(attempts, 65u);
    // Parked: no verification after the one that tripped the gate.
    EXPECT_TRUE(pld.speculation.gateTripped);
    EXPECT_EQ(pld.speculation.pldAttempts, attempts);
}

// A seeded stochastic request decodes the same blocks every time: the
// acceptance tests, residual and bonus draws all come from its seed.
TEST(PromptLookup, SeededStochasticLookupIsReproducible) {
    auto trunk = loadTrunk([](const auto& p) { fixtures::writeDenseModel(p, fixtures::tinyLlamaSpec()); });
    const base::ScopedSwitches parkNever(neverPark());
    generate::SamplingParams sampled;
    sampled.temperature = 0.8f;
    sampled.topK = 20;
    sampled.hasSeed = true;
    sampled.seed = 21;
    const Decoded a = decode(trunk->model, kRepetitivePrompt, 40, sampled, {.keyLen = 1});
    const Decoded b = decode(trunk->model, kRepetitivePrompt, 40, sampled, {.keyLen = 1});
    sampled.seed = 22;
    const Decoded other = decode(trunk->model, kRepetitivePrompt, 40, sampled, {.keyLen = 1});
    EXPECT_EQ(a.tokens, b.tokens);
    EXPECT_NE(a.tokens, other.tokens);
    EXPECT_GT(a.speculation.pldAttempts, 0u);
}

// Penalised requests take plain steps (verification would drop the penalty),
// and a request asking for log-probabilities cannot take a lookup step.
TEST(PromptLookup, PenaltiesTakePlainStepsAndLogprobsAreRefused) {
    auto trunk = loadTrunk([](const auto& p) { fixtures::writeDenseModel(p, fixtures::tinyLlamaSpec()); });
    generate::SamplingParams penalised = greedy();
    penalised.repetitionPenalty = 1.3f;
    const Decoded pld = decode(trunk->model, kRepetitivePrompt, 20, penalised, {.keyLen = 1});
    EXPECT_EQ(pld.tokens, decode(trunk->model, kRepetitivePrompt, 20, penalised, {.on = false}).tokens);
    EXPECT_EQ(pld.speculation.pldAttempts, 0u);

    auto cache = *kv::KVCache::initWithConfigAndHeadDim(trunk->model.config.num_hidden_layers, {});
    generate::TransformerForward forward(trunk->model, cache);
    generate::GenerateOptions options;
    options.speculation = {.mode = speculation::Mode::promptLookup, .draftLength = 5, .keyLength = 3};
    auto gen = generate::Generator::initWithOptions(forward, nullptr, kRepetitivePrompt, 8, greedy(), {}, options);
    ASSERT_TRUE(gen);
    gen->logprobCount = 2;
    auto step = gen->nextBlock();
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().name, "SpecDecodeUnsupported");
}

}  // namespace prompt_lookup_test
