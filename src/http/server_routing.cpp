#include "http/server_routing.h"

#include <fmt/format.h>

#include "base/error_names.h"
#include "base/log_escape.h"
#include "base/logger.h"
#include "http/multipart.h"
#include "http/route_table.h"
#include "http/server_gates.h"
#include "http/server_lan_proxy.h"
#include "http/server_response.h"
#include "http/ws.h"

namespace http {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

base::Result<void> notImplemented(Conn& conn, std::string_view method, std::string_view path) {
    base::logging::warn("{} {} -> 501 (no handler in this build)", base::logging::escaped(method), base::logging::escaped(path));
    return sendErrorResponse(conn, "501 Not Implemented", "not_implemented",
                             "This endpoint is not available in this server build", 501);
}

// The route's handler: the server's own, else the installed one, else 501.
base::Result<void> callRoute(const Route& route, RequestContext& ctx) {
    if (route.own) return route.own(ctx);
    const auto& installed = ctx.server.config.handlers.routes;
    if (auto it = installed.find(route.key()); it != installed.end() && it->second) return it->second(ctx);
    if (!route.unbuilt) base::logging::err("{} has no handler installed", route.key());
    return notImplemented(ctx.conn, ctx.request.method, ctx.request.path);
}

base::Result<void> refuseTextGen(Conn& conn, Dialect dialect, std::string_view reason) {
    switch (dialect) {
        case Dialect::anthropic: return sendAnthropicError(conn, "invalid_request_error", reason, 400);
        case Dialect::ollama: return sendOllamaError(conn, "400 Bad Request", reason);
        case Dialect::openai: break;
    }
    return sendErrorResponse(conn, "400 Bad Request", "invalid_request_error", reason, 400);
}

// The data of the first multipart form field named "model" with non-empty data.
std::optional<std::string_view> multipartModel(std::string_view body, std::string_view boundary) {
    multipart::Iterator parts(body, boundary);
    while (auto part = parts.next()) {
        if (part->name == "model" && !part->data.empty()) return part->data;
    }
    return std::nullopt;
}

// The refusal text for a request to a route that changes the server's state,
// none when it may pass: from a web page of another origin, naming another
// host (a rebound DNS name), or, on the routes kept to this machine, from
// another machine while no API key is configured.
std::optional<std::string_view> stateChangeDenial(ServerState& state, const Conn& conn, const Request& req,
                                                  Changes changes) {
    const OwnNames own{state.config.host, state.lanName};
    if (!isOwnOrigin(findHeaderValueCI(req.head, "origin"), own, state.port)) return kForeignOrigin;
    if (!isOwnHost(findHeaderValueCI(req.head, "host"), own)) return kForeignHost;
    if (changes == Changes::localOrKey && !localOrKeyed(state.config.apiKey, conn.peer())) return kLocalOrKey;
    return std::nullopt;
}

// Stage 1: routes that need no model. True when the request was answered.
// Every "/api/" request but a preflight is first offered to the Ollama hook.
base::Result<bool> fixedRoute(ServerState& state, Conn& conn, const Request& req) {
    RequestContext ctx{conn, req, state, nullptr};
    const auto& early = state.config.handlers.ollamaEarly;
    if (early && req.method != "OPTIONS" && req.path.size() > 4 && startsWith(req.path, "/api/")) {
        auto answered = early(ctx);
        if (!answered || *answered) return answered;
    }
    const Route* route = findRoute(req.method, req.path);
    if (!route || route->stage != Stage::fixed) return false;
    if (route->upgradeOnly && !ws::isUpgrade(req.head)) return false;
    if (route->changes != Changes::nothing)
        if (auto denial = stateChangeDenial(state, conn, req, route->changes)) {
            base::logging::warn("{} {} -> 403 ({})", base::logging::escaped(req.method),
                                base::logging::escaped(req.path), *denial);
            auto sent = route->dialect == Dialect::ollama
                            ? sendOllamaError(conn, "403 Forbidden", *denial)
                            : sendErrorResponse(conn, "403 Forbidden", "forbidden", *denial, 403);
            if (!sent) return std::unexpected(sent.error());
            return true;
        }
    if (auto answered = callRoute(*route, ctx); !answered) return std::unexpected(answered.error());
    return true;
}

// The id to load for a request naming `id`: the empty id for the default
// model, none when the id names no model on a server holding several. A
// server holding one model serves it under every id.
std::optional<std::string> loadIdFor(ServerState& state, const Request& req, const std::string& id, bool known) {
    if (id.empty() || id == "vantor" || known) return id;
    if (startsWith(req.path, "/api/") && state.config.handlers.ollamaResolveId) {
        std::string resolved = state.config.handlers.ollamaResolveId(state, id);
        if (!resolved.empty()) return resolved;
    }
    if (state.backend.listModels().size() <= 1) return std::string();
    return std::nullopt;
}

base::Result<void> refuseUnknownModel(Conn& conn, const Request& req, const Route* route, std::string_view id) {
    base::logging::warn("{} {} -> 404 (unknown model {})", base::logging::escaped(req.method),
                        base::logging::escaped(req.path), base::logging::escaped(id));
    const Dialect dialect = route ? route->dialect : startsWith(req.path, "/api/") ? Dialect::ollama : Dialect::openai;
    if (dialect == Dialect::ollama)
        return sendOllamaError(conn, "404 Not Found", fmt::format("model \"{}\" not found, try pulling it first", id));
    const std::string message =
        fmt::format("The model '{}' does not exist on this server; GET /v1/models lists the models it serves", id);
    if (dialect == Dialect::anthropic) return sendAnthropicError(conn, "not_found_error", message, 404);
    return sendErrorResponse(conn, "404 Not Found", "model_not_found", message, 404);
}

// A request naming a folder that discovery passed over gets the reason.
base::Result<void> refuseSkippedModel(Conn& conn, std::string_view id, std::string_view reason) {
    base::logging::warn("  -> 500 (model {} was skipped: {})", base::logging::escaped(id), base::logging::escaped(reason));
    return sendErrorResponse(conn, "500 Internal Server Error", "model_load_failed",
                             fmt::format("Model load failed: {}", reason), 500);
}

// The model stage after the LAN proxy: the id resolved, refusals, the load,
// the handler, the release.
base::Result<void> serveOnModel(ServerState& state, Conn& conn, const Request& req, const std::string& id,
                                const std::optional<ModelSummary>& known) {
    ModelBackend& backend = state.backend;
    const Route* route = findRoute(req.method, req.path);
    if (!routeExists(req.path))
        return sendErrorResponse(conn, "404 Not Found", "not_found", "Unknown endpoint", 404);
    if (!known && !id.empty())
        if (auto reason = backend.skipReason(id)) return refuseSkippedModel(conn, id, *reason);
    std::optional<std::string> loadId = loadIdFor(state, req, id, known.has_value());
    if (!loadId) return refuseUnknownModel(conn, req, route, id);

    if (!loadId->empty() && route && route->textGeneration) {
        std::optional<ModelSummary> target = *loadId == id ? known : backend.peek(*loadId);
        if (target) {
            if (auto reason = textGenRejectReason(*target)) return refuseTextGen(conn, route->dialect, *reason);
        }
    }

    auto lease = backend.ensureLoaded(*loadId);
    if (!lease) {
        if (lease.error().name == base::errors::kNoDefaultModel && req.method == "GET" && req.path == "/props")
            return handlePropsNoModel(state, conn);
        return answerLoadError(state, conn, lease.error(), *loadId);
    }

    if (route && (route->stage != Stage::model || (route->upgradeOnly && !ws::isUpgrade(req.head))))
        route = nullptr;
    std::optional<std::string_view> reason;
    if (route && route->textGeneration) reason = textGenRejectReason(backend.summaryOf(*lease));
    base::Result<void> result;
    if (!route) {
        base::logging::warn("{} {} -> 404", base::logging::escaped(req.method), base::logging::escaped(req.path));
        result = sendErrorResponse(conn, "404 Not Found", "not_found", "The requested endpoint does not exist",
                                   std::nullopt);
    } else if (reason) {
        result = refuseTextGen(conn, route->dialect, *reason);
    } else {
        RequestContext ctx{conn, req, state, &*lease};
        result = callRoute(*route, ctx);
    }
    backend.release(*lease);
    return result;
}

// Stage 2: the model stage.
base::Result<void> modelStage(ServerState& state, Conn& conn, const Request& req) {
    std::optional<std::string_view> rawId = parseModelFromRequest(req.body, req.contentType);
    std::string id = unescapeJsonSlashes(rawId.value_or(std::string_view{}));
    std::optional<ModelSummary> known = id.empty() ? std::nullopt : state.backend.peek(id);

    if (state.lan && looksRemote(id) && !findHeaderValueCI(req.head, "x-vantor-lan") && !known) {
        return handleLanProxy(state, conn, req, *rawId);
    }
    return serveOnModel(state, conn, req, id, known);
}

}  // namespace

