#pragma once
// One accepted client connection: the socket with its buffered reader and
// writer, the peer's address, and the optional diverters (WebSocket bridge,
// Ollama sink) that take complete responses or all bytes while a bridged
// request runs. Lives on its connection thread's stack for one request.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace server {

// Receives complete responses (bodies only) while a Responses WebSocket turn runs.
class WsBridge {
public:
    virtual ~WsBridge() = default;
    virtual base::Result<void> sendText(std::string_view text) = 0;
};

// Receives every byte written while an Ollama-dialect request runs; it
// converts and writes to the socket itself.
class OllamaSink {
public:
    virtual ~OllamaSink() = default;
    virtual base::Result<void> feed(std::string_view bytes) = 0;
};

// The client's address: IPv4 (4 bytes used) or IPv6 (16 bytes).
struct PeerAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t port = 0;
};

inline constexpr std::size_t kSocketBufferBytes = 16'384;

// Milliseconds of the monotonic clock.
std::int64_t monotonicMs();
// Nanoseconds of the same clock.
std::uint64_t monotonicNs();

class Conn {
public:
    Conn(int fd, PeerAddress peer);
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Writes the bytes and flushes (to the sink when one is attached). WriteFailed on a socket error.
    base::Result<void> writeAll(std::string_view bytes);
    // Copies bytes into the writer's buffer, draining it to the socket when full; no flush.
    base::Result<void> writeBuffered(std::string_view bytes);
    // Drains the writer's buffer to the socket.
    base::Result<void> flush();
    // Reads what is available: bytes held by the reader first, else one socket read.
    // 0 means the peer closed its side. ReadFailed on a socket error.
    base::Result<std::size_t> read(char* out, std::size_t capacity);
    void stampWrite() { lastWriteMs = monotonicMs(); }

    int fd() const { return fd_; }
    const PeerAddress& peer() const { return peer_; }

    std::int64_t lastWriteMs = 0;
    std::uint64_t keepAliveMs = 5'000;
    WsBridge* wsBridge = nullptr;
    OllamaSink* ollamaSink = nullptr;
    int writeError = 0;  // errno of the last failed socket write, 0 = none
    int readError = 0;   // errno of the last failed socket read, 0 = none

private:
    base::Result<void> sendRaw(const char* data, std::size_t size);

    int fd_;
    PeerAddress peer_;
    std::array<char, kSocketBufferBytes> writeBuffer_{};
    std::size_t writeFill_ = 0;
    std::array<char, kSocketBufferBytes> readBuffer_{};
    std::size_t readPos_ = 0;
    std::size_t readFill_ = 0;
};

// The name of an errno value as the server's error names spell it ("ConnectionResetByPeer", ...).
std::string_view socketErrorName(int err);

}  // namespace server
