#include "generate/speculation_plan.h"

#include "base/logger.h"
#include "generate/dspark_step.h"
#include "generate/pld_index.h"

namespace generate {
namespace {

using speculation::Mode;
using speculation::Plan;

// The accepted drafts per round a block drafter must yield to keep drafting.
constexpr float kBlockDrafterMinYield = 2.0f;

// Whether the request may draft with the model's drafter: asked for, or by
// default for a block drafter and for an assistant drafter of a dense model;
// never with log-probabilities or on a hybrid state-space model (both logged).
bool permitDrafter(const std::optional<bool>& asked, const SpeculationOffer& offer, std::uint32_t topLogprobs) {
    const bool held = offer.assistantDrafter || offer.blockDrafter;
    const bool byDefault = (offer.assistantDrafter && !offer.experts) || offer.blockDrafter;
    if (!asked.value_or(byDefault) || !held) return false;
    if (topLogprobs > 0) {
        base::logging::info("  drafter=disabled (logprobs requested)");
        return false;
    }
    if (offer.hybrid) {
        base::logging::info("  drafter=disabled (hybrid SSM architecture not yet supported for multi-token verify)");
        return false;
    }
    return true;
}

// The repetition gate: prompt lookup and the drafter stay on when the request
// asked for them; switched on by default, they are turned off for prompts
// that barely repeat themselves. `logScore` writes the score line before the
// verdict.
void gateSpeculation(bool& pld, bool pldAsked, bool& drafter, bool drafterAsked, std::span<const std::uint32_t> prompt,
                     bool logScore) {
    const bool gatePld = pld && !pldAsked, gateDrafter = drafter && !drafterAsked;
    if (!gatePld && !gateDrafter) return;
    constexpr double kThreshold = 0.01;
    // A score that cannot be computed lets both run.
    const double score = pld_index::ngramRepeatScore(prompt).value_or(1.0f);
    if (logScore) base::logging::info("  spec-gate: ngram-score={:.3f} (threshold={:.3f})", score, kThreshold);
    if (score >= kThreshold) return;
    if (gatePld) {
        base::logging::info("  pld=disabled (ngram-score={:.3f} < gate threshold {:.3f})", score, kThreshold);
        pld = false;
    }
    if (gateDrafter) {
        base::logging::info("  drafter=disabled (ngram-score={:.3f} < gate threshold {:.3f})", score, kThreshold);
        drafter = false;
    }
}

// Multi-token prediction with the model's head: "enable_mtp" true turns it on
// when the model has a head; absent, it is on for a dense model with a head
// and, under --mtp, for an expert model with one. Never with a schema or
// log-probabilities (logged "  mtp=disabled (logprobs requested)").
bool multiTokenPrediction(const speculation::Ask& ask, const SpeculationOffer& offer) {
    const bool on = ask.mtp ? *ask.mtp && offer.mtpHead : offer.mtpHead && (!offer.experts || ask.server.mtpForced);
    if (!on || ask.schema) return false;
    if (ask.topLogprobs > 0) {
        base::logging::info("  mtp=disabled (logprobs requested)");
        return false;
    }
    return true;
}

}  // namespace

Plan planSpeculation(const speculation::Ask& ask, const SpeculationOffer& offer, std::span<const std::uint32_t> prompt) {
    const bool mtp = multiTokenPrediction(ask, offer);
    bool lookup = ask.promptLookup;
    bool drafter = permitDrafter(ask.drafter, offer, ask.topLogprobs);
    // A DeepSeek-V4 model answers any speculative ask with its own draft
    // stages or serially: the repetition gate of prompt lookup does not apply.
    if (offer.dspark) {
        if (!lookup && !drafter) return {};
        const DsparkChoice choice = chooseDspark(ask, *offer.dspark);
        if (!choice.enabled) return {};
        return {.mode = Mode::dspark, .blockSize = offer.dspark->blockSize(), .stochastic = choice.stochastic};
    }
    if (drafter) {
        if (lookup && ask.logDrafterChoice) base::logging::info("  pld=disabled (drafter takes priority for this request)");
        lookup = false;
        if (ask.logDrafterChoice) base::logging::info("  drafter=enabled (block_size={})", offer.drafterBlockSize);
    }
    gateSpeculation(lookup, ask.promptLookupNamed, drafter, ask.drafter.has_value(), prompt, ask.logGateScore);
    // No draft is verified while log-probabilities are collected or a schema constrains sampling.
    lookup = lookup && ask.topLogprobs == 0 && !ask.schema;
    drafter = drafter && !ask.schema;
    if (ask.penalties) return {};
    if (mtp) return {.mode = Mode::mtp, .depth = offer.mtpDepth};
    if (drafter && offer.blockDrafter)
        return {.mode = Mode::blockDrafter, .blockSize = offer.drafterBlockSize, .minYield = kBlockDrafterMinYield};
    if (drafter && offer.assistantDrafter) return {.mode = Mode::assistantDrafter, .blockSize = offer.drafterBlockSize};
    if (lookup)
        return {.mode = Mode::promptLookup, .draftLength = ask.server.draftLength, .keyLength = ask.server.keyLength};
    return {};
}

}  // namespace generate
