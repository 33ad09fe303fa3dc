#pragma once
// The plan of one generation, shared by every dialect: the prompt checked
// against the context and the attention memory, the token budget clamped to
// the room left, the prompt-lookup decision and the slot request.
//
//   api::PlanRequest want = ...;                     // read from the dialect's request
//   auto plan = api::planGeneration(route, defaults, engine, std::move(prompt), want);
//   if (!plan) answer 400 with plan.error().detail;  // the prompt does not fit
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_engine.h"
#include "api/request_options.h"
#include "api/vision_inputs.h"
#include "base/error.h"
#include "http/server.h"

namespace api {

// What a dialect read from its request for the plan.
struct PlanRequest {
    scheduler::SamplingOptions sampling;
    std::uint32_t maxTokens = 0;
    std::uint32_t topLogprobs = 0;      // 0: no log-probabilities
    std::optional<std::string> schema;  // constrains sampling unless tools are offered
    bool toolsPresent = false;
    bool reasoning = false;
    std::optional<bool> fusedAttention;
    std::optional<KvOption> kvQuant;
    bool promptLookup = false;          // asked for, or the server's default
    bool promptLookupAsked = false;     // the request named it explicitly
    // The request's "enable_drafter" (a value other than true counts as
    // false); absent: the model's default.
    std::optional<bool> enableDrafter;
    std::optional<bool> mtp;            // "enable_mtp" (absent: on for a dense model with a head, or under --mtp)
    std::vector<std::string> stops;
    bool stream = false;
    std::string_view streamLabel = "streaming";  // names the stream in the speculative-decoding log line
    // The plan's log lines as the dialect writes them: the budget line
    // "  prompt=<n> tokens, max_gen=<m>, ctx=<c>", the repetition gate's
    // "  spec-gate: ngram-score=…" before its verdict, and whether the gate
    // runs before the prompt is checked against the context.
    bool logBudget = true;
    bool logGateScore = true;
    // Chat completions names the drafter's choice: "  drafter=enabled
    // (block_size=<n>)", after "  pld=disabled (drafter takes priority …)".
    bool logDrafterChoice = false;
    bool gateBeforeLimits = false;
    MultimodalInputs media;  // the prompt's image and audio features and positions
};

// The plan request of any parsed request: sampling, budget, stop strings, streaming.
template <class Request>
PlanRequest basePlanRequest(const Request& r) {
    PlanRequest p;
    p.sampling = samplingOf(r);
    p.maxTokens = r.maxTokens;
    p.stops = r.stop;
    p.stream = r.stream;
    return p;
}

// The plan request of a chat request (chat completions and Messages).
PlanRequest planRequestOf(const ChatRequest& r);

struct GenerationPlan {
    std::vector<std::uint32_t> prompt;
    scheduler::SubmitRequest submit;  // its prompt span is set when it is submitted
    std::vector<std::string> stops;
    bool stream = false;
    std::uint64_t prepareNs = 0;      // rendering and tokenizing time
    std::string_view streamLabel;     // names the stream in the speculative-decoding log line
    std::uint32_t mtpDepth = 0;       // the model's head's depth, for that line
    std::uint32_t drafterBlockSize = 0;
};

// The plan for a prompt. Error "PromptTooLong" when the prompt exceeds the
// context, "AttentionMemory" when its attention would not fit,
// "KVHeadDimNotGrouped" when the model cannot take the KV quantization in
// force; the detail is the client's message (the 400 is the dialect's to write).
base::Result<GenerationPlan> planGeneration(std::string_view route, const http::RequestDefaults& defaults,
                                            const ChatEngine& engine, std::vector<std::uint32_t> prompt,
                                            const PlanRequest& request);

// Compiles a response-format schema so that a broken one is reported (the
// engines behind the scheduler sample without a token mask, so the prompt
// instruction is what enforces it); with tools offered no mask is used.
void prepareSchemaGrammar(const std::optional<std::string>& schema, bool toolsPresent);

// Whether the request may draft with the model's drafter: asked for, or by
// default for a block drafter and for an assistant drafter of a dense model;
// never with log-probabilities or on a hybrid state-space model (both logged).
bool permitDrafter(const std::optional<bool>& asked, const DraftOffer& offer, std::uint32_t topLogprobs);

// The repetition gate: prompt lookup and the drafter stay on when the request
// asked for them; switched on by default, they are turned off for prompts
// that barely repeat themselves. `logScore` writes the score line before the
// verdict.
void gateSpeculation(bool& pld, bool pldAsked, bool& drafter, bool drafterAsked, std::span<const std::uint32_t> prompt,
                     bool logScore);

// Multi-token prediction with the model's head: "enable_mtp" true turns it on
// when the model has a head; absent, it is on for a dense model with a head
// and, under --mtp, for an expert model with one. Never with a schema or
// log-probabilities (logged "  mtp=disabled (logprobs requested)").
bool multiTokenPrediction(const http::RequestDefaults& defaults, const MtpOffer& offer, const PlanRequest& request);

}  // namespace api
