#pragma once
// The feed-forward half of one DeepSeek-V4 decode layer for one token,
// encoded into the open command batch after the attention half: the FFN
// hyper-connection pre-mix of `hc_attn_post`, the GPU router (hash-routed
// layers take their table row), the routed experts, the shared expert and
// the HC post into `hc_next`. No host wait, except under SSD streaming,
// where a layer whose experts come through the streaming cache may route
// on the CPU and learn its picks early (keel_gpu_graph_ffn_stream.h).
#include <cstdint>

#include "keel/gpu/keel_gpu_graph_debug.h"

struct keel_gpu_graph;
struct keel_gpu_model;
struct keel_layer_weights;
struct keel_tensor;

// Bytes of one row of `n` values of a routed expert tensor's type (Q8_0,
// Q2_K, Q4_K, Q5_K, Q6_K or IQ2_XXS); ends the process for another type or
// a row that is not whole blocks.
std::uint64_t keel_gpu_graph_expert_row_bytes(std::uint32_t type, std::uint64_t n);

// `token` picks the table row of a hash-routed layer; KEEL_TP_ABLATE
// holding "router" leaves the router's last picks in place. `stages` times
// the stages when profiling is on. 1 or 0.
int keel_gpu_graph_encode_decode_ffn(keel_gpu_graph* graph, keel_gpu_model model, const keel_layer_weights* layer, std::uint32_t il,
                                     std::uint32_t pos, std::int32_t token, keel_gpu_layer_stages& stages);
