#pragma once
// The distributed coordinator: one engine session runs the model's first
// layers and lets worker processes, which connect to its listener and
// announce their layer slice in a HELLO frame, run the rest. It checks the
// distributed options, accepts and validates workers, keeps their registry
// and plans the route (which workers, in which order, cover every layer
// after its own). Running spans over the route is keel_dist_run.h.
//
// Threads: one accept thread and one thread per connection, both detached;
// the caller's thread builds routes and runs requests. The lock guards the
// worker list, the generation and the closing flag and is never held while
// waiting on the network. The record is released once free has run and the
// last of its threads has ended.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "keel/keel.h"
#include "keel/keel_dist_protocol.h"

struct keel_dist_options {
    std::uint32_t role;  // 0 none, 1 coordinator, 2 worker
    std::uint32_t layer_start;
    std::uint32_t layer_end;              // inclusive
    std::uint8_t layer_end_is_output;     // the local slice runs to the last layer and its output
    std::uint8_t layers_given;
    const char* listen_host;
    std::int32_t listen_port;
    const char* coordinator_host;
    std::int32_t coordinator_port;
    std::uint32_t prefill_chunk;    // 0: the default
    std::uint32_t prefill_window;   // 0: the default
    std::uint32_t activation_bits;  // 0: 32
    std::uint8_t verbose;           // log lines on standard error
};

// How the coordinator reaches its engine session: span evaluation, slice
// reset, the output head from hidden rows, the prefill cap, the held tokens,
// dropping held tokens past a length, and progress reports. The defaults are
// the session's own functions.
struct keel_dist_slice_services {
    int (*eval_span)(keel_session* session, const std::uint32_t* tokens, std::uint32_t n_tokens, std::uint32_t pos,
                     std::uint32_t layer_first, std::uint32_t layer_last, const float* hidden_in, float* hidden_out,
                     std::uint8_t want_logits, float* logits_out, char* error, std::size_t error_size);
    int (*reset)(keel_session* session, char* error, std::size_t error_size);
    int (*output_head)(keel_session* session, const float* rows, std::uint32_t n_rows, float* logits_out,
                       char* error, std::size_t error_size);
    std::uint32_t (*prefill_cap)(const keel_session* session);
    const keel_tokens* (*held_tokens)(const keel_session* session);
    void (*truncate)(keel_session* session, std::uint32_t length);
    // Null: no progress reports.
    void (*progress)(keel_session* session, const char* label, std::int32_t done, std::int32_t total);
};
keel_dist_slice_services keel_dist_default_slice_services();

struct dist_worker {
    int control;
    char host[DIST_ROUTE_MAX_HOST + 1];
    char service[32];
    char model_name[DIST_HELLO_MAX_NAME + 1];
    dist_hello hello;
    dist_worker* next;
};

// Frames a pipelined prefill builds ahead of the one on the wire, plus that
// one; sent by reference, a frame counts until its chunk's result is back.
constexpr std::uint32_t DIST_PREFILL_FRAMES = 2;

struct keel_dist_session {
    keel_engine* engine;  // not owned
    std::uint32_t model_id;
    std::uint32_t layer_count;
    std::uint32_t local_first;
    std::uint32_t local_last;
    std::uint32_t ctx;
    std::uint8_t local_end_is_output;
    std::uint8_t has_output_head;
    std::uint8_t verbose;
    std::uint32_t prefill_chunk;
    std::uint32_t prefill_window;
    std::uint32_t activation_bits;
    std::uint32_t vocab;
    keel_dist_slice_services slice;
    std::mutex lock;
    std::uint64_t generation;
    dist_worker* workers;
    std::uint8_t closing;
    std::atomic<int> listener;
    std::atomic<int> holders;  // free's hold plus one per running thread
    dist_route_plan route;
    std::uint8_t route_valid;
    std::uint64_t route_generation;
    std::uint64_t nonce;
    std::uint64_t next_request_id;
    // Rows and frames the spans are sent from, kept from prompt to prompt so
    // that their pages are touched once: the pipelined prefill's slots (the
    // sequential spans use the first) and its two frames.
    std::vector<std::vector<float>> span_rows;
    dist_work_frame span_frames[DIST_PREFILL_FRAMES];
};

int dist_validate_options(const keel_dist_options* options, char* error, std::size_t error_size);
// The listening socket, or -1 with a message.
int dist_open_listener(const char* host, std::int32_t port, char* error, std::size_t error_size);
// 0 with the coordinator in *out, listening; 1 with a message and *out null.
int keel_dist_session_create(keel_dist_session** out, keel_engine* engine, const keel_dist_options* options,
                             std::int32_t ctx, char* error, std::size_t error_size);
// Stops listening, drops the route and every worker; null is ignored.
void keel_dist_session_free(keel_dist_session* coordinator);

// The route's order: lower first layer, then the output head, then the longer slice.
bool dist_worker_route_before(const dist_worker* a, const dist_worker* b);
// 1 built (an empty plan when the local slice completes the model); 0 with a message.
int dist_coordinator_build_route_plan(keel_dist_session* coordinator, dist_route_plan* plan,
                                      std::uint64_t* out_generation, char* error, std::size_t error_size);
void dist_route_plan_free(dist_route_plan* plan);
// 0 when the coordinator holds a route built from the present generation.
int dist_session_ensure_route(keel_dist_session* coordinator, char* error, std::size_t error_size);
void dist_coordinator_report_plan(keel_dist_session* coordinator);
