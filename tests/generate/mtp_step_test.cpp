// Multi-token-prediction decoding: greedy equality with plain decoding over
// both rollback paths, the round's budget, gate and probe rules, and the
// acceptance seed.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "base/switches.h"
#include "fixtures/moe_model.h"
#include "mtp_pair.h"
#include "fixtures/mtp_head.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "generate/mtp.h"
#include "generate/mtp_step.h"
#include "generate/speculation_plan.h"
#include "generate/transformer_forward.h"
#include "models/model.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "tokenizer/tokenizer.h"

namespace mtp_step_test {

using Tokens = std::vector<std::uint32_t>;

using mtptest::Pair;

// A sequence state and a generator over it.
struct Session {
    // Members are initialised in declaration order: forward is built on cache, and gen on forward.
    // Destruction runs in reverse, so neither object goes away while the generator can still use
    // it.
    kv::KVCache cache;
    generate::TransformerForward forward;
    std::optional<generate::Generator> gen;

    // With useMtp false the same constructor yields the plain decoder, so a plain and a
    // speculative session over one pair differ only in what they ask of the plan.
    Session(Pair& pair, const Tokens& prompt, std::uint32_t maxTokens, const generate::SamplingParams& sampling,
        bool useMtp, const Tokens& stops = {})
        : cache(pair.trunkCache()), forward(*pair.trunk, cache) {
        // The request asks for the model's head; the plan leaves requests MTP cannot serve out.
        speculation::Ask ask;
        ask.mtp = useMtp;
        ask.penalties = sampling.hasPenalties();
        generate::GenerateOptions options;
        options.speculation = generate::planSpeculation(ask, {.mtpHead = true}, prompt);
        // Handed over on plain runs too; whether the head drafts is settled by the plan made from
        // the ask.
        options.drafts.mtpHead = pair.head.get();
        auto made = generate::Generator::initWithOptions(forward, &pair.tok, prompt, maxTokens, sampling, stops, options);
        EXPECT_TRUE(made) << made.error().name << " " << made.error().detail;
        gen.emplace(std::move(*made));
    }

