// Which decoder a request's plan picks from what it asks and what the model
// holds, and the lines each choice writes.
#include "generate/speculation_plan.h"

#include <gtest/gtest.h>

#include "fixtures/output_capture.h"

namespace speculation_plan_test {

using speculation::Mode;
using Tokens = std::vector<std::uint32_t>;

// The gate scores this prompt 1.000 and the next one 0.000, on either side of its 0.010 threshold.
const Tokens kRepeats = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3};  // every trigram repeats
const Tokens kNovel = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // none does

// A plan together with what was written to standard error while it was made.
struct Planned {
    speculation::Plan plan;
    std::string log;
};

// The default prompt passes the repetition gate, so tests of other rules are not turned off by it.
Planned plan(const speculation::Ask& ask, const generate::SpeculationOffer& offer, const Tokens& prompt = kRepeats) {
    // Descriptor 2 is standard error. The capture must start before planning and finish after it,
    // which is why the log is filled in as a second step.
    fixtures::OutputCapture err(2);
    Planned out{generate::planSpeculation(ask, offer, prompt), ""};
    out.log = err.finish();
    return out;
}

// An offer with an MTP head and no drafter. The depth of 6 is the number the plan is expected to
// carry over.
generate::SpeculationOffer head(bool experts = false) { return {.mtpHead = true, .mtpDepth = 6, .experts = experts}; }

TEST(SpeculationPlan, MtpFollowsEnableMtpAndTheModelsDefault) {
    // An unset `asked` means the request said nothing, so the default decides: on for a dense
    // model, off for an expert model unless the server forces it. An explicit true or false
    // overrides that default and the server setting, but nothing turns MTP on without a head.
    struct Case {
        const char* what;
        std::optional<bool> asked;
        generate::SpeculationOffer offer;
        bool serverMtp;
        bool on;
    };
    const Case cases[] = {
        {"dense model with a head", std::nullopt, head(), false, true},
        {"expert model with a head", std::nullopt, head(true), false, false},
        {"expert model under --mtp", std::nullopt, head(true), true, true},
        {"asked for, expert model", true, head(true), false, true},
        {"asked for, no head", true, {}, true, false},
        {"refused", false, head(), true, false},
        {"no head", std::nullopt, {}, true, false},
    };
    for (const Case& c : cases) {
        // A fresh Ask per case keeps one case's settings out of the next.
        speculation::Ask ask;
        ask.server.mtpForced = c.serverMtp;
        ask.mtp = c.asked;
        const speculation::Plan p = plan(ask, c.offer).plan;
        EXPECT_EQ(p.mode, c.on ? Mode::mtp : Mode::off) << c.what;
        if (c.on) {
            EXPECT_EQ(p.depth, 6u) << c.what;
        }
    }
    // Log-probabilities turn off a head that would otherwise run by default, and the refusal is
    // logged. A schema has the same effect on the mode.
    speculation::Ask logprobs;
    logprobs.topLogprobs = 2;
    const Planned refused = plan(logprobs, head());
    EXPECT_EQ(refused.plan.mode, Mode::off);
    EXPECT_EQ(refused.log, "  mtp=disabled (logprobs requested)\n");
    speculation::Ask schema;
    schema.schema = true;
    EXPECT_EQ(plan(schema, head()).plan.mode, Mode::off);
}

// The model's head comes first, then its drafter (a block drafter before an
// assistant), then prompt lookup, with each mode's numbers.
TEST(SpeculationPlan, PrecedenceAndNumbers) {
    // Prompt lookup stays requested throughout, so it is always a candidate. Each later offer
    // drops the decoder that won before, which exposes the next in line.
    speculation::Ask ask;
    ask.promptLookup = true;
    ask.server.draftLength = 7;
    ask.server.keyLength = 2;
    const generate::SpeculationOffer both{.blockDrafter = true, .assistantDrafter = true, .drafterBlockSize = 4};
    generate::SpeculationOffer all = both;
    all.mtpHead = true;
    all.mtpDepth = 3;
    const generate::SpeculationOffer assistant{.assistantDrafter = true, .drafterBlockSize = 5};

    const speculation::Plan mtp = plan(ask, all).plan;
    EXPECT_EQ(mtp.mode, Mode::mtp);
    EXPECT_EQ(mtp.depth, 3u);
    const speculation::Plan block = plan(ask, both).plan;
    EXPECT_EQ(block.mode, Mode::blockDrafter);
    EXPECT_EQ(block.blockSize, 4u);
    // Neither the ask nor the offer sets a minimum yield; the planner supplies this value for a
    // block drafter.
    EXPECT_EQ(block.minYield, 2.0f);
    const speculation::Plan second = plan(ask, assistant).plan;
    EXPECT_EQ(second.mode, Mode::assistantDrafter);
    EXPECT_EQ(second.blockSize, 5u);
    // With an empty offer only prompt lookup remains, and its two lengths come from the server
    // settings in the ask.
    const speculation::Plan lookup = plan(ask, {}).plan;
    EXPECT_EQ(lookup.mode, Mode::promptLookup);
    EXPECT_EQ(lookup.draftLength, 7u);
    EXPECT_EQ(lookup.keyLength, 2u);
    ask.promptLookup = false;
    EXPECT_EQ(plan(ask, {}).plan.mode, Mode::off);
}

