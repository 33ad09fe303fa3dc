#pragma once
// Routing one token of a DeepSeek-V4 mixture-of-experts layer and running
// its routed experts. Hash layers (those with ffn_gate_tid2eid) take the
// token's row of the table as the experts and only their weights from the
// router; the other layers take the `expert_used_count` best router scores,
// optionally shifted by the layer's selection bias. Router probabilities are
// sqrt(softplus(logit)); the selected probabilities (before the bias) are
// normalised to sum 1, floored at 2^-14, and scaled by the model's expert
// weight scale. Every fault ends the process.
#include <cstdint>

#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_engine.h"

// The router arrays' size: the largest expert count of the supported models.
constexpr std::uint32_t KEEL_MAX_ROUTER_EXPERTS = 384;

// sqrt(softplus(logit)) in single precision: softplus is the logit above 20,
// e^logit below -20 and log1p(e^logit) between.
float keel_router_probability(float logit);

// Top-k over probs[0 .. expert_count) (plus bias[i] when the bias tensor is
// given): ids in descending score, the lower index first among equals; a
// later expert must be strictly better to pass a placed one. weights are the
// unbiased probabilities of the chosen ids, normalised and scaled.
void layer_topk_selected_experts_from_probs(std::int32_t* ids, float* weights, const keel_engine* engine,
                                            const keel_tensor* bias, const float* probs);
// The same with the bias read from `model`'s mapping.
void layer_topk_selected_experts_from_probs(std::int32_t* ids, float* weights, const keel_model* model,
                                            const keel_tensor* bias, const float* probs);
// The weights of given ids (a hash layer's table row) from the router's probabilities of x.
void layer_hash_router_weights_one(float* weights, const keel_engine* engine, const keel_tensor* router,
                                   const float* x, const std::int32_t* ids);

// The experts of token `token` for the normalised input x (expert_used_count
// ids in rank order) and their weights, by the layer's rule.
void layer_route_one(std::int32_t* ids, float* weights, const keel_engine* engine, const keel_layer_weights* layer,
                     const float* x, std::int32_t token);
// The same from the router's logits of x (ffn_gate_inp times x, expert_count values).
void layer_route_from_logits(std::int32_t* ids, float* weights, const keel_engine* engine,
                             const keel_layer_weights* layer, const float* logits, std::int32_t token);

// out (n_embd, written) = the routed experts' weighted sum for the
// normalised input x of token `token`. This form allocates its buffers.
void layer_routed_moe_one(float* out, const keel_engine* engine, const keel_layer_weights* layer, const float* x,
                          std::int32_t token, float clamp);
// The same for the experts ids (expert_used_count, from a route) with their weights.
void layer_routed_experts_one(float* out, const keel_engine* engine, const keel_layer_weights* layer, const float* x,
                              const std::int32_t* ids, const float* weights, float clamp);
// layer_routed_moe_one in the caller's buffers (those of the other activation form may be null):
// moe_mid (used x ff), Q8_K input (n_embd / 256 blocks) and intermediates
// (used x ff / 256 blocks), or the Q8_0 input (n_embd quants, n_embd / 32
// scales) and intermediates (used x ff quants, used x ff / 32 scales).
void layer_routed_moe_one_prealloc(float* out, const keel_engine* engine, const keel_layer_weights* layer,
                                   const float* x, std::int32_t token, float* moe_mid, block_q8_K* moe_q8k_in,
                                   block_q8_K* moe_q8k_mid, float clamp, std::int8_t* moe_q8_0_in,
                                   float* moe_q8_0_in_scale, std::int8_t* moe_q8_0_mid, float* moe_q8_0_mid_scale);
// Its second half: the experts ids (expert_used_count, from a route) with their weights.
void layer_routed_experts_one_prealloc(float* out, const keel_engine* engine, const keel_layer_weights* layer,
                                       const float* x, const std::int32_t* ids, const float* weights, float* moe_mid,
                                       block_q8_K* moe_q8k_in, block_q8_K* moe_q8k_mid, float clamp,
                                       std::int8_t* moe_q8_0_in, float* moe_q8_0_in_scale, std::int8_t* moe_q8_0_mid,
                                       float* moe_q8_0_mid_scale);

// The layout of a 3-D expert tensor holding `expert`: its row width, rows
// per expert and bytes per row.
void tensor_expert_bytes(const keel_engine* engine, const keel_tensor* tensor, std::uint64_t expert,
                         std::uint64_t* ne0_out, std::uint64_t* ne1_out, std::uint64_t* row_bytes_out);
