#pragma once
// Named server-sent events ("event: <name>\ndata: <json>\n\n") as the
// Anthropic Messages stream writes them, and the named "ping" keep-alive.
#include <string_view>

#include "base/error.h"
#include "http/server_conn.h"

namespace api {

// Writes one named event through the connection's output sink (a WebSocket
// bridge sends the data alone, as one text message).
base::Result<void> sendAnthropicEvent(http::Conn& conn, std::string_view name, std::string_view data);

// Sends the "ping" event when the keep-alive interval passed since the last write.
base::Result<void> beatAnthropicPing(http::Conn& conn);

}  // namespace api
