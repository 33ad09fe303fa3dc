/*
 * Buffers both directions of one client socket and records when output last moved. Answers pass
 * through the attached sink if there is one, else through SocketSink, which collects the bytes in
 * the write buffer until a flush sends them. Reads use up buffered bytes before they touch the
 * socket. Socket errors leave their errno in the connection and return a general error. No lock
 * guards the buffers, so one connection must not be used by two threads at once.
 */
#include "base/error_names.h"
#include "http/server_conn.h"
#include "http/waiting_connections.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/socket.h>

namespace http {

// Only differences between two values mean anything; changes to the wall clock do not disturb
// them. 2 s and 3,500,000 ns give 2003.
std::int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

Conn::Conn(int fd, PeerAddress peer, WaitingConnections* waiting)
    : lastWriteMs(monotonicMs()), fd_(fd), peer_(peer), waiting_(waiting) {}

// Takes the descriptor off the waiting list, so it must run before the number is closed and can be
// reused. The socket itself is not closed here.
Conn::~Conn() { setWaiting(false); }

void Conn::setWaiting(bool waiting) {
    // noted_ mirrors what the list was last told, so repeated calls with the same value do nothing
    // and each remove follows one add.
    if (!waiting_ || waiting == noted_) return;
    noted_ = waiting;
    if (waiting) waiting_->add(fd_);
    else waiting_->remove(fd_);
}

base::Result<void> Conn::sendRaw(const char* data, std::size_t size) {
    while (size > 0) {
        // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a write to a closed peer into EPIPE instead of a SIGPIPE that would end the
        // process.
        ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            writeError = errno;
            return base::fail(base::errors::kWriteFailed);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

base::Result<void> Conn::flush() {
    if (writeFill_ == 0) return {};
    auto sent = sendRaw(writeBuffer_.data(), writeFill_);
    // Emptied even after a failure: part of the bytes may already be out, and sending them again
    // would garble the stream.
    writeFill_ = 0;
    return sent;
}

base::Result<void> Conn::writeBuffered(std::string_view bytes) {
    while (!bytes.empty()) {
        if (writeFill_ == writeBuffer_.size()) {
            if (auto f = flush(); !f) return f;
        }
        // With 16,000 of 16,384 bytes filled, a write of 1,000 copies 384, drains the buffer and
        // leaves 616 waiting for a flush.
        std::size_t n = std::min(bytes.size(), writeBuffer_.size() - writeFill_);
        std::memcpy(writeBuffer_.data() + writeFill_, bytes.data(), n);
        writeFill_ += n;
        bytes.remove_prefix(n);
    }
    return {};
}

base::Result<void> SocketSink::write(std::string_view bytes) {
    conn_.stampWrite();
    return conn_.writeBuffered(bytes);
}

base::Result<void> SocketSink::flush() { return conn_.flush(); }

base::Result<void> Conn::respond(std::string_view head, std::string_view body) {
    return stamped([&](OutputSink& sink) { return sink.response(head, body); });
}

base::Result<void> Conn::streamBytes(std::string_view bytes) {
    return stamped([&](OutputSink& sink) { return sink.streamBytes(bytes); });
}

base::Result<void> Conn::event(std::string_view name, std::string_view data) {
    return stamped([&](OutputSink& sink) { return sink.event(name, data); });
}

bool Conn::streamText(const StreamText& text) {
    // The socket's own sink does not take text chunks; false tells the caller that the chunk was
    // not taken.
    if (!attached_) return false;
    stampWrite();
    const bool taken = attached_->streamText(text);
    stampWrite();
    return taken;
}

// Goes past an attached sink straight to the socket, behind whatever is already buffered, so the
// byte order holds.
base::Result<void> Conn::writeAll(std::string_view bytes) {
    stampWrite();
    if (auto w = writeBuffered(bytes); !w) return w;
    return flush();
}

base::Result<std::size_t> Conn::read(char* out, std::size_t capacity) {
    if (readPos_ < readFill_) {
        std::size_t n = std::min(capacity, readFill_ - readPos_);
        std::memcpy(out, readBuffer_.data() + readPos_, n);
        readPos_ += n;
        return n;
    }
    // Large reads go straight to the caller's buffer; small ones through ours.
    char* target = capacity >= readBuffer_.size() ? out : readBuffer_.data();
    std::size_t want = capacity >= readBuffer_.size() ? capacity : readBuffer_.size();
    ssize_t n;
    do {
        n = ::recv(fd_, target, want, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        readError = errno;
        return base::fail(base::errors::kReadFailed);
    }
    // A direct read leaves the reader's buffer empty. A result of 0, the peer's close, passes
    // through on both paths.
    if (target == out) return static_cast<std::size_t>(n);
    readPos_ = 0;
    readFill_ = static_cast<std::size_t>(n);
    // If 700 bytes arrive for a caller that asked for 100, the other 600 stay for the next calls.
    std::size_t give = std::min(capacity, readFill_);
    std::memcpy(out, readBuffer_.data(), give);
    readPos_ = give;
    return give;
}

std::string_view socketErrorName(int err) {
    switch (err) {
        case ECONNRESET: return "ConnectionResetByPeer";
        case EPIPE: return "BrokenPipe";
        case ETIMEDOUT: return "ConnectionTimedOut";
        case ENOMEM:
        case ENOBUFS: return "SystemResources";
        case ENOTCONN: return "SocketNotConnected";
        default: return "Unexpected";
    }
}

}  // namespace http
