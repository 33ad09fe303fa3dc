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

}  // namespace

bool gatePromptLookup(bool on, bool explicitlyAsked, std::span<const std::uint32_t> prompt) {
    if (!on || explicitlyAsked) return on;
    constexpr double kThreshold = 0.01;
    // A score that cannot be computed lets prompt lookup run.
    const double score = pld_index::ngramRepeatScore(prompt).value_or(1.0f);
    base::logging::info("  spec-gate: ngram-score={:.3f} (threshold={:.3f})", score, kThreshold);
    if (score >= kThreshold) return true;
    base::logging::info("  pld=disabled (ngram-score={:.3f} < gate threshold {:.3f})", score, kThreshold);
    return false;
}

bool multiTokenPrediction(const http::RequestDefaults& defaults, const MtpOffer& offer, const PlanRequest& request) {
    const bool on = request.mtp ? *request.mtp && offer.head : offer.head && (!offer.experts || defaults.mtp);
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
    p.mtp = r.mtp;
    return p;
}

base::Result<GenerationPlan> planGeneration(std::string_view route, const http::RequestDefaults& defaults,
                                            const ChatEngine& engine, std::vector<std::uint32_t> prompt,
                                            const PlanRequest& request) {
    std::uint32_t context = engine.contextSize();
    if (context > 0 && prompt.size() > context)
        return std::unexpected(refusal(route, "PromptTooLong", contextOverflowMessage(prompt.size(), context),
                                       fmt::format("prompt {} tokens exceeds ctx_size {}", prompt.size(), context)));
    if (auto message = engine.checkAttentionMemory(prompt.size(), request.kvQuant))
        return std::unexpected(refusal(route, "AttentionMemory", std::move(*message), "attention memory"));

    GenerationPlan plan;
    scheduler::SubmitRequest& s = plan.submit;
    s.sampling = request.sampling;
    if (!request.toolsPresent) s.sampling.schema = request.schema;
    s.maxTokens = clampMaxTokens(request.maxTokens, prompt.size(), context);
    s.stallTimeoutNs = std::uint64_t(defaults.timeoutSeconds) * 1'000'000'000ULL;
    s.topLogprobs = request.topLogprobs;
    // Speculative decoding is never used while log-probabilities are collected or a schema constrains sampling.
    bool lookup = gatePromptLookup(request.promptLookup, request.promptLookupAsked, prompt);
    s.promptLookupOn = lookup && request.topLogprobs == 0 && !request.schema;
    s.pldDraftLen = defaults.pldDraftLen;
    s.pldKeyLen = defaults.pldKeyLen;
    s.mtpOn = multiTokenPrediction(defaults, engine.mtpOffer(), request);
    s.kv.fused = request.fusedAttention;
    if (request.kvQuant)
        s.kv.quant = kv_quant::Options{request.kvQuant->groupSize, static_cast<kv_quant::Scheme>(request.kvQuant->scheme),
                                       request.kvQuant->bits};
    s.reasoningOn = request.reasoning;
    s.toolsPresent = request.toolsPresent;
    base::logging::info("  prompt={} tokens, max_gen={}, ctx={}", prompt.size(), s.maxTokens, context);
    if (s.promptLookupOn)
        base::logging::info("  pld=enabled ({}draft_len={}, key_len={})",
                            request.stream ? fmt::format("{}, ", request.streamLabel) : "", s.pldDraftLen,
                      s.pldKeyLen);
    plan.prompt = std::move(prompt);
    plan.stops = request.stops;
    plan.stream = request.stream;
    plan.stopEndsGeneration = request.stopEndsGeneration;
    return plan;
}

}  // namespace api
