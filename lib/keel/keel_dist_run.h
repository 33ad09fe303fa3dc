#pragma once
// A session's work over the coordinator's route: bringing it to a prompt
// (sync), one decode token (eval), and recovery by replaying the whole
// transcript. Every piece of work is a span: the coordinator evaluates its
// own layers, sends the hidden rows in a work frame to the route's first
// worker and reads one result back (logits, or hidden rows it turns into
// logits with its output head). A long prompt goes in chunks; when the route
// allows it they are pipelined through a sender and a result-reader thread.
// Codes: 0 success, 1 a failure on this side or the transport (a hop that
// sent no result within its receive deadline, dist_hop_deadline_ms,
// included), 2 a worker reported an error. A code-1 failure forgets the
// route's workers and plans the route again before the replay; a code-2
// failure replays over the same route. A decode step (eval) whose session
// does not hold exactly the checkpoint replays the checkpoint and the token;
// a step that fails leaves the session holding no more than the checkpoint,
// so that the caller may retry it (with the checkpoint it gave, or the
// session's own) once workers are back.
#include <cstddef>
#include <cstdint>

#include "keel/keel_dist_coordinator.h"

int keel_dist_session_sync(keel_dist_session* coordinator, keel_session* session, const keel_tokens* checkpoint,
                           const keel_tokens* prompt, float* logits, char* error, std::size_t error_size);
int keel_dist_session_eval(keel_dist_session* coordinator, keel_session* session, const keel_tokens* checkpoint,
                           std::int32_t token, float* logits, char* error, std::size_t error_size);

int dist_coordinator_eval_span(keel_dist_session* coordinator, keel_session* session, dist_route_plan* plan,
                               const std::uint32_t* tokens, std::uint32_t n_tokens, std::uint32_t pos,
                               std::uint64_t nonce, std::uint64_t request_id, std::uint8_t reset, float* logits,
                               char* error, std::size_t error_size);
int dist_coordinator_prefill_chunk_cap(const keel_dist_session* coordinator, const keel_session* session,
                                       std::uint32_t* chunk, char* error, std::size_t error_size);
bool dist_coordinator_can_pipeline_prefill(const keel_dist_session* coordinator, const dist_route_plan* plan,
                                           std::uint32_t span_tokens, std::uint32_t chunk);
// Chunks in flight beyond the last result for a route of `entries` hops.
int dist_prefill_flow_window(const keel_dist_session* coordinator, std::uint32_t entries, std::uint32_t chunks,
                             std::uint32_t* window, char* error, std::size_t error_size);
// Chunks evaluated ahead of the sender.
std::uint32_t dist_prefill_send_depth(std::uint32_t chunks);
int dist_coordinator_prefill_prompt(keel_dist_session* coordinator, keel_session* session, dist_route_plan* plan,
                                    const keel_tokens* prompt, std::uint64_t nonce, std::uint64_t* request_counter,
                                    float* logits, char* error, std::size_t error_size);
int dist_coordinator_prefill_prompt_pipelined(keel_dist_session* coordinator, keel_session* session,
                                              dist_route_plan* plan, const keel_tokens* prompt, std::uint32_t start,
                                              std::uint32_t span_tokens, bool reset, std::uint32_t chunk,
                                              std::uint64_t nonce, std::uint64_t* request_counter, float* logits,
                                              char* error, std::size_t error_size);
int dist_coordinator_rebuild_from_transcript(keel_dist_session* coordinator, keel_session* session,
                                             dist_route_plan* plan, const keel_tokens* transcript, std::uint64_t nonce,
                                             std::uint64_t* request_counter, float* logits,
                                             std::uint64_t* out_generation, std::uint8_t forget, char* error,
                                             std::size_t error_size);
double dist_now_sec();
