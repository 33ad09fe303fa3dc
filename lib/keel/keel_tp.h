#pragma once
// The tensor-parallel link: a coordinating engine mirrors its sessions and
// decode steps to one peer engine over a connected blocking stream socket.
// Every exchange is one frame: the bytes "TLEK", a u32 type and a u32
// payload length (little-endian), then the payload. Each operation writes or
// reads exactly one frame; nothing is queued or retried. Operations return
// nonzero on success and 0 on failure.
#include <atomic>
#include <cstddef>
#include <cstdint>

// Frame types.
enum : std::uint32_t {
    KEEL_TP_SYNC = 1,
    KEEL_TP_EVAL = 2,
    KEEL_TP_INVALIDATE = 4,
    KEEL_TP_LOGITS_HALF = 10,
    KEEL_TP_VERIFY = 11,
    KEEL_TP_VERIFY_COMMIT = 12,
    KEEL_TP_SESSION_CREATE = 13,
    KEEL_TP_SESSION_DESTROY = 14,
    KEEL_TP_ACK = 17,
};
constexpr std::uint32_t KEEL_TP_MAGIC = 0x4B454C54;  // "TLEK" read as a little-endian u32
// The largest token count a sync or verify frame carries.
constexpr std::uint32_t KEEL_TP_MAX_TOKENS = 0x3FFFFFFB;

// Owned and connected by whoever attaches it to an engine. Once an
// acknowledgement cannot be read the link is failed for good.
struct keel_tp_link {
    int socket;
    std::atomic<std::uint8_t> failed;
};

int keel_tp_failed(const keel_tp_link* link);
int keel_tp_send_session_create(keel_tp_link* link, std::uint64_t session, std::int32_t ctx);
int keel_tp_send_session_destroy(keel_tp_link* link, std::uint64_t session);
int keel_tp_send_sync(keel_tp_link* link, std::uint64_t session, const std::uint32_t* tokens, std::uint32_t count);
int keel_tp_send_verify(keel_tp_link* link, std::uint64_t session, const std::uint32_t* tokens, std::uint32_t count);
int keel_tp_send_eval(keel_tp_link* link, std::uint64_t session, std::uint64_t sequence, std::uint32_t token);
int keel_tp_send_invalidate(keel_tp_link* link, std::uint64_t session);
int keel_tp_send_verify_commit(keel_tp_link* link, std::uint32_t first, std::uint32_t second);
int keel_tp_send_logits_half(keel_tp_link* link, const float* values, std::int32_t count);
// One logits frame of exactly 4 x count bytes into destination; a bad frame
// prints "keel-tp: bad logits frame (type T bytes B)". Never marks the link failed.
int keel_tp_recv_logits_half(keel_tp_link* link, float* destination, std::uint32_t count);
// Reads one acknowledgement: 1 when it is for `session` with status 0. A
// transport or framing fault marks the link failed ("tp: worker failed
// during <label>"); a refusal does not ("tp: worker <label> failed (session
// N, status S)"). A null label reads "command"; the text goes to error.
int keel_tp_wait_command_ack(keel_tp_link* link, std::uint64_t session, const char* label, char* error,
                             std::size_t error_size);
// printf into error when it is non-null and error_size nonzero.
void tp_set_err(char* error, std::size_t error_size, const char* format, ...) __attribute__((format(printf, 3, 4)));
