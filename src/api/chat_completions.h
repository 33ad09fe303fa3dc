#pragma once
// POST /v1/chat/completions: parse the request, render the prompt, check it
// against the context, then answer with one JSON reply or an event stream.
//
//   api::installChatHandlers(serveConfig.handlers, [&](http::RequestContext& ctx) {
//       return api::schedulerEngine(scheduler, *ctx.lease->entry, contextSize);
//   });
#include <functional>
#include <memory>

#include "api/chat_engine.h"
#include "base/error.h"
#include "http/server.h"

namespace api {

// The engine of the model leased for a request.
using EngineFor = std::function<std::unique_ptr<ChatEngine>(http::RequestContext&)>;

base::Result<void> handleChatCompletions(http::RequestContext& ctx, ChatEngine& engine);

// Puts the chat completions handler into the server's model routes.
void installChatHandlers(http::Handlers& handlers, EngineFor engineFor);

}  // namespace api
