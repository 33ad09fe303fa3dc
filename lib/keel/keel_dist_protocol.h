#pragma once
// What crosses the network when a model's layers are split over processes:
// frames of a 12-byte header ("KELD", u32 type, u32 payload length,
// big-endian) carrying HELLO, error, work and result messages; the route
// payload naming each hop; activations at 32, 16 or 8 bits; and the
// token-prefix hash both sides check their sequences with. Header and record
// words are big-endian; activations and logits travel little-endian.
// Every send passes MSG_NOSIGNAL and a splicing thread blocks SIGPIPE, so a
// closed peer fails with EPIPE.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct keel_dist_session;

enum : std::uint8_t { DIST_MSG_HELLO = 1, DIST_MSG_ERROR = 2, DIST_MSG_WORK = 3, DIST_MSG_RESULT = 4 };
// Work flags.
constexpr std::uint32_t DIST_WORK_VALID = 1;
constexpr std::uint32_t DIST_WORK_OUTPUT_HEAD = 2;
constexpr std::uint32_t DIST_WORK_RESET = 4;  // the span starts the session over at 0
constexpr std::uint32_t DIST_WORK_ACK_ONLY = 8;  // an empty result is enough
enum : std::uint32_t { DIST_RESULT_ACK = 0, DIST_RESULT_HIDDEN = 1, DIST_RESULT_LOGITS = 2 };

constexpr std::uint32_t DIST_MAGIC = 0x4B454C44;  // "KELD"
constexpr std::uint32_t DIST_HEADER_BYTES = 12;
constexpr std::uint32_t DIST_HELLO_FIXED_BYTES = 40;
constexpr std::uint32_t DIST_HELLO_MAX_NAME = 127;
constexpr std::uint32_t DIST_WORK_RECORD_BYTES = 80;
constexpr std::uint32_t DIST_RESULT_RECORD_BYTES = 40;
constexpr std::uint32_t DIST_TELEMETRY_HOP_BYTES = 40;
constexpr std::uint32_t DIST_ROUTE_ENTRY_FIXED_BYTES = 20;
constexpr std::uint32_t DIST_ROUTE_MAX_HOST = 1024;
constexpr std::uint32_t DIST_ROUTE_UPSTREAM_BYTES = 12;  // the record that ends a route of any entries: 1, 0, 0
constexpr std::uint32_t DIST_ERROR_TEXT_LIMIT = 65536;
constexpr std::uint32_t DIST_MAX_TOKENS = 0x3FFFFFFF;

// The HELLO record's ten words, in wire order.
struct dist_hello {
    std::uint32_t model_id;
    std::uint32_t quant_profile;
    std::uint32_t layer_first;
    std::uint32_t layer_last;
    std::uint32_t output_head;
    std::uint32_t hidden_state;
    std::uint32_t ctx;
    std::uint32_t layer_count;
    std::uint32_t data_port;
    std::uint32_t name_length;
};

// The work record's twenty words; 64-bit fields go high word first.
struct dist_work_record {
    std::uint32_t words[20];
};

// The work record's fields in host order.
struct dist_work {
    std::uint32_t model_id;
    std::uint64_t nonce;
    std::uint64_t request_id;
    std::uint64_t hash_before;
    std::uint64_t hash_after;
    std::uint32_t pos;
    std::uint32_t n_tokens;
    std::uint32_t layer_first;
    std::uint32_t layer_last;
    std::uint32_t flags;
    std::uint32_t token_bytes;
    std::uint32_t activation_bytes;
    std::uint32_t activation_bits;
    std::uint32_t route_entries;
    std::uint32_t route_bytes;
};

// The result record in host order.
struct dist_result {
    std::uint64_t request_id;
    std::uint64_t prefix_hash;
    std::uint32_t error;
    std::uint32_t kind;
    std::uint32_t telemetry_hops;
    std::uint32_t telemetry_bytes;
    std::uint32_t payload_bytes;
    std::uint32_t activation_bits;
};

struct dist_route_entry {
    char host[DIST_ROUTE_MAX_HOST + 1];
    std::uint32_t data_port;
    std::uint32_t layer_first;
    std::uint32_t layer_last;
    std::uint32_t output_head;
    int connection;  // -1 unless this side holds one (the first entry only)
};

