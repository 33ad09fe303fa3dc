/*
 * Frames, sends and checks the messages that coordinator and workers exchange over a stream
 * socket, and converts hidden rows to and from their 16-bit and 8-bit forms. Work leaves in
 * stages: dist_coordinator_begin_remote_work fills a record, dist_begin_work_frame lays out the
 * frame around borrowed rows, dist_encode_frame_rows narrows them, and a send call writes the
 * parts. Results come back through dist_recv_result_alloc, which reads header, record, telemetry
 * and payload in that order and decodes the rows. Header, record and token words travel high byte
 * first, while activation values go out as they lie in memory. Socket timeouts and buffer sizes
 * come from the process switches.
 */
#include "keel/keel_dist_protocol.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/switches.h"
#include "keel/cpu/keel_cpu_isa.h"
#include "keel/cpu/keel_f16c.h"
#include "keel/keel_dist_coordinator.h"
#include "keel/keel_tp.h"

namespace {

// Decoded rows take 4 bytes a value, so a count below 2^30 keeps their size under 2^32 and lets it
// fit the 32-bit size that dist_recv_result_alloc hands back.
constexpr std::uint64_t kMaxElements = 1ull << 30;

// The high word comes first, matching put_u64; swapping the halves on one side alone would make
// request ids and hashes disagree.
std::uint64_t get_u64(const std::uint8_t* at) {
    return (std::uint64_t{dist_get_u32(at)} << 32) | dist_get_u32(at + 4);
}

void put_u64(std::uint8_t* at, std::uint64_t value) {
    dist_put_u32(at, static_cast<std::uint32_t>(value >> 32));
    dist_put_u32(at + 4, static_cast<std::uint32_t>(value));
}

// Zero is not accepted here although options and records use it for 32 bits, so callers turn 0
// into 32 before they ask.
bool valid_bits(std::uint32_t bits) { return bits == 8 || bits == 16 || bits == 32; }

// A decimal number written wholly in the text; false for anything else.
bool whole_number(const char* text, long long* value) {
    // Digits must reach the end of the text: "12" passes, while "12ms" and "12 " fail. Once past
    // this line, *value is written even when the result is false, so callers must not use it after
    // a failure.
    if (text == nullptr || *text == '\0') return false;
    // strtoll reports an overflow through errno alone and does not clear it on success, so a value
    // left by an earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    *value = std::strtoll(text, &end, 10);
    return end != text && *end == '\0' && errno == 0;
}

// A timeout switch: 1..3600 seconds when it is valid.
bool timeout_seconds(const std::optional<std::string>& text, long long* seconds) {
    return text && whole_number(text->c_str(), seconds) && *seconds >= 1 && *seconds <= 3600;
}

// Splits the time into the seconds and microseconds that the socket option wants: 1500 ms becomes
// 1 s and 500000 us. A zero time would mean waiting without end; the callers pass at least 1 ms.
void set_timeout(int fd, int option, long long milliseconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>(milliseconds % 1000 * 1000);
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// The switch counts in MiB and may be 0 to 512, so "4" gives 4194304 bytes. Zero is a valid answer
// that tells dist_set_socket_low_latency to keep the system's sizes; unset or unusable text gives
// 128 MiB.
std::uint64_t buffer_bytes() {
    const auto& text = base::switches().keel_dist_socket_buffer_mb;
    long long mb = 0;
    if (text && whole_number(text->c_str(), &mb) && mb >= 0 && mb <= 512) return static_cast<std::uint64_t>(mb) << 20;
    return 128ull << 20;
}

void encode_f8(const float* values, std::uint8_t* out, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) out[i] = dist_f32_to_f8(values[i]);
}

// Reads the rest of a result's frame into nothing and fails with `text`.
int skip_and_fail(int fd, std::uint32_t rest, const char* text, char* error, std::size_t error_size) {
    // Reading the rest leaves the stream at the start of the next frame. A failed discard needs no
    // message of its own, since the call reports failure either way.
    dist_discard_bytes(fd, rest);
    tp_set_err(error, error_size, "%s", text);
    return 1;
}

// Each hop is a row of ten 32-bit words. Words 5 to 7 are scaled by 0.001 and shown as
// milliseconds, so 2500 prints as 2.500ms; words 8 and 9 are divided by 1048576 and shown as MiB.
// The count must fit the buffer, which dist_result_decode has checked against the telemetry bytes.
void print_telemetry(std::uint64_t request_id, const std::uint8_t* hops, std::uint32_t count) {
    for (std::uint32_t h = 0; h < count; ++h) {
        const std::uint8_t* r = hops + std::size_t{h} * DIST_TELEMETRY_HOP_BYTES;
        std::fprintf(stderr,
                     "keel: distributed telemetry: request=%llu hop=%u layers=%u:%u route=%u pos=%u tokens=%u "
                     "eval=%.3fms downstream_wait=%.3fms forward_send=%.3fms input=%.2fMiB output=%.2fMiB\n",
                     static_cast<unsigned long long>(request_id), h, dist_get_u32(r), dist_get_u32(r + 4),
                     dist_get_u32(r + 8), dist_get_u32(r + 12), dist_get_u32(r + 16), dist_get_u32(r + 20) * 0.001,
                     dist_get_u32(r + 24) * 0.001, dist_get_u32(r + 28) * 0.001, dist_get_u32(r + 32) / 1048576.0,
                     dist_get_u32(r + 36) / 1048576.0);
    }
}

// Reads or discards the telemetry of a result.
int take_telemetry(int fd, const keel_dist_session* coordinator, const dist_result& r, char* error,
                   std::size_t error_size) {
    // Telemetry sits between the record and the payload, so it must be taken off the stream even
    // when nobody wants to see it; otherwise its bytes would be read as the payload.
    if (coordinator == nullptr || !coordinator->verbose || r.telemetry_bytes == 0) {
        if (dist_discard_bytes(fd, r.telemetry_bytes) == 1) return 0;
        tp_set_err(error, error_size, "failed to read distributed result telemetry");
        return 1;
    }
    auto* hops = static_cast<std::uint8_t*>(std::malloc(r.telemetry_bytes));
    // The payload has to be skipped along with the telemetry, because the caller stops at this
    // failure. The sum cannot wrap: dist_result_decode has matched it to the frame's 32-bit
    // length.
    if (hops == nullptr) return skip_and_fail(fd, r.telemetry_bytes + r.payload_bytes,
                                              "out of memory reading distributed telemetry", error, error_size);
    const int got = dist_read_full(fd, hops, r.telemetry_bytes);
    if (got == 1) print_telemetry(r.request_id, hops, r.telemetry_hops);
    std::free(hops);
    if (got == 1) return 0;
    tp_set_err(error, error_size, "failed to read distributed result telemetry");
    return 1;
}

// Every binary16 value widened, so that decoding a payload is one look-up an element.
std::vector<float> half_table() {
    std::vector<float> table(65536);
    for (std::uint32_t h = 0; h < table.size(); ++h) table[h] = dist_f16_to_f32(static_cast<std::uint16_t>(h));
    return table;
}

bool beyond_limits(const dist_result& r, const dist_result_limits& limits) {
    // An error result carries text instead of rows, so it has its own limit. A caller that allows
    // no payload bytes can thus still receive the worker's message.
    const std::uint64_t payload_limit = r.error != 0 ? DIST_ERROR_TEXT_LIMIT : limits.payload_bytes;
    return r.payload_bytes > payload_limit || r.telemetry_bytes > limits.telemetry_bytes;
}

}  // namespace

