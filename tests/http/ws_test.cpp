// The WebSocket server side over a socket pair: the test plays the client,
// writing raw (masked or deliberately malformed) frames and reading the
// server's frames byte for byte.
#include "http/ws.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/output_capture.h"
#include "fixtures/ws_frames.h"
#include "http/server_conn.h"

namespace ws_test {

// The sample pair from RFC 6455: the accept value is the Base64 form of the SHA-1 digest of the
// key followed by the protocol's fixed GUID.
constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// keyLine replaces the whole header line, not just its value, so a test can leave the key out or
// misspell its name. The head ends without a line break or blank line.
std::string upgradeHead(std::string_view keyLine = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==") {
    std::string head = "GET /v1/responses HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    head += keyLine;
    head += "\r\nSec-WebSocket-Version: 13";
    return head;
}

using fixtures::wsClientFrame;

// The braces give FIN, opcode and payload: 1 starts a text message, 0 continues one, 9 is a ping.
// Masking is left at its default, which the "unmasked" case below turns off.
std::string text(std::string payload, bool fin = true) { return wsClientFrame({fin, 1, std::move(payload)}); }
std::string continuation(std::string payload, bool fin = true) { return wsClientFrame({fin, 0, std::move(payload)}); }
std::string ping(std::string payload, bool fin = true) { return wsClientFrame({fin, 9, std::move(payload)}); }

// One frame as the client received it. When ok is false the other fields may be only partly
// filled, so check it before relying on them.
struct ServerFrame {
    unsigned first = 0;  // FIN, RSV and opcode byte
    std::string payload;
    // 2, 4 or 10, depending on which length form the server chose.
    std::size_t headerBytes = 0;
    bool ok = false;  // false: the stream ended first

