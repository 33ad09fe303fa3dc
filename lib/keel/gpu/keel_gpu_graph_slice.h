#pragma once
// Layer slices on the DeepSeek-V4 graph: a span of tokens through a
// contiguous range of layers only. The span enters from the tokens'
// embeddings or from hidden rows (one full HC state of n_hc x n_embd floats
// a token) and leaves as the HC rows after its last layer, the logits of
// its last token, or both. A one-token span runs the decode layers
// (keel_gpu_graph_layer.h) on hc_cur; a longer one the batch layers
// (keel_gpu_graph_layer_batch.h) on the workspace's batch_hc_cur, the head
// reading a view of its last row; a span of the whole model from its
// embeddings to its logits goes through the ordinary decode and layer-major
// prefill instead. Each call is one command batch, committed and waited
// for, but for a longer span on a streaming graph, which runs a batch a
// layer and one for the head; the caller synchronises after a failure.
#include <cstdint>

#include "keel/gpu/keel_gpu_graph_ops.h"

struct keel_gpu_graph;
struct keel_weights;

struct keel_gpu_slice_span {
    const std::uint32_t* tokens;
    std::uint32_t n_tokens;
    std::uint32_t pos;
    std::uint32_t layer_first, layer_last;
    const float* hidden_in;  // null: the tokens are embedded
    float* hidden_out;       // null: no rows read back
    float* logits;           // null: no head; else n_vocab floats
};

// The whole model for tokens[0 .. n) at `pos` into `logits`: one token past
// position 0 by the token decode (keel_gpu_graph_decode.h), anything else
// by one layer-major chunk (keel_gpu_graph_prefill.h) over the positions
// 0 .. pos + n, which reads the span's tokens at theirs.
bool keel_gpu_graph_eval_slice_whole(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights,
                                     const std::uint32_t* tokens, std::uint32_t n, std::uint32_t pos, float* logits);
// The span's one token at `pos` through the decode layers, the batch
// flushed once after the split layer of the range (counted from its first
// layer, unless that is its last). A streaming graph first installs the
// range's decode spans ("static decode"; its experts come through the
// streaming cache). False at the first failing step, with "keel: Metal
// graph raw KV cache is not allocated" when the graph has no ring.
bool keel_gpu_graph_eval_slice_token(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights,
                                     const keel_gpu_slice_span& span);
// The span's n_tokens (1 to the prefill chunk) at `pos` through the batch
// layers, its ids and embeddings uploaded as a prefill chunk's are. A
// streaming graph runs the range through the streaming prefill steps
// (keel_gpu_graph_stream_prefill.h): the embedding's spans when the span
// starts from it, each layer's spans installed ("layer", or "decode layer"
// on the batched selected-address path) and paged in ahead, the picks
// captured and seeded as a chunk's are, and the output head's spans before
// the head. False at the first failing step (the layer's own line).
bool keel_gpu_graph_eval_slice_batch(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights,
                                     const keel_gpu_slice_span& span);
// The output head over one HC row (written into hc_cur), its n_vocab logits
// read into `logits`. False when a step fails.
bool keel_gpu_graph_eval_head_from_row(keel_gpu_graph* graph, keel_gpu_model model, const keel_weights* weights,
                                       const float* row, float* logits);