struct dist_route_plan {
    dist_route_entry* entries;
    std::uint32_t entry_count;
    std::uint8_t* payload;  // the route payload exactly as sent
    std::uint32_t payload_length;
};

// What a result may carry for the request it answers; a larger frame is
// refused before anything is allocated for it.
struct dist_result_limits {
    std::uint64_t payload_bytes;    // logits or the span's activations
    std::uint64_t telemetry_bytes;  // 40 per route hop
};

std::uint32_t dist_get_u32(const std::uint8_t* at);
void dist_put_u32(std::uint8_t* at, std::uint32_t value);

int dist_write_full(int fd, const void* bytes, std::size_t count);
int dist_write_frame_header(int fd, std::uint8_t type, std::uint32_t length);
// Sends bytes by reference: their pages go into a pipe (vmsplice) and on to
// the socket (splice), so the kernel copies them once, into the receiver,
// where send copies them into the socket's buffers first. The socket may
// still read the pages after the call returns, so the bytes must stay
// unchanged until the peer has read them. splice has no MSG_NOSIGNAL: the
// calling thread blocks SIGPIPE.
struct dist_splice_pipe {
    int read = -1;
    int write = -1;
    std::size_t capacity = 0;  // bytes moved by one vmsplice at most
};
// false (the pipe closed) where the system gives none.
bool dist_splice_open(dist_splice_pipe* pipe);
void dist_splice_close(dist_splice_pipe* pipe);
// 0 sent, -1 error. Where the kernel refuses vmsplice or splice, the pipe is
// closed and the rest go by plain send; a closed pipe sends plainly.
int dist_send_by_reference(int fd, dist_splice_pipe* pipe, const void* bytes, std::size_t count);
// 1 read, 0 the peer closed (also mid-header), -1 error with a message.
int dist_read_frame_header(int fd, std::uint32_t* type, std::uint32_t* length, char* error, std::size_t error_size);
int dist_read_full(int fd, void* buffer, std::size_t count);
int dist_discard_bytes(int fd, std::uint32_t count);
void dist_send_error(int fd, const char* text);
void dist_set_socket_low_latency(int fd);
// The receive deadline of a hop (KEEL_DIST_HOP_DEADLINE_MS): how long it
// waits for the next bytes of a result before the step fails.
std::uint32_t dist_hop_deadline_ms();
// Gives a connection that carries results back (to the coordinator from the
// first hop, to a hop from the next) the hop's receive deadline; connections
// that wait for work between steps keep none.
void dist_set_result_deadline(int fd);

void dist_work_to_wire(dist_work_record* record);
dist_work_record dist_work_pack(const dist_work& work);
void dist_result_pack(const dist_result& result, std::uint8_t* wire);

// The decoders take the bytes they were given and check every count against
// them, whoever calls them: a frame that lies about its lengths is refused,
// and nothing is allocated for what it only announces.
//
// The work record at the start of a work frame of `length` payload bytes,
// from the `available` bytes read of it: 0, or 1 with the reason when the
// bytes are short of a record, the token count is 0 or beyond
// DIST_MAX_TOKENS, the token bytes are not four a token, the activation width
// is not 8, 16 or 32 bits (0 meaning 32) or its bytes not whole values, or
// the record's lengths do not add up to the frame.
int dist_work_decode(const std::uint8_t* wire, std::size_t available, std::uint32_t length, dist_work* out,
                     char* error, std::size_t error_size);
// The result record at the start of a result frame of `length` payload
// bytes: 0, or 1 with the reason when the bytes are short of a record or the
// record's telemetry and payload do not fill the frame.
int dist_result_decode(const std::uint8_t* wire, std::size_t available, std::uint32_t length, dist_result* out,
                       char* error, std::size_t error_size);

// One entry of a route payload.
struct dist_route_hop {
    std::string host;
    std::uint32_t data_port = 0;
    std::uint32_t layer_first = 0;
    std::uint32_t layer_last = 0;
    std::uint32_t output_head = 0;
    std::uint32_t offset = 0;  // where the entry starts in the payload
};
// The `entries` entries of a route payload of `bytes` bytes, the receiving
// hop's own first: 0, or 1 with the reason when an entry runs past the end,
// a host name is empty, longer than DIST_ROUTE_MAX_HOST or holds a NUL, or
// the entries are not followed by exactly the return-upstream record (none
// for a route of no entries).
int dist_route_decode(const std::uint8_t* payload, std::size_t bytes, std::uint32_t entries,
                      std::vector<dist_route_hop>* hops, char* error, std::size_t error_size);

