#include "http/ws.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <new>

#include "base/base64.h"
#include "base/logger.h"
#include "base/text.h"
#include "http/server_conn.h"

namespace ws {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Reads exactly `size` bytes; false when the stream ends or a read fails first.
bool readExact(http::Conn& conn, char* out, std::uint64_t size) {
    while (size > 0) {
        auto got = conn.read(out, static_cast<std::size_t>(size));
        if (!got || *got == 0) return false;
        out += *got;
        size -= *got;
    }
    return true;
}

std::uint64_t bigEndian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

base::Result<void> sendClose(http::Conn& conn, std::uint16_t code, std::string_view reason) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    payload += reason;
    return writeFrame(conn, Opcode::close, payload);
}

// Why a connection ends without the text handler failing.
enum class End { quiet, protocolError, tooLarge, unsupportedData, closedByClient, pongFailed };

void sendEndFrame(http::Conn& conn, End end) {
    if (end == End::protocolError) (void)sendClose(conn, 1002, "protocol error");
    if (end == End::tooLarge) (void)sendClose(conn, 1009, "message too large");
    if (end == End::unsupportedData) (void)sendClose(conn, 1003, "unsupported data");
}

bool isKnownOpcode(unsigned op) { return op <= 2 || (op >= 8 && op <= 10); }
bool isControl(Opcode op) { return static_cast<unsigned>(op) >= 8; }

struct Frame {
    bool fin = false;
    Opcode opcode = Opcode::continuation;
    std::string payload;
};

// Payload bytes are taken from the socket at most this many at a time, so
// the buffer grows with what arrives instead of with what the frame announced.
constexpr std::size_t kPayloadReadChunk = 65'536;

// Reads `length` payload bytes into `out`; false when the stream ends first.
bool readPayload(http::Conn& conn, std::string& out, std::uint64_t length) {
    while (out.size() < length) {
        const std::size_t have = out.size();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - have, kPayloadReadChunk));
        out.resize(have + want);
        auto got = conn.read(out.data() + have, want);
        if (!got || *got == 0) return false;
        out.resize(have + *got);
    }
    return true;
}

// One client frame, unmasked; the end it forces when it cannot be read or
// breaks the framing rules checked before its payload is complete. Binary
// data is refused at its first frame, before any of its payload is read.
std::expected<Frame, End> readFrame(http::Conn& conn) {
    unsigned char head[2];
    // Between frames the connection waits on its client, and shutdown may end it.
    conn.setWaiting(true);
    const bool started = readExact(conn, reinterpret_cast<char*>(head), 2);
    conn.setWaiting(false);
    if (!started) return std::unexpected(End::quiet);
    const unsigned op = head[0] & 0x0f;
    if ((head[0] & 0x70) != 0 || !isKnownOpcode(op) || (head[1] & 0x80) == 0)
        return std::unexpected(End::protocolError);
    if (static_cast<Opcode>(op) == Opcode::binary) return std::unexpected(End::unsupportedData);
    std::uint64_t length = head[1] & 0x7f;
    if (length >= 126) {
        const int bytes = length == 126 ? 2 : 8;
        unsigned char extended[8];
        if (!readExact(conn, reinterpret_cast<char*>(extended), bytes)) return std::unexpected(End::quiet);
        length = bigEndian(extended, bytes);
        if (length > kMaxMessageBytes) return std::unexpected(End::tooLarge);
    }
    unsigned char key[4];
    if (!readExact(conn, reinterpret_cast<char*>(key), 4)) return std::unexpected(End::quiet);
    Frame frame;
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = static_cast<Opcode>(op);
    try {
        if (!readPayload(conn, frame.payload, length)) return std::unexpected(End::quiet);
    } catch (const std::bad_alloc&) {
        return std::unexpected(End::quiet);
    }
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
    return frame;
}

// The reader between frames: a fragmented text message in progress, if any.
struct Pending {
    bool active = false;
    std::string bytes;
};

