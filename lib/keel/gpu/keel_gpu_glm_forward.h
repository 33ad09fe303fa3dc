#pragma once
// One position of a GLM model through the layers of a session's GLM graph
// on the GPU: the token's embedding (or a hidden row handed in by an
// earlier slice), per layer the attention norm, the low-rank query and the
// latent KV norms with the compact store of row `pos` in one dispatch
// (apart, after the indexer key, when the layer's stages are timed), the
// rotated query, the indexer's key on indexer layers, the selection (every
// row 0..pos below top-k, the indexer's top-k from there; the layers
// without an indexer reuse the last indexer layer's), the indexed
// attention over it, the output projection with the FFN norm, and the FFN
// (keel_gpu_glm_ffn.h); then the output head (keel_gpu_glm_head.h). The
// batch is flushed every few layers so the GPU starts while the host
// encodes the rest.
#include <cstdint>

#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_tensor.h"

struct keel_engine;
struct keel_gpu_glm_graph;
struct keel_layer_weights;
struct keel_weights;

// Runs `token` (or `in_hidden`, n_embd floats, in place of its embedding)
// at `pos`. With `out_hidden` the final hidden row is copied there, with
// `logits` (n_vocab floats) the output head's logits. With `append` the work
// joins the open command batch and nothing is committed; otherwise the
// call opens the batch when none is open and ends it. False on any
// failure: before the work starts for an id outside the vocabulary, an
// empty slice, `pos` at or past the context, a missing embedding or head,
// or a compact cache too small (with KEEL_GLM_TP_DEBUG the reason is
// printed: "keel: glm forward_token fail pos=<pos>: <reason>"), and after
// it, with the device synchronised, when a step fails ("... around layer
// <il>" with the same switch) — a slice whose first layer has no indexer
// fails there, having no selection to reuse.
//
// Under KEEL_GLM_HIDDEN_DUMP (keel_gpu_glm_dump.h) each layer the selector
// names commits the batch after it and dumps its output row and router
// picks; with logits and no layer named, the final row is dumped too.
//
// With logits the batch is flushed after every F layers of the slice: 4
// (32 without a compact cache) or KEEL_GLM_DECODE_FLUSH_INTERVAL, held to
// the slice's layer count, 0 never.
//
// KEEL_GLM_DECODE_ABLATE (keel_gpu_glm_ablate.h) skips steps for timing:
// "qpath" the query's projections and rotation, "indexer" the indexer's key
// and scores (the first min(pos + 1, top-k) rows are selected), "attn_core"
// the low-rank scores and the attention (the heads are zero), "qklow" the
// low-rank scores, "attn_out" the output projection; "routed" and "shared"
// act in the FFN.
//
// Under SSD streaming (keel_gpu_glm_stream_maps.h) the embedding, each
// layer and the head are committed apart, each after its spans are the
// model map: the static decode map once for all of them (kept while no
// other map replaces it), or with KEEL_METAL_DISABLE_STREAMING_STATIC_DECODE_MAP
// the token embedding, each layer's map and the head's in turn; the
// routed experts come through the streaming expert cache (keel_gpu_glm_ffn.h).
bool keel_gpu_glm_forward_token(keel_gpu_glm_graph* graph, const keel_engine* engine, const keel_weights* weights, std::int32_t token,
                                const float* in_hidden, std::uint32_t pos, float* out_hidden, float* logits, bool append);

// What a layer's attention reads and writes in place of its own compact
// caches and indexer: the caches the row is stored into (compact_rows F16
// rows) and the n_selected cache rows (int32) it attends.
struct keel_gpu_glm_attention_rows {
    keel_gpu_tensor kv_lora_cache, k_rope_cache, selected;
    std::uint32_t n_selected;
};
// The attention half of layer `il` (its weights `layer`) for the row in
// graph->cur at `pos`, encoded into the open batch over `rows`: no indexer
// runs. graph->ffn_norm and graph->after_attn are written for the FFN
// (keel_gpu_glm_encode_ffn_one). False for a missing argument or a failed
// step (the batch then holds partial work).
bool keel_gpu_glm_encode_attention_over(keel_gpu_glm_graph* graph, keel_gpu_model model, const keel_layer_weights* layer, std::uint32_t il,
                                        std::uint32_t pos, const keel_gpu_glm_attention_rows& rows);

// The output head over one hidden row (n_embd floats, written into the
// graph's current row) into `logits` (n_vocab floats), in a command batch
// of its own. False when the graph has no head or a step fails.
bool keel_gpu_glm_forward_head_from_row(keel_gpu_glm_graph* graph, const keel_engine* engine, const keel_weights* weights,
                                        const float* row, float* logits);

// GLM's rotary arguments: the model's base, no frequency scaling and no
// YaRN extrapolation, the model's YaRN betas and original context.
struct keel_gpu_glm_rope {
    float base, scale = 1.0f, ext = 0.0f, attn = 1.0f, beta_fast, beta_slow;
    std::uint32_t n_ctx_orig;
};
keel_gpu_glm_rope keel_gpu_glm_model_rope();

// The rows a block of the split attention over `k` selected rows takes: 0
// for the one-pass form (k up to 512, or a shape the split form does not
// take: top_k above 2,048, more blocks than the partials hold, heads not
// a multiple of 8, a latent other than 512 or a rotary tail other than 64),
// else 32 up to 1,024 rows and 128 above.
std::uint32_t keel_gpu_glm_attention_split_rows(std::uint32_t k, std::uint32_t top_k, std::uint32_t n_head, std::uint32_t kv_lora,
                                                std::uint32_t n_rot);

// The flush interval F of a call (see above).
std::uint32_t keel_gpu_glm_forward_flush_interval(const keel_gpu_glm_graph* graph, bool logits, bool append);

// Tests: `note` hears the layer after which each periodic flush happened;
// null stops it.
void keel_gpu_glm_forward_trace_flushes_for_testing(void (*note)(std::uint32_t layer));
