#pragma once
// The multi-token-prediction (MTP) draft step of a DeepSeek-V4 GPU graph:
// the support model's one block run for one token at one position, fed by
// the hyper-connection (HC) streams of the position before it (the
// target's final streams after an ordinary decode, or the block's own
// output streams while a draft chain grows).
//
// In one command batch: the token's embedding, RMS-normed with `enorm` and
// projected by `e_proj`, repeated over the n_hc streams, plus the input
// streams RMS-normed row by row with `hnorm` and projected by `h_proj`;
// that sum through the block (the decode layer encoder, as layer 1, with
// the graph's draft ring as its raw ring) into `hidden_out`; then the
// draft head (the block's own HC mixing and norm, the target's vocabulary
// matrix) and the argmax of its logits. The draft ring's row count grows by
// one up to the window.
#include <cstdint>

#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_tensor.h"

struct keel_gpu_graph;
struct keel_weights;
struct mtp_weights;

// False at once unless the MTP weights are bound (with the block's query
// projection), both stream tensors are given and the graph has its draft
// ring; false after synchronising the device when a step fails. On success
// `out_token` holds the argmax and, when `logits` is given, the head's
// n_vocab logits are read into it. The graph's own streams are put back
// on every way out.
bool keel_gpu_mtp_draft_from_hc(keel_gpu_graph* graph, keel_gpu_model target, const keel_weights* weights, keel_gpu_model support,
                                const mtp_weights* mtp, keel_gpu_tensor hidden_in, keel_gpu_tensor hidden_out, std::int32_t token,
                                std::uint32_t position, float* logits, std::int32_t* out_token);