std::optional<std::string> servedModelName(ServerState& state, const Request& req, const std::string& id) {
    const bool known = !id.empty() && state.backend.peek(id).has_value();
    std::optional<std::string> loadId = loadIdFor(state, req, id, known);
    if (!loadId || (!loadId->empty() && *loadId != "vantor")) return loadId;
    return state.backend.defaultModel();
}

std::optional<std::string_view> textGenRejectReason(const ModelSummary& model) {
    if (model.config && model.config->encoderOnly)
        return "Encoder-only models do not support text generation. Use /v1/embeddings instead.";
    std::optional<MediaKind> kind;
    if (model.imageEngine) kind = MediaKind::image;
    else if (model.videoEngine) kind = MediaKind::video;
    else if (model.meshEngine) kind = MediaKind::mesh;
    else if (model.audioEngine) kind = MediaKind::audio;
    else kind = model.archMedia;
    if (!kind) {
        if (model.languageModel) return std::nullopt;
        return "This model cannot serve text generation (no language model resident).";
    }
    switch (*kind) {
        case MediaKind::image:
            return "This is an image generation model; it cannot serve chat/text requests. Use POST "
                   "/v1/images/generations instead.";
        case MediaKind::audio:
            return "This is an audio generation model; it cannot serve chat/text requests. Use POST /v1/audio/speech "
                   "(TTS) or /v1/audio/music-generations (music) instead.";
        case MediaKind::video:
            return "This is a video generation model; it cannot serve chat/text requests. Use POST "
                   "/v1/video/generations instead.";
        case MediaKind::mesh: break;
    }
    return "This is a 3D generation model; it cannot serve chat/text requests. Use POST /v1/3d/generations instead.";
}