// Builds the number from single bytes, so neither alignment nor the host's byte order matters: 00
// 00 01 02 gives 258. The bytes are widened before the shift because shifting a promoted int by 24
// could reach its sign bit.
std::uint32_t dist_get_u32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

void dist_put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Returns 0 once everything is handed to the socket, or -1. After -1 part of the bytes may already
// have gone, so the peer can no longer find the next frame on this connection.
int dist_write_full(int fd, const void* bytes, std::size_t count) {
    const auto* at = static_cast<const std::uint8_t*>(bytes);
    while (count > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it the write would raise
        // SIGPIPE, which ends the process by default.
        const ssize_t sent = ::send(fd, at, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return -1;
        at += sent;
        count -= static_cast<std::size_t>(sent);
    }
    return 0;
}

// On success the pipe holds both ends and its capacity in bytes; on failure no descriptor stays
// open. O_CLOEXEC keeps the ends from leaking into programs the process starts.
bool dist_splice_open(dist_splice_pipe* p) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    p->read = ends[0];
    p->write = ends[1];
    // Larger pieces take fewer calls; the system's default size is enough to work.
    ::fcntl(p->write, F_SETPIPE_SZ, 1 << 20);
    // The resize above may be refused or rounded, so the size is read back and not assumed.
    // dist_send_by_reference limits each piece to this figure.
    const int size = ::fcntl(p->write, F_GETPIPE_SZ);
    if (size <= 0) {
        dist_splice_close(p);
        return false;
    }
    p->capacity = static_cast<std::size_t>(size);
    return true;
}

// Negative ends count as not open and are passed over. Resetting the struct drops the descriptor
// numbers, which the system may soon give to another file.
void dist_splice_close(dist_splice_pipe* p) {
    if (p->read >= 0) ::close(p->read);
    if (p->write >= 0) ::close(p->write);
    *p = dist_splice_pipe{};
}

namespace {

// Moves `count` bytes the pipe holds to the socket: the count moved, short
// of `count` only where splice failed (errno says why).
std::size_t splice_out(int fd, int from, std::size_t count) {
    std::size_t moved = 0;
    while (moved < count) {
        const ssize_t out = ::splice(from, nullptr, fd, nullptr, count - moved, SPLICE_F_MOVE);
        if (out < 0 && errno == EINTR) continue;
        if (out <= 0) {
            // A zero return sets no errno, so one is supplied here; the caller decides from errno
            // whether the peer has gone or splice was merely refused.
            if (out == 0) errno = EPIPE;
            break;
        }
        moved += static_cast<std::size_t>(out);
    }
    return moved;
}

bool peer_gone(int code) { return code == EPIPE || code == ECONNRESET || code == ENOTCONN; }

}  // namespace

// Passes pages to the socket through the pipe without copying them, and falls back to plain sends
// where the system refuses. The socket may still refer to the caller's pages after the return, so
// the bytes must stay unchanged until the peer has received them. Returns 0 or -1 like
// dist_write_full.
int dist_send_by_reference(int fd, dist_splice_pipe* p, const void* bytes, std::size_t count) {
    const auto* at = static_cast<const std::uint8_t*>(bytes);
    while (count > 0 && p->write >= 0) {
        // The pipe is empty here, so vmsplice takes what fits without waiting
        // (fewer bytes where the range spans more pages than the pipe has slots).
        iovec part{const_cast<std::uint8_t*>(at), std::min(count, p->capacity)};
        const ssize_t in = ::vmsplice(p->write, &part, 1, 0);
        if (in < 0 && errno == EINTR) continue;
        if (in <= 0) break;  // refused: the rest go plainly
        // The pipe is emptied completely before the next vmsplice. That keeps it from blocking on
        // a full pipe, since this same thread is also the one that drains it.
        const std::size_t moved = splice_out(fd, p->read, static_cast<std::size_t>(in));
        // The position moves by what reached the socket, not by what entered the pipe. If 65536
        // bytes went in and 4096 came out, the plain send resumes at byte 4096 and nothing is lost
        // or doubled.
        at += moved;
        count -= moved;
        if (moved < static_cast<std::size_t>(in)) {
            if (peer_gone(errno)) return -1;
            break;  // refused: what the pipe still holds is dropped with it and sent again plainly
        }
    }
    // Bytes remain here after a refusal, and the pipe may still hold some of them. Closing it
    // stops a later call from sending those stale bytes first, and makes later calls with this
    // pipe go plainly.
    if (count > 0 && p->write >= 0) dist_splice_close(p);
    return dist_write_full(fd, at, count);
}

