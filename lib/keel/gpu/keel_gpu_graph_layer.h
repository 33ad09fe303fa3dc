#pragma once
// The attention half of one DeepSeek-V4 decode layer for one token, encoded
// into the open command batch: the hyper-connection pre-mix, the query and
// key/value rows with their norms and rotary tails, the FP8-rounded store of
// the new row into the layer's raw ring, on compressed layers the
// compressor (and on ratio-4 layers the indexer's key compressor) with the
// row a closing window makes, attention over the raw window and every
// compressed row stored, the inverse rotation, the grouped low-rank output
// and the HC post into `hc_attn_post`. No host wait.
#include <cstdint>

#include "keel/gpu/keel_gpu_graph_debug.h"
#include "keel/gpu/keel_gpu_tensor.h"

struct keel_gpu_graph;
struct keel_gpu_model;
struct keel_layer_weights;
struct keel_tensor;

// One side's hyper-connection pre-mix: its mixer, scale, base and norm
// weights, the streams it reads and the weighted sum and normed row it
// writes; `name` labels the fused form's self-check, the stages end the HC
// part and the norm.
struct keel_gpu_premix {
    const char *name, *hc_stage, *norm_stage;
    const keel_tensor *fn, *scale, *base, *norm;
    keel_gpu_tensor state, pre_out, norm_out;
};
// The mixing row of the streams' plain norm (into hc_mixes; left as it is
// when KEEL_TP_ABLATE holds "hcpre"), its split (into hc_split), the
// weighted sum and its norm: fused with the self-check when the decode takes
// the fusion, else the split and sum and a separate norm.
int keel_gpu_graph_decode_hc_premix(keel_gpu_graph* graph, keel_gpu_model model, const keel_gpu_premix& premix, std::uint32_t il,
                                    std::uint32_t pos, keel_gpu_layer_stages& stages);

// The rows of the raw window a token at `pos` attends: the window (the
// override when non-zero, at least 1), held to pos + 1 and the ring.
std::uint32_t keel_gpu_graph_decode_raw_rows(std::uint32_t window_override, std::uint32_t pos, std::uint32_t raw_cap);

// Reads `hc_cur` and the raw ring of layer `il`, writes row pos mod raw_cap
// of the ring, the compressed rows and their counts, and `hc_attn_post`.
// 0 when an encoder fails, a closing window finds the compressed cache full
// ("keel: Metal graph compressed KV cache capacity exceeded at layer <il>"),
// or the compressor's weights are not paired F16 rows. A ratio-4 layer
// holding more compressed rows than the sparse threshold and more indexer
// rows than the top-k attends only the indexer's pick of them. An indexer
// compressor whose weights do not fit or whose cache is full, and indexer
// projections of another layout, are skipped with their line (attention
// then reads every compressed row).
// `stages` times the half's stages when profiling is on.
int keel_gpu_graph_encode_decode_layer_attention(keel_gpu_graph* graph, keel_gpu_model model, const keel_layer_weights* layer,
                                                 std::uint32_t il, std::uint32_t pos, std::uint32_t n_raw, keel_gpu_layer_stages& stages);

// The whole layer: the attention half, then the feed-forward half
// (keel_gpu_graph_ffn.h) into `hc_next`, its stages timed when the decode
// profile switches select the layer (each stage ending the batch). The caller swaps `hc_cur` and
// `hc_next` after each layer; on 0 the batch holds partial work to abandon.
int keel_gpu_graph_encode_decode_layer(keel_gpu_graph* graph, keel_gpu_model model, const keel_layer_weights* layer, std::uint32_t il,
                                       std::uint32_t pos, std::uint32_t n_raw, std::int32_t token);
