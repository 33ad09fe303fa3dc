#pragma once
// Named server-sent events ("event: <name>\ndata: <json>\n\n") as the
// Anthropic Messages stream writes them, and the named "ping" keep-alive.
#include <string_view>

#include "base/error.h"
#include "http/server_conn.h"

namespace api {

// Writes one named event and flushes. With a WebSocket bridge only the data
// goes out, as one text message; with an Ollama sink every piece is fed to it
// and nothing is flushed. Each piece stamps the connection's last-write time.
base::Result<void> sendAnthropicEvent(server::Conn& conn, std::string_view name, std::string_view data);

// Sends the "ping" event when the keep-alive interval passed since the last write.
base::Result<void> beatAnthropicPing(server::Conn& conn);

}  // namespace api