// Returns 1 when all bytes arrived, 0 when the peer closed, even partway through, and -1 with
// errno set on an error or a timeout. A count of zero returns 1 without touching the socket.
int dist_read_full(int fd, void* buffer, std::size_t count) {
    auto* at = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
        const ssize_t got = ::recv(fd, at, count, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return 0;
        if (got < 0) return -1;
        at += got;
        count -= static_cast<std::size_t>(got);
    }
    return 1;
}

int dist_write_frame_header(int fd, std::uint8_t type, std::uint32_t length) {
    std::uint8_t header[DIST_HEADER_BYTES];
    dist_put_u32(header, DIST_MAGIC);
    dist_put_u32(header + 4, type);
    dist_put_u32(header + 8, length);
    return dist_write_full(fd, header, sizeof header);
}

// Returns 1 with type and length set, 0 when the peer closed, which leaves the error text alone,
// and -1 with a message. The length is passed on exactly as received, so callers have to bound it
// before they allocate.
int dist_read_frame_header(int fd, std::uint32_t* type, std::uint32_t* length, char* error, std::size_t error_size) {
    std::uint8_t header[DIST_HEADER_BYTES];
    const int got = dist_read_full(fd, header, sizeof header);
    if (got == 0) return 0;
    if (got < 0) {
        tp_set_err(error, error_size, "failed to read frame header: %s", std::strerror(errno));
        return -1;
    }
    if (dist_get_u32(header) != DIST_MAGIC) {
        tp_set_err(error, error_size, "bad frame magic 0x%08x", dist_get_u32(header));
        return -1;
    }
    *type = dist_get_u32(header + 4);
    *length = dist_get_u32(header + 8);
    return 1;
}

// Takes the bytes through a small stack buffer, so skipping a large payload needs no memory of its
// size. The result has the same meaning as that of dist_read_full.
int dist_discard_bytes(int fd, std::uint32_t count) {
    std::uint8_t sink[4096];
    while (count > 0) {
        const std::uint32_t n = std::min<std::uint32_t>(count, sizeof sink);
        const int got = dist_read_full(fd, sink, n);
        if (got != 1) return got;
        count -= n;
    }
    return 1;
}

void dist_send_error(int fd, const char* text) {
    const char* message = text != nullptr ? text : "distributed protocol error";
    // The text goes out without its terminating NUL; the receiver takes its length from the
    // header.
    const std::size_t length = std::min<std::size_t>(std::strlen(message), 0xFFFFFFFFu);
    if (dist_write_frame_header(fd, DIST_MSG_ERROR, static_cast<std::uint32_t>(length)) == 0)
        dist_write_full(fd, message, length);
}

