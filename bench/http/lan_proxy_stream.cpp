// Small server-sent events read through the LAN proxy against the same events
// read from the peer directly, in one run: bytes per second (the proxy's
// share of the direct figure) and the delay the proxy adds to each event
// (p50 and p99 of the per-event delay, proxied minus direct).
//
// The peer writes each event with one send and stamps it with the monotonic
// clock; the reader notes when it arrives. Throughput runs write the events
// back to back; delay runs space them 100 us apart so no backlog builds up.
//
//   bench_lan_proxy_stream [events, default 20000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "bench_server.h"
#include "fixtures/temp_dir.h"
#include "http/lan.h"

namespace {

const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

std::uint64_t nowNs() { return http::monotonicNs(); }

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

int listenLoopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

std::size_t contentLength(const std::string& request) {
    auto at = request.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::strtoull(request.c_str() + at + 16, nullptr, 10);
}

// The peer: answers every request with an event stream of `events` events.
class EventPeer {
public:
    EventPeer(int events, std::atomic<int>& gapNs) : events_(events), gapNs_(gapNs) {
        fd_ = listenLoopback(port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~EventPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            answer(c);
            ::close(c);
        }
    }
    void answer(int c) {
        // The whole request, body included: closing with unread bytes would reset the connection.
        std::string request;
        char buffer[4096];
        std::size_t headEnd;
        while ((headEnd = request.find("\r\n\r\n")) == std::string::npos ||
               request.size() < headEnd + 4 + contentLength(request)) {
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        sendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
        const int gap = gapNs_.load();
        for (int i = 0; i < events_; ++i) {
            if (gap > 0) {
                const std::uint64_t until = nowNs() + static_cast<std::uint64_t>(gap);
                while (nowNs() < until) {
                }
            }
            char event[96];
            int len = std::snprintf(event, sizeof event, "data: {\"i\":%d,\"t\":%llu}\n\n", i,
                                    static_cast<unsigned long long>(nowNs()));
            sendAll(c, std::string_view(event, static_cast<std::size_t>(len)));
        }
    }

    int fd_;
    std::uint16_t port_ = 0;
    int events_;
    std::atomic<int>& gapNs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Reading {
    double bytesPerSecond = 0;
    std::vector<double> delaysUs;  // one per event
    int events = 0;
};

// Posts a chat request naming `model` and reads the stream to its end.
Reading readStream(std::uint16_t port, const std::string& model) {
    Reading out;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = kLoopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return out;
    const std::string body = "{\"model\":\"" + model + "\",\"stream\":true,\"messages\":[]}";
    sendAll(fd, "POST /v1/chat/completions HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::uint64_t start = nowNs();
    std::string pending;
    std::size_t total = 0;
    char buffer[65536];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        const std::uint64_t arrived = nowNs();
        total += static_cast<std::size_t>(n);
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t at;
        while ((at = pending.find("\n\n")) != std::string::npos) {
            auto stamp = pending.find("\"t\":");
            if (stamp != std::string::npos && stamp < at) {
                const std::uint64_t sent = std::strtoull(pending.c_str() + stamp + 4, nullptr, 10);
                out.delaysUs.push_back(static_cast<double>(arrived - sent) / 1000.0);
                ++out.events;
            }
            pending.erase(0, at + 2);
        }
    }
    const double seconds = static_cast<double>(nowNs() - start) / 1e9;
    out.bytesPerSecond = static_cast<double>(total) / std::max(seconds, 1e-9);
    ::close(fd);
    return out;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::atoi(argv[1]) : 20'000;
    base::logging::setLevel(base::logging::Level::warn);

    std::atomic<int> gapNs{0};
    EventPeer peer(events, gapNs);

    fixtures::TempDir root;  // no local models
    bench::BenchServer server(root.path(), [&](http::ServeConfig& cfg) {
        cfg.lanDiscover = true;
        cfg.lanTimings.tickMs = 600'000;  // no DNS-SD daemon needed: the peer is put in the table
        cfg.onLanState = [&](http::LanState& lan) {
            http::lan::installPeer(lan, {"studio", {{"m", "{}"}}, peer.port(), kLoopback});
        };
    });
    const std::uint16_t port = server.port();
    if (port == 0) return 1;

    // Warm-up, then the same order for every pair: direct, then proxied.
    (void)readStream(peer.port(), "m");
    Reading directRate = readStream(peer.port(), "m");
    Reading proxyRate = readStream(port, "m@studio");
    gapNs = 100'000;
    Reading directDelay = readStream(peer.port(), "m");
    Reading proxyDelay = readStream(port, "m@studio");

    const double added50 = percentile(proxyDelay.delaysUs, 0.50) - percentile(directDelay.delaysUs, 0.50);
    const double added99 = percentile(proxyDelay.delaysUs, 0.99) - percentile(directDelay.delaysUs, 0.99);
    std::printf("events per run: %d (received direct %d, proxied %d)\n", events, directRate.events, proxyRate.events);
    std::printf("direct  : %8.1f MB/s   event delay p50 %7.1f us  p99 %7.1f us\n", directRate.bytesPerSecond / 1e6,
                percentile(directDelay.delaysUs, 0.50), percentile(directDelay.delaysUs, 0.99));
    std::printf("proxied : %8.1f MB/s   event delay p50 %7.1f us  p99 %7.1f us\n", proxyRate.bytesPerSecond / 1e6,
                percentile(proxyDelay.delaysUs, 0.50), percentile(proxyDelay.delaysUs, 0.99));
    std::printf("ratio bytes/s proxied/direct: %.2f (target >= 0.90)\n",
                proxyRate.bytesPerSecond / std::max(directRate.bytesPerSecond, 1.0));
    std::printf("added delay per event: p50 %.1f us, p99 %.1f us\n", added50, added99);
    return 0;
}
