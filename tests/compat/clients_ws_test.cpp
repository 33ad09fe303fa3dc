// The npm `ws` client against the server side of the WebSocket: the request
// head read by the server's own request reader, the handshake the client
// checks, a ping, text messages of every length form, and the close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../api/clients_support.h"
#include "http/server_conn.h"
#include "http/server_request.h"
#include "http/ws.h"

namespace clients_ws_test {

using Json = nlohmann::json;

// Accepts one connection on a loopback port and serves it as a WebSocket
// whose text messages are answered with "got <bytes>".
class OneSocketServer {
public:
    OneSocketServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            http::Conn conn(fd, {});
            auto request = http::readRequest(conn);
            if (request && *request && ws::isUpgrade((*request)->head))
                served_ = ws::serveConnection(conn, (*request)->head, [&](std::string_view message) {
                    return ws::sendText(conn, "got " + std::to_string(message.size()));
                });
            ::close(fd);
        });
    }
    ~OneSocketServer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v1/responses"; }
    bool served() {
        if (thread_.joinable()) thread_.join();
        return served_.has_value();
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    base::Result<void> served_ = base::fail("NotServed");
};

TEST(ClientsWs, RealClientTalksToTheFraming) {
    VANTOR_SKIP_WITHOUT_CLIENTS();
    if (!std::filesystem::exists(clientstest::kClientsDir / "node_modules" / "ws" / "package.json"))
        GTEST_SKIP() << "npm ws not installed: run scripts/setup.sh";
    OneSocketServer server;
    // Lengths in each of the three header forms: 7 bits, 16 bits and 64 bits.
    const Json texts = {"hi", std::string(300, 'm'), std::string(70'000, 'l')};
    const auto run = clientstest::runClient("ws_frames.mjs", {server.url(), texts.dump()});
    ASSERT_TRUE(run.ok()) << run.err;
    EXPECT_EQ(run.json["pong"], "are you there");
    EXPECT_EQ(run.json["messages"], Json({"got 2", "got 300", "got 70000"}));
    EXPECT_EQ(run.json["close"]["code"], 1000);
    EXPECT_EQ(run.json["close"]["reason"], "");
    EXPECT_TRUE(server.served());
}

}  // namespace clients_ws_test