// Sets up a connection for small frames that must leave at once: TCP_NODELAY stops the kernel from
// holding them back to merge with later ones. The receive timeout is not set here but in
// dist_set_result_deadline.
void dist_set_socket_low_latency(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const base::Switches& s = base::switches();
    long long seconds = 60;
    // A number outside the range has already been stored by the time the check fails: "9000"
    // leaves 9000 in seconds. The default is therefore assigned again.
    if (!timeout_seconds(s.keel_dist_socket_timeout_sec, &seconds)) seconds = 60;
    set_timeout(fd, SO_SNDTIMEO, seconds * 1000);
    const std::uint64_t bytes = buffer_bytes();
    if (bytes == 0) return;
    const int size = static_cast<int>(std::min<std::uint64_t>(bytes, 0x7FFFFFFF));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Accepts 1 to 3600000 ms, which is up to an hour. Anything else, including an unset switch, gives
// one minute.
std::uint32_t dist_hop_deadline_ms() {
    const auto& text = base::switches().keel_dist_hop_deadline_ms;
    long long ms = 0;
    if (text && whole_number(text->c_str(), &ms) && ms >= 1 && ms <= 3600000) return static_cast<std::uint32_t>(ms);
    return 60000;
}

// The limit applies to each recv call and not to the whole result, so a slow result that keeps
// arriving is not cut off. When it expires, dist_read_full returns -1 with EAGAIN, which
// dist_recv_result_alloc reports as a missed deadline.
void dist_set_result_deadline(int fd) { set_timeout(fd, SO_RCVTIMEO, dist_hop_deadline_ms()); }

// Converts the record in place. Afterwards its words are bytes for the wire and no longer numbers,
// so it must run once, after the last field is set.
void dist_work_to_wire(dist_work_record* record) {
    std::uint8_t wire[DIST_WORK_RECORD_BYTES];
    for (int i = 0; i < 20; ++i) dist_put_u32(wire + 4 * i, record->words[i]);
    std::memcpy(record->words, wire, sizeof wire);
}

// Lays the fields out as twenty 32-bit words in host order, with each 64-bit value split high word
// first. work_fields reads the same positions as byte offsets, word n at 4 * n, so both must
// change together.
dist_work_record dist_work_pack(const dist_work& w) {
    dist_work_record r{};
    auto put64 = [&](int at, std::uint64_t v) {
        r.words[at] = static_cast<std::uint32_t>(v >> 32);
        r.words[at + 1] = static_cast<std::uint32_t>(v);
    };
    r.words[0] = w.model_id;
    put64(1, w.nonce);
    put64(3, w.request_id);
    put64(5, w.hash_before);
    put64(7, w.hash_after);
    r.words[9] = w.pos;
    r.words[10] = w.n_tokens;
    r.words[11] = w.layer_first;
    r.words[12] = w.layer_last;
    r.words[13] = w.flags;
    r.words[14] = w.token_bytes;
    r.words[15] = w.activation_bytes;
    r.words[16] = w.activation_bits;
    r.words[17] = w.route_entries;
    r.words[18] = 0;
    r.words[19] = w.route_bytes;
    return r;
}

namespace {

// Mirrors dist_work_pack without checking anything: pos, word 9 there, is read at byte 36. Word 18
// is passed over, which is why the offsets jump from 68 to 76.
dist_work work_fields(const std::uint8_t* wire) {
    dist_work w{};
    w.model_id = dist_get_u32(wire);
    w.nonce = get_u64(wire + 4);
    w.request_id = get_u64(wire + 12);
    w.hash_before = get_u64(wire + 20);
    w.hash_after = get_u64(wire + 28);
    w.pos = dist_get_u32(wire + 36);
    w.n_tokens = dist_get_u32(wire + 40);
    w.layer_first = dist_get_u32(wire + 44);
    w.layer_last = dist_get_u32(wire + 48);
    w.flags = dist_get_u32(wire + 52);
    w.token_bytes = dist_get_u32(wire + 56);
    w.activation_bytes = dist_get_u32(wire + 60);
    w.activation_bits = dist_get_u32(wire + 64);
    w.route_entries = dist_get_u32(wire + 68);
    w.route_bytes = dist_get_u32(wire + 76);
    return w;
}

}  // namespace

// Needs the record's bytes at hand but not the rest of the frame, so a receiver can validate the
// lengths before it reads or allocates for them. *out is written only on success.
int dist_work_decode(const std::uint8_t* wire, std::size_t available, std::uint32_t length, dist_work* out,
                     char* error, std::size_t error_size) {
    if (wire == nullptr || available < DIST_WORK_RECORD_BYTES || length < DIST_WORK_RECORD_BYTES) {
        tp_set_err(error, error_size, "distributed work frame is shorter than its record");
        return 1;
    }
    const dist_work w = work_fields(wire);
    const std::uint32_t bits = w.activation_bits == 0 ? 32 : w.activation_bits;
    // The sum is taken in 64 bits. Three 32-bit lengths could otherwise wrap around to a value
    // that happens to equal the frame's length.
    const std::uint64_t total = std::uint64_t{DIST_WORK_RECORD_BYTES} + w.token_bytes + w.activation_bytes +
                                w.route_bytes;
    if (w.n_tokens < 1 || w.n_tokens > DIST_MAX_TOKENS || w.token_bytes != std::uint64_t{4} * w.n_tokens) {
        tp_set_err(error, error_size, "distributed work has %u tokens in %u bytes", w.n_tokens, w.token_bytes);
        return 1;
    }
    if (!valid_bits(bits) || w.activation_bytes % (bits / 8) != 0) {
        tp_set_err(error, error_size, "distributed work has %u activation bytes of %u bits", w.activation_bytes,
                   w.activation_bits);
        return 1;
    }
    // The parts must fill the frame exactly; a gap or an excess would shift where the next part or
    // the next frame begins.
    if (total != length) {
        tp_set_err(error, error_size, "distributed work lengths add up to %llu bytes, not the frame's %u",
                   static_cast<unsigned long long>(total), length);
        return 1;
    }
    *out = w;
    return 0;
}

int dist_result_decode(const std::uint8_t* wire, std::size_t available, std::uint32_t length, dist_result* out,
                       char* error, std::size_t error_size) {
    if (wire == nullptr || available < DIST_RESULT_RECORD_BYTES || length < DIST_RESULT_RECORD_BYTES) {
        tp_set_err(error, error_size, "distributed result frame is shorter than its record");
        return 1;
    }
    // The values are given in the order of the struct's fields, and the offsets match those of
    // dist_result_pack. Reordering either side would silently exchange fields of the same type.
    const dist_result r{get_u64(wire),           get_u64(wire + 8),       dist_get_u32(wire + 16),
                        dist_get_u32(wire + 20), dist_get_u32(wire + 24), dist_get_u32(wire + 28),
                        dist_get_u32(wire + 32), dist_get_u32(wire + 36)};
    // Three conditions tie the lengths together: telemetry is a whole number of hops, the hop
    // count agrees with its bytes, and telemetry plus payload fill what the record leaves of the
    // frame. Later reads rely on them without testing again.
    if (r.telemetry_bytes % DIST_TELEMETRY_HOP_BYTES != 0 ||
        r.telemetry_hops != r.telemetry_bytes / DIST_TELEMETRY_HOP_BYTES ||
        std::uint64_t{r.payload_bytes} + r.telemetry_bytes != length - DIST_RESULT_RECORD_BYTES) {
        tp_set_err(error, error_size, "distributed result telemetry metadata mismatch");
        return 1;
    }
    *out = r;
    return 0;
}

// Reads entries of a fixed part followed by the host name, and records for each hop the offset at
// which its entry starts. Any failure leaves the hop list empty, so a caller cannot act on half a
// route.
int dist_route_decode(const std::uint8_t* payload, std::size_t bytes, std::uint32_t entries,
                      std::vector<dist_route_hop>* hops, char* error, std::size_t error_size) {
    hops->clear();
    // Entry offsets are stored in 32 bits, so a longer payload could not be described.
    if (bytes > 0xFFFFFFFFu || (bytes > 0 && payload == nullptr)) {
        tp_set_err(error, error_size, "distributed route payload is too large");
        return 1;
    }
    auto refuse = [&] {
        hops->clear();
        return 1;
    };
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < entries; ++i) {
        // The position never passes the end of the payload, so the subtraction cannot wrap. The
        // check also bounds the loop: a huge entry count fails as soon as the bytes run out, and
        // no memory is reserved for it beforehand.
        if (bytes - at < DIST_ROUTE_ENTRY_FIXED_BYTES) {
            tp_set_err(error, error_size, "distributed route entry %u runs past the payload's %zu bytes", i, bytes);
            return refuse();
        }
        const std::uint8_t* entry = payload + at;
        const std::uint32_t host_length = dist_get_u32(entry);
        if (host_length == 0 || host_length > DIST_ROUTE_MAX_HOST ||
            host_length > bytes - at - DIST_ROUTE_ENTRY_FIXED_BYTES) {
            tp_set_err(error, error_size, "distributed route entry %u has a host name of %u bytes", i, host_length);
            return refuse();
        }
        const char* host = reinterpret_cast<const char*>(entry + DIST_ROUTE_ENTRY_FIXED_BYTES);
        // With a NUL inside, the name would be cut short wherever it is used as a C string, and a
        // different host would be meant than the one listed.
        if (std::memchr(host, '\0', host_length) != nullptr) {
            tp_set_err(error, error_size, "distributed route entry %u has a NUL in its host name", i);
            return refuse();
        }
        hops->push_back({std::string(host, host_length), dist_get_u32(entry + 4), dist_get_u32(entry + 8),
                         dist_get_u32(entry + 12), dist_get_u32(entry + 16), static_cast<std::uint32_t>(at)});
        at += DIST_ROUTE_ENTRY_FIXED_BYTES + host_length;
    }
    // A route with entries ends in a fixed upstream part, while a route without entries must be
    // wholly empty. Exactly that many bytes may remain after the last host name.
    const std::size_t upstream = entries > 0 ? DIST_ROUTE_UPSTREAM_BYTES : 0;
    if (bytes - at != upstream) {
        tp_set_err(error, error_size, "distributed route payload has %zu bytes after its %u entries, not %zu",
                   bytes - at, entries, upstream);
        return refuse();
    }
    return 0;
}