// A work frame for the wire: the header, record and token ids in `head`,
// then the activations (encoded from `rows` into `encoded`, or at 32 bits
// the caller's floats in place) and the route payload, both read at send
// time. Its buffers are kept from frame to frame when it is built again.
struct dist_work_frame {
    std::vector<std::uint8_t> head;
    std::vector<std::uint8_t> encoded;
    const float* rows = nullptr;
    std::uint32_t value_bytes = 4;  // of one activation on the wire
    const void* activations = nullptr;
    std::uint64_t activation_bytes = 0;
    const std::uint8_t* route = nullptr;
    std::uint32_t route_bytes = 0;
};

// Builds the frame's head and makes room for its activations, encoding none
// of them yet: 0, or -1 for a work record its arguments do not fit.
int dist_begin_work_frame(const dist_work& work, const std::uint32_t* tokens, const float* hidden,
                          const std::uint8_t* route_payload, dist_work_frame* frame);
// Encodes activations [first, first + count) of a begun frame (at 32 bits
// they go in place and there is nothing to do).
void dist_encode_frame_rows(dist_work_frame* frame, std::uint64_t first, std::uint64_t count);
// A begun frame with every activation encoded.
int dist_build_work_frame(const dist_work& work, const std::uint32_t* tokens, const float* hidden,
                          const std::uint8_t* route_payload, dist_work_frame* frame);
// Writes the frame's parts with as few system calls as the socket takes.
int dist_send_built_frame(int fd, const dist_work_frame& frame);
int dist_send_work_frame(int fd, const dist_work& work, const std::uint32_t* tokens, const float* hidden,
                         const std::uint8_t* route_payload);
// Every part of `parts` in order, whatever the socket takes a call.
int dist_write_parts(int fd, iovec* parts, int count);
// Steps `parts` past `sent` bytes: the parts wholly sent (and empty ones
// before the first byte left) are dropped, the one it stopped in starts later.
void dist_parts_advance(iovec** parts, int* count, std::size_t sent);
// The coordinator's work for the route's first hop, begun in `frame`.
int dist_coordinator_begin_remote_work(const keel_dist_session* coordinator, const dist_route_plan* plan,
                                       const std::uint32_t* tokens, std::uint32_t n_tokens, std::uint32_t pos,
                                       std::uint64_t nonce, std::uint64_t request_id, std::uint64_t hash_before,
                                       std::uint64_t hash_after, std::uint8_t reset, std::uint8_t ack_only,
                                       const float* hidden, std::uint64_t hidden_bytes, dist_work_frame* frame,
                                       char* error, std::size_t error_size);
// 0 success, 1 failure with a message, 2 the worker reported an error (its
// text in error). The payload is the caller's to free; for kind 1 it holds
// the decoded floats and payload_bytes counts their bytes. A frame beyond
// the limits fails with "distributed result is too large" and the socket is
// shut down.
int dist_recv_result_alloc(int fd, const keel_dist_session* coordinator, std::uint64_t request_id,
                           const dist_result_limits& limits, std::uint32_t* kind, std::uint64_t* prefix_hash,
                           void** payload, std::uint32_t* payload_bytes, char* error, std::size_t error_size);
int dist_decode_activation_payload(const void* payload, std::uint32_t bits, std::uint64_t payload_bytes,
                                   float** out, std::uint64_t* out_bytes, std::uint8_t* aliases_input, char* error,
                                   std::size_t error_size);

std::uint16_t dist_f32_to_f16(float value);
// dist_f32_to_f16 over an array, with F16C where the processor has it.
void dist_encode_f16(const float* values, std::uint16_t* out, std::uint64_t count);
float dist_f16_to_f32(std::uint16_t bits);
std::uint8_t dist_f32_to_f8(float value);
float dist_f8_to_f32(std::uint8_t bits);

constexpr std::uint64_t DIST_HASH_START = 0x14650FB0739D0383ull;
std::uint64_t dist_token_hash_extend(std::uint64_t hash, const std::uint32_t* tokens, std::uint64_t count);
std::uint64_t dist_token_hash_prefix(const std::uint32_t* tokens, std::uint64_t count);
