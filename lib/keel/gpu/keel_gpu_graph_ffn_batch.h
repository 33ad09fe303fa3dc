#pragma once
// The feed-forward half of one DeepSeek-V4 layer for a batch of n token
// rows, encoded into the open command batch after the attention half: the
// FFN hyper-connection pre-mix of `batch_hc_attn_out` and its norm, the
// router over the batch (hash-routed layers take the rows of the batch's
// token ids), the routed experts of the whole batch (grouped by expert from
// 32 rows on), the shared expert and the HC post into `batch_hc_next`,
// which the caller swaps with `batch_hc_cur`. No host wait (except at
// stage-profile boundaries and dumps).
#include <cstdint>

struct keel_gpu_graph;
struct keel_gpu_model;
struct keel_layer_weights;

// False when n is 0 or above the prefill chunk, or a step fails (the
// caller reports the layer). A routed expert tensor of a type other than
// Q8_0, Q2_K, Q4_K, Q5_K, Q6_K and IQ2_XXS, or rows of partial blocks, end
// the process; a shared-expert weight other than Q4_0, Q8_0 or Q4_K fails.
bool keel_gpu_graph_encode_layer_ffn_batch(keel_gpu_graph* graph, keel_gpu_model model, const keel_layer_weights* layer, std::uint32_t il,
                                           std::uint32_t pos, std::uint32_t n);