void dist_result_pack(const dist_result& r, std::uint8_t* wire) {
    put_u64(wire, r.request_id);
    put_u64(wire + 8, r.prefix_hash);
    dist_put_u32(wire + 16, r.error);
    dist_put_u32(wire + 20, r.kind);
    dist_put_u32(wire + 24, r.telemetry_hops);
    dist_put_u32(wire + 28, r.telemetry_bytes);
    dist_put_u32(wire + 32, r.payload_bytes);
    dist_put_u32(wire + 36, r.activation_bits);
}

// Writes header, record and token ids into one buffer and points to the rows and the route without
// copying them, so both must outlive the sending. For 8 and 16 bits the activation buffer is
// merely sized here; dist_encode_frame_rows has to fill it before the frame is sent.
int dist_begin_work_frame(const dist_work& work, const std::uint32_t* tokens, const float* hidden,
                          const std::uint8_t* route_payload, dist_work_frame* frame) {
    const std::uint32_t bits = work.activation_bits == 0 ? 32 : work.activation_bits;
    const std::uint64_t total = std::uint64_t{DIST_WORK_RECORD_BYTES} + work.token_bytes + work.activation_bytes +
                                work.route_bytes;
    if (tokens == nullptr || work.n_tokens < 1 || work.n_tokens > DIST_MAX_TOKENS ||
        work.token_bytes != std::uint64_t{4} * work.n_tokens || (work.activation_bytes != 0 && hidden == nullptr) ||
        (work.route_bytes != 0 && route_payload == nullptr) || (work.activation_bytes != 0 && !valid_bits(bits)) ||
        work.activation_bytes % (bits / 8) != 0 || total > 0xFFFFFFFFu)
        return -1;
    std::vector<std::uint8_t>& head = frame->head;
    // Resizing keeps the vector's storage when it is already large enough, so a frame reused from
    // chunk to chunk need not allocate again.
    head.resize(DIST_HEADER_BYTES + DIST_WORK_RECORD_BYTES + std::size_t{work.token_bytes});
    dist_put_u32(head.data(), DIST_MAGIC);
    dist_put_u32(head.data() + 4, DIST_MSG_WORK);
    dist_put_u32(head.data() + 8, static_cast<std::uint32_t>(total));
    dist_work_record record = dist_work_pack(work);
    dist_work_to_wire(&record);
    std::memcpy(head.data() + DIST_HEADER_BYTES, record.words, sizeof record.words);
    std::uint8_t* ids = head.data() + DIST_HEADER_BYTES + DIST_WORK_RECORD_BYTES;
    for (std::uint32_t i = 0; i < work.n_tokens; ++i) dist_put_u32(ids + 4 * i, tokens[i]);
    frame->rows = hidden;
    frame->value_bytes = bits / 8;
    frame->activation_bytes = work.activation_bytes;
    frame->activations = hidden;
    // Rows of 32 bits are sent straight from the caller's memory; only the narrower widths need a
    // buffer of their own.
    if (work.activation_bytes > 0 && bits != 32) {
        frame->encoded.resize(work.activation_bytes);
        frame->activations = frame->encoded.data();
    }
    frame->route = route_payload;
    frame->route_bytes = work.route_bytes;
    return 0;
}

// The range counts values, not bytes, and covers the same positions in source and output. Separate
// ranges write separate output, so a frame can be encoded piece by piece and in any order. With
// 4-byte values there is nothing to do.
void dist_encode_frame_rows(dist_work_frame* frame, std::uint64_t first, std::uint64_t count) {
    if (frame->value_bytes == 2)
        dist_encode_f16(frame->rows + first, reinterpret_cast<std::uint16_t*>(frame->encoded.data()) + first, count);
    else if (frame->value_bytes == 1)
        encode_f8(frame->rows + first, frame->encoded.data() + first, count);
}

int dist_build_work_frame(const dist_work& work, const std::uint32_t* tokens, const float* hidden,
                          const std::uint8_t* route_payload, dist_work_frame* frame) {
    if (dist_begin_work_frame(work, tokens, hidden, route_payload, frame) != 0) return -1;
    // Bytes divided by the value width give the number of values: 4096 bytes at 16 bits are 2048
    // values.
    dist_encode_frame_rows(frame, 0, frame->activation_bytes / frame->value_bytes);
    return 0;
}

