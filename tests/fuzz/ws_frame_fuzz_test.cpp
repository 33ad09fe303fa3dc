// A seeded fuzz of the WebSocket frame reader over a socket pair: mutated
// client streams (lengths at their 7-, 16- and 64-bit edges, fragments with
// control frames between them, reserved bits, unmasked and binary frames)
// give complete text messages and a well-formed answer (pongs, at most one
// close frame, last, with one of the codes the reader sends); the messages
// taken, framed again, read back the same.
#include <gtest/gtest.h>

#include "fixtures/byte_mutations.h"
#include "fixtures/ws_frames.h"
#include "fuzz_support.h"
#include "http/server_conn.h"
#include "http/ws.h"

namespace ws_frame_fuzz_test {

using fixtures::wsClientFrame;
using namespace std::string_literals;

constexpr std::uint64_t kSeed = 110;
constexpr std::size_t kInputs = 3000;

constexpr std::string_view kHead =
    "GET /v1/responses HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

std::string closeFrame(std::uint16_t code, std::string reason = "") {
    return wsClientFrame({true, 8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason});
}

std::vector<std::string> seedStreams() {
    const std::string create = R"({"type":"response.create","response":{"input":"hi","model":"m"}})";
    std::string many;
    for (int i = 0; i < 20; ++i) many += wsClientFrame({true, 1, "message " + std::to_string(i)});
    return {
        wsClientFrame({true, 1, create}) + closeFrame(1000),
        wsClientFrame({false, 1, "hel"}) + wsClientFrame({true, 9, "are you there"}) + wsClientFrame({false, 0, "l"}) +
            wsClientFrame({true, 0, "o"}) + closeFrame(1001, "going"),
        wsClientFrame({true, 1, std::string(200, 'x')}) + wsClientFrame({true, 10, "unasked"}),
        wsClientFrame({true, 1, std::string(66'000, 'y')}),
        wsClientFrame({true, 2, create}),
        many,
    };
}

// Frame header bytes: opcodes with and without FIN and RSV bits, the mask bit with the length escapes.
const std::vector<std::string> kWords = {
    "\x81"s, "\x01"s, "\x80"s, "\x00"s, "\x89"s, "\x88"s, "\x8a"s, "\x82"s, "\xc1"s, "\x8b"s, "\xfe"s, "\xff"s,
    "\x7e"s, "\x7f"s, "\xfe\xff\xff"s, "\xff\x00\x00\x00\x00\x01\x00\x00\x01"s, "\x37\xfa\x21\x3d"s,
};

struct Session {
    std::vector<std::string> messages;
    std::string answered;  // the handshake reply and the server's frames
};

Session serve(const std::string& stream) {
    fuzz::SocketFeed feed(stream);
    Session session;
    {
        http::Conn conn(feed.serverFd(), {});
        const auto served = ws::serveConnection(conn, kHead, [&](std::string_view message) -> base::Result<void> {
            session.messages.emplace_back(message);
            return {};
        });
        EXPECT_TRUE(served) << served.error().name;
    }
    session.answered = feed.answered();
    return session;
}

struct ServerFrame {
    unsigned first = 0;
    std::string payload;
};

// The server's frames after the handshake reply; fails the test when they are not well formed.
std::vector<ServerFrame> serverFrames(const std::string& answered) {
    const std::size_t end = answered.find("\r\n\r\n");
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 101 Switching Protocols\r\n") && end != std::string::npos);
    std::vector<ServerFrame> frames;
    std::size_t at = end + 4;
    while (at < answered.size()) {
        if (answered.size() - at < 2) {
            ADD_FAILURE() << "a frame header cut short";
            break;
        }
        const auto first = static_cast<unsigned char>(answered[at]);
        std::uint64_t length = static_cast<unsigned char>(answered[at + 1]);
        EXPECT_LT(length, 126u) << "the server sends only pongs and close frames, unmasked";
        at += 2;
        if (answered.size() - at < length) {
            ADD_FAILURE() << "a frame payload cut short";
            break;
        }
        frames.push_back({first, answered.substr(at, length)});
        at += length;
    }
    return frames;
}

void checkAnswer(const Session& session) {
    const std::vector<ServerFrame> frames = serverFrames(session.answered);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const ServerFrame& frame = frames[i];
        if (frame.first == 0x8a) continue;  // a pong
        ASSERT_EQ(frame.first, 0x88u) << "frame " << i << " is neither a pong nor a close frame";
        EXPECT_EQ(i + 1, frames.size()) << "the close frame is not the last";
        ASSERT_GE(frame.payload.size(), 2u);
        const unsigned code = (static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]);
        EXPECT_TRUE(code == 1000 || code == 1002 || code == 1003 || code == 1009) << code;
    }
}

TEST(WsFrameFuzz, EveryStreamGivesWholeMessagesAndAWellFormedAnswer) {
    fuzz::QuietLog quiet;
    const std::vector<std::string> inputs = fixtures::fuzzInputs("ws_frame", {seedStreams(), kWords}, kSeed, kInputs);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(fixtures::fuzzTrace(i, inputs[i]));
        const Session session = serve(inputs[i]);
        checkAnswer(session);
        if (session.messages.empty()) continue;
        std::string again;
        for (const std::string& message : session.messages) again += wsClientFrame({true, 1, message});
        const Session reread = serve(again + closeFrame(1000));
        EXPECT_EQ(reread.messages, session.messages);
        EXPECT_TRUE(reread.answered.ends_with(std::string("\x88\x02\x03\xe8", 4))) << "no 1000 close after the messages";
    }
}

}  // namespace ws_frame_fuzz_test
