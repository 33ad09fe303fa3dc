#include "api/generation_plan.h"

#include <fmt/format.h>

#include "base/error_names.h"
#include "base/logger.h"
#include "constrained/json_schema.h"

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
    p.speculation.promptLookup = r.pld;
    p.speculation.promptLookupNamed = r.pldExplicit;
    p.speculation.drafter = r.enableDrafter;
    p.speculation.mtp = r.mtp;
    return p;
}

speculation::Ask speculationAsk(const http::RequestDefaults& defaults, const PlanRequest& request) {
    speculation::Ask ask = request.speculation;
    ask.server = defaults.speculation;
    ask.topLogprobs = request.topLogprobs;
    ask.schema = request.schema.has_value();
    ask.penalties = request.sampling.repeatPenalty != 1.0f || request.sampling.presencePenalty != 0.0f;
    ask.greedy = request.sampling.temperature < 0.01f || request.sampling.topK == 1;
    return ask;
}

base::Result<GenerationPlan> planGeneration(std::string_view route, const http::RequestDefaults& defaults,
                                            const ChatEngine& engine, std::vector<std::uint32_t> prompt,
                                            const PlanRequest& request) {
    // The engine plans speculation where the dialect writes the repetition gate's lines.
    const speculation::Ask ask = speculationAsk(defaults, request);
    speculation::Plan speculation;
    if (request.gateBeforeLimits) speculation = engine.planSpeculation(ask, prompt);
    std::uint32_t context = engine.contextSize();
    if (context > 0 && prompt.size() > context)
        return std::unexpected(refusal(route, base::errors::kPromptTooLong, contextOverflowMessage(prompt.size(), context),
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
    const bool budgetAsked = request.maxTokens != kUnlimitedTokens || request.toolsPresent;
    s.maxTokens = clampMaxTokens(request.maxTokens, prompt.size(), context, budgetAsked);
    s.stallTimeoutNs = std::uint64_t(defaults.timeoutSeconds) * 1'000'000'000ULL;
    s.topLogprobs = request.topLogprobs;
    s.kv = kv;
    s.reasoningOn = request.reasoning;
    s.toolsPresent = request.toolsPresent;
    s.visionFeatures = request.media.features;
    s.mrope = request.media.mrope;
    if (request.logBudget)
        base::logging::info("  prompt={} tokens, max_gen={}, ctx={}", prompt.size(), s.maxTokens, context);
    if (!request.gateBeforeLimits) speculation = engine.planSpeculation(ask, prompt);
    s.speculation = speculation;
    plan.streamLabel = request.streamLabel;
    plan.prompt = std::move(prompt);
    plan.stops = request.stops;
    plan.stream = request.stream;
    return plan;
}

}  // namespace api