std::optional<std::string_view> parseModelFromRequest(std::string_view body, std::string_view contentType) {
    if (auto boundary = multipart::boundaryFromContentType(contentType)) {
        if (boundary->size() > multipart::kMaxBoundary) return std::nullopt;
        return multipartModel(body, *boundary);
    }
    return parseModelFromBody(body);
}

std::optional<std::string_view> parseModelFromBody(std::string_view body) {
    constexpr std::string_view kKey = "\"model\"";
    std::size_t from = 0;
    while (true) {
        auto at = body.find(kKey, from);
        if (at == std::string_view::npos) return std::nullopt;
        std::size_t before = at;
        while (before > 0 && isBlank(body[before - 1])) --before;
        if (before == 0 || body[before - 1] == ',' || body[before - 1] == '{') {
            std::size_t i = at + kKey.size();
            while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
            if (i >= body.size() || body[i] != ':') return std::nullopt;
            ++i;
            while (i < body.size() && isBlank(body[i])) ++i;
            if (i >= body.size() || body[i] != '"') return std::nullopt;
            std::size_t start = ++i;
            while (i < body.size() && body[i] != '"') i += body[i] == '\\' ? 2 : 1;
            if (i >= body.size()) return std::nullopt;
            return body.substr(start, i - start);
        }
        from = at + 1;
    }
}

