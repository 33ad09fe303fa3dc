#pragma once
// A chunk of consecutive GLM prompt tokens through the layers of a
// session's GLM graph in one pass a layer: every row of the chunk is stored
// in the compact latent cache (and the indexer key cache on indexer
// layers) and, for the last chunk, the output head runs on its last row.
// Attention is the one-token forward's sparse attention over the compact
// cache (keel_gpu_glm_forward.h), batched: below top-k every row attends
// every earlier position causally; from top-k on each row gets the
// indexer's own top-k. The FFN half is keel_gpu_glm_ffn_batch.h's.
//
// Under SSD streaming the token embedding, each layer and the head are
// mapped before they run (keel_gpu_glm_stream_maps.h; whole layers from the
// full-layer token count on), the batch is committed after the embedding
// and after every layer, the routed experts of a layer the cache serves are
// read through the streaming expert cache, and, with logits, the last
// router picks seed the cache before the head (keel_gpu_glm_stream_seed.h).
//
// A chunk never straddles top-k (the session cuts it at top-k), holds at
// most the graph's prefill chunk of rows, and is scored in blocks of the
// graph's score rows so the score scratch stays bounded.
#include <cstdint>

#include "keel/gpu/keel_gpu_graph_prefill.h"

struct keel_engine;
struct keel_gpu_glm_graph;
struct keel_weights;

// Whether the graph can run the batched indexed prefill from `pos`: its
// compact cache, prefill chunk and score rows are there, and so are the
// indexed-prefill tensors (indexer queries, weights, scores, selections,
// the low-rank queries and the latent attention rows); a graph with an
// expanded full-attention cache only from its work cap on.
bool keel_gpu_glm_indexed_prefill_batch_ready(const keel_gpu_glm_graph* graph, std::uint32_t pos);

// Runs the `n` tokens of `tokens` (or `in_hidden`, n x n_embd floats, in
// place of their embeddings) at positions pos..pos+n-1. With `out_hidden`
// the chunk's n final rows are copied there, with `logits` (n_vocab floats)
// the head's logits of the last row. `display`, when given and
// `display_total` > 0, hears (display_user, "prefill_display", done, total)
// with done and total offset by `display_base`: at the start
// (`display_done`), every 16th layer of a big chunk (every layer under
// streaming), and at the end, where
// the whole range is reported only after the head ran.
//
// False with nothing encoded for a missing argument, n 0 or above the
// prefill chunk, a chunk past the context or straddling top-k, a compact
// cache too small (after its line), an id outside the vocabulary, a missing
// embedding or head; false with the device synchronised when a step fails.
// Without streaming a big chunk (above 2,048 rows, or above 8 with logits)
// is committed without waiting after most layers and waited on every 16th.
bool keel_gpu_glm_forward_indexed_tokens(keel_gpu_glm_graph* graph, const keel_engine* engine, const keel_weights* weights,
                                         const std::int32_t* tokens, const float* in_hidden, std::uint32_t pos, std::uint32_t n,
                                         float* out_hidden, float* logits, keel_gpu_prefill_progress_fn display, void* display_user,
                                         std::uint32_t display_base, std::uint32_t display_done, std::uint32_t display_total);

// The full-attention batch prefill of a graph with an expanded key/value
// cache. The GLM graph holds compact caches only, so after its argument
// checks this says why it cannot run ("keel: GLM Metal full-attention work
// cap is <cap> tokens; requested span [a,b) in ctx <ctx> needs compact
// indexed attention" for a span past the work cap, else "keel: GLM
// full-attention prefill was requested without an expanded KV cache") and
// returns false.
bool keel_gpu_glm_forward_tokens(keel_gpu_glm_graph* graph, const keel_engine* engine, const keel_weights* weights,
                                 const std::int32_t* tokens, const float* in_hidden, std::uint32_t pos, std::uint32_t n, float* out_hidden,
                                 float* logits, keel_gpu_prefill_progress_fn display, void* display_user, std::uint32_t display_base,
                                 std::uint32_t display_total);

// The fewest new tokens after a reused prefix that a GLM session prefills
// in a batch: KEEL_GLM_RESUME_PREFILL_MIN by the rule of
// KEEL_METAL_RESUME_PREFILL_MIN (keel_gpu_graph_decode.h).
std::uint32_t keel_gpu_glm_resume_prefill_min_tokens();

// After a prefill of `n_tokens` positions: one indexer key computed from a
// zero row is stored at position n_tokens in every indexer layer of the
// slice, so a later score over n_tokens + 1 rows reads a defined row (the
// next decode step overwrites it). Nothing to do (true) with no indexer
// layer or n_tokens at or past the context; false for a missing argument
// or a failed step, the device synchronised.
bool keel_gpu_glm_warm_compact_indexer_after_prefill(keel_gpu_glm_graph* graph, const keel_engine* engine, const keel_weights* weights,
                                                     std::uint32_t n_tokens);

// Tests: `note` hears each layer after which a big chunk's batch was
// committed (waited on or not); null stops it.
void keel_gpu_glm_prefill_trace_commits_for_testing(void (*note)(std::uint32_t layer));
