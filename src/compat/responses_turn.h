#pragma once
// One turn of the OpenAI Responses interface: the request read into the
// turn's settings, the conversation built (instructions, the stored earlier
// turn, input items, tool and JSON-output instructions), the prompt rendered
// and checked against the context, and the generation run as an event stream
// or a whole reply. The transport is the connection's output sink: over HTTP
// the socket; a WebSocket session attaches its bridge to the connection and
// calls the same function for each of its turns.
#include <string_view>

#include "api/chat_engine.h"
#include "api/chat_request.h"
#include "base/error.h"
#include "http/server.h"

namespace responses {

struct TurnEnvironment {
    api::Defaults defaults;           // sampling fallbacks and the model's type
    http::RequestDefaults server;     // --timeout, --pld-draft-len, ...
};

// Serves one turn whose request body is `body`. Success: a reply (an error
// reply included) or a complete event stream was written, or the client went
// away. An error: the turn was abandoned without further output.
base::Result<void> handleResponses(http::Conn& conn, api::ChatEngine& engine, std::string_view body,
                                   const TurnEnvironment& environment);

}  // namespace responses