// Moves past what was sent, changing the array in place. With parts of 100, 0 and 50 bytes and 120
// sent, the first two are dropped and the third starts 20 bytes further on with 30 left.
void dist_parts_advance(iovec** parts, int* count, std::size_t sent) {
    while (*count > 0 && sent >= (*parts)->iov_len) {
        sent -= (*parts)->iov_len;
        ++*parts;
        --*count;
    }
    if (*count > 0) {
        (*parts)->iov_base = static_cast<std::uint8_t*>((*parts)->iov_base) + sent;
        (*parts)->iov_len -= sent;
    }
}

int dist_write_parts(int fd, iovec* parts, int count) {
    // Drops empty parts at the front. If every part were empty, sendmsg would return 0, which the
    // loop below takes for a failure.
    dist_parts_advance(&parts, &count, 0);
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return -1;
        dist_parts_advance(&parts, &count, static_cast<std::size_t>(sent));
    }
    return 0;
}

int dist_send_built_frame(int fd, const dist_work_frame& frame) {
    iovec parts[3] = {{const_cast<std::uint8_t*>(frame.head.data()), frame.head.size()},
                      {const_cast<void*>(frame.activations), frame.activation_bytes},
                      {const_cast<std::uint8_t*>(frame.route), frame.route_bytes}};
    return dist_write_parts(fd, parts, 3);
}

int dist_send_work_frame(int fd, const dist_work& work, const std::uint32_t* tokens, const float* hidden,
                         const std::uint8_t* route_payload) {
    dist_work_frame frame;
    if (dist_build_work_frame(work, tokens, hidden, route_payload, &frame) != 0) return -1;
    return dist_send_built_frame(fd, frame);
}

// Prepares the frame for the route's first worker; the record names that worker's slice, and the
// later hops travel in the route payload. The frame borrows the hidden rows and the plan's
// payload, so neither may be freed before the frame is sent.
int dist_coordinator_begin_remote_work(const keel_dist_session* coordinator, const dist_route_plan* plan,
                                       const std::uint32_t* tokens, std::uint32_t n_tokens, std::uint32_t pos,
                                       std::uint64_t nonce, std::uint64_t request_id, std::uint64_t hash_before,
                                       std::uint64_t hash_after, std::uint8_t reset, std::uint8_t ack_only,
                                       const float* hidden, std::uint64_t hidden_bytes, dist_work_frame* frame,
                                       char* error, std::size_t error_size) {
    if (plan == nullptr || plan->entry_count == 0) {
        tp_set_err(error, error_size, "distributed route has no remote worker");
        return 1;
    }
    const dist_route_entry& first = plan->entries[0];
    dist_work w{};
    w.model_id = coordinator->model_id;
    w.nonce = nonce;
    w.request_id = request_id;
    w.hash_before = hash_before;
    w.hash_after = hash_after;
    w.pos = pos;
    w.n_tokens = n_tokens;
    w.layer_first = first.layer_first;
    w.layer_last = first.layer_last;
    w.flags = DIST_WORK_VALID | (reset ? DIST_WORK_RESET : 0u) | (ack_only ? DIST_WORK_ACK_ONLY : 0u) |
              (first.output_head ? DIST_WORK_OUTPUT_HEAD : 0u);
    // A very large token count could wrap this product; dist_begin_work_frame compares it with a
    // 64-bit one and refuses such a count.
    w.token_bytes = 4 * n_tokens;
    w.route_entries = plan->entry_count;
    w.route_bytes = plan->payload_length;
    const std::uint32_t bits = coordinator->activation_bits == 0 ? 32 : coordinator->activation_bits;
    // hidden_bytes measures the rows as 32-bit floats, so it is turned into a value count first:
    // 8192 bytes are 2048 values, which take 4096 bytes at 16 bits.
    const std::uint64_t activation_bytes = hidden_bytes / 4 * (bits / 8);
    if (hidden_bytes % 4 != 0 || !valid_bits(bits) || activation_bytes > 0xFFFFFFFFu) {
        tp_set_err(error, error_size, "invalid distributed hidden-state size");
        return 1;
    }
    w.activation_bytes = static_cast<std::uint32_t>(activation_bytes);
    w.activation_bits = coordinator->activation_bits;
    if (dist_begin_work_frame(w, tokens, hidden, plan->payload, frame) == 0) return 0;
    tp_set_err(error, error_size, "failed to send distributed work");
    return 1;
}

