#pragma once
// One DeepSeek-V4 decode token under SSD expert streaming. Only the byte
// ranges a piece of work reads are mapped, so a token first installs its
// spans: by default one static map of every decode weight (token
// embedding, each layer but its streamed experts, the output head),
// installed once and kept while the graph's static_decode_map_ready holds,
// with the whole token encoded in one batch; or, with per-layer maps, the
// embedding's spans, then each layer's decode spans before its own batch
// and the head's before the last, the next piece's spans advised ahead.
// The routed experts come through the streaming expert cache inside the
// decode FFN. Also the four map wrappers the slice and prefill drivers
// share, and the decode read-ahead advice.
#include <cstdint>

#include "keel/gpu/keel_gpu_graph_ops.h"

struct keel_gpu_graph;
struct keel_model;
struct keel_weights;
struct model_map_span_vec;

// The file behind a graph's model map: its mapping and the runtime's
// descriptor of it.
keel_model keel_gpu_graph_stream_file(keel_gpu_model model);

// Each builds its spans and installs them with its label ("token
// embedding", "decode layer", "output head", "layer", "static decode"); a build failure
// prints "keel: Metal SSD streaming could not build <what> spans", an
// install failure the install's refusal line; false on either.
bool keel_gpu_graph_stream_map_token(const keel_model* model, const keel_weights* weights);
bool keel_gpu_graph_stream_map_layer_decode(const keel_model* model, const keel_weights* weights, std::uint32_t layer);
bool keel_gpu_graph_stream_map_output(const keel_model* model, const keel_weights* weights);
bool keel_gpu_graph_stream_map_layer(const keel_model* model, const keel_weights* weights, std::uint32_t layer);
// Every decode weight but the streamed experts (embedding, layers, head).
bool keel_gpu_graph_stream_map_static(const keel_model* model, const keel_weights* weights);

// Advice for the spans a decode reads next: read-ahead (handed to the
// streaming read-ahead adviser) with KEEL_METAL_ENABLE_STREAMING_READAHEAD,
// madvise WILLNEED of their pages with
// KEEL_METAL_ENABLE_STREAMING_MADVISE_WILLNEED (each unless its DISABLE
// twin is set). Nothing by default.
void keel_gpu_graph_stream_readahead_spans(const keel_model* model, const model_map_span_vec* spans);
// Read-ahead for one range when `enabled`, the descriptor open and the
// range inside the file.
void keel_gpu_graph_stream_readahead_range(const keel_model* model, std::uint64_t offset, std::uint64_t length, bool enabled);

// Whether a streaming token runs as one batch over the static map: no
// expert profiler, no KEEL_METAL_DISABLE_STREAMING_LAYER_BATCH, no full
// expert address table, no decode stage profile and no graph dumps.
bool keel_gpu_graph_stream_batched();

// The decode step of keel_gpu_graph_eval_token for a streaming graph: the
// spans installed as above, then the token (with `logits`, n_vocab floats
// read after the head). With KEEL_METAL_GRAPH_TOKEN_PROFILE prints "keel:
// metal SSD streaming batched token pos=..." or "keel: metal SSD streaming
// token pos=..." with its times. On failure the device is synchronised;
// false.
bool keel_gpu_graph_eval_token_streaming(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights,
                                         std::int32_t token, std::uint32_t pos, float* logits);
