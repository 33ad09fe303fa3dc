/*
 * Fills the server's route table with the Ollama endpoints, each keyed by method and path, and
 * sets two hooks beside it: one that can refuse a request and one that turns an Ollama model name
 * into a registry name.
 */
#include "compat/ollama_handlers.h"

#include "compat/ollama_bridge.h"
#include "compat/ollama_management.h"

namespace compat {

void installOllamaHandlers(http::Handlers& handlers, std::string_view version) {
    auto& routes = handlers.routes;
    // The text is copied into the closure because the route outlives this call, while the view
    // passed in need not.
    auto answerVersion = [version = std::string(version)](http::RequestContext& ctx) {
        return ollama::handleVersion(ctx, version);
    };
    routes["GET /api/version"] = answerVersion;
    routes["HEAD /api/version"] = answerVersion;
    routes["GET /api/tags"] = [](http::RequestContext& ctx) { return ollama::handleTags(ctx, false); };
    routes["GET /api/ps"] = [](http::RequestContext& ctx) { return ollama::handleTags(ctx, true); };
    routes["POST /api/show"] = ollama::handleShow;
    routes["POST /api/pull"] = ollama::handlePull;
    routes["POST /api/chat"] = ollama::handleOllamaChat;
    routes["POST /api/generate"] = ollama::handleOllamaGenerate;
    handlers.ollamaEarly = ollama::refuseAuthoring;
    handlers.ollamaResolveId = [](http::ServerState& state, std::string_view name) {
        return ollama::resolveModelName(name, state.backend.listModels());
    };
}

}  // namespace compat