    // Null when the generator has no speculative step or one of another type, so a test that
    // relies on MTP being armed can check it here.
    generate::MtpStep* mtp() { return dynamic_cast<generate::MtpStep*>(gen->speculativeStep()); }
};

// Temperature 0 takes chance out of the choice of tokens, which is what allows two decoders to be
// compared token by token.
generate::SamplingParams greedy() {
    generate::SamplingParams s;
    s.temperature = 0.0f;
    return s;
}

// The reference text for the comparisons. An empty optional marks the end of generation; an error
// from next() also ends the loop, and the tokens gathered so far are returned.
Tokens plainTokens(Pair& pair, const Tokens& prompt, std::uint32_t n, const generate::SamplingParams& sampling) {
    Session run(pair, prompt, n, sampling, false);
    Tokens out;
    while (auto token = run.gen->next()) {
        if (!*token) break;
        out.push_back(**token);
    }
    return out;
}

// What one speculative run did, summed over its rounds. The two flags start true and are only ever
// cleared, so a single bad round shows at the end.
struct MtpOutcome {
    Tokens tokens;
    std::uint64_t rounds = 0, drafted = 0, accepted = 0;
    std::uint64_t refusedInBudget = 0;  // rounds that kept fewer drafts than the budget allowed
    bool blocksWholeWhenKept = true;    // every round that kept all n drafts gave n + 1 tokens
    bool positionsInStep = true;        // after every round the trunk holds prompt + handed-out tokens
};

// Drives the generator block by block instead of through next(), because the per-round checks need
// the block's accepted count and the change in the drafted counter around each call.
MtpOutcome mtpTokens(Pair& pair, const Tokens& prompt, std::uint32_t n, const generate::SamplingParams& sampling) {
    Session run(pair, prompt, n, sampling, true);
    EXPECT_NE(run.mtp(), nullptr);
    MtpOutcome out;
    while (!run.gen->done && out.tokens.size() < n) {
        const std::uint64_t draftedBefore = run.gen->speculation.mtpDrafted;
        // Budget left, drafted total and gate state are all read before the call. The round that
        // trips the gate therefore still counts as speculative and has its positions checked.
        const std::uint64_t room = n - run.gen->generatedCount;
        const bool speculative = !run.gen->speculation.gateTripped;
        auto block = run.gen->nextBlock();
        EXPECT_TRUE(block) << block.error().name << " " << block.error().detail;
        if (!block || !*block) break;
        const std::uint64_t drafts = run.gen->speculation.mtpDrafted - draftedBefore;
        if ((*block)->accepted == drafts && (*block)->tokens.size() != drafts + 1) out.blocksWholeWhenKept = false;
        // One token of a block is not a draft, so at most room - 1 drafts can be handed out. With
        // room 3 and 4 drafts the limit is min(4, 2) = 2: keeping 2 is a budget cut, keeping 1 is
        // a refusal.
        if ((*block)->accepted < std::min(drafts, room - 1)) ++out.refusedInBudget;
        for (std::uint32_t id : (*block)->tokens)
            if (out.tokens.size() < n) out.tokens.push_back(id);
        // (Plain steps after a tripped gate queue the next position ahead.)
        const std::uint64_t held = prompt.size() + run.gen->outputTokens.size();
        // A refused draft that was not rolled back would leave the trunk ahead of the text. With
        // the 13-token prompt and 5 tokens handed out, the position must be 18.
        if (speculative && run.forward.position() != held) out.positionsInStep = false;
        // Every layer is checked as well as the forward's position, since a rollback could miss
        // one of them. Unallocated entries are skipped, as a layer need not keep keys and values.
        for (const kv::KVEntry& e : run.cache.layers)
            if (speculative && e.allocated && e.len != held) out.positionsInStep = false;
    }
    out.rounds = run.gen->speculation.mtpRounds;
    out.drafted = run.gen->speculation.mtpDrafted;
    out.accepted = run.gen->speculation.mtpAccepted;
    return out;
}

// Works on a copy, so the preset passed in stays as it was and the helpers can be applied freely.
fixtures::MoeModelSpec quantized(fixtures::MoeModelSpec s) {
    s.quant_bits = 4;
    return s;
}
// The tests pair this trunk with a head that also sets accept_all. A residual_scale on that head
// brings refusals back, which is how the partly kept cases are made.
fixtures::MoeModelSpec acceptAll(fixtures::MoeModelSpec s) {
    s.accept_all = true;
    return s;
}

// Thirteen tokens; the position checks below count from this length.
const Tokens kPrompt = {40, 72, 101, 108, 108, 111, 44, 32, 119, 111, 114, 108, 100};

// The core property: drafting may change how many passes are needed but never the text. Both runs
// of a case share one pair, so they use the same weights.
TEST(MtpDecode, GreedyTokensEqualPlainDecoding) {
    // The random cases leave both flags false: how many drafts they keep is not asserted, only
    // that the text matches and that rounds took place.
    struct Case {
        const char* name;
        fixtures::MoeModelSpec trunk;
        fixtures::MtpHeadSpec head;
        bool everyDraftKept;
        bool someKeptSomeRefused;
    };
    const std::vector<Case> cases = {
        {"qwen3_5 random (truncate and capture)", quantized(fixtures::tinyQwen35Spec()), {}, false, false},
        {"hy_v3 random (restore and replay)", quantized(fixtures::tinyHyV3Spec()), {.hy3 = true}, false, false},
        {"qwen3_5 accept-all", acceptAll(fixtures::tinyQwen35Spec()), {.accept_all = true}, true, false},
        {"hy_v3 accept-all", acceptAll(fixtures::tinyHyV3Spec()), {.hy3 = true, .accept_all = true}, true, false},
        {"qwen3_5 random, verify-kernel shapes", fixtures::withVerifyKernelWidths(fixtures::tinyQwen35Spec()), {}, false, false},
        {"qwen3_5 partly kept", acceptAll(fixtures::tinyQwen35Spec()),
         {.accept_all = true, .residual_scale = 3.0f}, false, true},
        {"hy_v3 partly kept", acceptAll(fixtures::tinyHyV3Spec()),
         {.hy3 = true, .accept_all = true, .residual_scale = 1.5f}, false, true},
    };
    for (const Case& c : cases) {
        Pair pair(c.trunk, c.head);
        const Tokens plain = plainTokens(pair, kPrompt, 48, greedy());
        const MtpOutcome mtp = mtpTokens(pair, kPrompt, 48, greedy());
        EXPECT_EQ(mtp.tokens, plain) << c.name;
        EXPECT_TRUE(mtp.positionsInStep) << c.name;
        EXPECT_TRUE(mtp.blocksWholeWhenKept) << c.name;
        EXPECT_GT(mtp.rounds, 0u) << c.name;
        // Comparing accepted with drafted would be too strict here: the last round may draft more
        // than the budget lets it hand out, and that cut is no refusal.
        if (c.everyDraftKept) EXPECT_EQ(mtp.refusedInBudget, 0u) << c.name;
        // Both counts must be positive, or the case could pass without mixing kept and refused
        // drafts, leaving the partial rollback untried.
        if (c.someKeptSomeRefused) {
            EXPECT_GT(mtp.accepted, 0u) << c.name;
            EXPECT_GT(mtp.refusedInBudget, 0u) << c.name;
        }
    }
}

// The suppression mask hides the raw arg-max after some tokens: both decoders
// take the best unmasked token.
TEST(MtpDecode, GreedyVerificationReadsTheMaskedRows) {
    Pair pair(acceptAll(fixtures::tinyQwen35Spec()), {.accept_all = true});
    const Tokens plainUnmasked = plainTokens(pair, kPrompt, 24, greedy());
    // One entry per row of the output matrix, indexed by token id; 1 suppresses the token, 0
    // leaves it available.
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(pair.trunk->lm_head.shape(0)), 0);
    // Bans what the unmasked run chose at positions 2, 7, 12, 17 and 22. Up to the first banned
    // choice both runs share the same history, so the masked run has to part from the other there.
    for (std::size_t i = 2; i < plainUnmasked.size(); i += 5) mask[plainUnmasked[i]] = 1;
    generate::SamplingParams masked = greedy();
    masked.suppressMask = mx::array(mask.data(), {static_cast<int>(mask.size())}, mx::bool_);
    masked.hasSuppressMask = true;
    const Tokens plain = plainTokens(pair, kPrompt, 24, masked);
    // Guards the test itself: if the mask changed nothing, equality of the two decoders would say
    // nothing about masking.
    EXPECT_NE(plain, plainUnmasked);
    for (std::uint32_t id : plain) EXPECT_EQ(mask[id], 0) << id;
    // A verifier that compared drafts with the raw arg-max would keep or emit a banned token and
    // differ from the plain text here.
    EXPECT_EQ(mtpTokens(pair, kPrompt, 24, masked).tokens, plain);
}

