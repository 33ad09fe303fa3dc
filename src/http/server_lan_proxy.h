#pragma once
// The LAN proxy: a request naming "<model id>@<peer name>" is forwarded to
// that peer of the discovery table, and the peer's answer reaches the client
// byte for byte.
#include <string_view>

#include "base/error.h"
#include "http/server.h"

namespace http {

// Forwards the request and relays the answer, or answers the error itself
// (404 when discovery is off, the peer no longer lists the model or stays
// offline; 502 when it refuses the connection). `rawId` is the model id as it
// stands in the body (a view into req.body, still JSON-escaped). Returns
// quietly when the client leaves.
base::Result<void> handleLanProxy(ServerState& state, Conn& conn, const Request& req, std::string_view rawId);

}  // namespace http
