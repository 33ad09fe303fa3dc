#pragma once
// A server connection over a socket pair, for writers tested without a server:
// the test reads what the connection wrote from the other end.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "http/server_conn.h"

namespace mediatest {

class ConnPair {
public:
    ConnPair() {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        conn_ = std::make_unique<http::Conn>(fds[0], http::PeerAddress{});
        peer_ = fds[1];
        timeval tv{5, 0};
        ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~ConnPair() {
        ::close(conn_->fd());
        closePeer();
    }
    http::Conn& conn() { return *conn_; }
    int peer() const { return peer_; }
    void closePeer() {
        if (peer_ >= 0) ::close(peer_);
        peer_ = -1;
    }
    // Everything written so far (the writer side stays open).
    std::string drain() {
        std::string out;
        char buf[65536];
        while (true) {
            ssize_t n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    std::unique_ptr<http::Conn> conn_;
    int peer_ = -1;
};

}  // namespace mediatest