TEST(MtpDecode, OneTokenOfBudgetHandsOutThePendingTokenOnly) {
    // The two trunks take different rollback paths, truncate and capture for the first, restore
    // and replay for the second; both must drop the draft that the budget cuts off.
    for (const bool hybrid : {true, false}) {
        Pair pair(acceptAll(hybrid ? fixtures::tinyQwen35Spec() : fixtures::tinyHyV3Spec()),
                  {.hy3 = !hybrid, .accept_all = true});
        Session run(pair, kPrompt, 1, greedy(), true);
        // Read before the block is asked for: this token is already chosen when the session starts
        // but has not been handed out.
        const std::uint32_t pending = run.gen->lastToken;
        auto block = run.gen->nextBlock();
        ASSERT_TRUE(block && *block);
        EXPECT_EQ((*block)->tokens, Tokens{pending});
        EXPECT_EQ((*block)->accepted, 0u);
        EXPECT_EQ(run.gen->speculation.mtpDrafted, 1u);  // the verify pass still ran
        // 13 prompt tokens plus the pending one make 14. A draft left behind would make it 15, in
        // the forward, in a layer or in the cache's own offset, so all three are compared.
        EXPECT_EQ(run.forward.position(), kPrompt.size() + 1);
        for (const kv::KVEntry& e : run.cache.layers)
            if (e.allocated) EXPECT_EQ(e.len, kPrompt.size() + 1);
        EXPECT_EQ(run.cache.offset, kPrompt.size() + 1);
    }
}