    unsigned opcode() const { return first & 0x0f; }
    // The code is the first two payload bytes, high byte first: 03 e9 gives 3 * 256 + 233 = 1001.
    // Without the casts a signed char would turn e9 negative and spoil the result. A payload too
    // short for a code gives -1.
    int closeCode() const {
        return payload.size() < 2 ? -1 : (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    }
    std::string closeReason() const { return payload.size() < 2 ? "" : payload.substr(2); }
};

// The server end runs ws::serveConnection on its own thread; every complete
// text message is recorded and acknowledged with a text frame "got <bytes>".
class WsPair {
public:
    // Starts the server thread in the body, when all members are already initialised, since the
    // thread uses several of them. If the socket pair cannot be made, both descriptors stay -1 and
    // no thread runs.
    explicit WsPair(std::string head = upgradeHead()) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        client_ = fds[0];
        server_ = fds[1];
        // Bounds each client read at ten seconds, so a server that stays silent fails the test
        // instead of hanging it.
        timeval limit{10, 0};
        ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        thread_ = std::thread([this, head = std::move(head)] {
            http::Conn conn(server_, {});
            // Written by the server thread without the lock; finish() may read it only because it
            // joins first.
            result_ = ws::serveConnection(conn, head, [&](std::string_view message) -> base::Result<void> {
                {
                    // The lock ends before the reply is sent, so a blocked send cannot hold up
                    // messages(). Recording comes before acknowledging: a test that has read "got
                    // <bytes>" will find that message in the list.
                    std::lock_guard lock(mutex_);
                    messages_.emplace_back(message);
                }
                return ws::sendText(conn, "got " + std::to_string(message.size()));
            });
            ::shutdown(server_, SHUT_RDWR);
        });
    }
    // The order matters: the shutdown wakes a server thread blocked on reading, the join waits for
    // it to leave, and only then are the descriptors closed. Closing earlier could let a
    // descriptor number be reused while the thread still works with it.
    ~WsPair() {
        if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (client_ >= 0) ::close(client_);
        if (server_ >= 0) ::close(server_);
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // A send may take only part of the bytes, hence the loop. The server may hang up while
            // a broken frame is still being written; MSG_NOSIGNAL turns that into an error return
            // instead of a SIGPIPE that would end the test process.
            const ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Everything up to and including the blank line ending the handshake reply.
    std::string readHandshake() {
        // Reads one byte at a time so that nothing after the blank line is swallowed; those bytes
        // would belong to the first frame.
        std::string got;
        char c;
        while (got.find("\r\n\r\n") == std::string::npos && ::recv(client_, &c, 1, 0) == 1) got += c;
        return got;
    }

    ServerFrame readFrame() {
        ServerFrame frame;
        unsigned char head[2];
        if (!readExact(head, 2)) return frame;
        frame.first = head[0];
        std::uint64_t n = head[1] & 0x7f;
        frame.headerBytes = 2;
        if (n >= 126) {
            // A 7-bit length of 126 announces a 2-byte length, 127 an 8-byte one. Both come high
            // byte first, so 00 7e is built up as 0, then 126.
            const int bytes = n == 126 ? 2 : 8;
            unsigned char ext[8];
            if (!readExact(ext, bytes)) return frame;
            n = 0;
            for (int i = 0; i < bytes; ++i) n = (n << 8) | ext[i];
            frame.headerBytes += bytes;
        }
        frame.payload.resize(n);
        // An empty payload succeeds at once without touching the socket.
        frame.ok = readExact(reinterpret_cast<unsigned char*>(frame.payload.data()), n);
        return frame;
    }

    // The client sends nothing more.
    void hangUp() { ::shutdown(client_, SHUT_WR); }

    // The server has ended the connection: the stream ends with nothing more.
    bool ended() {
        char c;
        // Only an orderly end of stream returns 0. A leftover byte gives 1 and a timeout gives -1,
        // so both count as not ended.
        return ::recv(client_, &c, 1, 0) == 0;
    }

    // Waits for the server thread; its result.
    base::Result<void> finish() {
        // The check lets the destructor, or a second call, follow without joining twice.
        if (thread_.joinable()) thread_.join();
        return result_;
    }

    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    // Collects exactly n bytes over as many reads as it takes; false on end of stream, error or
    // timeout.
    bool readExact(unsigned char* out, std::uint64_t n) {
        while (n > 0) {
            const ssize_t got = ::recv(client_, out, n, 0);
            if (got <= 0) return false;
            out += got;
            n -= static_cast<std::uint64_t>(got);
        }
        return true;
    }

    int client_ = -1;
    int server_ = -1;
    std::thread thread_;
    base::Result<void> result_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

TEST(WsHeaders, FindHeaderMatchesNameExactlyUpToTheColon) {
    const std::string head =
        "GET / HTTP/1.1\r\nsec-websocket-KEY:\t abc \r\nX-Empty:\r\nX-Spaced : v\r\nX-Twice: first\r\nX-Twice: second";
    // The name matches regardless of case, and the tab and spaces around the value are dropped. An
    // empty value is still a found header, unlike nullopt. A space before the colon or a mere
    // prefix of the name does not match, and the first of two equal names wins.
    EXPECT_EQ(ws::findHeader(head, "Sec-WebSocket-Key"), "abc");
    EXPECT_EQ(ws::findHeader(head, "X-Empty"), "");
    EXPECT_EQ(ws::findHeader(head, "X-Spaced"), std::nullopt);
    EXPECT_EQ(ws::findHeader(head, "X-Twice"), "first");
    EXPECT_EQ(ws::findHeader(head, "X-Tw"), std::nullopt);
}

TEST(WsHeaders, UpgradeNeedsBothHeaders) {
    const struct {
        const char* head;
        bool upgrade;
    } cases[] = {
        {"GET /v1/responses HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade", true},
        {"GET /v1/responses HTTP/1.1\r\nupgrade: WebSocket\r\nconnection: keep-alive, Upgrade", true},
        {"GET /v1/responses HTTP/1.1\r\nUpgrade: websocket", false},
        {"GET /v1/responses HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade", false},
        {"GET /v1/responses HTTP/1.1\r\nConnection: Upgrade", false},
    };
    // Both values are compared without regard to case, and Connection may list further tokens
    // beside Upgrade.
    for (const auto& c : cases) EXPECT_EQ(ws::isUpgrade(c.head), c.upgrade) << c.head;
}

TEST(WsHandshake, AcceptValueOfTheSampleKey) {
    // A SHA-1 digest has 20 bytes, which Base64 turns into 28 characters whatever the key's
    // length.
    EXPECT_EQ(ws::acceptValue(kSampleKey), kSampleAccept);
    // An empty key is not refused: the digest covers the GUID alone.
    EXPECT_EQ(ws::acceptValue("").size(), 28u);
}

TEST(WsHandshake, AnswersWithExactlyTheSwitchingHead) {
    WsPair pair;
    EXPECT_EQ(pair.readHandshake(), std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                                "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                                        std::string(kSampleAccept) + "\r\n\r\n");
}

TEST(WsHandshake, NoKeyWritesNothingAndLogs) {
    // The second line does hold a key, but the space before its colon keeps the name from
    // matching, so it counts as missing.
    for (const char* keyLine : {"X-Other: 1", "Sec-WebSocket-Key : dGhlIHNhbXBsZSBub25jZQ=="}) {
        // The capture starts before the pair, whose thread may log at once, and is read only after
        // finish() has joined that thread.
        fixtures::OutputCapture err(2);
        WsPair pair(upgradeHead(keyLine));
        EXPECT_TRUE(pair.ended()) << keyLine;
        EXPECT_TRUE(pair.finish().has_value());
        EXPECT_NE(err.finish().find("WS handshake failed: WsHandshake"), std::string::npos) << keyLine;
    }
}

TEST(WsFrames, ServerHeaderSizes) {
    // The sizes sit on the edges of the three length forms: up to 125 in the second byte itself,
    // up to 65535 in two more bytes, above that in eight. The explicit string lengths keep the
    // zero bytes, which would otherwise end the literal.
    EXPECT_EQ(ws::frameHeader(ws::Opcode::text, 125), std::string("\x81\x7d", 2));
    EXPECT_EQ(ws::frameHeader(ws::Opcode::text, 126), std::string("\x81\x7e\x00\x7e", 4));
    EXPECT_EQ(ws::frameHeader(ws::Opcode::pong, 65'536), std::string("\x8a\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
    EXPECT_EQ(ws::frameHeader(ws::Opcode::text, 65'535).size(), 4u);
}

TEST(WsFrames, BrokenFramesCloseTheConnection) {
    const std::string big(ws::kMaxMessageBytes, 'a');
    // The 64-bit length of a frame one byte over the limit; nothing follows it.
    std::string overLimitHeader("\x81\xff\x00\x00\x00\x00\x01\x00\x00\x01", 10);
    // Each row gives the client's bytes and the close frame expected in reply. The client's own
    // close carries 1001 and "going" but is answered with 1000 and no reason, so the server does
    // not echo it.
    const struct {
        const char* name;
        std::string bytes;
        int code;
        const char* reason;
    } cases[] = {
        {"unmasked", wsClientFrame({true, 1, "hi", false}), 1002, "protocol error"},
        {"RSV1 set", wsClientFrame({true, 1, "hi", true, 0x40}), 1002, "protocol error"},
        {"opcode 3", wsClientFrame({true, 3, "hi"}), 1002, "protocol error"},
        {"opcode 11", wsClientFrame({true, 11, ""}), 1002, "protocol error"},
        {"continuation with nothing pending", continuation("x"), 1002, "protocol error"},
        {"text inside a fragmented message", text("a", false) + text("b"), 1002, "protocol error"},
        {"ping of 126 bytes", ping(std::string(126, 'p')), 1002, "protocol error"},
        {"ping without FIN", ping("p", false), 1002, "protocol error"},
        {"one frame over the limit", overLimitHeader, 1009, "message too large"},
        {"fragments over the limit", text(big, false) + continuation("z"), 1009, "message too large"},
        {"client close", wsClientFrame({true, 8, std::string("\x03\xe9going", 7)}), 1000, ""},
        {"binary frame", wsClientFrame({true, 2, "{\"type\":\"response.create\"}"}), 1003, "unsupported data"},
        {"binary fragment", wsClientFrame({false, 2, "{"}), 1003, "unsupported data"},
        // Refused at its header: the 16 MiB it announces are never awaited.
        {"announced binary", std::string("\x82\xff\x00\x00\x00\x00\x01\x00\x00\x00", 10), 1003, "unsupported data"},
    };
    for (const auto& c : cases) {
        WsPair pair;
        pair.readHandshake();
        // Sending runs beside reading because the largest case exceeds 16 MiB and may block once
        // the socket buffer is full.
        std::thread writer([&] { pair.send(c.bytes); });
        const ServerFrame frame = pair.readFrame();
        // Joined before the ASSERT, which returns from the test on failure; destroying a thread
        // that is still joinable would terminate the process.
        writer.join();
        ASSERT_TRUE(frame.ok) << c.name;
        // 0x88 is FIN plus opcode 8, a close frame.
        EXPECT_EQ(frame.first, 0x88u) << c.name;
        EXPECT_EQ(frame.closeCode(), c.code) << c.name;
        EXPECT_EQ(frame.closeReason(), c.reason) << c.name;
        EXPECT_TRUE(pair.ended()) << c.name;
        EXPECT_TRUE(pair.finish().has_value()) << c.name;
        // The handler did not run, not even for the valid first fragments in some rows.
        EXPECT_TRUE(pair.messages().empty()) << c.name;
    }
}

TEST(WsFrames, MessageOfExactlyTheLimitPasses) {
    const std::string big(ws::kMaxMessageBytes, 'a');
    // The limit is inclusive and applies to the whole message: one frame of 16777216 bytes passes,
    // and so do fragments of 16777215 and 1.
    for (const std::string& bytes : {text(big), text(big.substr(1), false) + continuation("a")}) {
        WsPair pair;
        pair.readHandshake();
        std::thread writer([&] { pair.send(bytes); });
        const ServerFrame ack = pair.readFrame();
        writer.join();
        EXPECT_EQ(ack.payload, "got 16777216");
    }
}

TEST(WsFrames, PingsAreAnsweredAlsoBetweenFragments) {
    WsPair pair;
    pair.readHandshake();
    // 125 bytes is the largest payload a control frame may carry; the table above has 126 refused.
    // The pong still fits the 2-byte header.
    const std::string payload(125, 'q');
    pair.send(ping(payload));
    ServerFrame pong = pair.readFrame();
    EXPECT_EQ(pong.first, 0x8au);
    EXPECT_EQ(pong.payload, payload);
    EXPECT_EQ(pong.headerBytes, 2u);

    // The ping is answered as soon as it is met, so its pong precedes the acknowledgement. Its
    // payload stays out of the message: 3 + 4 + 5 bytes make "got 12".
    pair.send(text("hel", false) + ping("mid") + continuation("lo, ", false) + continuation("world"));
    pong = pair.readFrame();
    EXPECT_EQ(pong.opcode(), 10u);
    EXPECT_EQ(pong.payload, "mid");
    EXPECT_EQ(pair.readFrame().payload, "got 12");
    EXPECT_EQ(pair.messages(), std::vector<std::string>{"hello, world"});
}

TEST(WsFrames, UnaskedPongIsIgnoredAndTheSocketStaysOpen) {
    WsPair pair;
    pair.readHandshake();
    pair.send(wsClientFrame({true, 10, "unasked"}) + text("after"));
    const ServerFrame ack = pair.readFrame();
    // The first frame back already belongs to "after", which shows that the pong drew no reply.
    EXPECT_EQ(ack.first, 0x81u);
    EXPECT_EQ(ack.payload, "got 5");
    EXPECT_EQ(pair.messages(), std::vector<std::string>{"after"});
}

TEST(WsFrames, StreamEndingMidFrameEndsQuietly) {
    WsPair pair;
    pair.readHandshake();
    // 0x85 announces a masked payload of 5 bytes, but only two of the four key bytes follow.
    pair.send(std::string("\x81\x85\x01\x02", 4));  // cut inside the masking key
    // Closes only the sending direction: the server sees the stream end, while the client can
    // still read and would notice a close frame.
    pair.hangUp();
    EXPECT_TRUE(pair.ended());  // no close frame
    EXPECT_TRUE(pair.finish().has_value());
}

}  // namespace ws_test
