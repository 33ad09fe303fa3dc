#include "api/sse_events.h"

#include "base/logger.h"
#include "http/server_response.h"

namespace api {
namespace {

constexpr std::string_view kPing = R"({"type":"ping"})";

base::Result<void> writePiece(server::Conn& conn, std::string_view bytes) {
    conn.stampWrite();
    if (conn.ollamaSink) return conn.ollamaSink->feed(bytes);
    return conn.writeBuffered(bytes);
}

}  // namespace

base::Result<void> sendAnthropicEvent(server::Conn& conn, std::string_view name, std::string_view data) {
    if (conn.wsBridge) return conn.wsBridge->sendText(data);
    if (base::logging::enabled(base::logging::Level::debug)) {
        base::logging::debug("[http] <- sse event={} data={}b", name, data.size());
        server::logHttpBody("[http] sse data", data);
    }
    for (std::string_view piece : {std::string_view("event: "), name, std::string_view("\ndata: "), data,
                                   std::string_view("\n\n")})
        if (auto r = writePiece(conn, piece); !r) return r;
    conn.stampWrite();
    if (conn.ollamaSink) return {};
    return conn.flush();
}

base::Result<void> beatAnthropicPing(server::Conn& conn) {
    if (server::monotonicMs() - conn.lastWriteMs < static_cast<std::int64_t>(conn.keepAliveMs)) return {};
    return sendAnthropicEvent(conn, "ping", kPing);
}

}  // namespace api
