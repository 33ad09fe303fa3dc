#include "keel/keel_tp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return value;
}

std::uint64_t get_u64(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    return value;
}

bool send_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool send_frame(keel_tp_link* link, std::uint32_t type, const void* payload, std::uint32_t length) {
    std::uint8_t header[12];
    put_u32(header, KEEL_TP_MAGIC);
    put_u32(header + 4, type);
    put_u32(header + 8, length);
    return send_all(link->socket, header, sizeof header) && send_all(link->socket, payload, length);
}

int send_session_command(keel_tp_link* link, std::uint32_t type, std::uint64_t session) {
    std::uint8_t payload[8];
    put_u64(payload, session);
    return send_frame(link, type, payload, sizeof payload) ? 1 : 0;
}

int tp_send_token_command(keel_tp_link* link, std::uint32_t type, std::uint64_t session, const std::uint32_t* tokens,
                          std::uint32_t count) {
    if (link == nullptr || count > KEEL_TP_MAX_TOKENS || (tokens == nullptr && count != 0)) return 0;
    const std::size_t length = 16 + std::size_t{4} * count;
    auto* payload = static_cast<std::uint8_t*>(std::malloc(length));
    if (payload == nullptr) return 0;
    put_u64(payload, session);
    put_u32(payload + 8, count);
    put_u32(payload + 12, 0);
    for (std::uint32_t i = 0; i < count; ++i) put_u32(payload + 16 + 4 * std::size_t{i}, tokens[i]);
    const bool sent = send_frame(link, type, payload, static_cast<std::uint32_t>(length));
    std::free(payload);
    return sent ? 1 : 0;
}

}  // namespace

void tp_set_err(char* error, std::size_t error_size, const char* format, ...) {
    if (error == nullptr || error_size == 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(error, error_size, format, args);
    va_end(args);
}

int keel_tp_failed(const keel_tp_link* link) {
    return link != nullptr && link->failed.load(std::memory_order_acquire) != 0 ? 1 : 0;
}

int keel_tp_send_session_create(keel_tp_link* link, std::uint64_t session, std::int32_t ctx) {
    std::uint8_t payload[16];
    put_u64(payload, session);
    put_u32(payload + 8, static_cast<std::uint32_t>(ctx));
    put_u32(payload + 12, 0);
    return send_frame(link, KEEL_TP_SESSION_CREATE, payload, sizeof payload) ? 1 : 0;
}

int keel_tp_send_session_destroy(keel_tp_link* link, std::uint64_t session) {
    return send_session_command(link, KEEL_TP_SESSION_DESTROY, session);
}

int keel_tp_send_sync(keel_tp_link* link, std::uint64_t session, const std::uint32_t* tokens, std::uint32_t count) {
    return tp_send_token_command(link, KEEL_TP_SYNC, session, tokens, count);
}

int keel_tp_send_verify(keel_tp_link* link, std::uint64_t session, const std::uint32_t* tokens, std::uint32_t count) {
    return tp_send_token_command(link, KEEL_TP_VERIFY, session, tokens, count);
}

int keel_tp_send_eval(keel_tp_link* link, std::uint64_t session, std::uint64_t sequence, std::uint32_t token) {
    std::uint8_t payload[24];
    put_u64(payload, session);
    put_u64(payload + 8, sequence);
    put_u32(payload + 16, token);
    put_u32(payload + 20, 0);
    return send_frame(link, KEEL_TP_EVAL, payload, sizeof payload) ? 1 : 0;
}

int keel_tp_send_invalidate(keel_tp_link* link, std::uint64_t session) {
    return send_session_command(link, KEEL_TP_INVALIDATE, session);
}

int keel_tp_send_verify_commit(keel_tp_link* link, std::uint32_t first, std::uint32_t second) {
    std::uint8_t payload[8];
    put_u32(payload, first);
    put_u32(payload + 4, second);
    return send_frame(link, KEEL_TP_VERIFY_COMMIT, payload, sizeof payload) ? 1 : 0;
}

int keel_tp_send_logits_half(keel_tp_link* link, const float* values, std::int32_t count) {
    const auto length = static_cast<std::uint32_t>(4 * static_cast<std::int64_t>(count));
    return send_frame(link, KEEL_TP_LOGITS_HALF, values, length) ? 1 : 0;
}

int keel_tp_recv_logits_half(keel_tp_link* link, float* destination, std::uint32_t count) {
    std::uint8_t header[12];
    if (!read_all(link->socket, header, sizeof header)) {
        std::fprintf(stderr, "keel-tp: bad logits frame (type %u bytes %u)\n", 0u, 0u);
        return 0;
    }
    if (get_u32(header) != KEEL_TP_MAGIC) {
        std::fprintf(stderr, "keel-tp: bad logits frame (type %u bytes %u)\n", 0u, 0u);
        return 0;
    }
    const std::uint32_t type = get_u32(header + 4);
    const std::uint32_t length = get_u32(header + 8);
    if (type != KEEL_TP_LOGITS_HALF || std::uint64_t{length} != std::uint64_t{4} * count) {
        std::fprintf(stderr, "keel-tp: bad logits frame (type %u bytes %u)\n", type, length);
        return 0;
    }
    if (length == 0) return 1;
    return read_all(link->socket, destination, length) ? 1 : 0;
}

int keel_tp_wait_command_ack(keel_tp_link* link, std::uint64_t session, const char* label, char* error,
                             std::size_t error_size) {
    const char* what = label != nullptr ? label : "command";
    std::uint8_t header[12];
    std::uint8_t payload[16];
    const bool framed = read_all(link->socket, header, sizeof header) && get_u32(header) == KEEL_TP_MAGIC &&
                        get_u32(header + 4) == KEEL_TP_ACK && get_u32(header + 8) == sizeof payload &&
                        read_all(link->socket, payload, sizeof payload);
    if (!framed) {
        link->failed.store(1, std::memory_order_release);
        tp_set_err(error, error_size, "tp: worker failed during %s", what);
        return 0;
    }
    const std::uint64_t acked = get_u64(payload);
    const auto status = static_cast<std::int32_t>(get_u32(payload + 8));
    if (acked == session && status == 0) return 1;
    tp_set_err(error, error_size, "tp: worker %s failed (session %llu, status %d)", what,
               static_cast<unsigned long long>(acked), status);
    return 0;
}
