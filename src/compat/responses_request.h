#pragma once
// The settings of one Responses turn read from its request body: sampling,
// output limit, stop texts, streaming and storage, the text format (JSON
// output mode and its schema), tools with the tool choice and the switches
// that decide whether tools are in force. Members of the wrong kind count as
// absent; only the top-level checks refuse the request.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_request.h"
#include "api/request_options.h"
#include "compat/responses_output_items.h"

namespace responses {

inline constexpr std::uint32_t kJsonModeDefaultLimit = 2'048;

struct TurnSettings {
    Json body;  // the request object
    bool stream = false;
    bool store = true;
    bool parallelToolCalls = true;
    std::optional<std::string> instructions;
    std::optional<std::string> previousId;
    std::string model;  // "model", else the model's type

    // Text format: JSON output mode when the type is "json_schema" or "json_object".
    bool jsonMode = false;
    std::optional<Json> schema;
    bool functionCallOutput = false;  // the input holds a function_call_output item

    std::optional<std::uint32_t> explicitLimit;
    std::uint32_t outputLimit = api::kUnlimitedTokens;  // explicit, else the mode's default
    float temperature = 1.0f;
    float topP = 1.0f;
    std::uint32_t topK = 0;
    float frequencyPenalty = 0.0f;
    float presencePenalty = 0.0f;
    std::optional<std::uint64_t> seed;
    std::vector<std::string> stops;

    bool reasoningRequested = false;
    std::optional<std::string> reasoningEffort;

    bool toolsInForce = false;
    std::string toolsJson;                   // used only while tools are in force
    std::optional<std::string> toolChoiceInstruction;

    bool pld = false;
    bool pldExplicit = false;
    std::optional<bool> mtp;  // "enable_mtp" (false for a value that is not true)
    std::optional<api::KvOption> kvQuant;
    std::optional<bool> kvAttn;
};

// A 400 "invalid_request_error" answer.
struct Refusal {
    std::string message;
    std::optional<std::string> logReason;  // logged as "POST /v1/responses -> 400 (<reason>)"
};

// The type and schema of a "response_format" alias: type "text" and no schema
// unless it is an object with a "type" member.
struct FormatAlias {
    std::string type = "text";
    std::optional<Json> schema;
};
FormatAlias parseResponseFormatAlias(const Json* responseFormat);

std::expected<TurnSettings, Refusal> readTurnSettings(std::string_view body, const api::Defaults& defaults);

}  // namespace responses
