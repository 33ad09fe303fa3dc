// The decode steps of the block drafter and of the assistant drafter over
// tiny targets: their output is the target's own greedy output, what a round
// keeps, where the caches stand afterwards, and their runtime gates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../transformer/dense_reference.h"
#include "base/switches.h"
#include "fixtures/drafter_models.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "generate/dflash.h"
#include "generate/dflash_step.h"
#include "generate/drafter.h"
#include "generate/drafter_step.h"
#include "generate/generator.h"
#include "generate/spec_stats.h"
#include "generate/transformer_forward.h"
#include "mx/ops.h"

namespace draft_steps_test {

using Tokens = std::vector<std::uint32_t>;
// What a session drafts with: its plan and the draft model the plan's step runs.
struct Drafting {
    // The two pointers do not own their models, so a draft model has to outlive each session made
    // from it. A default Drafting has no draft model and decodes plainly.
    speculation::Plan plan;
    const dflash::DflashModel* block = nullptr;
    const drafter::DrafterModel* assistant = nullptr;
};

// At temperature 0 each token is the target's top choice, so two runs can be compared token by
// token.
generate::SamplingParams greedy() {
    generate::SamplingParams s;
    s.temperature = 0.0f;
    return s;
}

// A fixed, scattered sequence: with a vocabulary above 85 it starts 11, 48, 85. Sessions that are
// compared get exactly the same prompt, and the modulo keeps each id valid.
Tokens promptOf(int n, std::uint32_t vocab) {
    Tokens ids;
    for (int i = 0; i < n; ++i) ids.push_back(static_cast<std::uint32_t>((i * 37 + 11) % vocab));
    return ids;
}

// A generator over a fresh cache of `model`, drafting with the step the
// factory makes of `drafting` (plain decoding for a plan that is off).
struct Session {
    // The order of the members matters: forward is built over this cache and gen over forward, and
    // destruction runs the other way round. A Session therefore stays where it was built.
    kv::KVCache cache;
    generate::TransformerForward forward;
    // Not owned: it points at the step inside gen, and is taken once gen is in its final place. It
    // stays null if the generator could not be made.
    generate::SpeculativeStep* step = nullptr;
    std::optional<generate::Generator> gen;
    std::vector<generate::StepBlock> blocks;

    // The generator runs the prompt while it is being made. When this returns, the cache holds the
    // prompt and lastToken is the first reply token, chosen but not yet handed out: the pending
    // token of the tests below.
    Session(transformer::Transformer& model, const Drafting& drafting, const Tokens& prompt, std::uint32_t maxTokens,
            generate::SamplingParams sampling = greedy())
        : cache(*kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {})), forward(model, cache) {
        generate::GenerateOptions options;
        options.speculation = drafting.plan;
        options.drafts = {.target = &forward, .blockDrafter = drafting.block, .assistant = drafting.assistant};
        auto made = generate::Generator::initWithOptions(forward, nullptr, prompt, maxTokens, sampling, {}, options);
        EXPECT_TRUE(made) << made.error().name;
        if (!made) return;
        gen.emplace(std::move(*made));
        step = gen->speculativeStep();
    }

    // Takes one round and records it. It returns nullopt both at the end of the reply and on an
    // error, but an error also fails the test, so all() stops in either case.
    std::optional<generate::StepBlock> step1() {
        auto block = gen->nextBlock();
        EXPECT_TRUE(block) << block.error().name;
        if (!block || !*block) return std::nullopt;
        blocks.push_back(**block);
        return **block;
    }
    // Joins all recorded blocks, including those taken by step1() beforehand, so the result is the
    // whole reply and not just the rest of it.
    Tokens all() {
        while (step1()) {}
        Tokens out;
        for (const auto& b : blocks) out.insert(out.end(), b.tokens.begin(), b.tokens.end());
        return out;
    }
};

