#pragma once
// Request routing: the gates, the fixed routes that need no model, and the
// model stage (model id from the body, LAN proxy, the unknown-model and
// text-generation refusals, load through the backend, dispatch to the
// handler, release).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/server.h"

namespace http {

// The API-key gate, run on the request head before its body is read: false
// when it answered 401.
base::Result<bool> apiKeyGate(ServerState& state, Conn& conn, const Request& head);

// Runs the LAN gate and answers a request that passed the API-key gate.
base::Result<void> route(ServerState& state, Conn& conn, const Request& request);

// Runs a request carried inside another one (a turn of a Responses
// WebSocket) through the model stage, as a JSON request `method path` with
// `body` and the outer request's head: the model its body names is resolved
// and made ready for it, refused as the route refuses it, and released after
// the route's handler. Never handed to a LAN peer.
base::Result<void> routeInner(ServerState& state, Conn& conn, const Request& outer, std::string_view method,
                              std::string_view path, std::string_view body);

// The registry name of the model a request naming `id` is served by, as the
// model stage resolves it: the default model for the empty id and
// "vantor", a known id, a name the Ollama routes resolve (under /api/), and
// the one model of a server holding one under every id; none when it names
// no model.
std::optional<std::string> servedModelName(ServerState& state, const Request& req, const std::string& id);

// None when the model can serve text generation, else the refusal text.
std::optional<std::string_view> textGenRejectReason(const ModelSummary& model);

// The requested model id: the "model" field of a multipart form, else of a JSON body (raw, escapes kept).
std::optional<std::string_view> parseModelFromRequest(std::string_view body, std::string_view contentType);
// The "model" value of a JSON body found by a text scan.
std::optional<std::string_view> parseModelFromBody(std::string_view body);

// Answers a failed ensureLoaded in the OpenAI shape (LoadFailed through sendLoadFailedResponse).
base::Result<void> answerLoadError(ServerState& state, Conn& conn, const base::Error& error, std::string_view id);

// Fixed-route handlers of the model administration, list and properties endpoints.
base::Result<void> handleModels(ServerState& state, Conn& conn, bool lanView);
// Whether a chat template can produce reasoning: it names enable_thinking,
// <think>, thought or <|channel>.
bool chatTemplateSupportsThinking(std::string_view templateText);
base::Result<void> handleLoadModelStrict(ServerState& state, Conn& conn, std::string_view body);
base::Result<void> handleUnloadModelStrict(ServerState& state, Conn& conn, std::string_view body);
base::Result<void> handleModelsRescan(ServerState& state, Conn& conn);
base::Result<void> sendLoadFailedResponse(ServerState& state, Conn& conn, std::string_view id);
base::Result<void> handleProps(ServerState& state, Conn& conn, const ModelLease& lease);
base::Result<void> handlePropsNoModel(ServerState& state, Conn& conn);

// The capabilities of the media engines resident ("image", "audio",
// "music", "video", "3d"), in that order.
std::vector<std::string_view> mediaCapabilities(const ModelSummary& model);
// One model list entry as a JSON object text.
std::string renderModelEntry(ServerState& state, const ModelSummary& model);
// What a media model is, as the keys "kind", "backend", then "takes" once
// loaded and "unavailable" when this build cannot serve it (no braces): the
// model list's "meta" and the properties' "model_info" of a media model.
std::string mediaFieldsJson(const MediaSummary& media);
// "null" when absent, else the shortest decimal that reads back as the same float.
std::string optSamplingRecJson(std::optional<float> value);

}  // namespace http
