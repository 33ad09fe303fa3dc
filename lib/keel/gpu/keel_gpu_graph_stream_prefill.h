#pragma once
// SSD streaming during a layer-major prefill chunk of a DeepSeek-V4 graph.
// Under streaming only the spans the next piece of GPU work reads are
// installed as the model map, and the file's pages come in while the GPU
// works: page-in jobs (keel_gpu_stream_pagein) run one or more layers
// ahead, or, with every job mode off, the next layer's spans get read-ahead
// advice. A chunk whose token count takes the batched selected-address
// routed path maps and pages in each layer's decode spans (the experts come
// through the streaming cache); otherwise each layer's full spans.
//
// The layer-major driver calls begin before the embedding upload, before
// ahead of each layer's encode, after when the layer's batch completed and
// end when the chunk ends (also after a failure: every job is joined). A
// layer slice of several tokens runs the same steps over its range of
// layers, from the embeddings or from hidden rows. Inference thread only.
#include <cstdint>
#include <optional>
#include <vector>

#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_selected_profile.h"
#include "keel/gpu/keel_gpu_stream_pagein.h"
#include "keel/keel_gguf.h"

struct keel_gpu_graph;
struct keel_layer_weights;
struct keel_weights;


// Whether a chunk of `tokens` takes the batched selected-address routed
// path: a streaming graph with quality off and at least 2 tokens; none of
// its off switches; the first routed layer IQ2_XXS gate and up over Q2_K
// down with 6 experts a token; a cache configured for at least the
// model's experts a layer; then KEEL_METAL_ENABLE_STREAMING_PREFILL_BATCH_
// SELECTED_ADDR, or `tokens` within the model's bounds (max not 0).
bool keel_gpu_graph_stream_prefill_batch_selected_addr_enabled(const keel_gpu_graph* graph, const keel_weights* weights,
                                                               std::uint32_t tokens);

// How a chunk brings its layers in: the page-in job mode (none: read-ahead
// advice alone), how many layers the jobs run ahead, whether they overlap
// the GPU's work, and whether decode spans stand in for full ones.
struct keel_gpu_stream_prefill_plan {
    std::optional<keel_stream_pagein_mode> mode;
    std::uint32_t depth;
    bool overlap;
    bool selected_addr;
};
keel_gpu_stream_prefill_plan keel_gpu_graph_stream_prefill_plan(const keel_gpu_graph* graph, const keel_weights* weights,
                                                                std::uint32_t tokens);

// The layers a chunk runs, first to last, and whether it starts from the
// token embedding (else from hidden rows).
struct keel_gpu_stream_prefill_layers {
    std::uint32_t first, last;
    bool embed;
};

// One chunk's streaming state (the job queue lives here, on the driver's
// stack).
struct keel_gpu_stream_prefill_chunk {
    keel_gpu_graph* graph;
    const keel_model* model;
    const keel_weights* weights;
    keel_gpu_stream_prefill_plan plan;
    keel_gpu_stream_prefill_layers layers;
    std::uint32_t tokens;
    bool want_logits;
    keel_stream_pagein_queue queue;
    keel_gpu_selected_profile selected_profile;
};

// Plans the chunk over every layer, maps the token embedding and starts
// layer 0's job (or its read-ahead). False when the map or the start fails.
bool keel_gpu_stream_prefill_begin(keel_gpu_stream_prefill_chunk* chunk, keel_gpu_graph* graph, const keel_model* model,
                                   const keel_weights* weights, std::uint32_t tokens, bool want_logits);
// The same over `layers` (the last clamped to the model's): the embedding
// mapped only when the chunk starts from it, the first layer's job started.
bool keel_gpu_stream_prefill_begin_layers(keel_gpu_stream_prefill_chunk* chunk, keel_gpu_graph* graph, const keel_model* model,
                                          const keel_weights* weights, std::uint32_t tokens, bool want_logits,
                                          keel_gpu_stream_prefill_layers layers);
// Before layer `layer`'s encode: its job joined (or a page-in now), its
// spans installed, the following jobs of the range started (a full queue
// prints its line and fails) or the next layer read ahead; after the
// range's last layer, the output head's read-ahead when logits are wanted.
bool keel_gpu_stream_prefill_before_layer(keel_gpu_stream_prefill_chunk* chunk, std::uint32_t layer);
// After layer `layer`'s batch completed: with
// KEEL_METAL_STREAMING_PREFILL_SELECTED_PROFILE (and not its off switch) the
// layer's picks profiled; without overlap, the range's next layer's job
// (or, after its last, the output head's read-ahead).
bool keel_gpu_stream_prefill_after_layer(keel_gpu_stream_prefill_chunk* chunk, std::uint32_t layer);
// Joins every job still running; true when every join succeeded. The
// first call prints the profile's summary when layers were profiled.
bool keel_gpu_stream_prefill_end(keel_gpu_stream_prefill_chunk* chunk);
// Before the head: every static decode span installed (the following decode
// finds them in place).
bool keel_gpu_stream_prefill_map_head(keel_gpu_stream_prefill_chunk* chunk);

