/*
 * Sends Anthropic-style events and errors through an http::Conn and compares the exact bytes that
 * come out. The fixture wraps one end of a socket pair in the connection, and the test reads the
 * other end through written(), which half-closes the sending side and so has to come after the
 * last send. Two collecting doubles can be attached in place of the socket, one keeping separate
 * text messages and the other one running byte string.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../http/http_test_support.h"
#include "api/chat_objects.h"
#include "api/sse_events.h"
#include "http/server_response.h"

namespace sse_events_test {

// A connection over one end of a socket pair; the test reads the other end.
class SocketPair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        conn_ = std::make_unique<http::Conn>(fds_[0], http::PeerAddress{});
    }
    void TearDown() override {
        // The connection goes first, while both descriptors are still open; the fixture itself
        // closes only the reading end.
        conn_.reset();
        ::close(fds_[1]);
    }
    // Everything written so far (the writer side is closed first).
    std::string written() {
        ::shutdown(fds_[0], SHUT_WR);
        // The shutdown puts an end-of-file after the buffered bytes. With the sending side still
        // open, a read to the end would block.
        return httptest::readAll(fds_[1]);
    }

    int fds_[2] = {-1, -1};
    std::unique_ptr<http::Conn> conn_;
};

struct CollectingBridge : http::WsBridge {
    std::vector<std::string> messages;
    base::Result<void> sendText(std::string_view text) override {
        messages.emplace_back(text);
        return {};
    }
};

struct CollectingSink : http::OllamaSink {
    std::string bytes;
    base::Result<void> feed(std::string_view b) override {
        bytes += b;
        return {};
    }
};

TEST_F(SocketPair, NamedEventIsFramedWithEventAndDataLines) {
    ASSERT_TRUE(api::sendAnthropicEvent(*conn_, "ping", R"({"type":"ping"})"));
    EXPECT_EQ(written(), "event: ping\ndata: {\"type\":\"ping\"}\n\n");
}

TEST_F(SocketPair, WebSocketBridgeGetsTheDataAloneAndSinkGetsEveryByte) {
    CollectingBridge bridge;
    conn_->attach(&bridge);
    ASSERT_TRUE(api::sendAnthropicEvent(*conn_, "message_stop", R"({"type":"message_stop"})"));
    // The bridge lives on this test's stack while conn_ lasts until TearDown, so the pointer is
    // cleared as soon as it has served.
    conn_->attach(nullptr);
    EXPECT_EQ(bridge.messages, std::vector<std::string>{R"({"type":"message_stop"})"});

    CollectingSink sink;
    conn_->attach(&sink);
    ASSERT_TRUE(api::sendAnthropicEvent(*conn_, "ping", "{}"));
    conn_->attach(nullptr);
    EXPECT_EQ(sink.bytes, "event: ping\ndata: {}\n\n");
    EXPECT_EQ(written(), "");  // nothing reached the socket in either case
}

TEST_F(SocketPair, PingBeatsOnlyAfterTheKeepAliveInterval) {
    conn_->keepAliveMs = 60'000;
    conn_->stampWrite();
    ASSERT_TRUE(api::beatAnthropicPing(*conn_));
    // Moves the last write back instead of sleeping: 60,001 ms now seem to have passed against an
    // interval of 60,000. The single ping expected below also shows that the first beat wrote
    // nothing.
    conn_->lastWriteMs -= 60'001;
    ASSERT_TRUE(api::beatAnthropicPing(*conn_));
    EXPECT_EQ(written(), "event: ping\ndata: {\"type\":\"ping\"}\n\n");
}

TEST_F(SocketPair, AnthropicErrorUsesItsStatusTextAndEscapesTheMessage) {
    ASSERT_TRUE(http::sendAnthropicError(*conn_, "invalid_request_error", "bad \"x\"", 400));
    auto r = httptest::parse(written());
    EXPECT_TRUE(r.head.starts_with("HTTP/1.1 400 Error\r\n")) << r.head;
    EXPECT_EQ(r.body, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad \"x\""}})");
}

}  // namespace sse_events_test