TEST(MtpDecode, SchemaOrLogProbabilitiesAreRefused) {
    Pair pair(fixtures::tinyQwen35Spec(), {});
    Session run(pair, kPrompt, 8, greedy(), true);
    // Set after construction, when the plan has already armed MTP, so the refusal has to come from
    // the request for a block.
    run.gen->logprobCount = 2;
    auto refused = run.gen->nextBlock();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "SpecDecodeUnsupported");
    // The refusal must come before any token is handed out.
    EXPECT_TRUE(run.gen->outputTokens.empty());
    // Requests MTP cannot serve exactly are not prepared for it.
    generate::SamplingParams penalised = greedy();
    penalised.repetitionPenalty = 1.2f;
    // The session asks for MTP, but the penalty is passed on in the ask and the plan leaves
    // speculation out.
    EXPECT_FALSE(Session(pair, kPrompt, 8, penalised, true).gen->speculates());
}

TEST(MtpDecode, ATrippedGateTakesPlainSteps) {
    base::Switches sw = base::switches();
    sw.mtp_adaptive = false;
    // Puts the previous switches back when the test ends, so the change does not leak into other
    // tests. It is set up before the sessions that must run under it.
    const base::ScopedSwitches scoped(sw);
    Pair pair(quantized(fixtures::tinyQwen35Spec()), {});
    const Tokens plain = plainTokens(pair, kPrompt, 40, greedy());
    // The budget of 40 leaves tokens to produce after the gate trips, so the change to plain steps
    // happens in the middle of the text.
    Session run(pair, kPrompt, 40, greedy(), true);
    Tokens out;
    // Capture of descriptor 2, standard error, has to start before the loop, because the message
    // is written as the gate trips.
    fixtures::OutputCapture err(2);
    while (!run.gen->speculation.gateTripped) {
        auto block = run.gen->nextBlock();
        ASSERT_TRUE(block && *block);
        out.insert(out.end(), (*block)->tokens.begin(), (*block)->tokens.end());
    }
    EXPECT_NE(err.finish().find("  mtp=disabled (windowed per-draft rate"), std::string::npos);
    EXPECT_EQ(run.gen->speculation.mtpRounds, 16u);
    // Once no more drafts follow, a state saved for undoing them has no use and must have been let
    // go.
    EXPECT_FALSE(run.mtp()->holdsPreDraft());
    const std::uint64_t rounds = run.gen->speculation.mtpRounds;
    while (out.size() < plain.size()) {
        auto block = run.gen->nextBlock();
        ASSERT_TRUE(block && *block);
        // Each block after the trip carries exactly one token and no accepted draft, and the round
        // counter checked below stands still.
        EXPECT_EQ((*block)->tokens.size(), 1u);
        EXPECT_EQ((*block)->accepted, 0u);
        out.push_back((*block)->tokens[0]);
    }
    EXPECT_EQ(run.gen->speculation.mtpRounds, rounds);
    // The text must run on across the change: a pending token lost or handed out twice at the trip
    // would shift everything after it.
    EXPECT_EQ(out, plain);
}

// A head whose confidences are NaN never extends its chain.
TEST(MtpDecode, ANanConfidenceIsADryProbe) {
    Pair pair(acceptAll(fixtures::tinyQwen35Spec()), {.accept_all = true});
    // A NaN norm weight spreads through the head's output, so no confidence it computes is a
    // usable number.
    pair.head->finalNorm = mx::full({pair.spec.hidden}, std::numeric_limits<float>::quiet_NaN(), mx::bfloat16);
    // Without a seed the planner might not try to extend in the first round, and the NaN would
    // never be looked at. The rates and their flag are set together.
    pair.head->evSeedRates.fill(0.85f);  // the planner plans extensions from the first round
    pair.head->hasEvSeed = true;
    Session run(pair, kPrompt, 16, greedy(), true);
    ASSERT_TRUE(run.gen->nextBlock());
    // The failed attempt is counted as a probe, while the extension counter stays at 0 and the
    // draft keeps its planned depth.
    EXPECT_EQ(run.mtp()->planner().dryProbes, 1u);
    EXPECT_EQ(run.gen->speculation.mtpExtRounds, 0u);
    EXPECT_EQ(run.gen->speculation.mtpDrafted, 2u);  // depth 2, maximum 4: not extended
}

