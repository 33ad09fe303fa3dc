#pragma once
// The expert-grouped feed-forward of a chunk of prefill positions: HC pre
// and the norm per position, every position routed first, the (position,
// slot) pairs grouped by expert, then each active expert's gate, up and
// down rows read once for all of its pairs (the batch expert products),
// the shared expert as batched products and HC post: the same bits as the
// one-token feed-forward. Expert types: Q8_0 throughout, Q8_K throughout, or
// a Q2_K, Q4_K, Q5_K, Q6_K or IQ2_XXS gate and up (Q5_K and Q6_K may pair)
// with a down of one of those five. Every fault ends the process.
#include <cstdint>

#include "keel/cpu/keel_experts_batch.h"
#include "keel/cpu/keel_ffn_batch.h"
#include "keel/keel_engine.h"

// The chunk's feed-forward (call.n positions, 0 returns at once).
void layer_ffn_batch(const prefill_ffn_call& call);
// The routing of normalised rows x (n x n_embd) of the given tokens, grouped by expert.
expert_batch_routing layer_ffn_batch_route(const keel_engine* engine, const keel_layer_weights* layer, const float* x,
                                           const std::int32_t* tokens, std::uint32_t n);
