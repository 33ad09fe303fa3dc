// Server time per streamed token of a Responses turn over a WebSocket against
// the same turn streamed by POST /v1/responses (the anchor), on an engine that
// hands out its tokens as fast as they are read: the per-token figure is the
// cost of the events, their framing and the socket writes. Every WebSocket
// turn runs on one socket, as a client holding the socket open would run it.
// Target: at most 1.05 times the HTTP figure.
//
//   bench_responses_ws_cost [tokens per reply, default 2000] [replies, default 9]
#include <cstdio>

#include <fmt/format.h>

#include "stream_bench_support.h"

namespace {

using benchsupport::Clock;

constexpr std::string_view kDelta = "response.output_text.delta";
constexpr std::string_view kCompleted = "\"type\":\"response.completed\"";

// A client WebSocket on the loopback port: the upgrade, masked text frames
// out, the server's unmasked frames in.
class WsClient {
public:
    explicit WsClient(std::uint16_t port) {
        fd_ = benchsupport::connectLoopback(port);
        if (fd_ < 0) return;
        const std::string head =
            "GET /v1/responses HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
        while (pending_.find("\r\n\r\n") == std::string::npos)
            if (!receive()) return;
        open_ = pending_.starts_with("HTTP/1.1 101");
        pending_.erase(0, pending_.find("\r\n\r\n") + 4);
    }
    ~WsClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open() const { return open_; }

    // Sends one turn and returns the arrival time of every delta event, up to the completed one.
    std::vector<Clock::time_point> turn(std::string_view message) {
        std::vector<Clock::time_point> arrivals;
        const std::string frame = maskedTextFrame(message);
        ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
        while (true) {
            auto payload = nextPayload();
            if (!payload) return arrivals;
            if (payload->find(kDelta) != std::string::npos) arrivals.push_back(received_);
            if (payload->find(kCompleted) != std::string::npos) return arrivals;
        }
    }

private:
    static std::string maskedTextFrame(std::string_view payload) {
        std::string out(1, static_cast<char>(0x81));
        if (payload.size() < 126) {
            out += static_cast<char>(0x80 | payload.size());
        } else {
            out += static_cast<char>(0x80 | 126);
            out += static_cast<char>(payload.size() >> 8);
            out += static_cast<char>(payload.size() & 0xff);
        }
        const char key[4] = {0x11, 0x22, 0x33, 0x44};
        out.append(key, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
        return out;
    }

    bool receive() {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        received_ = Clock::now();
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // The payload of the next server frame; none when the socket ends first.
    std::optional<std::string> nextPayload() {
        while (true) {
            if (pending_.size() >= 2) {
                std::uint64_t length = static_cast<unsigned char>(pending_[1]) & 0x7f;
                std::size_t header = 2;
                const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
                if (pending_.size() >= header + extra) {
                    if (extra) length = 0;
                    for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<unsigned char>(pending_[2 + i]);
                    header += extra;
                    if (pending_.size() >= header + length) {
                        std::string payload = pending_.substr(header, length);
                        pending_.erase(0, header + length);
                        return payload;
                    }
                }
            }
            if (!receive()) return std::nullopt;
        }
    }

    int fd_ = -1;
    bool open_ = false;
    std::string pending_;
    Clock::time_point received_;
};

}  // namespace

int main(int argc, char** argv) {
    auto bench = benchsupport::startStreamBench(argc, argv);
    if (!bench) return 1;
    const std::uint32_t tokens = bench->tokens;
    const int replies = bench->replies;
    const std::uint16_t port = bench->server.port();
    WsClient socket(port);
    if (!socket.open()) {
        std::fprintf(stderr, "WebSocket upgrade refused\n");
        return 1;
    }
    constexpr std::string_view kHttp = R"({"model":"bench","stream":true,"input":"go"})";
    constexpr std::string_view kWs = R"({"type":"response.create","model":"bench","input":"go"})";
    auto medians = benchsupport::medianPerToken(
        replies,
        [&] {
            return benchsupport::perTokenUs(benchsupport::streamArrivals(port, "/v1/responses", kHttp, kDelta),
                                            tokens);
        },
        [&] { return benchsupport::perTokenUs(socket.turn(kWs), tokens); });
    const std::string title = fmt::format("Responses turn of {} streamed tokens, median of {} turns", tokens, replies);
    return benchsupport::printPerToken(medians, title.c_str(), "POST /v1/responses (HTTP)",
                                       "GET /v1/responses (WebSocket)", "WebSocket / HTTP", 1.05);
}