// The yardstick for the drafting sessions: the same generator and a fresh cache, without a draft
// step.
Tokens plainGreedy(transformer::Transformer& model, const Tokens& prompt, std::uint32_t maxTokens) {
    Session plain(model, {}, prompt, maxTokens);
    return plain.all();
}

// ---- the block drafter ----------------------------------------------------------

struct BlockDrafter {
    fixtures::TempDir dir;
    std::unique_ptr<dflash::DflashModel> model;

    // Writes the drafter, loads it and binds it to `target`. The sessions that use it must run
    // that same target.
    explicit BlockDrafter(const fixtures::DflashDrafterSpec& spec, transformer::Transformer& target) {
        fixtures::writeDflashDrafter(dir / "d", spec);
        auto loaded = dflash::loadDflashQuant((dir / "d").string(), 0);
        EXPECT_TRUE(loaded) << loaded.error().name;
        if (!loaded) return;
        model = std::move(*loaded);
        fixtures::OutputCapture err(2);
        EXPECT_TRUE(model->bind(target));
    }
    // With a minimum yield of 0 the runtime gate cannot trip, as no average of accepted drafts
    // lies below 0.
    Drafting maker(std::uint32_t block, float minYield = 0.0f) const {
        return {{.mode = speculation::Mode::blockDrafter, .blockSize = block, .minYield = minYield}, model.get()};
    }
};

// Drafts may change how many tokens a round hands out, but not which ones, however poor the
// drafter is. The reference run comes before the chunk switch, so the test also shows that
// prefilling in pieces does not change the reply.
TEST(DflashStep, GreedyOutputIsThePlainGreedyOutput) {
    auto target = dense_test::loadDense(fixtures::tinyLlamaSpec());
    ASSERT_TRUE(target);
    fixtures::DflashDrafterSpec sliding;
    // Shorter than the 23-token prompt, so the sliding layer loses part of the context from the
    // start.
    sliding.sliding_window = 6;
    sliding.layer_types = {"full_attention", "sliding_attention"};
    BlockDrafter full({}, target->model), windowed(sliding, target->model);
    const Tokens prompt = promptOf(23, target->config.vocab_size);
    const Tokens want = plainGreedy(target->model, prompt, 30);
    ASSERT_EQ(want.size(), 30u);
    // Prefill chunks of 8 fill the drafter's context in several passes.
    const base::ScopedSwitches chunked([] {
        base::Switches s = base::switches();
        s.prefill_chunk = "8";
        return s;
    }());
    for (std::uint32_t block : {2u, 4u, 5u}) {
        for (const BlockDrafter* d : {&full, &windowed}) {
            Session s(target->model, d->maker(block), prompt, 30);
            EXPECT_EQ(s.all(), want) << "block " << block;
            // Without this a session that quietly decoded plainly would pass as well.
            EXPECT_GT(s.gen->speculation.dflashRounds, 0u);
        }
    }
}

// The target says 100 everywhere and this drafter agrees. A block of 4 is the pending token and 3
// drafts, so 4 tokens come out, 3 count as accepted, and the cache and the drafter's context both
// go from 9 to 13. The target's next choice becomes the new pending token.
TEST(DflashStep, EveryDraftKeptHandsOutTheWholeBlock) {
    auto target = dense_test::loadDense(fixtures::constantLlamaSpec(100));
    ASSERT_TRUE(target);
    fixtures::DflashDrafterSpec agreeing;
    agreeing.constant_dim = 0;
    BlockDrafter d(agreeing, target->model);
    const Tokens prompt = promptOf(9, target->config.vocab_size);
    Session s(target->model, d.maker(4), prompt, 20);
    // The cast is sound because a plan in blockDrafter mode makes this kind of step.
    auto* step = static_cast<generate::DflashStep*>(s.step);
    EXPECT_EQ(step->contextLength(), 9u);  // the prompt
    EXPECT_EQ(s.gen->lastToken, 100u);
    auto block = s.step1();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->tokens, (Tokens{100, 100, 100, 100}));
    EXPECT_EQ(block->accepted, 3u);
    EXPECT_EQ(step->contextLength(), 13u);
    EXPECT_EQ(s.cache.offset, 13u);
    EXPECT_EQ(s.gen->lastToken, 100u);
    // Blocks of 0 or 1 draft blocks of 2.
    Session small(target->model, d.maker(1), prompt, 20);
    auto two = small.step1();
    ASSERT_TRUE(two);
    EXPECT_EQ(two->tokens.size(), 2u);
}

