#pragma once
// The loopback sockets the served benchmarks use: a free port to start a
// server on, a connection to it, and a completion request sent on one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace benchsupport {

// A loopback port nothing listens on at the moment of asking.
inline std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A socket connected to the loopback port, or -1.
inline int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connection with `json` posted to /v1/completions on it; the process
// ends with "request failed" when it cannot be sent.
inline int postCompletion(std::uint16_t port, const std::string& json) {
    const std::string request = "POST /v1/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(json.size()) + "\r\n\r\n" + json;
    const int fd = connectLoopback(port);
    if (fd < 0 || ::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        std::fprintf(stderr, "request failed\n");
        std::exit(1);
    }
    return fd;
}

}  // namespace benchsupport