TEST(MtpDecode, LearnedRatesSeedTheNextRequest) {
    // The learned rates live on the head, not in a session, so all three requests must share this
    // one pair.
    Pair pair(acceptAll(fixtures::tinyQwen35Spec()), {.accept_all = true});
    {
        Session first(pair, kPrompt, 12, greedy(), true);
        for (int i = 0; i < 7; ++i) ASSERT_TRUE(first.gen->nextBlock());
    }
    // Checked after the inner scope has closed the session, so this is what a finished request
    // leaves on the head.
    EXPECT_FALSE(pair.head->hasEvSeed);  // seven rounds are too few
    {
        Session second(pair, kPrompt, 40, greedy(), true);
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(second.gen->nextBlock());
    }
    ASSERT_TRUE(pair.head->hasEvSeed);
    // The head's drafts are kept throughout, so the learned rate climbs above 0.85.
    EXPECT_GT(pair.head->evSeedRates[0], 0.85f);
    Session third(pair, kPrompt, 40, greedy(), true);
    ASSERT_TRUE(third.gen->nextBlock());
    EXPECT_EQ(third.mtp()->planner().evRounds, 11u);  // ten from the seed, one of its own
}

// Sampled requests verify stochastically; with top-k 1 every row is one-hot,
// so whatever the drafter proposes the tokens are the greedy ones. A seed
// makes the sampled text reproducible.
TEST(MtpDecode, SampledRequestsAcceptByTheTargetRows) {
    // The scaled residual makes the head miss at times, so corrections after a refusal are
    // exercised along with accepted drafts.
    Pair pair(acceptAll(fixtures::tinyQwen35Spec()), {.accept_all = true, .residual_scale = 3.0f});
    const Tokens greedyPlain = plainTokens(pair, kPrompt, 32, greedy());
    // A temperature above 0 selects sampling, while top-k 1 leaves one candidate per row. The
    // stochastic path thus has a known answer, the greedy text.
    generate::SamplingParams oneHot;
    oneHot.temperature = 0.7f;
    oneHot.topK = 1;
    for (const bool batched : {true, false})
        for (const bool greedyDrafts : {true, false}) {
            // The switches are copied afresh in each pass, after the previous pass has restored
            // them, so the four combinations do not build on each other.
            base::Switches sw = base::switches();
            sw.mtp_batch_corr = batched;
            sw.mtp_draft_greedy = greedyDrafts;
            const base::ScopedSwitches scoped(sw);
            const MtpOutcome out = mtpTokens(pair, kPrompt, 32, oneHot);
            EXPECT_EQ(out.tokens, greedyPlain) << batched << greedyDrafts;
            EXPECT_GT(out.accepted, 0u);
        }
    generate::SamplingParams seeded;
    seeded.temperature = 0.9f;
    seeded.hasSeed = true;
    seeded.seed = 77;
    const MtpOutcome first = mtpTokens(pair, kPrompt, 32, seeded), second = mtpTokens(pair, kPrompt, 32, seeded);
    EXPECT_EQ(first.tokens, second.tokens);
    seeded.seed = 78;
    // A second seed has to change the text; otherwise the equality above would also hold if the
    // seed were ignored.
    EXPECT_NE(mtpTokens(pair, kPrompt, 32, seeded).tokens, first.tokens);
}