// A refused draft must cost nothing but time. Each round still hands out the pending token, and
// the target's own choice takes the place of the wrong draft as the next pending token.
TEST(DflashStep, FirstDraftWrongHandsOutThePendingTokenAlone) {
    auto target = dense_test::loadDense(fixtures::constantLlamaSpec(100));
    ASSERT_TRUE(target);
    fixtures::DflashDrafterSpec refusing;
    refusing.constant_dim = 1;  // drafts 101 where the target says 100
    BlockDrafter d(refusing, target->model);
    const Tokens prompt = promptOf(9, target->config.vocab_size);
    Session s(target->model, d.maker(4), prompt, 20);
    auto* step = static_cast<generate::DflashStep*>(s.step);
    for (std::uint64_t round = 1; round <= 3; ++round) {
        auto block = s.step1();
        ASSERT_TRUE(block);
        EXPECT_EQ(block->tokens, (Tokens{100}));
        EXPECT_EQ(block->accepted, 0u);
        // Checking a block takes the cache from 9 to 13, and the refusal brings it back to 10;
        // later rounds end at 11 and 12. The drafter's context has to follow, or its next draft
        // would build on refused tokens.
        EXPECT_EQ(s.cache.offset, 9 + round);  // cut back to the pending token
        EXPECT_EQ(step->contextLength(), 9 + round);
    }
    EXPECT_EQ(s.gen->lastToken, 100u);
}

// With room for one token there is nothing to draft: the pending token ends the reply with
// "length". A further call gives an empty result and no error.
TEST(DflashStep, OneTokenOfBudgetHandsOutThePendingToken) {
    auto target = dense_test::loadDense(fixtures::constantLlamaSpec(100));
    ASSERT_TRUE(target);
    fixtures::DflashDrafterSpec agreeing;
    agreeing.constant_dim = 0;
    BlockDrafter d(agreeing, target->model);
    Session s(target->model, d.maker(4), promptOf(9, target->config.vocab_size), 1);
    auto block = s.step1();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->tokens, (Tokens{100}));
    EXPECT_TRUE(s.gen->done);
    EXPECT_EQ(s.gen->finishReason, "length");
    EXPECT_FALSE(s.step1());
}

// Three rounds accept nothing, a yield of 0.00 against the required 2.00, and the gate trips. The
// other 9 of the 12 tokens come from plain steps, so the round count stays at 3 and the reply is
// unchanged.
TEST(DflashStep, RuntimeGateTurnsToPlainSteps) {
    auto target = dense_test::loadDense(fixtures::constantLlamaSpec(100));
    ASSERT_TRUE(target);
    fixtures::DflashDrafterSpec refusing;
    refusing.constant_dim = 1;
    BlockDrafter d(refusing, target->model);
    Session s(target->model, d.maker(4, 2.0f), promptOf(9, target->config.vocab_size), 12);
    fixtures::OutputCapture err(2);
    const Tokens out = s.all();
    const std::string log = err.finish();
    const std::string line = "  dflash=disabled (runtime yield 0.00 accepted/round < 2.00 after 3 attempts)\n";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);  // once
    EXPECT_EQ(s.gen->speculation.dflashRounds, 3u);
    EXPECT_EQ(out, Tokens(12, 100));
    for (const auto& b : s.blocks) EXPECT_EQ(b.tokens.size(), 1u);
}

