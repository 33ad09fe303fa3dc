#include "api/sse_events.h"

#include "base/logger.h"
#include "http/server_response.h"

namespace api {
namespace {

constexpr std::string_view kPing = R"({"type":"ping"})";

}  // namespace

base::Result<void> sendAnthropicEvent(http::Conn& conn, std::string_view name, std::string_view data) {
    if (base::logging::enabled(base::logging::Level::debug)) {
        base::logging::debug("[http] <- sse event={} data={}b", name, data.size());
        http::logHttpBody("[http] sse data", data);
    }
    return conn.event(name, data);
}

base::Result<void> beatAnthropicPing(http::Conn& conn) {
    if (http::monotonicMs() - conn.lastWriteMs < static_cast<std::int64_t>(conn.keepAliveMs)) return {};
    return sendAnthropicEvent(conn, "ping", kPing);
}

}  // namespace api
