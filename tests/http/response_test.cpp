// Response framing over a socket pair: the head limit, and responses diverted
// to a WebSocket bridge or an Ollama sink.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/server_response.h"

namespace response_test {

struct RecordingBridge : http::WsBridge {
    std::vector<std::string> messages;
    base::Result<void> sendText(std::string_view text) override {
        messages.emplace_back(text);
        return {};
    }
};

struct RecordingSink : http::OllamaSink {
    std::string bytes;
    base::Result<void> feed(std::string_view b) override {
        bytes += b;
        return {};
    }
};

// Tests write through conn on one end of a socket pair and read the raw bytes at the other end
// with received(). The fixture closes both descriptors itself.
class Framing : public ::testing::Test {
protected:
    int fds[2] = {-1, -1};
    std::unique_ptr<http::Conn> conn;

    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn = std::make_unique<http::Conn>(fds[0], http::PeerAddress{});
    }
    void TearDown() override {
        conn.reset();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // What the client side has received so far.
    std::string received() {
        ::shutdown(fds[0], SHUT_WR);
        // The shutdown above makes recv return 0 once the queued bytes are drained; without it the
        // loop would block. Nothing can be sent on conn afterwards, so this belongs at the end of
        // a test.
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fds[1], buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

TEST_F(Framing, HeadOverFiveHundredTwelveBytesSendsNothing) {
    // A content type of 400 bytes plus the fixed headers passes 512 bytes. The failure has to come
    // before the first byte goes out, or the client would be left with half a head.
    auto r = http::sendResponseFramed(*conn, "200 OK", std::string(400, 'x'), "body");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().name, "Overflow");
    EXPECT_EQ(received(), "");
}

TEST_F(Framing, WebSocketBridgeGetsOnlyTheBody) {
    RecordingBridge bridge;
    conn->attach(&bridge);
    ASSERT_TRUE(http::sendErrorResponse(*conn, "400 Bad Request", "invalid_request_error", "bad", 400));
    ASSERT_TRUE(http::sendResponseFramed(*conn, "204 No Content", "text/plain", ""));
    ASSERT_TRUE(http::sendUnauthorized(*conn));
    // Three responses give two messages: the 204 has an empty body, and no message is sent for it.
    ASSERT_EQ(bridge.messages.size(), 2u);
    EXPECT_EQ(bridge.messages[0],
              R"({"error":{"message":"bad","type":"invalid_request_error","param":null,"code":400}})");
    EXPECT_EQ(bridge.messages[1], http::kUnauthorizedBody);
    EXPECT_EQ(received(), "");
}

TEST_F(Framing, OllamaSinkGetsTheWholeResponse) {
    RecordingSink sink;
    conn->attach(&sink);
    ASSERT_TRUE(http::sendErrorResponse(*conn, "404 Not Found", "not_found", "gone", 404));
    EXPECT_EQ(sink.bytes.rfind("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n", 0), 0u);
    EXPECT_NE(sink.bytes.find("\r\n\r\n{\"error\":{\"message\":\"gone\""), std::string::npos);
    EXPECT_EQ(received(), "");
}

TEST_F(Framing, WriteToAClosedPeerIsWriteFailed) {
    ::close(fds[1]);
    // TearDown closes both ends again; with -1 that second close just fails instead of hitting a
    // number that has been reused.
    fds[1] = -1;
    // Sending to a closed peer raises SIGPIPE unless the sender suppresses it, so getting a result
    // back at all shows that the process survives the write.
    auto r = http::sendResponse(*conn, "200 OK", "text/plain", std::string(100'000, 'x'));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().name, "WriteFailed");
    EXPECT_NE(conn->writeError, 0);
}

}  // namespace response_test