// The yield is accepted / rounds and must be below 2.0 to trip, so 6 / 3 = 2.0 passes and 5 / 3
// trips. Without a switch the gate waits for 3 rounds: 3 / 2 = 1.5 is too low, but two rounds are
// not yet enough.
TEST(DflashStep, GateArithmetic) {
    struct Case {
        std::uint64_t rounds, accepted;
        std::optional<std::string> warmup;
        bool trips;
    };
    for (const Case& c : {Case{2, 3, "2", true}, Case{3, 6, "2", false}, Case{2, 3, std::nullopt, false},
                          Case{3, 5, std::nullopt, true}, Case{2, 0, "65", false}, Case{1, 0, "1", true}}) {
        base::Switches sw = base::switches();
        sw.dflash_gate_warmup = c.warmup;
        const base::ScopedSwitches scoped(sw);
        generate::SpecStats stats;
        stats.dflashRounds = c.rounds;
        stats.dflashAccepted = c.accepted;
        fixtures::OutputCapture err(2);
        generate::checkDflashRuntimeGate(stats, 2.0f);
        const std::string log = err.finish();
        EXPECT_EQ(stats.gateTripped, c.trips) << c.rounds << " " << c.accepted;
        if (c.rounds == 2 && c.accepted == 3 && c.trips)
            EXPECT_EQ(log, "  dflash=disabled (runtime yield 1.50 accepted/round < 2.00 after 2 attempts)\n");
    }
}

TEST(DflashStep, SlidingMaskAppearsWhenTheSpanReachesTheWindow) {
    using dflash::LayerType;
    // Context S = 10 .. 13 (C = 4), block of 4 at pos: the span pos + 3 - 10.
    EXPECT_FALSE(dflash::blockMask(LayerType::sliding, 8, 10, 4, 14, 4));  // span 7
    // Full attention gets no mask even at span 8, where the sliding type needs one. An empty
    // result means that no key has to be hidden.
    EXPECT_FALSE(dflash::blockMask(LayerType::full, 8, 10, 4, 15, 4));
    // The rows are the 4 block positions. The 8 columns are the 4 context keys followed by the 4
    // keys of the block itself.
    auto mask = dflash::blockMask(LayerType::sliding, 8, 10, 4, 15, 4);  // span 8
    ASSERT_TRUE(mask);
    ASSERT_EQ(mask->shape(), (mx::Shape{1, 1, 4, 8}));
    mx::array m = mx::astype(*mask, mx::float32);
    m.eval();
    // Key positions 10 11 12 13 | 15 16 17 18; query 18 (row 3) loses 10, and
    // query 15 (row 0) loses nothing behind it but keys 8 or more ahead (none here).
    const float* v = m.data<float>();
    // A hidden key is minus infinity and a visible one finite. In row 3, key 10 is 18 - 10 = 8
    // away, which equals the window and is therefore hidden; key 11 is 7 away and stays.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(std::isinf(v[3 * 8 + k]), k == 0) << k;
    for (int k = 0; k < 8; ++k) EXPECT_FALSE(std::isinf(v[k])) << k;
    // A window of 2: row 0 (15) sees 16 but not 17, 18.
    auto narrow = dflash::blockMask(LayerType::sliding, 2, 10, 4, 15, 4);
    ASSERT_TRUE(narrow);
    mx::array n = mx::astype(*narrow, mx::float32);
    n.eval();
    const float* w = n.data<float>();
    // The window counts in both directions. From 15, key 13 is 2 behind and 17 is 2 ahead, so both
    // are hidden, while 15 itself and 16 remain. Positions within the window do see later ones of
    // the block.
    const bool seen[8] = {false, false, false, false, true, true, false, false};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(!std::isinf(w[k]), seen[k]) << k;
}

// The request for logprobs is checked when a block is asked for, so setting it after construction
// is enough. The step returns an error and does not hand out tokens without the scores.
TEST(DflashStep, SchemaOrLogprobsAreRefused) {
    auto target = dense_test::loadDense(fixtures::tinyLlamaSpec());
    ASSERT_TRUE(target);
    BlockDrafter d({}, target->model);
    Session s(target->model, d.maker(4), promptOf(9, target->config.vocab_size), 8);
    s.gen->logprobCount = 1;
    auto refused = s.gen->nextBlock();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "SpecDecodeUnsupported");
}

