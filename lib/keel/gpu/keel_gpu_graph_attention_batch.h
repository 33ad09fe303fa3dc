#pragma once
// The attention half of one DeepSeek-V4 layer for a batch of n consecutive
// prompt tokens at positions pos .. pos + n - 1, encoded into the open
// command batch: the hyper-connection pre-mix of `batch_hc_cur`, the query
// and key/value rows with their norms and rotary tails, the FP8-rounded
// rows stored into the layer's raw ring, on compressed layers the pooled
// compressor rows committed to the F16 cache, on ratio-4 layers the
// indexer's key rows, attention (raw window only, raw window plus every
// visible compressed row, or raw window plus the indexer's top-k rows when
// a layer holds more compressed rows than top-k), the inverse rotation, the
// grouped low-rank output and the HC post into `batch_hc_attn_out`.
//
// A batch at pos 0 is fresh (the layer's caches start empty); a later one
// is resumed: its compressors replay in one pass when pos and n are whole
// windows, else step token by token as the decode does. No host wait
// (except at stage-profile boundaries).
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

struct keel_gpu_graph;
struct keel_gpu_model;
struct keel_layer_weights;
struct keel_tensor;

// One side's pre-mix over a batch: the mixer, scale, base and norm weights,
// the streams read and the weighted sum and normed rows written.
struct keel_gpu_batch_premix {
    const keel_tensor *fn, *scale, *base, *norm;
    keel_gpu_tensor state, pre_out, norm_out;
};
// The RMS-scaled mixing rows (batch_hc_mix), their split (batch_hc_split)
// and the weighted sums of `n` tokens, with their norms too when the batch
// fusion applies (n > 1, four streams, no fusion switched off; *normed then
// says so); the tensors of `premix` hold at least n rows. 1 or 0.
int keel_gpu_graph_batch_hc_premix(keel_gpu_graph* graph, keel_gpu_model model, const keel_gpu_batch_premix& premix, std::uint32_t n,
                                   bool* normed);
// The pre-mix's norm when it was not fused: the weighted rows of `premix`
// normed into its norm_out. 1 or 0.
int keel_gpu_graph_batch_hc_norm(keel_gpu_model model, const keel_gpu_batch_premix& premix, std::uint32_t n);

// The ring rows a resumed batch of n tokens from `pos` attends: the newest
// belongs to its last token, and the count covers the first token's window
// (the window alone for one token), held to the positions and the ring.
struct keel_gpu_raw_span {
    std::uint32_t rows, start;  // rows, and the ring slot of the oldest
};
keel_gpu_raw_span keel_gpu_graph_batch_raw_span(std::uint32_t window, std::uint32_t pos, std::uint32_t n, std::uint32_t raw_cap);

// False when n is 0 or above the prefill chunk, or a step fails; messages
// name the failing step where it has one (a full compressed or indexer
// cache, missing compressor or indexer weights, a failed ring store), and
// the caller reports the layer. A dense projection weight other than Q4_0,
// Q8_0 or Q4_K fails silently here. A resumed batch larger than the ring
// is refused with its line (the chunked prefill never makes one).
bool keel_gpu_graph_encode_layer_attention_batch(keel_gpu_graph* graph, keel_gpu_model model, const keel_layer_weights* layer,
                                                 std::uint32_t il, std::uint32_t pos, std::uint32_t n);