// A driver's streaming steps of one chunk, nothing when the graph does not
// stream; every job still running is joined when it leaves scope.
class keel_gpu_stream_prefill_scope {
public:
    explicit keel_gpu_stream_prefill_scope(keel_gpu_graph* graph) : graph_(graph) {}
    ~keel_gpu_stream_prefill_scope();
    keel_gpu_stream_prefill_scope(const keel_gpu_stream_prefill_scope&) = delete;
    keel_gpu_stream_prefill_scope& operator=(const keel_gpu_stream_prefill_scope&) = delete;

    bool begin(keel_gpu_model model, const keel_weights* weights, std::uint32_t tokens, bool want_logits,
               keel_gpu_stream_prefill_layers layers);
    bool before(std::uint32_t layer);
    bool after(std::uint32_t layer);
    // After the range's last layer: the jobs joined, the cache seeded from
    // the hotlist (once it holds its preload this does nothing) and from
    // the picks captured over the range.
    bool finish();
    // Before the head: the static decode map (map_head above) after a chunk
    // of the whole model from its embeddings, else the output head's spans.
    bool map_head();

private:
    keel_gpu_graph* graph_;
    keel_model file_{};
    keel_gpu_stream_prefill_chunk chunk_{};
    bool on_ = false;
};

// A run of neighbouring experts, [first, first + count).
struct keel_gpu_expert_run {
    std::uint32_t first, count;
    bool operator==(const keel_gpu_expert_run&) const = default;
};
// The picked experts in ascending runs: a run grows over picked ids and
// bridges up to `gap` unpicked ones in a row, ending at its last picked id.
std::vector<keel_gpu_expert_run> keel_gpu_stream_selected_runs(const std::vector<bool>& picked, std::uint32_t gap);
// KEEL_METAL_STREAMING_PREFILL_SELECTED_READAHEAD_GAP: a whole number, at
// most 8; 0 otherwise.
std::uint32_t keel_gpu_stream_prefill_selected_readahead_gap();
// KEEL_METAL_STREAMING_PREFILL_SELECTED_PREPARE_GAP, read the same way (the
// madvise form's runs).
std::uint32_t keel_gpu_stream_prefill_selected_prepare_gap();
// Whether a streaming prefill batch advises its picks at all
// (KEEL_METAL_ENABLE_STREAMING_PREFILL_SELECTED_READAHEAD or its _SHARED
// form, without KEEL_METAL_DISABLE_STREAMING_PREFILL_SELECTED_READAHEAD).
bool keel_gpu_stream_prefill_selected_readahead_enabled(const keel_gpu_graph* graph);

// Where a streaming batch's shared expert runs while the picked experts'
// pages come in: after the routed experts (none), between committed
// batches while the picks are advised (shared read-ahead) or while a thread
// preads them (page-in) or workers madvise them (madvise).
enum class keel_gpu_stream_selected_form : std::uint8_t { none, readahead_shared, pagein, madvise };
// The shared read-ahead when ..._SELECTED_READAHEAD_SHARED is set and
// neither its off switch nor the read-ahead's is; else madvise, then
// page-in, each when its ENABLE switch is set without its DISABLE one.
keel_gpu_stream_selected_form keel_gpu_stream_prefill_selected_form(const keel_gpu_graph* graph);
// Whether the picks are advised before the routed experts (read-ahead on,
// the shared form not chosen).
bool keel_gpu_stream_prefill_selected_readahead_before_routed(const keel_gpu_graph* graph);

// With the batch committed: reads the batch's `tokens` rows of router picks
// back and queues read-ahead advice over the gate, up and down bytes of
// each run of picked experts. An id outside the layer's experts prints its
// line and fails.
bool keel_gpu_graph_stream_readahead_selected_experts(keel_gpu_graph* graph, const keel_model* model, const keel_layer_weights* layer,
                                                      std::uint32_t il, std::uint32_t tokens);

// A batch's page-in of its picked experts.
struct keel_gpu_stream_selected_pagein {
    keel_stream_pagein_job job;
    std::uint32_t layer, tokens, unique, ranges;
    std::uint64_t bytes, done;  // requested (saturating) and processed
    double read_ms;             // reading the picks back
    bool madvise, profile;
};
// With the batch committed: reads the picks back and starts their page-in
// over the runs' gate, up and down ranges (page-in form: one thread
// preading, runs without gaps; madvise form: keel_gpu_stream_pagein_
// selected_threads() workers, runs bridging the prepare gap). No pick, no
// thread. An id outside the experts or an overflowing offset prints its
// line and fails, as does a thread that cannot be made.
bool keel_gpu_graph_stream_pagein_selected_start(keel_gpu_graph* graph, const keel_model* model, const keel_layer_weights* layer,
                                                 std::uint32_t il, std::uint32_t tokens, keel_gpu_stream_selected_form form,
                                                 keel_gpu_stream_selected_pagein* pagein);
// Joins it; with KEEL_METAL_STREAMING_PREFILL_SELECTED_PAGEIN_PROFILE or
// ..._MADVISE_PROFILE prints its line. True when every thread succeeded.
bool keel_gpu_graph_stream_pagein_selected_join(keel_gpu_stream_selected_pagein* pagein);
