// MTP depth caps, cost records, the round planner, both depth controllers,
// the acceptance seed, and the tensor-op cost profile decision.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "base/logger.h"
#include "base/switches.h"
#include "fixtures/output_capture.h"
#include "generate/mtp.h"
#include "generate/mtp_planner.h"
#include "mx/ops.h"
#include "transformer/nax_profile.h"

namespace mtp_planner_test {

using generate::MtpPlanner;
using generate::MtpRoundPlan;

// Starts from the switches in force and changes one field, so an override from an enclosing scope
// survives when the result is handed to a ScopedSwitches.
base::Switches withAdaptive(bool on) {
    base::Switches sw = base::switches();
    sw.mtp_adaptive = on;
    return sw;
}

TEST(MtpPlanner, DepthCaps) {
    struct Case {
        std::uint32_t requested;
        std::uint8_t profile;
        bool adaptive;
        std::uint32_t cap;
    };
    // A request above zero is kept up to 8, so 12 becomes 8 while 5 and 4 pass unchanged. Zero
    // asks for the default, which depends on the mode: 3 with a fixed depth, 6 with adaptive
    // planning on profile 0, and 8 with it on profiles 1 to 3.
    const std::vector<Case> cases = {{12, 0, true, 8}, {5, 2, true, 5}, {0, 0, false, 3}, {4, 0, false, 4},
                                     {0, 2, true, 8},  {0, 1, true, 8}, {0, 3, true, 8},  {0, 0, true, 6}};
    for (const Case& c : cases) {
        // Built inside the loop so that each case has its own mode and the earlier switches are
        // back before the next one.
        const base::ScopedSwitches scoped(withAdaptive(c.adaptive));
        EXPECT_EQ(generate::resolveMtpDepthCapForProfile(c.requested, c.profile), c.cap)
            << c.requested << " " << int(c.profile) << " " << c.adaptive;
    }
}

TEST(MtpPlanner, CostRecords) {
    const generate::MtpCosts none = generate::mtpCostPreset(0), q4g64 = generate::mtpCostPreset(3);
    // Positions 1-3 at the base rate, then the wide rate; the tail from 7.
    EXPECT_FLOAT_EQ(none.positionCost(3), 0.2f);
    EXPECT_FLOAT_EQ(none.positionCost(4), 0.34f);
    EXPECT_FLOAT_EQ(none.positionCost(8), 0.34f);
    EXPECT_FLOAT_EQ(q4g64.positionCost(2), 0.095f);
    EXPECT_FLOAT_EQ(q4g64.positionCost(6), 0.22f);
    EXPECT_FLOAT_EQ(q4g64.positionCost(7), 0.025f);
    EXPECT_FLOAT_EQ(generate::mtpCostPreset(1).positionCost(7), 0.1f);

    // Spaces around the numbers are accepted. The first number is added to the rate of the
    // position: position 2 costs 0.05 + 0.2 = 0.25, and position 7 costs 0.05 + 0.3 = 0.35. A zero
    // in the last place is valid and means the wide rate continues.
    auto parsed = generate::parseMtpEvCosts(" 0.05 ,0.2, 0.3 , 0 ");
    ASSERT_TRUE(parsed);
    EXPECT_FLOAT_EQ(parsed->positionCost(2), 0.25f);
    EXPECT_FLOAT_EQ(parsed->positionCost(7), 0.35f);  // no tail rate
    // There must be exactly four finite numbers. A zero is refused in the first place although it
    // is accepted in the last.
    for (const char* bad : {"0.1,0.1,0.1", "0.1,0.1,0.1,0,1", "0,0.1,0.1,0", "0.1,0.1,0.1,-1", "0.1,x,0.1,0",
                            "0.1,inf,0.1,0", "0.1,nan,0.1,0", "0.1,,0.1,0", ""})
        EXPECT_FALSE(generate::parseMtpEvCosts(bad)) << bad;

    base::Switches sw = base::switches();
    // A valid override replaces the preset of whatever profile is asked for, so profile 2 gives
    // 0.05 + 0.2 = 0.25 at position 1.
    sw.mtp_ev_costs = "0.05,0.2,0.3,0";
    {
        const base::ScopedSwitches scoped(sw);
        EXPECT_FLOAT_EQ(generate::mtpCostsFor(2).positionCost(1), 0.25f);
    }
    // With three numbers the override does not parse, and the lookup falls back to the preset of
    // profile 2, whose first position costs 0.11.
    sw.mtp_ev_costs = "0.05,0.2,0.3";
    const base::ScopedSwitches scoped(sw);
    EXPECT_FLOAT_EQ(generate::mtpCostsFor(2).positionCost(1), 0.11f);
}

// Ten recorded rounds are what moves a planner from the windowed controller to expected-value
// planning. The acceptance rates keep their starting value of 0.85 at each position, which the
// worked numbers in the tests below depend on.
MtpPlanner plannerAfterWarmup(std::uint32_t cap, std::uint32_t evDepth) {
    MtpPlanner p(cap, generate::mtpCostPreset(0));
    p.evRounds = 10;
    p.evDepth = evDepth;
    return p;
}

// The best depth maximises expected tokens over cost. With rates of 0.85 and preset 0, depth 2
// gives (1 + 0.85 + 0.7225) / 1.4 = 1.84, depth 3 gives 3.1866 / 1.6 = 1.99, and depth 4 gives
// 3.7086 / 1.94 = 1.91, so depth 3 wins.
TEST(MtpPlanner, ExpectedValuePlans) {
    const base::ScopedSwitches scoped(withAdaptive(true));
    MtpPlanner from1 = plannerAfterWarmup(6, 1);
    MtpRoundPlan plan = from1.roundPlan();
    // The best depth is 3, but a plan climbs by at most one from the previous depth, so a start at
    // 1 gives 2.
    EXPECT_EQ(plan.depth, 2u);
    EXPECT_EQ(plan.maximum, 4u);
    // Going from 2 to 4 drafts costs 0.2 + 0.34 = 0.54, which at 1.8375 tokens per unit of cost
    // must bring 0.992 tokens. The two extra drafts bring 0.85 + 0.7225 = 1.5725 if the earlier
    // ones hold, so those must hold with probability 0.992 / 1.5725 = 0.631.
    EXPECT_NEAR(plan.logThreshold, std::log(0.631f), 2e-3f);
    EXPECT_EQ(from1.evDepth, 2u);

    // Climbing is limited to one step but falling is not: 2 rises to 3, and 5 drops straight to 3.
    for (std::uint32_t depth : {2u, 5u}) {
        MtpPlanner p = plannerAfterWarmup(6, depth);
        plan = p.roundPlan();
        EXPECT_EQ(plan.depth, 3u) << depth;
        EXPECT_EQ(plan.maximum, 5u);
        // The same sum for drafts 4 and 5, both at the wide rate: 0.68 × 1.9916 / 1.5725 = 0.861.
        EXPECT_NEAR(plan.logThreshold, std::log(0.861f), 2e-3f);
    }
    // Low rates: depth 1; the extension of one draft pays only above ratio 1.1.
    MtpPlanner low = plannerAfterWarmup(6, 1);
    // Depth 1 gives 1.1 / 1.2 = 0.92 and depth 2 gives 1.11 / 1.4 = 0.79. Depth 1 is planned even
    // though its ratio is below 1; stopping altogether is left to the gate in the update methods.
    low.acceptRates.fill(0.1f);
    plan = low.roundPlan();
    EXPECT_EQ(plan.depth, 1u);
    EXPECT_EQ(plan.maximum, 1u);
    // When maximum equals depth there is no extension to decide on, and the threshold stays at 0.
    EXPECT_EQ(plan.logThreshold, 0.0f);
    // At the cap no extension is planned past it.
    MtpPlanner capped = plannerAfterWarmup(2, 1);
    capped.acceptRates.fill(0.99f);
    plan = capped.roundPlan();
    EXPECT_EQ(plan.depth, 2u);
    EXPECT_EQ(plan.maximum, 2u);
    // Before ten rounds, and without adaptive planning, the fixed depth.
    MtpPlanner early(6, generate::mtpCostPreset(0));
    // A new planner has no recorded rounds, so the plan copies the windowed controller's depth and
    // ignores the acceptance rates.
    early.depth = 4;
    plan = early.roundPlan();
    EXPECT_EQ(plan.depth, 4u);
    EXPECT_EQ(plan.maximum, 4u);
    const base::ScopedSwitches fixed(withAdaptive(false));
    MtpPlanner off = plannerAfterWarmup(6, 1);
    // The fixed depth is clamped to the cap, 9 to 6, and the result is also written to evDepth,
    // replacing the 1 set by the helper.
    off.depth = 9;
    plan = off.roundPlan();
    EXPECT_EQ(plan.depth, 6u);
    EXPECT_EQ(off.evDepth, 6u);
}

TEST(MtpPlanner, FailingProbesRestTheExtension) {
    const base::ScopedSwitches scoped(withAdaptive(true));
    MtpPlanner p = plannerAfterWarmup(6, 2);
    // Reaching K dry probes cancels the extension in this very plan. The probe count restarts at
    // zero and 31 further rounds are left to rest, 32 with this one.
    p.dryProbes = 16;  // K = 16 without live costs
    MtpRoundPlan plan = p.roundPlan();
    EXPECT_EQ(plan.maximum, plan.depth);
    EXPECT_EQ(p.extCooldown, 31u);
    EXPECT_EQ(p.dryProbes, 0u);
    // Each plan uses up one round of the rest. The base depth stays at 3 throughout, and the
    // extension to 5 returns on the first plan after it.
    for (int i = 0; i < 31; ++i) EXPECT_EQ(p.roundPlan().maximum, 3u);
    EXPECT_EQ(p.roundPlan().maximum, 5u);
    // Live costs: K = round(0.3 / (probe / round)) within 3 … 16.
    MtpPlanner live = plannerAfterWarmup(6, 2);
    // 0.3 / (1 / 10) = 3, so three dry probes are already enough to stop the extension.
    live.probeMsEma = 1.0f;
    live.roundMsEma = 10.0f;  // K = 3
    live.dryProbes = 3;
    EXPECT_EQ(live.roundPlan().maximum, 3u);
    MtpPlanner wide = plannerAfterWarmup(6, 2);
    // 0.3 / (0.1 / 2) = 6, so five dry probes are one short and the extension stays.
    wide.probeMsEma = 0.1f;
    wide.roundMsEma = 2.0f;  // K = 6
    wide.dryProbes = 5;
    EXPECT_EQ(wide.roundPlan().maximum, 5u);
    // Same times and probe count as the first live case, which rested. The cleared flag is the
    // sole difference, so K is 16 and the extension stays.
    MtpPlanner seeded = plannerAfterWarmup(6, 2);
    seeded.probeMsEma = 1.0f;
    seeded.roundMsEma = 10.0f;
    seeded.liveCosts = false;  // K = 16 whatever the times
    seeded.dryProbes = 3;
    EXPECT_EQ(seeded.roundPlan().maximum, 5u);
    // Copied while adaptive planning is switched on, so the nested scope turns off the dry-probe
    // limit and leaves the planning mode alone.
    base::Switches sw = base::switches();
    sw.mtp_ext_dry = false;
    const base::ScopedSwitches noLimit(sw);
    MtpPlanner unlimited = plannerAfterWarmup(6, 2);
    unlimited.dryProbes = 100;
    EXPECT_EQ(unlimited.roundPlan().maximum, 5u);
}

TEST(MtpPlanner, ExpectedValueUpdateLearnsPerPosition) {
    const base::ScopedSwitches scoped(withAdaptive(true));
    MtpPlanner p = plannerAfterWarmup(6, 3);
    // Each known outcome moves its rate by a weight of 0.15: a kept draft gives 0.85 × 0.85 + 0.15
    // = 0.8725, a refused one 0.85 × 0.85 = 0.7225. Drafts after the first refusal were never
    // judged, so the fourth rate must not move.
    p.updateEvRound(4, 2);  // drafts 1, 2 kept, 3 refused, 4 unknown
    EXPECT_FLOAT_EQ(p.acceptRates[0], 0.85f + 0.15f * 0.15f);
    EXPECT_FLOAT_EQ(p.acceptRates[1], 0.85f + 0.15f * 0.15f);
    EXPECT_FLOAT_EQ(p.acceptRates[2], 0.85f * 0.85f);
    EXPECT_FLOAT_EQ(p.acceptRates[3], 0.85f);
    // Eight drafts exceed this planner's cap of 6, yet the eighth position still learns: the rates
    // are kept for eight positions whatever the cap.
    p.updateEvRound(8, 8);
    EXPECT_FLOAT_EQ(p.acceptRates[7], 0.85f + 0.15f * 0.15f);
    EXPECT_EQ(p.evRounds, 12u);
}

TEST(MtpPlanner, WindowedGateTripsAtTheSixteenthRefusedRound) {
    const base::ScopedSwitches scoped(withAdaptive(false));
    MtpPlanner p(3, generate::mtpCostPreset(0));
    // The gate waits for sixteen rounds even when nothing is accepted. Depth is already at its
    // floor of 1, so the refusals cannot lower it further.
    for (int round = 1; round <= 15; ++round) {
        ASSERT_FALSE(p.updateDepth(1, 0)) << round;
        EXPECT_EQ(p.depth, 1u);
    }
    // Started after the loop so that it catches descriptor 2, standard error, for the tripping
    // round alone. The text must be read with finish before it is compared.
    fixtures::OutputCapture err(2);
    EXPECT_TRUE(p.updateDepth(1, 0));
    EXPECT_EQ(err.finish(), "  mtp=disabled (windowed per-draft rate 0.00 < 0.20 at depth 1)\n");
}

TEST(MtpPlanner, WindowedDepthFallsAndRises) {
    MtpPlanner p(3, generate::mtpCostPreset(0));
    p.depth = 3;
    // One fully refused round is not enough to lower the depth; the window needs six rounds first.
    for (int round = 1; round <= 5; ++round) p.updateDepth(3, 0);
    EXPECT_EQ(p.depth, 3u);
    p.updateDepth(3, 0);  // the sixth
    EXPECT_EQ(p.depth, 2u);
    EXPECT_EQ(p.raiseCooldown, 32u);
    // The change of depth restarted the window, so the rounds at depth 3 do not count towards the
    // next fall.
    for (int round = 1; round <= 5; ++round) p.updateDepth(2, 0);
    EXPECT_EQ(p.depth, 2u);
    p.updateDepth(2, 0);  // six after the change
    EXPECT_EQ(p.depth, 1u);
    // Every draft kept from here on: no rise while cooling down (31 more
    // updates), none with fewer than 8 rounds in the window.
    int risenAt = 0;
    for (int round = 1; round <= 40 && risenAt == 0; ++round) {
        p.updateDepth(1, 1);
        if (p.depth == 2) risenAt = round;
    }
    // The second fall set the cooldown to 32 again. Updates 1 to 31 run it down, and update 32 may
    // raise, since the window by then holds more than 8 rounds.
    EXPECT_EQ(risenAt, 32);
    // Rises need 8 rounds in the window once the cooldown is over.
    MtpPlanner q(3, generate::mtpCostPreset(0));
    // A new planner starts at depth 1 without a cooldown, so the size of the window is all that
    // delays the rise.
    for (int round = 1; round <= 7; ++round) q.updateDepth(1, 1);
    EXPECT_EQ(q.depth, 1u);
    q.updateDepth(1, 1);
    EXPECT_EQ(q.depth, 2u);
}

TEST(MtpPlanner, ExpectedValueGateAtDepthOne) {
    const base::ScopedSwitches scoped(withAdaptive(true));
    MtpPlanner p = plannerAfterWarmup(6, 1);
    // Three first-draft acceptances in sixteen depth-1 rounds: 3/16 < 0.2.
    for (int round = 1; round <= 15; ++round) ASSERT_FALSE(p.updateEvRound(1, round <= 3 ? 1 : 0)) << round;
    // The sixteenth round completes the count: 3 / 16 = 0.1875, printed as 0.19.
    fixtures::OutputCapture err(2);
    EXPECT_TRUE(p.updateEvRound(1, 0));
    EXPECT_EQ(err.finish(), "  mtp=disabled (EV: depth-1 first-draft rate 0.19 < 0.20)\n");
    // Four of sixteen pass; a deeper round restarts the count.
    MtpPlanner q = plannerAfterWarmup(6, 1);
    // 4 / 16 = 0.25 is above the limit of 0.20, so the sixteenth round does not trip the gate.
    for (int round = 1; round <= 16; ++round) EXPECT_FALSE(q.updateEvRound(1, round <= 4 ? 1 : 0));
    MtpPlanner r = plannerAfterWarmup(6, 1);
    for (int round = 1; round <= 15; ++round) r.updateEvRound(1, 0);
    // Set by hand because no plan is made here. The round that would have been the sixteenth is at
    // depth 2, so it clears the window instead of tripping the gate.
    r.evDepth = 2;
    EXPECT_FALSE(r.updateEvRound(2, 0));
    EXPECT_EQ(r.windowCount, 0u);
}

TEST(MtpPlanner, TheFirstTenRoundsUseTheWindowedController) {
    const base::ScopedSwitches scoped(withAdaptive(true));
    MtpPlanner p(6, generate::mtpCostPreset(0));
    for (int round = 1; round <= 9; ++round) p.updateEvRound(1, 1);
    EXPECT_EQ(p.depth, 2u);  // raised by the windowed rule at the eighth round
    EXPECT_GT(p.windowCount, 0u);
    // The tenth round ends the warmup and empties the window. Both controllers count in it, so the
    // depth-1 gate would otherwise start with rounds from the windowed phase.
    p.updateEvRound(1, 1);
    EXPECT_EQ(p.evRounds, 10u);
    EXPECT_EQ(p.windowCount, 0u);
}

TEST(MtpPlanner, SeedCarriesRatesToTheNextRequest) {
    mtp::MtpModel head;
    MtpPlanner first(6, generate::mtpCostPreset(0));
    first.acceptRates.fill(0.5f);
    // Out of range on purpose, to show that the stored depth comes back limited to 8.
    first.evDepth = 12;
    first.storeSeed(head);
    EXPECT_TRUE(head.hasEvSeed);
    MtpPlanner next(6, generate::mtpCostPreset(0));
    next.takeSeed(head);
    // A seeded planner counts as past its warmup, so the next request plans by expected value from
    // its first round. The depth of 8 is above this planner's own cap of 6, so the seed is not cut
    // to the cap here.
    EXPECT_EQ(next.evRounds, 10u);
    EXPECT_EQ(next.evDepth, 8u);
    EXPECT_FLOAT_EQ(next.acceptRates[5], 0.5f);
}

// ---- tensor-op cost profile ---------------------------------------------------

transformer::NaxTrunkFacts calibratedFacts() {
    // A set of facts that passes, for each test to spoil or vary. The sizes must agree with each
    // other: 5120 inputs at 4 bits fill 5120 × 4 / 32 = 640 packed columns, 5120 is a multiple of
    // 256, and 248320 rows are a multiple of 32.
    transformer::NaxTrunkFacts f;
    f.configQuant = {4, 64, 0};
    f.headQuant = {4, 64, 0};
    f.hiddenSize = 5120;
    f.headRows = 248320;
    f.headPackedCols = 640;
    f.minVerifyRows = 8;
    f.calibrated = f.trunkFlag = f.headWeightPresent = f.headScalesPresent = f.headBiasesPresent = true;
    f.headMatchesConfig = f.verifyEnabled = f.laneOn = f.laneAvailable = true;
    return f;
}

TEST(MtpCostProfile, TheDecisionNeedsEveryFact) {
    EXPECT_TRUE(transformer::mtpNaxProfileEnabledFrom(calibratedFacts()));
    using Change = std::function<void(transformer::NaxTrunkFacts&)>;
    // Each entry spoils the passing facts in one respect. For the 256 rule the width becomes 5248
    // and the columns move with it, 5248 × 4 / 32 = 656, so that the column check still holds and
    // the alignment alone refuses.
    const std::vector<std::pair<const char*, Change>> refusals = {
        {"not calibrated", [](auto& f) { f.calibrated = false; }},
        {"no trunk flag", [](auto& f) { f.trunkFlag = false; }},
        {"no head scales", [](auto& f) { f.headScalesPresent = false; }},
        {"no head biases", [](auto& f) { f.headBiasesPresent = false; }},
        {"head weight absent", [](auto& f) { f.headWeightPresent = false; }},
        {"head layout", [](auto& f) { f.headMatchesConfig = false; }},
        {"8-bit configuration", [](auto& f) { f.configQuant.bits = 8; }},
        {"head group 32", [](auto& f) { f.headQuant.group = 32; }},
        {"head mxfp4", [](auto& f) { f.headQuant.mode = 2; }},
        {"hidden not a multiple of 8", [](auto& f) { f.hiddenSize = 5124; }},
        {"packed columns", [](auto& f) { f.headPackedCols = 641; }},
        {"hidden not a multiple of 256", [](auto& f) { f.hiddenSize = 5376 - 128; f.headPackedCols = 656; }},
        {"511 rows", [](auto& f) { f.headRows = 511; }},
        {"rows not a multiple of 32", [](auto& f) { f.headRows = 248336 - 8; }},
        {"verify kernels off", [](auto& f) { f.verifyEnabled = false; }},
        {"minimum rows 9", [](auto& f) { f.minVerifyRows = 9; }},
        {"lane off", [](auto& f) { f.laneOn = false; }},
        {"lane missing", [](auto& f) { f.laneAvailable = false; }},
    };
    for (const auto& [name, change] : refusals) {
        // Fresh facts for each entry, so one change cannot hide behind an earlier one.
        transformer::NaxTrunkFacts f = calibratedFacts();
        change(f);
        EXPECT_FALSE(transformer::mtpNaxProfileEnabledFrom(f)) << name;
    }
    // The minimum row count is an upper limit, not an exact match: 2 and 8 pass, while 9 is
    // refused above.
    for (std::int32_t rows : {2, 8}) {
        transformer::NaxTrunkFacts f = calibratedFacts();
        f.minVerifyRows = rows;
        EXPECT_TRUE(transformer::mtpNaxProfileEnabledFrom(f)) << rows;
    }
    transformer::NaxTrunkFacts f = calibratedFacts();
    // 512 is the smallest head accepted, next to the refused 511, and it is also a multiple of 32.
    f.headRows = 512;
    EXPECT_TRUE(transformer::mtpNaxProfileEnabledFrom(f));
}

model::ModelConfig calibratedConfig() {
    model::ModelConfig c;
    c.model_type = "qwen3_5_moe";
    c.num_experts = 0;
    c.hidden_size = 5120;
    c.intermediate_size = 17408;
    c.num_hidden_layers = 64;
    c.vocab_size = 248320;
    c.num_attention_heads = 24;
    c.num_key_value_heads = 4;
    c.head_dim = 256;
    c.full_attention_interval = 4;
    c.linear_num_key_heads = 16;
    c.linear_num_value_heads = 48;
    c.linear_key_head_dim = 128;
    c.linear_value_head_dim = 128;
    c.attn_output_gate = true;
    c.tie_word_embeddings = false;
    return c;
}

TEST(MtpCostProfile, CalibratedConfiguration) {
    EXPECT_TRUE(transformer::mtpNaxCalibratedModelFrom(calibratedConfig(), 248320));
    // The second argument is compared exactly, so one row more than the configured 248320 is
    // refused.
    EXPECT_FALSE(transformer::mtpNaxCalibratedModelFrom(calibratedConfig(), 248321));
    using Change = std::function<void(model::ModelConfig&)>;
    // Each change replaces one value with another plausible one, so a near relative of the
    // calibrated model must not get its cost profile.
    const std::vector<Change> changes = {
        [](auto& c) { c.model_type = "qwen3_5_moe_text"; }, [](auto& c) { c.num_experts = 1; },
        [](auto& c) { c.hidden_size = 4096; },              [](auto& c) { c.num_hidden_layers = 48; },
        [](auto& c) { c.head_dim = 128; },                  [](auto& c) { c.linear_num_value_heads = 32; },
        [](auto& c) { c.attn_output_gate = false; },        [](auto& c) { c.tie_word_embeddings = true; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        model::ModelConfig c = calibratedConfig();
        changes[i](c);
        EXPECT_FALSE(transformer::mtpNaxCalibratedModelFrom(c, 248320)) << i;
    }
}

// A packed projection of `rows` outputs and `in` inputs.
struct Packed {
    mx::array w, s, b;
};
// Builds arrays whose shapes follow the packing: 320 inputs at 4 bits in groups of 64 give 40
// words and 5 groups per row. Zeros will do, because the expected results here differ by shape and
// element type alone.
Packed packed(int rows, int in, int bits, int group) {
    return {mx::zeros({rows, in * bits / 32}, mx::uint32), mx::zeros({rows, in / group}, mx::bfloat16),
            mx::zeros({rows, in / group}, mx::bfloat16)};
}

TEST(MtpCostProfile, ProjectionLayouts) {
    struct Case {
        int rows, in, bits, group;
        bool matches;
    };
    // The alignment rule depends on rows, bits and group together, so the cases sit on both sides
    // of each boundary. At 512 rows and 4 bits, an input of 320 fails because 320 is not a
    // multiple of 256.
    const std::vector<Case> cases = {
        {511, 320, 4, 64, true},     // below 512 rows any widths
        {512, 512, 4, 64, true},     // aligned
        {512, 320, 4, 64, false},    // input width not a multiple of 256
        {544, 512, 4, 64, true},     {520, 512, 4, 64, false},  // rows not a multiple of 32
        {8192, 320, 6, 32, true},    // 6 bits, group 32: no alignment needed
        {8200, 320, 6, 64, false},   // 6 bits, group 64, 5,120 rows or more: aligned only
        {8192, 512, 6, 64, true},    {4096, 320, 5, 64, true},  // below 5,120 rows
        {1024, 512, 8, 64, true},
    };
    for (const Case& c : cases) {
        const Packed p = packed(c.rows, c.in, c.bits, c.group);
        EXPECT_EQ(transformer::mtpNaxAffineProjectionMatchesQuant(p.w, p.s, p.b, c.in, c.rows, c.bits, c.group, 0),
                  c.matches)
            << c.rows << "x" << c.in << " " << c.bits << "/" << c.group;
    }
    // At 64 rows the alignment rule does not apply, so each refusal below comes from the one
    // argument that disagrees with the arrays.
    const Packed p = packed(64, 256, 4, 64);
    EXPECT_FALSE(transformer::mtpNaxAffineProjectionMatchesQuant(p.w, p.s, {}, 256, 64, 4, 64, 0));
    // 8 bits would need 256 × 8 / 32 = 64 words per row, but the array has 32.
    EXPECT_FALSE(transformer::mtpNaxAffineProjectionMatchesQuant(p.w, p.s, p.b, 256, 64, 8, 64, 0));
    // Groups of 32 would need 8 scales per row, but the array has 4.
    EXPECT_FALSE(transformer::mtpNaxAffineProjectionMatchesQuant(p.w, p.s, p.b, 256, 64, 4, 32, 0));
    // The shape is right and the element type is not: float16 scales do not pass for bfloat16.
    EXPECT_FALSE(transformer::mtpNaxAffineProjectionMatchesQuant(p.w, mx::astype(p.s, mx::float16), p.b, 256, 64, 4,
                                                                 64, 0));
    EXPECT_FALSE(transformer::mtpNaxAffineProjectionMatchesQuant(p.w, p.s, p.b, 256, 32, 4, 64, 0));
    // The head's own projection check is the same without the alignment rule.
    const Packed big = packed(512, 320, 4, 64);
    // The same 512 by 320 layout at 4 bits is refused in the table above for its width.
    EXPECT_TRUE(mtp::m5NaxQLinearMatches({big.w, big.s, big.b, {}}, 320, 512, 4, 64));
    EXPECT_FALSE(mtp::m5NaxQLinearMatches({big.w, big.s, {}, {}}, 320, 512, 4, 64));
    // A norm weight must match in both element type and length; the next two checks break one at a
    // time.
    EXPECT_TRUE(mtp::m5NaxNormMatches(mx::zeros({64}, mx::bfloat16), 64));
    EXPECT_FALSE(mtp::m5NaxNormMatches(mx::zeros({64}, mx::float32), 64));
    EXPECT_FALSE(mtp::m5NaxNormMatches(mx::zeros({64}, mx::bfloat16), 63));
}

}  // namespace mtp_planner_test
