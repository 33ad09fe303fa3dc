/*
 * Registers the Responses routes and answers lookups and deletions of stored responses. A POST
 * turn gets its engine and defaults through withEngine before responses::handleResponses runs it,
 * and the WebSocket route feeds message bodies back into that same POST route. The routes with an
 * id cut it from the request path and work on the shared responseStore().
 */
#include "compat/responses_handlers.h"

#include "api/text_handlers.h"
#include "compat/response_store.h"
#include "compat/responses_compact.h"
#include "compat/responses_turn.h"
#include "compat/responses_websocket.h"
#include "http/server_response.h"
#include "http/server_routing.h"

namespace compat {
namespace {

constexpr std::string_view kIdPrefix = "/v1/responses/";

base::Result<void> notFound(http::Conn& conn) {
    return http::sendErrorResponse(conn, "404 Not Found", "not_found", "Response not found", 404);
}

// Returns a view into the request path, not a copy: "/v1/responses/abc" gives "abc", and a path
// without the prefix gives an empty id.
std::string_view idOf(const http::RequestContext& ctx) {
    std::string_view path = ctx.request.path;
    return path.starts_with(kIdPrefix) ? path.substr(kIdPrefix.size()) : std::string_view();
}

}  // namespace

base::Result<void> handleResponsesGet(http::Conn& conn, std::string_view id) {
    responses::StoredPtr record = responses::responseStore().get(id);
    if (!record) return notFound(conn);
    http::logHttpResponse("200 OK", "application/json", record->responseText);
    return http::sendResponseFramed(conn, "200 OK", "application/json", record->responseText);
}

base::Result<void> handleResponsesDelete(http::Conn& conn, std::string_view id) {
    // One call both removes the record and tells whether it was there, so no lookup is needed
    // first.
    if (!responses::responseStore().remove(id)) return notFound(conn);
    // The id comes from the request path, so it is escaped before it goes into the JSON.
    std::string body = R"({"id":)" + http::jsonEscape(id) + R"(,"object":"response","deleted":true})";
    return http::sendResponse(conn, "200 OK", "application/json", body);
}

namespace {

// Runs `serve` with the model's text engine and the turn environment of the request.
template <class Serve>
base::Result<void> withEngine(http::RequestContext& ctx, const api::EngineFor& engineFor, Serve serve) {
    // The engine and env are locals of this call, so serve must be done with both references when
    // it returns.
    auto engine = engineFor(ctx);
    if (!engine)
        return http::sendErrorResponse(ctx.conn, "500 Internal Server Error", "server_error",
                                       "no text engine for this model", 500);
    const responses::TurnEnvironment env{api::requestDefaults(ctx, *engine), ctx.server.config.defaults};
    return serve(*engine, env);
}

}  // namespace

// The turn route copies engineFor because it outlives this call. Its inner lambda can capture by
// reference, as withEngine runs it before returning.
void installResponsesHandlers(http::Handlers& handlers, api::EngineFor engineFor) {
    handlers.routes["POST /v1/responses"] = [engineFor](http::RequestContext& ctx) {
        return withEngine(ctx, engineFor, [&](api::ChatEngine& engine, const responses::TurnEnvironment& env) {
            return responses::handleResponses(ctx.conn, engine, ctx.request.body, env);
        });
    };
    // The WebSocket upgrade: every turn runs as POST /v1/responses does, on the model it names.
    handlers.routes["GET /v1/responses"] = [](http::RequestContext& ctx) {
        // The callback refers to ctx, so it is valid only while this handler runs. Method and path
        // are passed explicitly because ctx.request is still the GET upgrade.
        return responses::handleResponsesWebSocket(ctx.conn, ctx.request.head, [&](std::string_view body) {
            return http::routeInner(ctx.server, ctx.conn, ctx.request, "POST", "/v1/responses", body);
        });
    };
    handlers.routes["POST /v1/responses/compact"] = [](http::RequestContext& ctx) {
        return responses::handleResponsesCompact(ctx.conn, ctx.request.body);
    };
    handlers.routes["GET /v1/responses/{id}"] = [](http::RequestContext& ctx) {
        return handleResponsesGet(ctx.conn, idOf(ctx));
    };
    handlers.routes["DELETE /v1/responses/{id}"] = [](http::RequestContext& ctx) {
        return handleResponsesDelete(ctx.conn, idOf(ctx));
    };
}

}  // namespace compat
