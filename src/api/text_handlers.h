#pragma once
// The text routes beside chat completions: POST /v1/completions,
// POST /v1/messages, POST /tokenize and POST /detokenize, plus what their
// request readers share (the sampling fallbacks).
//
//   api::installTextHandlers(cfg.handlers, engineFor, [](http::RequestContext& ctx) {
//       return api::entryTokenizer(*ctx.lease->entry, contextSize);
//   });
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/chat_completions.h"
#include "api/chat_request.h"
#include "api/embeddings_endpoint.h"
#include "api/tokenize_endpoints.h"

namespace api {

void installTextHandlers(http::Handlers& handlers, EngineFor engineFor, TokenizerFor tokenizerFor);

// Every route handler of this folder: chat completions, the text routes and embeddings.
void installApiHandlers(http::Handlers& handlers, EngineFor engineFor, TokenizerFor tokenizerFor,
                        EmbedderFor embedderFor);

// The leased model's generation defaults and model type.
Defaults requestDefaults(http::RequestContext& ctx);
// The same with the image decoding of the engine's model, when it takes images.
Defaults requestDefaults(http::RequestContext& ctx, const ChatEngine& engine);

// Sampling fields: the request's value, else the server's or model's default, else
// 1.0 for temperature ([0, 2]) and top_p ([0, 1]) and 0 (off) for top_k.
float readTemperature(const nlohmann::json& body, const Defaults& defaults);
float readTopP(const nlohmann::json& body, const Defaults& defaults);
std::uint32_t readTopK(const nlohmann::json& body, const Defaults& defaults);
// "seed" when it is an integer.
std::optional<std::uint64_t> readSeed(const nlohmann::json& body);
// The string elements of a string or an array member, in order.
std::vector<std::string> readStrings(const nlohmann::json& body, const char* key);
// A boolean member; none when absent or of another kind.
std::optional<bool> readBool(const nlohmann::json& body, const char* key);

}  // namespace api
