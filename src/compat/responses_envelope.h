#pragma once
// The response object of a Responses turn: id, status, output items, the
// request's settings echoed back, usage and timings, as compact JSON with
// members in a fixed order. Built once with status "in_progress" at the start
// of a stream and once when the turn has finished.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compat/responses_output_items.h"

namespace responses {

// What the object echoes of the request, resolved once per turn.
struct ResponsesEcho {
    std::string tools;       // the five rendered echo texts
    std::string toolChoice;
    std::string text;
    std::string reasoning;
    std::string metadata;
    std::optional<std::string> previousResponseId;
    std::optional<std::string> instructions;
    bool truncationAuto = false;
    std::string serviceTier = "default";
    std::optional<std::string> safetyIdentifier;
    std::optional<std::string> promptCacheKey;
    float temperature = 1.0f;  // the values in effect for the generation
    float topP = 1.0f;
    float presencePenalty = 0.0f;
    float frequencyPenalty = 0.0f;
    std::uint32_t topLogprobs = 0;
    std::optional<std::uint32_t> maxOutputTokens;  // only an explicit limit
    std::optional<std::uint32_t> maxToolCalls;
    bool parallelToolCalls = true;
    bool store = true;
};

// The echo of a request object, with the temperature and top-p in effect.
ResponsesEcho makeEcho(const Json& body, float temperature, float topP);

std::string renderToolsEcho(const Json* tools);
std::string renderToolChoiceEcho(const Json* toolChoice);
std::string renderTextEcho(const Json& body);
std::string renderReasoningEcho(const Json& body);
std::string renderMetadataEcho(const Json& body);

// The explicit output limit: "max_output_tokens" when a positive integer;
// when that member is absent, "max_tokens" by the same rule.
std::optional<std::uint32_t> explicitOutputLimit(const Json& body);

struct EnvelopeFigures {
    std::uint32_t inputTokens = 0;
    std::uint32_t outputTokens = 0;
    std::uint32_t cachedTokens = 0;
    std::uint32_t reasoningTokens = 0;
    std::uint64_t prefillNs = 0;
    std::uint64_t decodeNs = 0;
    std::uint64_t tokenizeNs = 0;
};

struct EnvelopeState {
    std::string_view idJson;     // the response id as a JSON string
    std::string_view modelJson;  // the model name as a JSON string
    std::string_view status;     // "in_progress", "completed" or "incomplete"
    std::string_view output;     // the output array text
    bool completed = false;
    bool incomplete = false;
};

std::string buildResponsesEnvelope(const EnvelopeState& state, const EnvelopeFigures& figures,
                                   const ResponsesEcho& echo);

}  // namespace responses
