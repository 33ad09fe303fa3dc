#pragma once
// One token of a DeepSeek-V4 session through the whole model on the GPU:
// the embedding into the hyper-connection state, every layer's decode
// (keel_gpu_graph_layer.h), and the output head, all in one command batch
// that is committed once early (after the first few layers) so the GPU
// starts while the host encodes the rest. Also the power pacing after each
// token, the single-chunk prefill entry of a fresh prompt and the prefill
// policy the session and the streaming prefill consult.
#include <cstdint>
#include <optional>
#include <string>

#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_graph_prefill.h"

struct keel_gpu_graph;
struct keel_tokens;
struct keel_weights;

// Layers after which a token's batch is flushed: KEEL_METAL_GRAPH_TOKEN_SPLIT_LAYERS
// when it starts with digits and is at most the layer count (0: no flush),
// otherwise 4. Read at every call.
std::uint32_t keel_gpu_graph_token_split_after_layers();

// Encodes token `token` at `pos` into the open batch: the embedding into
// hc_cur, every layer (hc_cur and hc_next swapped after each, also after a
// failed one; under DSpark capture a target layer's output then goes into
// its capture slot, the token's mask cleared first), with `allow_split` one
// flush after the split layer, and the output head when `want_logits`. 0 at the first failing step ("keel: Metal
// graph raw KV cache is not allocated" when the graph has no ring); the
// batch then holds partial work for the caller to abandon.
int keel_gpu_graph_encode_token(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights, std::int32_t token,
                                std::uint32_t pos, bool want_logits, bool allow_split);

// The decode step: begins a batch, encodes the token, commits and waits,
// and with `logits` (n_vocab floats, or null for no head) reads the logits
// into it. With KEEL_METAL_GRAPH_TOKEN_PROFILE prints "keel: metal graph
// token pos=..." with the encode, execute, read and total milliseconds.
// Success notes the step time for the power pacing. On failure the device
// is synchronised so that nothing stays in flight; false. A streaming
// graph takes the streaming step of keel_gpu_graph_stream.h instead.
bool keel_gpu_graph_eval_token(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights, std::int32_t token,
                               std::uint32_t pos, float* logits);

// The power pacing after a decode step of `seconds` (keel_gpu_power's rule
// over the graph's smoothed step time).
void keel_gpu_graph_power_note_decode_token(keel_gpu_graph* graph, double seconds);


// A fresh prompt's tokens 0 .. count - 1 in one pass: decode-style when the
// streaming choice holds for `count` (unless
// KEEL_METAL_DISABLE_STREAMING_COLD_DECODE_PREFILL), else one layer-major
// chunk. False for a count of 0, past the prompt or above the prefill chunk.
bool keel_gpu_graph_prefill_raw_swa(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights, const keel_tokens* prompt,
                                    std::uint32_t count, float* logits, bool verbose, keel_gpu_prefill_progress_fn display,
                                    void* display_user, keel_gpu_prefill_cancel_fn cancel, void* cancel_user, std::uint8_t* cancelled);

// The fewest new tokens after a reused prefix that a session prefills in a
// batch: KEEL_METAL_RESUME_PREFILL_MIN (a signed decimal prefix; below 1 it
// means never, 4,294,967,295), 4 when unset, empty or without digits.
std::uint32_t keel_gpu_graph_resume_prefill_min_tokens();
// The same rule over the text of any such switch.
std::uint32_t keel_gpu_resume_prefill_min_from(const std::optional<std::string>& text);

// The token bounds of the batched selected-address prefill under expert
// streaming: KEEL_METAL_STREAMING_PREFILL_BATCH_SELECTED_ADDR_MAX / _MIN,
// else 760 / 2 for Flash, 800 / 2 for Pro and 0 / 0 for any other file.
std::uint32_t keel_gpu_graph_stream_prefill_batch_selected_addr_auto_max();
std::uint32_t keel_gpu_graph_stream_prefill_batch_selected_addr_auto_min();