// A complete text message, or nothing while fragments are pending.
std::expected<std::optional<std::string>, End> assemble(Pending& pending, Frame& frame) {
    if (!pending.active) {
        if (frame.opcode == Opcode::continuation) return std::unexpected(End::protocolError);
        if (frame.fin) return std::move(frame.payload);
        pending = {true, std::move(frame.payload)};
        return std::nullopt;
    }
    if (frame.opcode != Opcode::continuation) return std::unexpected(End::protocolError);
    if (pending.bytes.size() + frame.payload.size() > kMaxMessageBytes) return std::unexpected(End::tooLarge);
    try {
        pending.bytes += frame.payload;
    } catch (const std::bad_alloc&) {
        return std::unexpected(End::quiet);
    }
    if (!frame.fin) return std::nullopt;
    std::string done = std::move(pending.bytes);
    pending = {};
    return done;
}

// Answers a control frame; the end it forces, if any.
std::optional<End> answerControl(http::Conn& conn, const Frame& frame) {
    if (!frame.fin || frame.payload.size() > kMaxControlBytes) return End::protocolError;
    if (frame.opcode == Opcode::ping) {
        if (!writeFrame(conn, Opcode::pong, frame.payload)) return End::pongFailed;
    } else if (frame.opcode == Opcode::close) {
        (void)sendClose(conn, 1000, "");
        return End::closedByClient;
    }
    return std::nullopt;
}

base::Result<void> handshake(http::Conn& conn, std::string_view head) {
    auto key = findHeader(head, "Sec-WebSocket-Key");
    if (!key) return base::fail("WsHandshake");
    return conn.writeAll(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        acceptValue(*key) + "\r\n\r\n");
}

}  // namespace

std::optional<std::string_view> findHeader(std::string_view head, std::string_view name) {
    while (true) {
        const std::size_t end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        const std::size_t colon = line.find(':');
        if (colon == name.size() && base::equalsIgnoringCase(line.substr(0, colon), name))
            return base::trim(line.substr(colon + 1), base::kSpaceTab);
        if (end == std::string_view::npos) return std::nullopt;
        head.remove_prefix(end + 2);
    }
}

bool isUpgrade(std::string_view head) {
    auto upgrade = findHeader(head, "Upgrade");
    auto connection = findHeader(head, "Connection");
    return upgrade && connection && base::containsIgnoringCase(*upgrade, "websocket") &&
           base::containsIgnoringCase(*connection, "upgrade");
}

std::string acceptValue(std::string_view key) {
    const std::string input = std::string(key) + std::string(kGuid);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr);
    return base::encodeBase64(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

std::string frameHeader(Opcode opcode, std::uint64_t payloadBytes) {
    std::string header(1, static_cast<char>(0x80 | static_cast<unsigned>(opcode)));
    int lengthBytes = 0;
    if (payloadBytes < 126) {
        header += static_cast<char>(payloadBytes);
    } else if (payloadBytes < 65'536) {
        header += static_cast<char>(126);
        lengthBytes = 2;
    } else {
        header += static_cast<char>(127);
        lengthBytes = 8;
    }
    for (int i = lengthBytes - 1; i >= 0; --i) header += static_cast<char>((payloadBytes >> (8 * i)) & 0xff);
    return header;
}

base::Result<void> writeFrame(http::Conn& conn, Opcode opcode, std::string_view payload) {
    conn.stampWrite();
    if (auto w = conn.writeBuffered(frameHeader(opcode, payload.size())); !w) return w;
    if (!payload.empty()) {
        conn.stampWrite();
        if (auto w = conn.writeBuffered(payload); !w) return w;
    }
    return conn.flush();
}

base::Result<void> sendText(http::Conn& conn, std::string_view text) { return writeFrame(conn, Opcode::text, text); }

base::Result<void> serveConnection(http::Conn& conn, std::string_view head, const TextHandler& onText) {
    if (auto opened = handshake(conn, head); !opened) {
        base::logging::warn("WS handshake failed: {}", opened.error().name);
        return {};
    }
    base::logging::info("WS /v1/responses connected");
    Pending pending;
    while (true) {
        auto frame = readFrame(conn);
        if (!frame) {
            sendEndFrame(conn, frame.error());
            return {};
        }
        if (isControl(frame->opcode)) {
            if (auto end = answerControl(conn, *frame)) {
                sendEndFrame(conn, *end);
                return {};
            }
            continue;
        }
        auto message = assemble(pending, *frame);
        if (!message) {
            sendEndFrame(conn, message.error());
            return {};
        }
        if (*message)
            if (auto handled = onText(**message); !handled) return handled;
    }
}

}  // namespace ws
