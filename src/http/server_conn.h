#pragma once
// One accepted client connection: the socket with its buffered reader and
// writer, the peer's address, and the output sink every answer goes through:
// the socket's own, or a converter or bridge attached while a bridged request
// runs. Lives on its connection thread's stack for one request.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "http/output_sink.h"

namespace http {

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

class Conn;
class WaitingConnections;

// The connection's own sink: framed bytes into the socket's buffered writer.
class SocketSink : public ByteSink {
public:
    explicit SocketSink(Conn& conn) : conn_(conn) {}

protected:
    base::Result<void> write(std::string_view bytes) override;
    base::Result<void> flush() override;

private:
    Conn& conn_;
};

class Conn {
public:
    // `waiting`: where the connection notes that it waits on its client (none: nowhere).
    Conn(int fd, PeerAddress peer, WaitingConnections* waiting = nullptr);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Through the output sink, stamping the last-write time: one complete
    // response, stream framing that is no event, one event (see OutputSink).
    base::Result<void> respond(std::string_view head, std::string_view body);
    base::Result<void> streamBytes(std::string_view bytes);
    base::Result<void> event(std::string_view name, std::string_view data);
    // Whether the output sink took a token chunk as its text (see OutputSink::streamText).
    bool streamText(const StreamText& text);
    // Diverts the answers to a converter or bridge; null gives them back to the socket.
    void attach(OutputSink* sink) { attached_ = sink; }
    bool diverted() const { return attached_ != nullptr; }

    // Writes the bytes to the socket and flushes. WriteFailed on a socket error.
    base::Result<void> writeAll(std::string_view bytes);
    // Copies bytes into the writer's buffer, draining it to the socket when full; no flush.
    base::Result<void> writeBuffered(std::string_view bytes);
    // Drains the writer's buffer to the socket.
    base::Result<void> flush();
    // Reads what is available: bytes held by the reader first, else one socket read.
    // 0 means the peer closed its side. ReadFailed on a socket error.
    base::Result<std::size_t> read(char* out, std::size_t capacity);
    void stampWrite() { lastWriteMs = monotonicMs(); }
    // Whether the next read waits on the client to begin a request head or a
    // frame: shutdown ends such a connection at once.
    void setWaiting(bool waiting);

    int fd() const { return fd_; }
    const PeerAddress& peer() const { return peer_; }

    std::int64_t lastWriteMs = 0;
    std::uint64_t outputs = 0;  // answers and parts of answers handed to the output sink so far
    std::uint64_t keepAliveMs = 5'000;
    int writeError = 0;  // errno of the last failed socket write, 0 = none
    int readError = 0;   // errno of the last failed socket read, 0 = none

private:
    base::Result<void> sendRaw(const char* data, std::size_t size);
    // Hands the current sink to `send`, stamping the last-write time before and after.
    template <class Send>
    base::Result<void> stamped(Send send) {
        stampWrite();
        ++outputs;
        auto sent = send(attached_ ? *attached_ : socketSink_);
        stampWrite();
        return sent;
    }

    int fd_;
    PeerAddress peer_;
    WaitingConnections* waiting_;
    bool noted_ = false;
    std::array<char, kSocketBufferBytes> writeBuffer_{};
    std::size_t writeFill_ = 0;
    std::array<char, kSocketBufferBytes> readBuffer_{};
    std::size_t readPos_ = 0;
    std::size_t readFill_ = 0;
    SocketSink socketSink_{*this};
    OutputSink* attached_ = nullptr;
};

// The name of an errno value as the server's error names spell it ("ConnectionResetByPeer", ...).
std::string_view socketErrorName(int err);

}  // namespace http