// A schema, log-probabilities or a penalty leave every decoder out; the
// drafter's refusal of log-probabilities is logged.
TEST(SpeculationPlan, WhatRulesDraftsOut) {
    const generate::SpeculationOffer offer{.blockDrafter = true, .drafterBlockSize = 4};
    speculation::Ask ask;
    // Prompt lookup and the drafter are both asked for by name and the prompt repeats, so neither
    // a default nor the gate can explain a plan that is off.
    ask.promptLookup = true;
    ask.promptLookupNamed = true;
    ask.drafter = true;
    ask.penalties = true;
    EXPECT_EQ(plan(ask, offer).plan.mode, Mode::off);
    EXPECT_EQ(plan(ask, {}).plan.mode, Mode::off);
    EXPECT_EQ(plan(ask, head()).plan.mode, Mode::off);
    // Each reason is cleared before the next is set, so every check rests on one rule.
    ask.penalties = false;
    ask.schema = true;
    EXPECT_EQ(plan(ask, offer).plan.mode, Mode::off);
    EXPECT_EQ(plan(ask, {}).plan.mode, Mode::off);
    ask.schema = false;
    ask.topLogprobs = 1;
    // The whole log is compared: prompt lookup is requested too, yet the drafter's refusal is the
    // only line written.
    const Planned drafter = plan(ask, offer);
    EXPECT_EQ(drafter.plan.mode, Mode::off);
    EXPECT_EQ(drafter.log, "  drafter=disabled (logprobs requested)\n");
    EXPECT_EQ(plan(ask, {}).plan.mode, Mode::off);
}

// The repetition gate turns off, for a prompt that barely repeats itself,
// what the request did not name; the dialect chooses whether the score line
// comes first.
TEST(SpeculationPlan, RepetitionGate) {
    speculation::Ask ask;
    // Requested but not named, so the gate still applies.
    ask.promptLookup = true;
    const Planned gated = plan(ask, {}, kNovel);
    EXPECT_EQ(gated.plan.mode, Mode::off);
    EXPECT_EQ(gated.log,
              "  spec-gate: ngram-score=0.000 (threshold=0.010)\n"
              "  pld=disabled (ngram-score=0.000 < gate threshold 0.010)\n");
    // Drops the score line only; the line saying that prompt lookup is off remains.
    ask.logGateScore = false;
    EXPECT_EQ(plan(ask, {}, kNovel).log, "  pld=disabled (ngram-score=0.000 < gate threshold 0.010)\n");
    // Naming prompt lookup bypasses the gate, so the same prompt with score 0.000 now gets it. The
    // log is empty with the score line still switched off.
    ask.promptLookupNamed = true;
    const Planned named = plan(ask, {}, kNovel);
    EXPECT_EQ(named.plan.mode, Mode::promptLookup);
    EXPECT_EQ(named.log, "");

    const generate::SpeculationOffer offer{.blockDrafter = true, .drafterBlockSize = 4};
    speculation::Ask byDefault;
    const Planned drafter = plan(byDefault, offer, kNovel);
    EXPECT_EQ(drafter.plan.mode, Mode::off);
    // Searched for rather than compared whole, so other lines such as the score may stand beside
    // it.
    EXPECT_NE(drafter.log.find("  drafter=disabled (ngram-score=0.000 < gate threshold 0.010)\n"), std::string::npos);
    // An explicit request for the drafter also bypasses the gate.
    byDefault.drafter = true;
    EXPECT_EQ(plan(byDefault, offer, kNovel).plan.mode, Mode::blockDrafter);
}

// A block drafter runs by default, an assistant drafter only on a dense
// model; a hybrid model cannot verify drafts. Chat names the choice.
TEST(SpeculationPlan, DrafterDefaultsAndChatLines) {
    // Nothing is requested for the first four plans, so the offer alone decides. The default
    // prompt passes the gate, which leaves the model kind as the reason for each result.
    speculation::Ask ask;
    EXPECT_EQ(plan(ask, {.assistantDrafter = true, .drafterBlockSize = 4}).plan.mode, Mode::assistantDrafter);
    EXPECT_EQ(plan(ask, {.assistantDrafter = true, .drafterBlockSize = 4, .experts = true}).plan.mode, Mode::off);
    EXPECT_EQ(plan(ask, {.blockDrafter = true, .drafterBlockSize = 4, .experts = true}).plan.mode, Mode::blockDrafter);
    // The log holds the refusal and no score line, although score logging is on by default: a
    // hybrid model is ruled out without reporting a gate score.
    const Planned hybrid = plan(ask, {.blockDrafter = true, .drafterBlockSize = 4, .hybrid = true});
    EXPECT_EQ(hybrid.plan.mode, Mode::off);
    EXPECT_EQ(hybrid.log, "  drafter=disabled (hybrid SSM architecture not yet supported for multi-token verify)\n");

    // Both decoders are now candidates. The drafter wins and the log says why prompt lookup lost,
    // then gives the block size from the offer, then the score of the repeating prompt. The exact
    // comparison fixes that order.
    ask.promptLookup = true;
    ask.logDrafterChoice = true;
    const Planned chat = plan(ask, {.blockDrafter = true, .drafterBlockSize = 4});
    EXPECT_EQ(chat.plan.mode, Mode::blockDrafter);
    EXPECT_EQ(chat.log,
              "  pld=disabled (drafter takes priority for this request)\n"
              "  drafter=enabled (block_size=4)\n"
              "  spec-gate: ngram-score=1.000 (threshold=0.010)\n");
}

}  // namespace speculation_plan_test
