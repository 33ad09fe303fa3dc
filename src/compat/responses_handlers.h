#pragma once
// The Responses routes of the server: POST /v1/responses (a turn),
// POST /v1/responses/compact, and GET and DELETE /v1/responses/<id> on the
// response store.
//
//   compat::installResponsesHandlers(serve.handlers, engineFor);
#include <string_view>

#include "api/chat_completions.h"
#include "base/error.h"
#include "http/server.h"

namespace compat {

void installResponsesHandlers(http::Handlers& handlers, api::EngineFor engineFor);

// The stored response object, byte for byte; 404 "not_found" "Response not found" when absent.
base::Result<void> handleResponsesGet(http::Conn& conn, std::string_view id);
// {"id":<id>,"object":"response","deleted":true}, or the 404 of GET.
base::Result<void> handleResponsesDelete(http::Conn& conn, std::string_view id);

}  // namespace compat
