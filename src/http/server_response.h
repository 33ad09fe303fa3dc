#pragma once
// Complete (non-streamed) responses: the fixed head with Connection: close and
// the CORS headers, the OpenAI-, Anthropic- and Ollama-shaped error bodies, the
// 401 of the API-key gate, the JSON string escaper, and debug logging of bodies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server_conn.h"

namespace http {

// The head of a complete response: status, type, length, Connection: close and the CORS headers.
std::string responseHead(std::string_view status, std::string_view contentType, std::size_t contentLength);
// One complete response; Overflow when the head passes 512 bytes (nothing sent).
base::Result<void> sendResponseFramed(Conn& conn, std::string_view status, std::string_view contentType,
                                      std::string_view body);
// Logs the response (debug), then sends it.
base::Result<void> sendResponse(Conn& conn, std::string_view status, std::string_view contentType,
                                std::string_view body);
// "200 OK" with one debug line in place of the body (metrics scrapes).
base::Result<void> sendResponseQuiet(Conn& conn, std::string_view contentType, std::string_view body);
// {"error":{"message":...,"type":"<type>","param":null,"code":<code or null>}} as application/json.
base::Result<void> sendErrorResponse(Conn& conn, std::string_view status, std::string_view type,
                                     std::string_view message, std::optional<int> code);
// 503 "shutting_down" "Server is shutting down", the OpenAI-shaped answer to a
// request that reaches the scheduler after the shutdown began.
base::Result<void> sendShuttingDown(Conn& conn);
// The fixed 401 answer with WWW-Authenticate: Basic realm="vantor".
base::Result<void> sendUnauthorized(Conn& conn);
// {"type":"error","error":{"type":"<type>","message":...}} with the status "<status> Error".
base::Result<void> sendAnthropicError(Conn& conn, std::string_view type, std::string_view message,
                                      unsigned status);
// {"error":<message>} with the given status line.
base::Result<void> sendOllamaError(Conn& conn, std::string_view status, std::string_view message);

// The text as a JSON string literal, quotes included.
std::string jsonEscape(std::string_view text);

inline constexpr std::string_view kUnauthorizedBody =
    R"({"error":{"message":"missing or invalid API key","type":"authentication_error"}})";

void logHttpBody(std::string_view label, std::string_view body);
void logHttpResponse(std::string_view status, std::string_view contentType, std::string_view body);

}  // namespace http