// ---- the assistant drafter ----------------------------------------------------------

struct Assistant {
    std::unique_ptr<drafter::DrafterModel> model;

    // Loads the drafter from `folder` and binds it to `target`. If loading fails the model stays
    // null and the test is already marked as failed.
    Assistant(const std::filesystem::path& folder, transformer::Transformer& target) {
        fixtures::OutputCapture err(2);
        auto loaded = drafter::loadDrafter(folder.string());
        EXPECT_TRUE(loaded) << loaded.error().name;
        if (!loaded) return;
        model = std::move(*loaded);
        EXPECT_TRUE(model->bind(target));
    }
    // The fields are filled in order, so the nullptr is the block drafter's place and the
    // assistant comes last.
    Drafting maker(std::uint32_t block) const {
        return {{.mode = speculation::Mode::assistantDrafter, .blockSize = block}, nullptr, model.get()};
    }
};

// The gate never trips: every round drafts.
base::ScopedSwitches noGate() {
    // Large enough for these tests: a round hands out at least one token and the longest reply
    // here is 24 tokens, so 64 rounds are not reached.
    base::Switches s = base::switches();
    s.spec_gate_warmup = "64";
    // The object is built directly in the caller's variable, so the switches stay changed until
    // that variable goes out of scope.
    return base::ScopedSwitches(s);
}

// The same rule as for the block drafter, across three pairs of target and drafter. A block of 0
// has to work too and still draft, which the round count confirms.
TEST(AssistantStep, GreedyOutputIsThePlainGreedyOutput) {
    const base::ScopedSwitches scoped = noGate();
    fixtures::TempDir dir;
    // The Gemma-style target (sliding, full and shared-KV layers) with a tied
    // and a centroid drafter; the llama, whose replies lean more on the
    // context, with an all-full drafter.
    auto gemma = dense_test::loadDense(fixtures::tinyAssistantTargetSpec());
    auto llama = dense_test::loadDense(fixtures::tinyLlamaSpec());
    ASSERT_TRUE(gemma && llama);
    fixtures::AssistantDrafterSpec centroid, allFull;
    centroid.num_centroids = 5;
    centroid.centroid_top_k = 2;
    allFull.layer_types = {"full_attention", "full_attention"};
    fixtures::writeAssistantDrafter(dir / "tied", {});
    fixtures::writeAssistantDrafter(dir / "centroid", centroid);
    fixtures::writeAssistantDrafter(dir / "full", allFull);
    Assistant tied(dir / "tied", gemma->model), ordered(dir / "centroid", gemma->model), full(dir / "full", llama->model);
    struct Case {
        transformer::Transformer& target;
        const Assistant& drafter;
    };
    for (const Case& c : {Case{gemma->model, tied}, Case{gemma->model, ordered}, Case{llama->model, full}}) {
        // 13 prompt tokens and 24 more reach past the Gemma target's window of 8.
        const Tokens prompt = promptOf(13, c.target.config.vocab_size);
        const Tokens want = plainGreedy(c.target, prompt, 24);
        for (std::uint32_t block : {0u, 2u, 4u}) {
            Session s(c.target, c.drafter.maker(block), prompt, 24);
            EXPECT_EQ(s.all(), want) << c.target.config.model_type << " block " << block;
            EXPECT_GT(s.gen->speculation.drafterRounds, 0u);
        }
    }
}

// The accept-all pair's target, its drafter written to dir/drafter.
std::unique_ptr<dense_test::LoadedDense> loadPair(const fixtures::TempDir& dir, bool refuse) {
    return dense_test::loadWritten([&](const std::filesystem::path& folder) {
        fixtures::writeAcceptAllAssistantPair(folder, dir / "drafter", fixtures::tinyAssistantTargetSpec(), refuse);
        return fixtures::DenseWeights{};
    });
}

