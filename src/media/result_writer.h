#pragma once
// The final answer of a media job: an error, a JSON result or raw bytes, each
// one complete "Connection: close" response through the connection's output
// sink (the socket, or the Ollama converter when one is attached).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server_conn.h"

namespace gen {

inline constexpr std::size_t kErrorMessageBytes = 512;

// The message escaped for a JSON string (quote, backslash, \r \n \t; every
// other byte up to the space becomes a space), cut to 512 bytes; a cut drops
// the multi-byte character it ends in or right after.
std::string escapeErrorMessage(std::string_view message);

// "HTTP/1.1 <status> Error" with {"error":{"message":...}} and no CORS header; logs "[gen] <status>: <message>".
base::Result<void> sendError(http::Conn& conn, std::uint16_t status, std::string_view message);
// 200 with Content-Type application/json and the body unchanged.
base::Result<void> sendBytesJson(http::Conn& conn, std::string_view body);
// 200 with the given content type ("audio/wav") and the bytes unchanged.
base::Result<void> sendBytes(http::Conn& conn, std::string_view contentType, std::string_view bytes);
// On a stream whose head is sent, the sound as one event
// data: {"type":"complete","format":<format>,"data":<base64>}.
base::Result<void> sendAudioEvent(http::Conn& conn, std::string_view bytes, std::string_view format);
// A WAV file as the whole answer (audio/wav), or, on a stream whose head is
// sent, as one event data: {"type":"complete","format":"wav","data":<base64>}.
base::Result<void> sendWav(http::Conn& conn, std::string_view wavBytes, bool stream);

}  // namespace gen
