#include "http/server_request.h"

#include <algorithm>
#include <array>
#include <functional>

#include "base/log_escape.h"
#include "base/logger.h"
#include "base/text.h"
#include "http/server_response.h"

namespace http {

namespace {

// Calls fn(line) for each CRLF-separated line of the head, the last running to the end.
template <class Fn>
std::optional<std::string_view> forEachLine(std::string_view head, Fn fn) {
    while (true) {
        auto end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        if (auto v = fn(line)) return v;
        if (end == std::string_view::npos) return std::nullopt;
        head.remove_prefix(end + 2);
    }
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

Request::Request(Request&& other) noexcept { *this = std::move(other); }

Request& Request::operator=(Request&& other) noexcept {
    const char* const from = other.buffer.data();
    const char* const end = from + other.buffer.size();
    buffer = std::move(other.buffer);
    auto carried = [&](std::string_view view) {
        const std::less_equal<const char*> atOrBefore;
        if (view.data() == nullptr || !atOrBefore(from, view.data()) || !atOrBefore(view.data() + view.size(), end))
            return view;
        return std::string_view(buffer.data() + (view.data() - from), view.size());
    };
    head = carried(other.head);
    method = carried(other.method);
    target = carried(other.target);
    path = carried(other.path);
    body = carried(other.body);
    contentType = carried(other.contentType);
    return *this;
}

std::uint64_t requestLimitFor(std::string_view target) {
    for (std::string_view p : {"/v1/images/", "/v1/video/", "/v1/audio/", "/v1/3d/"})
        if (startsWith(target, p)) return kMediaRequestLimit;
    return kRequestLimit;
}

std::optional<std::string_view> findHeaderValueCI(std::string_view head, std::string_view name) {
    return forEachLine(head, [&](std::string_view line) -> std::optional<std::string_view> {
        if (line.size() <= name.size() + 1 || !base::startsWithIgnoringCase(line, name)) return std::nullopt;
        if (line[name.size()] != ':') return std::nullopt;
        return base::trim(line.substr(name.size() + 1), base::kSpaceTab);
    });
}

std::optional<std::string_view> findHeaderValue(std::string_view head) {
    return findHeaderValueCI(head, "content-type");
}

std::string formDecode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> queryParamValue(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(q + 1);
    while (true) {
        auto amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return formDecode(part.substr(eq + 1));
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

std::uint64_t contentLengthOf(std::string_view head) {
    constexpr std::string_view kName = "Content-Length: ";
    auto found = forEachLine(head, [&](std::string_view line) -> std::optional<std::string_view> {
        if (line.size() >= kName.size() && base::equalsIgnoringCase(line.substr(0, kName.size()), kName))
            return line.substr(kName.size());
        return std::nullopt;
    });
    if (!found) return 0;
    std::string_view digits = base::trim(*found, " ");
    if (digits.empty() || digits.size() > 19) return 0;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::string redactTarget(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::string(target);
    std::string out(target.substr(0, q + 1));
    std::string_view rest = target.substr(q + 1);
    bool first = true;
    while (true) {
        auto amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        if (!first) out += '&';
        first = false;
        auto eq = part.find('=');
        std::string_view name = part.substr(0, eq);
        if (eq != std::string_view::npos && (name == "key" || name == "api_key")) {
            out += name;
            out += "=[redacted]";
        } else {
            out += part;
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

namespace {

// Request line of a head: method up to the first blank, target up to the next.
void parseRequestLine(std::string_view head, Request& req) {
    std::string_view line = head.substr(0, head.find("\r\n"));
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return;
    req.method = line.substr(0, sp);
    req.target = line.substr(sp + 1);
    req.target = req.target.substr(0, req.target.find(' '));
    req.path = req.target.substr(0, req.target.find('?'));
}

// Body bytes are taken from the socket at most this many at a time, so the
// buffer grows with what arrives instead of with what the head announced.
constexpr std::size_t kBodyReadChunk = 65'536;

// Reads until the blank line ending the head; `fill` counts the bytes read,
// which may run past it. The head's length, or none when the head passed the
// buffer (closed silently) or the peer closed before it was complete.
base::Result<std::optional<std::size_t>> readHead(Conn& conn, std::array<char, kHeadLimit>& headBuf, std::size_t& fill) {
    while (true) {
        if (fill == headBuf.size()) return std::nullopt;
        auto n = conn.read(headBuf.data() + fill, headBuf.size() - fill);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::nullopt;
        fill += *n;
        if (fill > 3) {
            std::string_view seen(headBuf.data(), fill);
            auto p = seen.find("\r\n\r\n");
            if (p != std::string_view::npos) return p + 4;
        }
    }
}

}  // namespace

base::Result<std::optional<Request>> readRequest(Conn& conn, const HeadGate& gate) {
    std::array<char, kHeadLimit> headBuf;
    std::size_t fill = 0;
    // Until its head is complete the connection waits on its client, and shutdown may end it.
    conn.setWaiting(true);
    auto headRead = readHead(conn, headBuf, fill);
    conn.setWaiting(false);
    if (!headRead) return std::unexpected(headRead.error());
    if (!*headRead) return std::optional<Request>{};
    const std::size_t headEnd = **headRead;
    std::string_view head(headBuf.data(), headEnd);
    std::uint64_t contentLength = contentLengthOf(head);
    Request early;
    early.head = head;
    parseRequestLine(head, early);

    std::uint64_t limit = requestLimitFor(early.target);
    std::uint64_t total = headEnd + contentLength;
    if (total > limit) {
        std::string message = fmt::format("Request body too large: {} MB exceeds this endpoint's {} MB limit",
                                          (total + 1'048'575) / 1'048'576, limit / 1'048'576);
        base::logging::warn("[http] 413 {}: {}", base::logging::escaped(redactTarget(early.target)), message);
        auto sent = sendErrorResponse(conn, "413 Payload Too Large", "invalid_request_error", message, 413);
        if (!sent) return std::unexpected(sent.error());
        return std::optional<Request>{};
    }
    if (gate && !early.target.empty()) {
        early.contentType = findHeaderValue(head).value_or(std::string_view{});
        auto pass = gate(early);
        if (!pass) return std::unexpected(pass.error());
        if (!*pass) return std::optional<Request>{};
    }

    Request req;
    req.buffer.assign(headBuf.data(), std::min<std::size_t>(fill, total));
    if (req.buffer.size() < total) {
        auto expect = findHeaderValueCI(head, "expect");
        if (expect && base::equalsIgnoringCase(*expect, "100-continue")) {
            if (auto w = conn.writeAll("HTTP/1.1 100 Continue\r\n\r\n"); !w) return std::unexpected(w.error());
        }
    }
    while (req.buffer.size() < total) {
        std::size_t have = req.buffer.size();
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(total - have, kBodyReadChunk));
        req.buffer.resize(have + want);
        auto n = conn.read(req.buffer.data() + have, want);
        if (!n) return std::unexpected(n.error());
        req.buffer.resize(have + *n);
        if (*n == 0) break;  // the peer closed early: go on with what arrived
    }

    std::string_view all(req.buffer);
    req.head = all.substr(0, headEnd);
    parseRequestLine(req.head, req);
    if (req.target.empty()) return std::optional<Request>{};
    req.body = all.substr(headEnd);
    req.contentType = findHeaderValue(req.head).value_or(std::string_view{});

    base::logging::debug("[http] -> {} {} body={}b", base::logging::escaped(req.method), base::logging::escaped(redactTarget(req.target)), req.body.size());
    logHttpBody("[http] request body", req.body);
    return std::optional<Request>{std::move(req)};
}

}  // namespace http
