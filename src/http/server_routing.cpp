#include "http/server_routing.h"

#include <algorithm>
#include <array>

#include "base/error_names.h"
#include "base/logger.h"
#include "http/server_gates.h"
#include "http/server_response.h"

namespace server {

namespace {

constexpr std::array<std::string_view, 32> kRoutePaths = {
    "/",
    "/api/chat",
    "/api/embed",
    "/api/embeddings",
    "/api/generate",
    "/api/ps",
    "/api/pull",
    "/api/show",
    "/api/tags",
    "/api/version",
    "/detokenize",
    "/health",
    "/metrics",
    "/metrics.json",
    "/props",
    "/tokenize",
    "/v1/3d/generations",
    "/v1/audio/music-generations",
    "/v1/audio/speech",
    "/v1/chat/completions",
    "/v1/completions",
    "/v1/embeddings",
    "/v1/images/edits",
    "/v1/images/generations",
    "/v1/load-model",
    "/v1/messages",
    "/v1/models",
    "/v1/models/rescan",
    "/v1/responses",
    "/v1/responses/compact",
    "/v1/unload-model",
    "/v1/video/generations",
};

// Which dialect a text-generation refusal on a dispatch row is answered in.
enum class Refusal { none, openai, anthropic, ollama };

struct DispatchRow {
    std::string_view method;
    std::string_view path;
    Refusal refusal;
};

constexpr std::array<DispatchRow, 18> kDispatch = {{
    {"GET", "/v1/responses", Refusal::openai},  // WebSocket upgrade only
    {"GET", "/props", Refusal::none},
    {"POST", "/v1/chat/completions", Refusal::openai},
    {"POST", "/v1/completions", Refusal::openai},
    {"POST", "/v1/embeddings", Refusal::none},
    {"POST", "/v1/messages", Refusal::anthropic},
    {"POST", "/v1/responses", Refusal::openai},
    {"POST", "/tokenize", Refusal::none},
    {"POST", "/detokenize", Refusal::none},
    {"POST", "/v1/images/generations", Refusal::none},
    {"POST", "/v1/images/edits", Refusal::none},
    {"POST", "/v1/audio/speech", Refusal::none},
    {"POST", "/v1/audio/music-generations", Refusal::none},
    {"POST", "/v1/video/generations", Refusal::none},
    {"POST", "/v1/3d/generations", Refusal::none},
    {"POST", "/api/chat", Refusal::ollama},
    {"POST", "/api/generate", Refusal::ollama},
    {"POST", "/api/embed", Refusal::none},
}};

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isWebSocketUpgrade(std::string_view head) {
    auto upgrade = findHeaderValueCI(head, "upgrade");
    if (!upgrade || upgrade->size() != 9) return false;
    std::string lowered;
    for (char c : *upgrade) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return lowered == "websocket";
}

const DispatchRow* findDispatchRow(const Request& req) {
    std::string_view path = req.path == "/api/embeddings" ? std::string_view("/api/embed") : req.path;
    for (const auto& row : kDispatch) {
        if (row.method != req.method || row.path != path) continue;
        if (row.path == "/v1/responses" && row.method == "GET" && !isWebSocketUpgrade(req.head)) return nullptr;
        return &row;
    }
    return nullptr;
}

base::Result<void> notImplemented(Conn& conn, std::string_view method, std::string_view path) {
    base::logging::warn("{} {} -> 501 (no handler in this build)", method, path);
    return sendErrorResponse(conn, "501 Not Implemented", "not_implemented",
                             "This endpoint is not available in this server build", 501);
}

base::Result<void> callOr501(const Handler& handler, RequestContext& ctx) {
    if (!handler) return notImplemented(ctx.conn, ctx.request.method, ctx.request.path);
    return handler(ctx);
}

base::Result<void> refuseTextGen(Conn& conn, std::string_view path, std::string_view reason) {
    if (path == "/v1/messages") return sendAnthropicError(conn, "invalid_request_error", reason, 400);
    if (startsWith(path, "/api/")) return sendOllamaError(conn, "400 Bad Request", reason);
    return sendErrorResponse(conn, "400 Bad Request", "invalid_request_error", reason, 400);
}

// The span of a multipart form field named "model" with non-empty data.
std::optional<std::string_view> multipartModel(std::string_view body, std::string_view boundary) {
    std::string delimiter = "--" + std::string(boundary);
    std::size_t pos = body.find(delimiter);
    while (pos != std::string_view::npos) {
        std::size_t partStart = pos + delimiter.size();
        std::size_t next = body.find(delimiter, partStart);
        if (next == std::string_view::npos) break;
        std::string_view part = body.substr(partStart, next - partStart);
        auto headersEnd = part.find("\r\n\r\n");
        if (headersEnd != std::string_view::npos) {
            std::string_view headers = part.substr(0, headersEnd);
            std::string_view data = part.substr(headersEnd + 4);
            if (data.size() >= 2 && data.substr(data.size() - 2) == "\r\n") data.remove_suffix(2);
            if (headers.find("name=\"model\"") != std::string_view::npos && !data.empty()) return data;
        }
        pos = next;
    }
    return std::nullopt;
}

// The multipart boundary named by a Content-Type value, if any.
std::optional<std::string_view> multipartBoundary(std::string_view contentType) {
    if (!startsWith(contentType, "multipart/")) return std::nullopt;
    auto at = contentType.find("boundary=");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view b = contentType.substr(at + 9);
    b = b.substr(0, b.find(';'));
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
    return b;
}

base::Result<void> sendNotEnabled(Conn& conn, bool json) {
    if (json)
        return sendResponse(conn, "503 Service Unavailable", "application/json",
                            "{\"error\":\"metrics not enabled \xE2\x80\x94 start with --metrics\"}");
    return sendResponse(conn, "503 Service Unavailable", "text/plain", "metrics not enabled (start with --metrics)");
}

// Stage 1: routes that need no model. True when the request was answered.
base::Result<bool> fixedRoute(ServerState& state, Conn& conn, const Request& req) {
    const auto& m = req.method;
    const auto& p = req.path;
    auto done = [](base::Result<void> r) -> base::Result<bool> {
        if (!r) return std::unexpected(r.error());
        return true;
    };
    RequestContext ctx{conn, req, state, nullptr};
    const Handlers& h = state.config.handlers;

    if (m == "HEAD" && p == "/") {
        base::logging::debug("HEAD / -> 200");
        return done(sendResponse(conn, "200 OK", "text/plain", ""));
    }
    if (m == "GET" && p == "/health") {
        base::logging::debug("GET  /health -> 200");
        return done(sendResponse(conn, "200 OK", "application/json", "{\"status\":\"ok\"}"));
    }
    if (m == "GET" && p == "/") {
        base::logging::debug("GET  / -> 200 (console)");
        return done(callOr501(h.statusPage, ctx));
    }
    if (m == "GET" && p == "/metrics") {
        if (!state.config.metrics) return done(sendNotEnabled(conn, false));
        return done(sendResponseQuiet(conn, "text/plain; version=0.0.4; charset=utf-8",
                                      metrics::renderPrometheus(*state.config.metrics)));
    }
    if (m == "GET" && p == "/metrics.json") {
        if (!state.config.metrics) return done(sendNotEnabled(conn, true));
        return done(sendResponseQuiet(conn, "application/json", metrics::renderJson(*state.config.metrics)));
    }
    if (m == "GET" && p == "/v1/models") {
        base::logging::debug("GET  /v1/models -> 200");
        bool lanView = lanGateApplies(state.lan, state.config.apiKey, conn.peer()) ||
                       (state.lan && findHeaderValueCI(req.head, "x-vantor-lan").has_value());
        return done(handleModels(state, conn, lanView));
    }
    if (m == "GET" && p.size() > 13 && startsWith(p, "/v1/responses/")) return done(callOr501(h.responsesGet, ctx));
    if (m == "OPTIONS") {
        base::logging::debug("OPTIONS {} -> 204", p);
        return done(sendResponse(conn, "204 No Content", "text/plain", ""));
    }
    if (m == "DELETE" && p.size() >= 14 && startsWith(p, "/v1/responses/"))
        return done(callOr501(h.responsesDelete, ctx));
    if (m == "POST" && p == "/v1/responses/compact") return done(callOr501(h.responsesCompact, ctx));
    if (m == "POST" && (p == "/v1/load-model" || p == "/v1/unload-model" || p == "/v1/models/rescan") &&
        !isOwnOrigin(findHeaderValueCI(req.head, "origin"), state.config.host, state.port)) {
        base::logging::warn("{} {} -> 403 (request from a web page of another origin)", m, p);
        return done(sendErrorResponse(conn, "403 Forbidden", "forbidden", kForeignOriginAdmin, 403));
    }
    if (m == "POST" && p == "/v1/load-model") {
        base::logging::debug("POST /v1/load-model -> 200");
        return done(handleLoadModelStrict(state, conn, req.body));
    }
    if (m == "POST" && p == "/v1/unload-model") {
        base::logging::debug("POST /v1/unload-model -> 200");
        return done(handleUnloadModelStrict(state, conn, req.body));
    }
    if (m == "POST" && p == "/v1/models/rescan") return done(handleModelsRescan(state, conn));
    if (p.size() > 4 && startsWith(p, "/api/") && h.ollamaEarly) return h.ollamaEarly(ctx);
    return false;
}

// Stage 2: the model stage.
base::Result<void> modelStage(ServerState& state, Conn& conn, const Request& req) {
    ModelBackend& backend = state.backend;
    std::optional<std::string_view> rawId = parseModelFromRequest(req.body, req.contentType);
    std::string id = unescapeJsonSlashes(rawId.value_or(std::string_view{}));
    std::optional<ModelSummary> known = id.empty() ? std::nullopt : backend.peek(id);

    if (state.lan && looksRemote(id) && !findHeaderValueCI(req.head, "x-vantor-lan") && !known) {
        RequestContext ctx{conn, req, state, nullptr};
        if (!state.config.handlers.lanProxy) return notImplemented(conn, req.method, req.path);
        return state.config.handlers.lanProxy(ctx, *rawId);
    }

    std::string loadId;
    if (id == "vantor" || known) {
        loadId = id;
    } else if (!id.empty() && startsWith(req.path, "/api/") && state.config.handlers.ollamaResolveId) {
        loadId = state.config.handlers.ollamaResolveId(state, id);
    }

    if (!loadId.empty() && isTextGenRoute(req.method, req.path)) {
        std::optional<ModelSummary> target = loadId == id ? known : backend.peek(loadId);
        if (target) {
            if (auto reason = textGenRejectReason(*target)) return refuseTextGen(conn, req.path, *reason);
        }
    }
    if (!routeExists(req.path))
        return sendErrorResponse(conn, "404 Not Found", "not_found", "Unknown endpoint", 404);

    auto lease = backend.ensureLoaded(loadId);
    if (!lease) {
        if (lease.error().name == base::errors::kNoDefaultModel && req.method == "GET" && req.path == "/props")
            return handlePropsNoModel(state, conn);
        return answerLoadError(state, conn, lease.error(), loadId);
    }

    const DispatchRow* row = findDispatchRow(req);
    base::Result<void> result;
    std::optional<std::string_view> reason;
    if (row && row->refusal != Refusal::none) reason = textGenRejectReason(backend.summaryOf(*lease));
    if (!row) {
        base::logging::warn("{} {} -> 404", req.method, req.path);
        result = sendErrorResponse(conn, "404 Not Found", "not_found", "The requested endpoint does not exist",
                                   std::nullopt);
    } else if (reason) {
        result = refuseTextGen(conn, req.path, *reason);
    } else if (row->path == "/props") {
        base::logging::debug("GET  /props -> 200");
        result = handleProps(state, conn, *lease);
    } else {
        auto key = std::string(req.method) + " " + std::string(req.path);
        auto it = state.config.handlers.model.find(key);
        RequestContext ctx{conn, req, state, &*lease};
        result = it == state.config.handlers.model.end() ? notImplemented(conn, req.method, req.path)
                                                          : it->second(ctx);
    }
    backend.release(*lease);
    return result;
}

}  // namespace

bool routeExists(std::string_view path) {
    if (path.size() >= 14 && startsWith(path, "/v1/responses/")) return true;
    return std::find(kRoutePaths.begin(), kRoutePaths.end(), path) != kRoutePaths.end();
}

bool isTextGenRoute(std::string_view method, std::string_view path) {
    if (method == "GET") return path == "/v1/responses";
    if (method != "POST") return false;
    for (std::string_view p :
         {"/v1/chat/completions", "/v1/completions", "/v1/messages", "/v1/responses", "/api/chat", "/api/generate"})
        if (p == path) return true;
    return false;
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
    if (auto boundary = multipartBoundary(contentType)) {
        if (boundary->empty() || boundary->size() > 70) return std::nullopt;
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
    if (name == "UnknownModelId")
        return sendErrorResponse(conn, "404 Not Found", "model_not_found", "Unknown model id", 404);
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
    if (name == "NotEnoughMemory")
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
    base::logging::debug("{} {} -> 401 (missing/invalid API key)", head.method, head.path);
    if (auto sent = sendUnauthorized(conn); !sent) return std::unexpected(sent.error());
    return false;
}

base::Result<void> route(ServerState& state, Conn& conn, const Request& req) {
    const auto& key = state.config.apiKey;
    if (lanGateApplies(state.lan, key, conn.peer())) {
        bool fromPeer = findHeaderValueCI(req.head, "x-vantor-lan").has_value();
        if (auto denial = lanShareDenial(*state.lan, state.backend, req.method, req.path, req.body, req.contentType,
                                         fromPeer)) {
            base::logging::debug("{} {} -> 403 (lan: {})", req.method, req.path, *denial);
            return sendErrorResponse(conn, "403 Forbidden", "forbidden", *denial, 403);
        }
    }
    auto answered = fixedRoute(state, conn, req);
    if (!answered) return std::unexpected(answered.error());
    if (*answered) return {};
    return modelStage(state, conn, req);
}

}  // namespace server
