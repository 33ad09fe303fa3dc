#include "api/sse_events.h"

#include "base/logger.h"
#include "http/server_response.h"

namespace api {
namespace {

constexpr std::string_view kPing = R"({"type":"ping"})";

}  // namespace

base::Result<void> sendAnthropicEvent(server::Conn& conn, std::string_view name, std::string_view data) {
    if (base::logging::enabled(base::logging::Level::debug)) {
        base::logging::debug("[http] <- sse event={} data={}b", name, data.size());
        server::logHttpBody("[http] sse data", data);
    }
    return conn.event(name, data);
}

base::Result<void> beatAnthropicPing(server::Conn& conn) {
    if (server::monotonicMs() - conn.lastWriteMs < static_cast<std::int64_t>(conn.keepAliveMs)) return {};
    return sendAnthropicEvent(conn, "ping", kPing);
}

}  // namespace api
