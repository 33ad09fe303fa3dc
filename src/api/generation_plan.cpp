#include "api/generation_plan.h"

#include <fmt/format.h>

#include "base/logger.h"
#include "constrained/json_schema.h"
#include "generate/pld_index.h"

namespace api {

namespace {

base::Error refusal(std::string_view route, std::string name, std::string message, std::string_view reason) {
    base::logging::warn("{} -> 400 ({})", route, reason);
    return base::Error{std::move(name), std::move(message)};
}

// The slot's KV choices the request made (none: the server's).
scheduler::KvOverride kvOverrideOf(const PlanRequest& request) {
    scheduler::KvOverride kv;
    kv.fused = request.fusedAttention;
    if (request.kvQuant)
        kv.quant = kv_quant::Options{request.kvQuant->groupSize, static_cast<kv_quant::Scheme>(request.kvQuant->scheme),
                                     request.kvQuant->bits};
    return kv;
}

}  // namespace

bool permitDrafter(const std::optional<bool>& asked, const DraftOffer& offer, std::uint32_t topLogprobs) {
    const bool held = offer.assistant || offer.block;
    const bool byDefault = (offer.assistant && !offer.experts) || offer.block;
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

bool multiTokenPrediction(const http::RequestDefaults& defaults, const MtpOffer& offer, const PlanRequest& request) {
    const bool on = request.mtp ? *request.mtp && offer.head() : offer.head() && (!offer.experts || defaults.mtp);
    if (!on || request.schema) return false;
    if (request.topLogprobs > 0) {
        base::logging::info("  mtp=disabled (logprobs requested)");
        return false;
    }
    return true;
}

void prepareSchemaGrammar(const std::optional<std::string>& schema, bool toolsPresent) {
    if (!schema) return;
    if (toolsPresent) {
        base::logging::info("[grammar] skipped JSON schema mask while tools are available (tool calls must remain reachable)");
        return;
    }
    constrained::Arena arena;
    auto node = constrained::parseNode(arena, constrained::Json::parse(*schema, nullptr, false));
    if (!node) {
        base::logging::warn("[grammar] schema parse failed ({}); falling back to prompt-only enforcement", node.error().name);
        return;
    }
    base::logging::debug("[grammar] schema compiled; engines with a token mask enforce it while sampling");
}

PlanRequest planRequestOf(const ChatRequest& r) {
    PlanRequest p = basePlanRequest(r);
    p.topLogprobs = r.topLogprobs;
    p.schema = r.schema;
    p.toolsPresent = r.toolsPresent;
    p.reasoning = r.thinking;
    p.fusedAttention = r.kvAttn;
    p.kvQuant = r.kvQuant;
    p.promptLookup = r.pld;
    p.promptLookupAsked = r.pldExplicit;
    p.enableDrafter = r.enableDrafter;
    p.mtp = r.mtp;
    return p;
}

base::Result<GenerationPlan> planGeneration(std::string_view route, const http::RequestDefaults& defaults,
                                            const ChatEngine& engine, std::vector<std::uint32_t> prompt,
                                            const PlanRequest& request) {
    // Prompt lookup or the model's drafter, chosen where the dialect writes
    // the repetition gate's lines.
    const DraftOffer offer = engine.draftOffer();
    bool lookup = request.promptLookup, drafter = false;
    auto chooseSpeculation = [&] {
        drafter = permitDrafter(request.enableDrafter, offer, request.topLogprobs);
        if (drafter) {
            if (lookup && request.logDrafterChoice)
                base::logging::info("  pld=disabled (drafter takes priority for this request)");
            lookup = false;
            if (request.logDrafterChoice) base::logging::info("  drafter=enabled (block_size={})", offer.blockSize);
        }
        gateSpeculation(lookup, request.promptLookupAsked, drafter, request.enableDrafter.has_value(), prompt,
                        request.logGateScore);
    };
    if (request.gateBeforeLimits) chooseSpeculation();
    std::uint32_t context = engine.contextSize();
    if (context > 0 && prompt.size() > context)
        return std::unexpected(refusal(route, "PromptTooLong", contextOverflowMessage(prompt.size(), context),
                                       fmt::format("prompt {} tokens exceeds ctx_size {}", prompt.size(), context)));
    const scheduler::KvOverride kv = kvOverrideOf(request);
    if (auto fits = engine.checkPrefill(prompt.size(), kv); !fits)
        return std::unexpected(refusal(route, fits.error().name, fits.error().detail, "attention memory"));
    if (auto taken = engine.checkKv(kv); !taken) {
        std::string message = kvQuantRefusal(request.kvQuant, taken.error().detail);
        return std::unexpected(refusal(route, taken.error().name, message, message));
    }

    GenerationPlan plan;
    scheduler::SubmitRequest& s = plan.submit;
    s.sampling = request.sampling;
    if (!request.toolsPresent) s.sampling.schema = request.schema;
    s.maxTokens = clampMaxTokens(request.maxTokens, prompt.size(), context);
    s.stallTimeoutNs = std::uint64_t(defaults.timeoutSeconds) * 1'000'000'000ULL;
    s.topLogprobs = request.topLogprobs;
    s.pldDraftLen = defaults.pldDraftLen;
    s.pldKeyLen = defaults.pldKeyLen;
    const MtpOffer mtp = engine.mtpOffer();
    s.mtpOn = multiTokenPrediction(defaults, mtp, request);
    s.kv = kv;
    s.reasoningOn = request.reasoning;
    s.toolsPresent = request.toolsPresent;
    s.visionFeatures = request.media.features;
    s.mrope = request.media.mrope;
    if (request.logBudget)
        base::logging::info("  prompt={} tokens, max_gen={}, ctx={}", prompt.size(), s.maxTokens, context);
    if (!request.gateBeforeLimits) chooseSpeculation();
    // Speculative decoding is never used while log-probabilities are collected or a schema constrains sampling.
    s.promptLookupOn = lookup && request.topLogprobs == 0 && !request.schema;
    s.drafterOn = drafter && !request.schema;
    plan.streamLabel = request.streamLabel;
    plan.mtpDepth = mtp.depth;
    plan.drafterBlockSize = offer.blockSize;
    plan.prompt = std::move(prompt);
    plan.stops = request.stops;
    plan.stream = request.stream;
    return plan;
}

}  // namespace api