base::Result<void> answerLoadError(ServerState& state, Conn& conn, const base::Error& error, std::string_view id) {
    const std::string& name = error.name;
    if (name == base::errors::kUnknownModelId) {
        if (auto reason = state.backend.skipReason(id)) return refuseSkippedModel(conn, id, *reason);
        return sendErrorResponse(conn, "404 Not Found", "model_not_found", "Unknown model id", 404);
    }
    if (name == base::errors::kLoadFailed) return sendLoadFailedResponse(state, conn, id);
    if (name == base::errors::kNoDefaultModel)
        return sendErrorResponse(conn, "503 Service Unavailable", "no_model", "No default model configured", 503);
    if (name == base::errors::kInsufficientMemory)
        return sendErrorResponse(
            conn, "503 Service Unavailable", "out_of_memory",
            "Not enough free memory to load model: weights + warmup headroom exceed what is currently available. "
            "Close other apps or models and retry (the server log names the peak estimate and available memory), or "
            "pass --skip-mem-preflight to override.",
            503);
    if (name == base::errors::kNotLoaded)
        return sendErrorResponse(conn, "503 Service Unavailable", "model_not_loaded",
                                 "Requested model is not currently loaded", 503);
    if (name == base::errors::kNotEnoughMemory)
        return sendErrorResponse(
            conn, "503 Service Unavailable", "out_of_memory",
            "Not enough memory to load model: it would exceed the resident-model budget and no loaded model can be "
            "evicted. Unload the model you are chatting with (tray > Models > eject), or raise or disable the cap "
            "with --max-resident-mem <size>|0. The server log names the exact figures and the current cap.",
            503);
    if (name == base::errors::kShutdown) return sendShuttingDown(conn);
    base::logging::warn("  -> 500 ({}) while resolving model", name);
    return sendErrorResponse(conn, "500 Internal Server Error", "model_load_failed", "Failed to load model: " + name,
                             500);
}

base::Result<bool> apiKeyGate(ServerState& state, Conn& conn, const Request& head) {
    const auto& key = state.config.apiKey;
    if (!key) return true;
    bool open = head.method == "OPTIONS" || (head.method == "GET" && head.path == "/health");
    if (open || apiKeyAuthorized(key, head.head, head.target)) return true;
    base::logging::debug("{} {} -> 401 (missing/invalid API key)", base::logging::escaped(head.method), base::logging::escaped(head.path));
    if (auto sent = sendUnauthorized(conn); !sent) return std::unexpected(sent.error());
    return false;
}

base::Result<void> route(ServerState& state, Conn& conn, const Request& req) {
    const auto& key = state.config.apiKey;
    if (lanGateApplies(state.lan, key, conn.peer())) {
        bool fromPeer = findHeaderValueCI(req.head, "x-vantor-lan").has_value();
        if (auto denial = lanShareDenial(*state.lan, state.backend, req.method, req.path, req.body, req.contentType,
                                         fromPeer)) {
            base::logging::debug("{} {} -> 403 (lan: {})", base::logging::escaped(req.method), base::logging::escaped(req.path), base::logging::escaped(*denial));
            return sendErrorResponse(conn, "403 Forbidden", "forbidden", *denial, 403);
        }
    }
    auto answered = fixedRoute(state, conn, req);
    if (!answered) return std::unexpected(answered.error());
    if (*answered) return {};
    return modelStage(state, conn, req);
}

base::Result<void> routeInner(ServerState& state, Conn& conn, const Request& outer, std::string_view method,
                              std::string_view path, std::string_view body) {
    Request inner;
    inner.head = outer.head;
    inner.method = method;
    inner.target = path;
    inner.path = path;
    inner.body = body;
    inner.contentType = "application/json";
    std::string id = unescapeJsonSlashes(parseModelFromBody(body).value_or(std::string_view{}));
    std::optional<ModelSummary> known = id.empty() ? std::nullopt : state.backend.peek(id);
    return serveOnModel(state, conn, inner, id, known);
}

}  // namespace http