// The batched graph: p is each draft's target probability, a rejected
// draft's correction never repeats it, and a residual with nothing left
// draws from the target row.
TEST(MtpDecode, BatchedAcceptanceGraph) {
    // Rows over 4 tokens: row 0 puts 0.7 on the draft 1, row 1 is one-hot at
    // the draft 2 (its residual is empty), row 2 is the bonus row.
    const std::vector<float> probs = {0.1f, 0.7f, 0.2f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.25f, 0.25f, 0.25f, 0.25f};
    // One batch, three rows, four tokens: a row for each of the two drafts and the bonus row after
    // them.
    const mx::array P(probs, {1, 3, 4});
    const std::vector<mx::array> drafts = {mx::array(std::vector<std::int32_t>{1}, {1}),
                                           mx::array(std::vector<std::int32_t>{2}, {1})};
    std::vector<int> corrections(4, 0), empties(4, 0);
    for (std::uint64_t seed = 0; seed < 400; ++seed) {
        // A correction is drawn for every draft, whether or not it would be kept, so row 0 can be
        // sampled 400 times without a refusal having to occur. Each pass uses its own key.
        auto g = generate::mtpBatchedAcceptGraph(P, drafts, {}, 2, mx::random::key(seed));
        ASSERT_TRUE(g);
        const mx::array samples = g->samples;
        // MLX arrays are lazy; data() may be read only after the array has been evaluated.
        mx::eval(samples);
        ++corrections[samples.data<std::int32_t>()[0]];
        ++empties[samples.data<std::int32_t>()[1]];
        // The target probabilities do not depend on the key, so one look is enough. Without draft
        // rows there is no draft probability to return.
        if (seed == 0) {
            const mx::array p = g->targetProb;
            mx::eval(p);
            EXPECT_FLOAT_EQ(p.data<float>()[0], 0.7f);
            EXPECT_FLOAT_EQ(p.data<float>()[1], 1.0f);
            EXPECT_FALSE(g->draftProb.has_value());
        }
    }
    EXPECT_EQ(corrections[1], 0);       // never the rejected draft
    EXPECT_EQ(corrections[3], 0);       // nor a token without probability
    // Removing draft 1 from row 0 leaves 0.1 and 0.2, or 1/3 and 2/3 once rescaled. About 133 and
    // 267 of 400 draws are expected, so both bounds leave a wide margin for chance.
    EXPECT_GT(corrections[0], 70);      // 0.1 / 0.3 of the draws
    EXPECT_GT(corrections[2], 200);     // 0.2 / 0.3
    // Row 1 minus its draft is all zeros and cannot be rescaled; falling back to the target row
    // gives token 2 every time.
    EXPECT_EQ(empties[2], 400);         // the target row itself
    // Draft probability rows replace the one-hot rows.
    const std::vector<mx::array> rows = {mx::array(std::vector<float>{0.0f, 0.5f, 0.5f, 0.0f}, {1, 4}),
                                         mx::array(std::vector<float>{0.0f, 0.0f, 1.0f, 0.0f}, {1, 4})};
    auto g = generate::mtpBatchedAcceptGraph(P, drafts, rows, 2, mx::random::key(5));
    ASSERT_TRUE(g && g->draftProb);
    mx::eval(*g->draftProb);
    // The first draft is token 1, and its own row gives that token 0.5.
    EXPECT_FLOAT_EQ(g->draftProb->data<float>()[0], 0.5f);
}

// VANTOR_MTP_TRACE "1": the phase times of the first 32 rounds, reported
// at the end of the 32nd.
TEST(MtpDecode, RoundTraceEvery32Rounds) {
    base::Switches sw = base::switches();
    sw.mtp_trace = true;
    const base::ScopedSwitches scoped(sw);
    Pair pair(acceptAll(fixtures::tinyQwen35Spec()), {.accept_all = true});
    // The budget must outlast 32 rounds of several tokens each, or the report would never come
    // due.
    Session run(pair, kPrompt, 400, greedy(), true);
    fixtures::OutputCapture err(2);
    for (int round = 0; round < 31; ++round) ASSERT_TRUE(run.gen->nextBlock());
    const std::string before = err.finish();
    EXPECT_EQ(before.find("[mtp-trace]"), std::string::npos);
    // A fresh capture holds the output of the 32nd round alone, which shows the report comes
    // neither earlier nor later.
    fixtures::OutputCapture last(2);
    ASSERT_TRUE(run.gen->nextBlock());
    const std::string line = last.finish();
    EXPECT_NE(line.find("  [mtp-trace] rounds=32 avg_ms draft="), std::string::npos) << line;
    EXPECT_NE(line.find(" ext_rate="), std::string::npos) << line;
    EXPECT_EQ(run.gen->mtpTrace.rounds, 0u);  // emptied after the report
}

}  // namespace mtp_step_test
