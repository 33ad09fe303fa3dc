#include "api/sse_events.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "entry/log.h"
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
    if (logging::enabled(logging::Level::debug)) {
        logging::debug("[http] <- sse event={} data={}b", name, data.size());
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

bool clientGone(server::Conn& conn) {
    pollfd p{conn.fd(), POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    if (!(p.revents & POLLIN)) return false;
    char byte;
    return ::recv(conn.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace api
