/*
 * Sends a running job's events to its client and finds out whether that client is still there.
 * Failed writes of progress and preview events set the same sticky flag as the socket probe, so a
 * loss noticed while sending is reported by the next cancel check without touching the socket.
 * Events over their size limit are dropped silently and the job goes on.
 */
#include "media/gen_sse.h"
#include "base/base64.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/json_string.h"
#include "media/body_decode.h"
#include "media/body_scan.h"
#include "media/result_writer.h"

namespace gen_sse {

namespace {

constexpr std::size_t kFraming = 8;  // "data: " and the blank line

}  // namespace

void StreamCtx::progress(std::string_view stage, std::uint32_t step, std::uint32_t total) {
    if (!stream_) return;
    std::string data = fmt::format("{{\"type\":\"progress\",\"stage\":{},\"step\":{},\"total\":{}}}",
                                   base::jsonString(stage), step, total);
    if (data.size() + kFraming > kProgressEventBytes) return;
    if (!conn_.event("", data)) cancelled_ = true;
}

void StreamCtx::preview(const Preview& p) {
    if (!stream_ || cancelled_) return;
    std::string data = fmt::format(
        "{{\"type\":\"preview\",\"step\":{},\"total\":{},\"w\":{},\"h\":{},\"frames\":{},\"cols\":{},\"rows\":{},"
        "\"fmt\":\"jpeg\",\"data\":\"",
        p.step, p.total, p.width, p.height, p.frames, p.columns, p.rows);
    if (data.size() + 6 > kProgressEventBytes) return;
    // Base64 length with padding, worked out before encoding so that an oversized picture costs no
    // work: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    const std::size_t encoded = (p.jpeg.size() + 2) / 3 * 4;
    if (6 + data.size() + encoded + 4 > kPreviewBytes) return;
    base::appendBase64(data, p.jpeg);
    data += "\"}";
    if (!conn_.event("", data)) cancelled_ = true;
}

bool StreamCtx::cancelled() {
    if (cancelled_) return true;
    pollfd probe{conn_.fd(), POLLIN, 0};
    int ready;
    do {
        // Timeout 0 returns at once, so the job does not wait on its client; the call repeats only
        // when a signal interrupts it.
        ready = ::poll(&probe, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return false;
    if (probe.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        cancelled_ = true;
        return true;
    }
    if (probe.revents & POLLIN) {
        char byte;
        // Readable means either unread bytes or a closed peer. A result of 0 means closed, and
        // MSG_PEEK leaves real bytes in the queue.
        if (::recv(conn_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) cancelled_ = true;
    }
    return cancelled_;
}

std::optional<bool> bodyBool(std::string_view body) {
    auto rest = gen::valueAfterKey(body, "fast");
    if (rest && rest->starts_with("true")) return true;
    if (rest && rest->starts_with("false")) return false;
    return std::nullopt;
}

void sendError(http::Conn& conn, std::string_view message) {
    std::string data = "{\"type\":\"error\",\"message\":\"" + gen::escapeErrorMessage(message) + "\"}";
    (void)conn.event("", data);
}

}  // namespace gen_sse
