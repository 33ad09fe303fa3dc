#include "http/server_response.h"

#include <fmt/format.h>

#include "base/json_string.h"
#include "base/log_escape.h"
#include "base/logger.h"

namespace http {

namespace {

constexpr std::size_t kHeadLimit = 512;

constexpr std::string_view kCorsTail =
    "\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\n\r\n";

}  // namespace

std::string responseHead(std::string_view status, std::string_view contentType, std::size_t contentLength) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}{}", status, contentType,
                       contentLength, kCorsTail);
}

base::Result<void> sendResponseFramed(Conn& conn, std::string_view status, std::string_view contentType,
                                      std::string_view body) {
    std::string head = responseHead(status, contentType, body.size());
    if (head.size() > kHeadLimit) return base::fail("Overflow");
    return conn.respond(head, body);
}

base::Result<void> sendResponse(Conn& conn, std::string_view status, std::string_view contentType,
                                std::string_view body) {
    logHttpResponse(status, contentType, body);
    return sendResponseFramed(conn, status, contentType, body);
}

base::Result<void> sendResponseQuiet(Conn& conn, std::string_view contentType, std::string_view body) {
    base::logging::debug("[http] <- 200 OK {} body={}b (scrape; body not logged)", contentType, body.size());
    return sendResponseFramed(conn, "200 OK", contentType, body);
}

base::Result<void> sendErrorResponse(Conn& conn, std::string_view status, std::string_view type,
                                     std::string_view message, std::optional<int> code) {
    std::string body = "{\"error\":{\"message\":";
    body += jsonEscape(message);
    body += ",\"type\":\"";
    body += type;
    body += "\",\"param\":null,\"code\":";
    body += code ? std::to_string(*code) : std::string("null");
    body += "}}";
    return sendResponse(conn, status, "application/json", body);
}

base::Result<void> sendShuttingDown(Conn& conn) {
    return sendErrorResponse(conn, "503 Service Unavailable", "shutting_down", "Server is shutting down", 503);
}

base::Result<void> sendUnauthorized(Conn& conn) {
    logHttpResponse("401 Unauthorized", "application/json", kUnauthorizedBody);
    std::string head = fmt::format(
        "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "WWW-Authenticate: Basic realm=\"vantor\"\r\nConnection: close\r\n"
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Headers: Content-Type, Authorization, x-api-key\r\n\r\n",
        kUnauthorizedBody.size());
    return conn.respond(head, kUnauthorizedBody);
}

base::Result<void> sendAnthropicError(Conn& conn, std::string_view type, std::string_view message,
                                      unsigned status) {
    std::string body = "{\"type\":\"error\",\"error\":{\"type\":\"";
    body += type;
    body += "\",\"message\":";
    body += jsonEscape(message);
    body += "}}";
    std::string statusText = fmt::format("{} Error", status);
    return sendResponse(conn, statusText, "application/json", body);
}

base::Result<void> sendOllamaError(Conn& conn, std::string_view status, std::string_view message) {
    std::string body = "{\"error\":" + jsonEscape(message) + "}";
    return sendResponse(conn, status, "application/json", body);
}

std::string jsonEscape(std::string_view text) {
    std::string out;
    base::appendJsonString(out, text);
    return out;
}

void logHttpBody(std::string_view label, std::string_view body) {
    if (body.empty() || !base::logging::enabled(base::logging::Level::debug)) return;
    bool text = true;
    for (unsigned char c : body) {
        if (!(c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c != 127))) {
            text = false;
            break;
        }
    }
    if (text) {
        base::logging::debug("{} ({}b):\n{}", label, body.size(), base::logging::escaped(body));
        return;
    }
    std::string sample(body.substr(0, 4096));
    for (char& ch : sample) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool keep = (c >= 32 && c <= 126) || c == '\t' || c == '\n' || c == '\r';
        if (!keep) ch = '.';
    }
    base::logging::debug("{} ({}b binary, first {} sanitized):\n{}\xE2\x80\xA6", label, body.size(), sample.size(),
                   base::logging::escaped(sample));
}

void logHttpResponse(std::string_view status, std::string_view contentType, std::string_view body) {
    if (!base::logging::enabled(base::logging::Level::debug)) return;
    base::logging::debug("[http] <- {} {} body={}b", status, contentType, body.size());
    logHttpBody("[http] response body", body);
}

}  // namespace http