// The first round hands out 4 tokens and takes the cache from 11 to 15. The budget of 17 is four
// rounds of 4 and one token over, so the last block is shorter.
TEST(AssistantStep, AcceptAllPairKeepsEveryDraft) {
    const base::ScopedSwitches scoped = noGate();
    fixtures::TempDir dir;
    auto target = loadPair(dir, false);
    ASSERT_TRUE(target);
    Assistant a(dir / "drafter", target->model);
    const Tokens prompt = promptOf(11, target->config.vocab_size);
    const Tokens want = plainGreedy(target->model, prompt, 17);
    Session s(target->model, a.maker(4), prompt, 17);
    auto first = s.step1();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tokens.size(), 4u);
    EXPECT_EQ(first->accepted, 3u);
    EXPECT_EQ(s.cache.offset, 15u);
    EXPECT_EQ(s.all(), want);
    // Every round but the last, which the budget cuts, keeps its three drafts.
    for (std::size_t i = 0; i + 1 < s.blocks.size(); ++i) EXPECT_EQ(s.blocks[i].tokens.size(), 4u) << i;
}

// The cache ends at 12, the prompt's 11 plus the pending token, and holds none of the refused
// drafts. The target's own second token becomes the pending one, so the reply goes on as plain
// decoding would.
TEST(AssistantStep, RefusedDraftRestoresAndReplaysTheTarget) {
    const base::ScopedSwitches scoped = noGate();
    fixtures::TempDir dir;
    auto target = loadPair(dir, true);
    ASSERT_TRUE(target);
    Assistant a(dir / "drafter", target->model);
    const Tokens prompt = promptOf(11, target->config.vocab_size);
    const Tokens want = plainGreedy(target->model, prompt, 6);
    Session s(target->model, a.maker(4), prompt, 6);
    auto first = s.step1();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tokens, (Tokens{want[0]}));
    EXPECT_EQ(first->accepted, 0u);
    EXPECT_EQ(s.cache.offset, 12u);  // the pending token alone, replayed
    EXPECT_EQ(s.gen->speculation.drafterRounds, 1u);
    EXPECT_EQ(s.gen->speculation.drafterAccepted, 0u);
    EXPECT_EQ(s.gen->lastToken, want[1]);
    EXPECT_EQ(s.all(), want);
}

// The rate is accepted / (rounds * (block - 1)), as one token of a block is the pending one. For 5
// rounds of 4, 7 / 15 = 0.47 trips and 8 / 15 = 0.53 does not. A block of 1 has no drafts to rate
// and does not trip.
TEST(AssistantStep, GateArithmetic) {
    struct Case {
        std::uint64_t rounds, accepted;
        std::uint32_t block;
        std::optional<std::string> warmup;
        bool trips;
    };
    // With no switch the gate waits for 5 rounds, so 4 rounds without a single accepted draft
    // pass. A warmup of "0" does not mean at once: those 4 rounds still pass.
    for (const Case& c : {Case{5, 7, 4, std::nullopt, true}, Case{5, 8, 4, std::nullopt, false},
                          Case{4, 0, 4, std::nullopt, false}, Case{1, 0, 4, "1", true}, Case{4, 0, 4, "0", false},
                          Case{5, 0, 1, std::nullopt, false}, Case{5, 2, 2, "+5", true}}) {
        base::Switches sw = base::switches();
        sw.spec_gate_warmup = c.warmup;
        const base::ScopedSwitches scoped(sw);
        generate::SpecStats stats;
        stats.drafterRounds = c.rounds;
        stats.drafterAccepted = c.accepted;
        fixtures::OutputCapture err(2);
        generate::checkDrafterRuntimeGate(stats, c.block);
        const std::string log = err.finish();
        EXPECT_EQ(stats.gateTripped, c.trips) << c.rounds << " " << c.accepted << " " << c.block;
        if (c.rounds == 5 && c.accepted == 7)
            EXPECT_EQ(log, "  drafter=disabled (runtime per-draft rate 0.47 < 0.50 after 5 attempts)\n");
    }
}

