/*
 * Builds the HTTP answers that end a media job, and the single event that carries finished audio
 * on a stream. Each plain answer takes its Content-Length from the finished body, so the body is
 * complete before its head is written. Error text is escaped and capped before it enters the JSON,
 * while success bodies pass through untouched.
 */
#include "media/result_writer.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/logger.h"

namespace gen {

namespace {

// The escaped form of one byte.
std::string_view escapeOf(const char& c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\r': return "\\r";
        case '\n': return "\\n";
        case '\t': return "\\t";
        default: break;
    }
    // The cast keeps UTF-8 bytes from 0x80 up out of this test; where char is signed they would be
    // negative and turn into spaces.
    if (static_cast<unsigned char>(c) <= 0x20) return " ";
    // The view points at the caller's byte, which is why c is a reference: a by-value parameter
    // would be gone once this returns.
    return {&c, 1};
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

base::Result<void> sendOk(http::Conn& conn, std::string_view contentType, std::string_view body) {
    std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
        "Access-Control-Allow-Origin: *\r\n\r\n",
        contentType, body.size());
    return conn.respond(head, body);
}

}  // namespace

std::string escapeErrorMessage(std::string_view message) {
    std::string out;
    out.reserve(std::min(message.size(), kErrorMessageBytes));
    bool cut = false;
    for (const char& c : message) {
        std::string_view piece = escapeOf(c);
        // The cap counts escaped bytes and an escape is never split: at 511 bytes a quote needs
        // two more, so the text ends at 511 and not on a lone backslash.
        if (out.size() + piece.size() > kErrorMessageBytes) {
            cut = true;
            break;
        }
        out += piece;
    }
    if (cut) {
        // Walks back over continuation bytes, then drops the lead byte. If the cut left E2 80 of a
        // three-byte character, 80 goes first and E2 after it; an ASCII ending stays.
        std::size_t end = out.size();
        while (end > 0 && isContinuation(out[end - 1])) --end;
        if (end > 0 && static_cast<unsigned char>(out[end - 1]) >= 0xC0) --end;
        out.resize(end);
    }
    return out;
}

base::Result<void> sendError(http::Conn& conn, std::uint16_t status, std::string_view message) {
    base::logging::warn("[gen] {}: {}", status, message);
    std::string body = "{\"error\":{\"message\":\"" + escapeErrorMessage(message) + "\"}}";
    std::string head = fmt::format(
        "HTTP/1.1 {} Error\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        status, body.size());
    return conn.respond(head, body);
}

base::Result<void> sendBytesJson(http::Conn& conn, std::string_view body) {
    return sendOk(conn, "application/json", body);
}

base::Result<void> sendBytes(http::Conn& conn, std::string_view contentType, std::string_view bytes) {
    return sendOk(conn, contentType, bytes);
}

// The format goes into the JSON as given, so it must be a word that needs no escaping.
base::Result<void> sendAudioEvent(http::Conn& conn, std::string_view bytes, std::string_view format) {
    std::string data = "{\"type\":\"complete\",\"format\":\"";
    data += format;
    data += "\",\"data\":\"";
    base::appendBase64(data, bytes);
    data += "\"}";
    return conn.event("", data);
}

base::Result<void> sendWav(http::Conn& conn, std::string_view wavBytes, bool stream) {
    if (!stream) return sendBytes(conn, "audio/wav", wavBytes);
    return sendAudioEvent(conn, wavBytes, "wav");
}

}  // namespace gen
