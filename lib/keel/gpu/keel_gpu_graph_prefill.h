#pragma once
// The prompt of a DeepSeek-V4 session through the model on the GPU. Three
// drivers fill the graph's caches (raw ring, compressed and indexer rows,
// compressor states) for prompt positions start .. start + count - 1 and,
// when asked, write the last position's logits (n_vocab floats):
//  - the chunked range cuts a range into chunks of at most the graph's
//    prefill chunk and runs each layer-major (or, for short ranges of a
//    streaming graph, hands the range to the decode-style driver);
//  - the layer-major chunk runs every layer over all tokens of one chunk:
//    in one command batch (small chunks, no profile, no power limit, not
//    streaming) or one batch per layer (two with the split profile), then
//    the output head on one row;
//  - the decode-style range runs the one-token decode position by position.
// A chunk after position 0 holds at most raw_cap - window + 1 tokens, so
// its ring stores never overwrite rows its first tokens still read.
//
// Hooks are optional. Progress and display are called with their user
// pointer, "prefill_chunk" or "prefill_display", the prompt position reached
// and the prompt length; cancel is asked before and after every chunk (every
// token decode-style) and, when it answers nonzero, the driver sets
// *cancelled (when given) and returns success with the range partly done.
#include <cstdint>

#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_tensor.h"

struct keel_gpu_graph;
struct keel_imatrix_collector;
struct keel_tokens;
struct keel_weights;

using keel_gpu_prefill_progress_fn = int (*)(void* user, const char* stage, std::uint64_t done, std::uint64_t total);
using keel_gpu_prefill_cancel_fn = int (*)(void* user);

// The size of the chunk at `pos` of a range from `start` ending at `end`:
// at position 0 the whole chunk `chunk`; later at most raw_cap - window + 1,
// and for a range that began past 0 cut so that later chunks start on
// multiples of `chunk`; never past `end`. 0 when nothing is left or no
// chunk fits.
std::uint32_t keel_gpu_graph_prefill_step(std::uint32_t start, std::uint32_t pos, std::uint32_t end, std::uint32_t chunk,
                                          std::uint32_t raw_cap, std::uint32_t window);

// Copies prompt ids start .. start + count - 1 into `token_buffer` from
// offset 0; false for a range outside the prompt or a failed write.
bool keel_gpu_graph_upload_prompt_tokens(keel_gpu_tensor token_buffer, const keel_tokens* prompt, std::uint32_t start,
                                         std::uint32_t count);
// The first `count` rows of the HC state `hc_out`: each token's embedding
// row repeated n_hc times. From KEEL_METAL_GPU_BATCH_EMBED_MIN tokens (512
// by default) gathered on the GPU from the ids already in `token_buffer`
// (when given), else built on the host from the F16 table; there a table
// that is not 2-D F16 or an id outside it ends the process.
bool keel_gpu_graph_upload_prompt_embeddings_hc(keel_gpu_tensor hc_out, keel_gpu_tensor token_buffer, keel_gpu_model model,
                                                const keel_weights* weights, const keel_tokens* prompt, std::uint32_t start,
                                                std::uint32_t count);

// Once per process, for a chunk of more than 8 tokens on a graph that does
// not stream (and without KEEL_METAL_NO_PREFILL_KERNEL_WARMUP): one layer-0
// HC projection over the chunk in a batch of its own, so the prefill's
// first kernels are built before they are timed. False after "keel: Metal
// prefill kernel warmup failed".
bool keel_gpu_graph_warmup_prefill_kernels(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights,
                                           std::uint32_t n_tokens);
// Forgets that the warm-up ran (tests).
void keel_gpu_graph_prefill_warmup_reset_for_testing();

// Whether a layer-major chunk runs in one command batch: no collector, at
// most 2,048 tokens, fewer than 32 when a display hook wants per-layer
// progress, no split profile, no streaming and no power limit (1..99).
bool keel_gpu_graph_prefill_in_one_batch(std::uint32_t count, bool display, bool collector, bool split_profile, bool streaming,
                                         int power_percent);

// The chunk row the output head reads: KEEL_METAL_GRAPH_OUTPUT_ROW when it
// starts with digits and is below `count` (at least 1), else the last.
std::uint32_t keel_gpu_graph_prefill_head_row(std::uint32_t count);

// One chunk of at most the prefill chunk, layer-major; `verbose` prints a
// line per layer, `collector` (or null) gathers each layer's statistics,
// display is called at the start, per layer (layer-by-layer form) and at
// the end. KEEL_METAL_GRAPH_OUTPUT_ROW below `count` picks the head's row.
// Failures print the failing step's line and synchronise the device.
bool keel_gpu_graph_prefill_layer_major(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights, const keel_tokens* prompt,
                                        std::uint32_t start, std::uint32_t count, float* logits, bool verbose,
                                        keel_imatrix_collector* collector, keel_gpu_prefill_progress_fn display, void* display_user);

// Whether a range of `count` tokens is prefilled decode-style: only on a
// streaming graph outside quality mode, up to a limit: 0 under
// KEEL_METAL_DISABLE_STREAMING_DECODE_PREFILL, else
// KEEL_METAL_STREAMING_DECODE_PREFILL_MAX when it has digits, else 64 for
// Flash with Q4_K gate, up and down experts in layer 0, 18 for the other
// forms of the two published models and 0 for any other file.
bool keel_gpu_graph_use_streaming_decode_prefill(const keel_gpu_graph* graph, const keel_weights* weights, std::uint32_t count);

// The range token by token through the one-token decode (logits of the last
// token only); refused unless the decode-style choice holds for `count`.
bool keel_gpu_graph_prefill_decode_streaming_range(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights,
                                                   const keel_tokens* prompt, std::uint32_t start, std::uint32_t count, float* logits,
                                                   bool verbose, keel_gpu_prefill_progress_fn progress, void* progress_user,
                                                   keel_gpu_prefill_progress_fn display, void* display_user,
                                                   keel_gpu_prefill_cancel_fn cancel, void* cancel_user, std::uint8_t* cancelled);

// The range in chunks. Every chunk gets the logits buffer when a progress
// hook is set (the last chunk's win), else only the last one. A failed
// chunk synchronises the device and fails the range; the chunks before it
// stay in the caches. KEEL_METAL_GRAPH_PREFILL_PROFILE prints the total.
bool keel_gpu_graph_prefill_chunked_range(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights, const keel_tokens* prompt,
                                          std::uint32_t start, std::uint32_t count, float* logits, keel_gpu_prefill_progress_fn progress,
                                          void* progress_user, keel_gpu_prefill_progress_fn display, void* display_user,
                                          keel_imatrix_collector* collector, keel_gpu_prefill_cancel_fn cancel, void* cancel_user,
                                          std::uint8_t* cancelled);
