#pragma once
// OpenAI-style server-sent events on a client connection: chat completion
// chunks, the keep-alive comment and its pacing, the stream head and end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server_conn.h"

namespace api {

inline constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n"
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\n\r\n";
inline constexpr std::string_view kStreamDone = "data: [DONE]\n\n";
inline constexpr std::string_view kKeepalive = ": keepalive\n\n";

// The delta object; each field is absent or present (a present text may be empty).
struct Delta {
    std::optional<std::string> role;
    std::optional<std::string> content;
    std::optional<std::string> reasoningContent;
    std::optional<std::string> toolCalls;  // a JSON array text, inserted unchanged
};

struct Finish {
    std::string reason;
    std::string detail;
};

// The chunk JSON of one event (created = the wall clock now).
std::string chunkJson(std::uint64_t id, std::string_view model, const Delta& delta,
                      const std::optional<Finish>& finish, const std::optional<std::string>& logprobs);

// Writes one "data: <json>\n\n" event through the output sink.
base::Result<void> sendSSEData(http::Conn& conn, std::string_view json);
// A chunk of text alone is offered to the output sink as its text first (see
// http::OutputSink::streamText).
base::Result<void> sendSSEChunk(http::Conn& conn, std::uint64_t id, std::string_view model, const Delta& delta,
                                const std::optional<Finish>& finish, const std::optional<std::string>& logprobs);
// Writes ": keepalive\n\n" through the output sink (a WebSocket bridge drops it).
base::Result<void> sendStreamKeepalive(http::Conn& conn);
// Sends a keep-alive when the connection's keep-alive interval passed since its last write.
base::Result<void> beatStreamKeepalive(http::Conn& conn);

}  // namespace api
