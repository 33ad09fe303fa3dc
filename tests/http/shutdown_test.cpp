// SIGINT handling, run in a child process that serves with the process's own
// signal handlers and logs to a file.
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures/temp_dir.h"
#include "http/ws.h"
#include "http_test_support.h"

using namespace httptest;

namespace shutdown_test {

struct Child {
    pid_t pid = -1;
    std::uint16_t port = 0;
};

// Forks a server on a free port whose standard error goes to logPath.
Child startChild(const std::string& logPath, std::uint32_t drainLimitMs) {
    int ports[2];
    if (::pipe(ports) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ports[0]);
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, 2);
        FakeBackend backend;
        http::ServeConfig cfg;
        cfg.backend = &backend;
        cfg.port = 0;
        cfg.drainLimitMs = drainLimitMs;
        cfg.handlers.routes["GET /v1/responses"] = [](http::RequestContext& ctx) {
            return ws::serveConnection(ctx.conn, ctx.request.head, [&](std::string_view text) {
                return ws::sendText(ctx.conn, text);
            });
        };
        cfg.onListening = [&](std::uint16_t p) {
            [[maybe_unused]] auto n = ::write(ports[1], &p, sizeof p);
        };
        auto r = http::serve(cfg);
        ::_exit(r && backend.stopped ? 0 : 1);
    }
    ::close(ports[1]);
    Child c{pid, 0};
    if (::read(ports[0], &c.port, sizeof c.port) != sizeof c.port) c.port = 0;
    ::close(ports[0]);
    return c;
}

// Waits for the child; its exit code, or -1 when it had not ended within the time.
int waitChild(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

TEST(Shutdown, SigintWhileIdleEndsPromptly) {
    fixtures::TempDir dir;
    Child c = startChild((dir / "log").string(), 30'000);
    ASSERT_NE(c.port, 0);
    EXPECT_EQ(call(c.port, "GET", "/health").status, 200);
    auto begin = std::chrono::steady_clock::now();
    ::kill(c.pid, SIGINT);
    EXPECT_EQ(waitChild(c.pid, std::chrono::milliseconds(3000)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10)) << "the drain limit is 30 s";
    std::string log = fixtures::readFile(dir / "log");
    EXPECT_NE(log.find("Shutting down gracefully..."), std::string::npos) << log;
    EXPECT_EQ(log.find("still active"), std::string::npos) << log;
}

// Clients that never finish their request head, and WebSockets idle between
// messages, hold nothing the server owes them: shutdown ends them at once
// instead of waiting out the drain limit.
TEST(Shutdown, HalfSentHeadsAndIdleSocketsDoNotDelayShutdown) {
    fixtures::TempDir dir;
    Child c = startChild((dir / "log").string(), 30'000);
    ASSERT_NE(c.port, 0);
    std::vector<int> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(connectTo(c.port));
        sendAll(idle.back(), "POST /v1/chat/completions HTTP/1.1\r\nContent-Le");
    }
    const int socket = connectTo(c.port);
    sendAll(socket, "GET /v1/responses HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string handshake;
    char byte;
    while (handshake.find("\r\n\r\n") == std::string::npos && ::recv(socket, &byte, 1, 0) == 1) handshake += byte;
    ASSERT_TRUE(handshake.starts_with("HTTP/1.1 101 ")) << handshake;
    // The connection threads of the heads were started before this answer.
    EXPECT_EQ(call(c.port, "GET", "/health").status, 200);
    auto begin = std::chrono::steady_clock::now();
    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(waitChild(c.pid, std::chrono::milliseconds(5000)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10)) << "the drain limit is 30 s";
    for (int fd : idle) {
        EXPECT_EQ(readAll(fd), "");  // closed without an answer
        ::close(fd);
    }
    EXPECT_EQ(readAll(socket), "");
    ::close(socket);
    std::string log = fixtures::readFile(dir / "log");
    EXPECT_EQ(log.find("still active"), std::string::npos) << log;
}

TEST(Shutdown, StuckClientDelaysShutdownUntilTheDrainLimit) {
    fixtures::TempDir dir;
    Child c = startChild((dir / "log").string(), 300);
    ASSERT_NE(c.port, 0);
    int stuck = connectTo(c.port);
    sendAll(stuck, "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 50\r\n\r\n{");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto begin = std::chrono::steady_clock::now();
    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(waitChild(c.pid, std::chrono::milliseconds(3000)), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
    ::close(stuck);
    std::string log = fixtures::readFile(dir / "log");
    EXPECT_NE(log.find("shutdown: 1 connection thread(s) still active after 300ms \xE2\x80\x94 proceeding"),
              std::string::npos)
        << log;
}

}  // namespace shutdown_test
