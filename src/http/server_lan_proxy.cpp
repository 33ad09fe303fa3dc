#include "http/server_lan_proxy.h"

#include <cerrno>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log_escape.h"
#include "base/logger.h"
#include "http/lan.h"
#include "http/multipart.h"
#include "http/server_response.h"

namespace http {

namespace {

constexpr std::string_view kDiscoveryOff =
    "This id names a LAN peer's model, but LAN discovery is off on this server \xE2\x80\x94 start it with "
    "--lan-discover (app: Settings > LAN Sharing > Use models shared by other Macs)";
constexpr std::string_view kNoLongerShared = "The LAN peer no longer shares this model";
constexpr std::string_view kOffline = "LAN peer for this model is offline (waited 15 s for discovery)";
constexpr std::string_view kRefused = "LAN peer did not accept the connection";
constexpr std::size_t kHeadBuffer = 1'024;

struct Target {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// True when the client hung up or closed its side.
bool clientGone(int fd) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, 0);
    while (rc < 0 && errno == EINTR);
    if (rc < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return true;
    if (!(p.revents & POLLIN)) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

enum class Lookup { found, modelMissing, absent };

Lookup findPeer(LanState& lan, std::string_view peerName, std::string_view baseId, Target& target) {
    std::lock_guard lock(lan.mutex);
    for (const LanPeer& peer : lan.peers) {
        if (peer.name != peerName || peer.models.empty()) continue;
        for (const LanPeerModel& model : peer.models) {
            if (model.id != baseId) continue;
            target = {peer.address, peer.port};
            return Lookup::found;
        }
        return Lookup::modelMissing;
    }
    return Lookup::absent;
}

base::Result<void> notFound(Conn& conn, std::string_view message) {
    return sendErrorResponse(conn, "404 Not Found", "model_not_found", message, 404);
}

base::Result<void> refused(Conn& conn) {
    return sendErrorResponse(conn, "502 Bad Gateway", "lan_peer_unreachable", kRefused, 502);
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Copies the peer's answer to the client until either side ends.
void relay(Conn& conn, int peerFd) {
    char buffer[16 * 1024];
    while (true) {
        pollfd p{peerFd, POLLIN, 0};
        int rc = ::poll(&p, 1, 1000);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return;
        if (rc == 0) {
            if (clientGone(conn.fd())) return;
            continue;
        }
        ssize_t n = ::recv(peerFd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (!conn.streamBytes(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
}

}  // namespace

base::Result<void> handleLanProxy(ServerState& state, Conn& conn, const Request& req, std::string_view rawId) {
    LanState& lan = *state.lan;
    const std::string id = unescapeJsonSlashes(rawId);
    const auto at = id.rfind('@');
    const std::string baseId = id.substr(0, at);
    const std::string peerName = id.substr(at + 1);

    if (!lan.discovery) return notFound(conn, kDiscoveryOff);

    Target target;
    const std::int64_t start = monotonicMs();
    while (true) {
        Lookup found = findPeer(lan, peerName, baseId, target);
        if (found == Lookup::found) break;
        if (found == Lookup::modelMissing) return notFound(conn, kNoLongerShared);
        if (monotonicMs() - start >= lan.timings.proxyWaitMs) return notFound(conn, kOffline);
        if (clientGone(conn.fd())) return {};
        lan.rescan.store(true, std::memory_order_release);
        std::this_thread::sleep_for(std::chrono::milliseconds(lan.timings.proxyRetryMs));
    }

    // The body with the id's span replaced by the base id.
    const std::size_t offset = static_cast<std::size_t>(rawId.data() - req.body.data());
    std::string body;
    body.reserve(req.body.size());
    body.append(req.body.substr(0, offset));
    body.append(baseId);
    body.append(req.body.substr(offset + rawId.size()));

    auto peerFd = lan::connectTimeout(target.address, target.port, lan.timings.connectMs);
    if (!peerFd) return refused(conn);
    const std::string where = fmt::format("{}:{}", lan::dottedQuad(target.address), target.port);
    base::logging::info("[lan] proxy {} {} -> \"{}\" @ {}", base::logging::escaped(req.method), base::logging::escaped(req.path), peerName, where);

    // A multipart form keeps its own Content-Type (its boundary); everything else goes as JSON.
    const std::string_view contentType =
        multipart::boundaryFromContentType(req.contentType) ? req.contentType : std::string_view("application/json");
    const std::string head = fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}\r\nContent-Type: {}\r\nAccept: */*\r\nConnection: close\r\nX-VANTOR-LAN: "
        "1\r\nContent-Length: {}\r\n\r\n",
        req.method, req.path, where, contentType, body.size());
    if (head.size() > kHeadBuffer || !sendAll(*peerFd, head) || !sendAll(*peerFd, body)) {
        ::close(*peerFd);
        return refused(conn);
    }
    relay(conn, *peerFd);
    ::close(*peerFd);
    return {};
}

}  // namespace http