// Loading, binding and the prompt all succeed; the missing head shows when the first draft needs
// scores. With logprobs set, the same session reports the other error, so that check comes before
// drafting.
TEST(AssistantStep, UntiedDrafterWithoutCentroidHeadHasNoHead) {
    fixtures::TempDir dir;
    auto target = dense_test::loadDense(fixtures::tinyAssistantTargetSpec());
    ASSERT_TRUE(target);
    fixtures::AssistantDrafterSpec untied;
    untied.tied = false;
    fixtures::writeAssistantDrafter(dir / "d", untied);
    Assistant a(dir / "d", target->model);
    Session s(target->model, a.maker(4), promptOf(9, target->config.vocab_size), 8);
    auto failed = s.gen->nextBlock();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().name, "DrafterMissingLmHead");
    s.gen->logprobCount = 1;
    auto refused = s.gen->nextBlock();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "SpecDecodeUnsupported");
}

// The head ranks the clusters first and then scores just the tokens in the best ones. Each other
// token gets one less than the worst candidate, so it can never be the top choice.
TEST(AssistantStep, CentroidHeadScoresOnlyTheBestClusters) {
    // Vocabulary 8 in 4 clusters of 2; hidden 2. Cluster scores for xn = (1, 0):
    // 3, -1, 2, 0 → the best two are clusters 0 and 2.
    drafter::DrafterModel d;
    // Filled in by hand without loading a folder, so the sizes must agree: 4 clusters of 2 tokens
    // cover the vocabulary of 8.
    d.hiddenSize = 2;
    d.vocabSize = 8;
    d.numCentroids = 4;
    d.centroidTopK = 2;
    d.tokensPerCentroid = 2;
    d.hasCentroidHead = true;
    // Small whole numbers are exact in bfloat16, which is why the scores below can be compared
    // without a tolerance.
    d.centroids = mx::astype(mx::array(std::vector<float>{3, 0, -1, 0, 2, 0, 0, 0}, {4, 2}), mx::bfloat16);
    // Row c lists the token ids of cluster c, so cluster 0 holds 5 and 1, and cluster 2 holds 3
    // and 6.
    d.tokenOrdering = mx::array(std::vector<std::int32_t>{5, 1, 0, 7, 3, 6, 2, 4}, {4, 2});
    // Token j's embedding row: (j - 3, 1).
    std::vector<float> rows;
    // The dot product with (1, 0) picks out the first component, so token j scores j - 3; token 6,
    // for example, scores 3.
    for (int j = 0; j < 8; ++j) rows.insert(rows.end(), {static_cast<float>(j - 3), 1.0f});
    d.embedTokens = mx::astype(mx::array(rows, {8, 2}), mx::bfloat16);
    const mx::array xn = mx::astype(mx::array(std::vector<float>{1, 0}, {1, 1, 2}), mx::bfloat16);
    auto logits = drafter::headLogits(d, xn);
    ASSERT_TRUE(logits) << logits.error().name;
    ASSERT_EQ(logits->shape(), (mx::Shape{1, 1, 8}));
    mx::array f = mx::astype(*logits, mx::float32);
    f.eval();
    const float* v = f.data<float>();
    // Candidates 5, 1 (cluster 0) and 3, 6 (cluster 2) score j - 3; the worst is 1 (−2).
    const float want[8] = {-3, -2, -3, 0, -3, 2, 3, -3};
    for (int j = 0; j < 8; ++j) EXPECT_EQ(v[j], want[j]) << j;

    // With neither a centroid head nor tied embeddings there is nothing to score with, and the
    // call returns an error and no logits.
    d.hasCentroidHead = false;
    d.tieWordEmbeddings = false;
    auto none = drafter::headLogits(d, xn);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().name, "DrafterMissingLmHead");
}

}  // namespace draft_steps_test