// Returns 0 with a result, 1 when the exchange failed, and 2 when the worker itself reported an
// error, whose text is then in error. A non-null *payload comes from malloc and belongs to the
// caller; the outputs stay zeroed on failure.
int dist_recv_result_alloc(int fd, const keel_dist_session* coordinator, std::uint64_t request_id,
                           const dist_result_limits& limits, std::uint32_t* kind, std::uint64_t* prefix_hash,
                           void** payload, std::uint32_t* payload_bytes, char* error, std::size_t error_size) {
    *kind = 0;
    *prefix_hash = 0;
    *payload = nullptr;
    *payload_bytes = 0;
    std::uint32_t type = 0;
    std::uint32_t length = 0;
    // A bad frame magic fails without setting errno. Clearing it first keeps an old EAGAIN from
    // making that failure look like a missed deadline.
    errno = 0;
    const int header = dist_read_frame_header(fd, &type, &length, error, error_size);
    if (header == 0) tp_set_err(error, error_size, "distributed worker closed connection");
    if (header < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        tp_set_err(error, error_size, "distributed route sent no result within %u ms", dist_hop_deadline_ms());
    if (header != 1) return 1;
    if (type != DIST_MSG_RESULT || length < DIST_RESULT_RECORD_BYTES)
        return skip_and_fail(fd, length, "distributed worker returned invalid frame", error, error_size);
    std::uint8_t wire[DIST_RESULT_RECORD_BYTES];
    if (dist_read_full(fd, wire, sizeof wire) != 1) {
        tp_set_err(error, error_size, "failed to read distributed result");
        return 1;
    }
    const std::uint32_t rest = length - DIST_RESULT_RECORD_BYTES;
    dist_result r{};
    // The record has been read already, so a refusal skips just the rest of the frame, and the
    // connection stays aligned for the next one.
    if (dist_result_decode(wire, sizeof wire, length, &r, error, error_size) != 0) {
        dist_discard_bytes(fd, rest);
        return 1;
    }
    if (r.request_id != request_id)
        return skip_and_fail(fd, rest, "distributed result metadata mismatch", error, error_size);
    // This test comes before any allocation that uses the lengths from the wire.
    if (beyond_limits(r, limits)) {
        // Draining a length that may approach 4 GiB could take very long, so the connection is
        // ended instead. The descriptor itself stays open and is still its owner's to close.
        shutdown(fd, SHUT_RDWR);
        tp_set_err(error, error_size, "distributed result is too large");
        return 1;
    }
    if (take_telemetry(fd, coordinator, r, error, error_size) != 0) return 1;
    void* bytes = nullptr;
    if (r.payload_bytes > 0) {
        bytes = std::malloc(r.payload_bytes);
        if (bytes == nullptr)
            return skip_and_fail(fd, r.payload_bytes, "out of memory reading distributed result", error, error_size);
        if (dist_read_full(fd, bytes, r.payload_bytes) != 1) {
            std::free(bytes);
            tp_set_err(error, error_size, "failed to read distributed result payload");
            return 1;
        }
    }
    if (r.error != 0) {
        if (r.payload_bytes == 0 || error_size == 0) {
            tp_set_err(error, error_size, "distributed worker returned an error");
        } else {
            // The worker's text has no terminating NUL and may be longer than the buffer, so it is
            // cut to leave room for one: with a 256-byte buffer at most 255 bytes are copied.
            const std::size_t n = std::min<std::size_t>(r.payload_bytes, error_size - 1);
            std::memcpy(error, bytes, n);
            error[n] = '\0';
        }
        std::free(bytes);
        return 2;
    }
    std::uint32_t size = r.payload_bytes;
    if (r.kind == DIST_RESULT_HIDDEN && r.payload_bytes > 0) {
        float* floats = nullptr;
        std::uint64_t float_bytes = 0;
        std::uint8_t aliases = 0;
        if (dist_decode_activation_payload(bytes, r.activation_bits, r.payload_bytes, &floats, &float_bytes, &aliases,
                                           error, error_size) != 0) {
            std::free(bytes);
            return 1;
        }
        // At 32 bits the floats are the received buffer itself, and freeing it would free the
        // result. At other widths they are a new buffer, and the encoded bytes are no longer
        // needed.
        if (!aliases) {
            std::free(bytes);
            bytes = floats;
        }
        size = static_cast<std::uint32_t>(std::min<std::uint64_t>(float_bytes, 0xFFFFFFFFu));
    }
    *kind = r.kind;
    *prefix_hash = r.prefix_hash;
    *payload = bytes;
    *payload_bytes = size;
    return 0;
}

// Gives the rows as floats in one of two ways. At 32 bits *out is the input and *aliases_input is
// 1, so the memory must be freed once; otherwise *out is a new malloc buffer for the caller. An
// empty 8-bit or 16-bit payload succeeds with *out null.
int dist_decode_activation_payload(const void* payload, std::uint32_t bits, std::uint64_t payload_bytes,
                                   float** out, std::uint64_t* out_bytes, std::uint8_t* aliases_input, char* error,
                                   std::size_t error_size) {
    *out = nullptr;
    *out_bytes = 0;
    *aliases_input = 0;
    if (bits == 0) bits = 32;
    if (!valid_bits(bits)) {
        tp_set_err(error, error_size, "invalid distributed activation width: %u bits", bits);
        return 1;
    }
    if (payload == nullptr && payload_bytes != 0) {
        tp_set_err(error, error_size, "missing distributed activation payload");
        return 1;
    }
    const std::uint32_t width = bits / 8;
    if (payload_bytes % width != 0) {
        tp_set_err(error, error_size, "invalid distributed activation payload size");
        return 1;
    }
    const std::uint64_t count = payload_bytes / width;
    if (count >= kMaxElements) {
        tp_set_err(error, error_size, "distributed activation payload is too large");
        return 1;
    }
    if (bits == 32) {
        *out = static_cast<float*>(const_cast<void*>(payload));
        *out_bytes = count * 4;
        *aliases_input = 1;
        return 0;
    }
    if (count == 0) return 0;
    float* floats = static_cast<float*>(std::malloc(count * 4));
    if (floats == nullptr) {
        tp_set_err(error, error_size, "out of memory decoding distributed activations");
        return 1;
    }
    const auto* in = static_cast<const std::uint8_t*>(payload);
    if (bits == 16) {
        // Built on first use, so a process that receives no 16-bit rows does not pay for its 256
        // KiB. Initialisation of a local static is thread-safe in C++, so connection threads may
        // arrive here together.
        static const std::vector<float> widened = half_table();
        // The low byte comes first. Two bytes make an index of at most 65535, which is the table's
        // last entry.
        for (std::uint64_t i = 0; i < count; ++i) floats[i] = widened[in[2 * i] | (in[2 * i + 1] << 8)];
    } else {
        for (std::uint64_t i = 0; i < count; ++i) floats[i] = dist_f8_to_f32(in[i]);
    }
    *out = floats;
    *out_bytes = count * 4;
    return 0;
}

std::uint16_t dist_f32_to_f16(float value) {
    std::uint32_t x = 0;
    std::memcpy(&x, &value, 4);
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t magnitude = x & 0x7FFFFFFFu;
    // Any NaN becomes one quiet NaN with its sign kept; the payload bits are dropped.
    if (magnitude > 0x7F800000u) return sign | 0x7E00u;
    if (magnitude >= 0x477FF000u) return sign | 0x7C00u;  // rounds past 65504
    if (magnitude < 0x38800000u) {
        // A binary16 subnormal: the value in units of 2^-24, rounded to even.
        const std::uint32_t exponent = magnitude >> 23;
        // Exponent 102 stands for 2^-25, half of the smallest binary16 step. Anything smaller
        // rounds to zero and keeps its sign.
        if (exponent < 102) return sign;
        const std::uint32_t mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
        // The shift turns the 24-bit mantissa into steps of 2^-24. For 2^-24 itself the exponent
        // is 103 and the shift 23, so 0x800000 becomes 1.
        const std::uint32_t shift = 126 - exponent;
        std::uint32_t half = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1);
        const std::uint32_t midpoint = 1u << (shift - 1);
        if (rest > midpoint || (rest == midpoint && (half & 1u))) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    // Dropping 13 mantissa bits and lowering the exponent bias from 127 to 15 happens in one
    // subtraction: 1.0 is 0x3F800000, shifted 0x1FC00, less 0x1C000 gives 0x3C00.
    std::uint32_t half = ((magnitude >> 13) - (112u << 10));
    const std::uint32_t rest = magnitude & 0x1FFFu;
    // Ties go to the even neighbour: 0x3F801000 stays at 0x3C00, while 0x3F803000 lies halfway
    // above 0x3C01 and becomes 0x3C02. A carry out of the mantissa raises the exponent, which is
    // the right next value.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
}

void dist_encode_f16(const float* values, std::uint16_t* out, std::uint64_t count) {
    // F16C gives the scalar rule's bits; the tail takes the scalar rule.
    std::uint64_t i = keel_cpu_isa_current() != keel_cpu_isa::scalar ? keel_f16c_convert(values, out, count) : 0;
    for (; i < count; ++i) out[i] = dist_f32_to_f16(values[i]);
}

float dist_f16_to_f32(std::uint16_t bits) {
    const std::uint32_t sign = std::uint32_t{bits & 0x8000u} << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
    std::uint32_t mantissa = bits & 0x3FFu;
    std::uint32_t x = 0;
    if (exponent == 0x1F) {
        x = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        x = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa != 0) {
        // A subnormal has no implicit leading bit, so the mantissa is shifted until bit 10 is set,
        // and the exponent falls by one each time. Mantissa 1 takes ten shifts and ends at
        // exponent 103, which is 2^-24.
        std::uint32_t e = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        x = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
    } else {
        x = sign;
    }
    float value = 0;
    std::memcpy(&value, &x, 4);
    return value;
}

// Packs a sign bit, four exponent bits with bias 7 and three mantissa bits. Zero keeps its sign.
std::uint8_t dist_f32_to_f8(float value) {
    const std::uint8_t sign = std::signbit(value) ? 0x80 : 0x00;
    const float magnitude = std::fabs(value);
    if (magnitude == 0.0f) return sign;
    // Values of 240 and above, infinities and NaN all become 0x77, which decodes to 1.875 * 2^7 =
    // 240, so the encoded form holds no special values.
    if (!std::isfinite(value) || magnitude >= 240.0f) return sign | 0x77;
    int k = 0;
    std::frexp(magnitude, &k);
    if (magnitude < 0x1p-9f || k <= -6) {
        // Below 2^-6 the value is counted in steps of 2^-9: 0.01 * 512 is 5.12, which rounds to 5
        // and decodes to about 0.00977.
        const float steps = std::floor(magnitude * 512.0f + 0.5f);
        return sign | static_cast<std::uint8_t>(std::clamp(steps, 0.0f, 7.0f));
    }
    // frexp gives a fraction from 0.5 up to 1, so dividing by 2^(k-1) yields 1 up to 2, and the
    // formula rounds the part above 1 to eighths. For 1.95, k is 1 and 15.6 - 7.5 gives 8, which
    // does not fit three bits and becomes mantissa 0 of the next exponent, decoding to 2.0.
    int q = static_cast<int>(std::floor(8.0f * magnitude / std::ldexp(1.0f, k - 1) - 7.5f));
    int field = k + 6;
    if (q >= 8) {
        q = 0;
        ++field;
    }
    if (field >= 15) return sign | 0x77;
    return static_cast<std::uint8_t>(sign | (field << 3) | q);
}

float dist_f8_to_f32(std::uint8_t bits) {
    const float sign = (bits & 0x80) != 0 ? -1.0f : 1.0f;
    const int e = (bits >> 3) & 0x0F;
    const int m = bits & 0x07;
    // dist_f32_to_f8 does not produce exponent 15, but a received byte may carry it. Mapping it to
    // 240 whatever its mantissa makes each of the 256 byte values decode to a finite number.
    if (e == 15) return sign * 240.0f;
    if (e == 0) return sign * std::ldexp(static_cast<float>(m), -9);
    // The bias of 7 is removed and the implicit leading 1 restored: 0x3C has exponent 7 and
    // mantissa 4, which gives 1.5.
    return sign * std::ldexp(1.0f + m / 8.0f, e - 7);
}

// Applies the FNV-1a step to the four bytes of each token, low byte first by shifting, so the
// host's byte order does not affect the hash. Hashing a prefix and extending it by the remaining
// tokens equals hashing the whole sequence, so a longer sequence need not be hashed from the
// start. A count of zero returns the hash unchanged.
std::uint64_t dist_token_hash_extend(std::uint64_t hash, const std::uint32_t* tokens, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        for (int b = 0; b < 4; ++b) {
            hash ^= (tokens[i] >> (8 * b)) & 0xFFu;
            hash *= 0x100000001B3ull;
        }
    }
    return hash;
}

std::uint64_t dist_token_hash_prefix(const std::uint32_t* tokens, std::uint64_t count) {
    return dist_token_hash_extend(DIST_HASH_START, tokens, count);
}
