#pragma once
// The routed mixture-of-experts of a token batch on the GPU: every token has
// n_expert_used selected experts with one routing weight each, and its
// output row is the sum over them of down · (silu(gate x) · up x · weight).
// The experts live in the mapped model (three blobs of n_total_expert
// experts, expert e at offset + e x expert bytes). The path follows the
// token count, the types and switches: expert-grouped tiles from 32 tokens
// on (the SwiGLU rows then F16, and for Q4_K the gate, up and activation in
// one pass), the gate/up pair in one dispatch up to 5 tokens, the id rows
// otherwise; a Q2_K or Q4_K down of six experts below 5 tokens sums its
// slots in the same dispatch. With SSD streaming, an IQ2_XXS/Q2_K batch in
// the runtime's token window reads its experts from the streaming cache.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

// 1 when everything was encoded (and committed when the call owned its
// command buffer), 0 on any failure. `x` n_tokens x in_dim; `selected`
// int32 and `weights` F32, n_tokens x n_expert_used; `gate`, `up` and
// `mid` n_tokens x n_expert_used x mid_dim F32 rows; `down` (may be null)
// the per-slot down rows, a runtime scratch buffer when absent or small;
// `out` n_tokens x out_dim, overwritten. `*mid_f16` (when given) is 1
// exactly when the expert-grouped path ran with F16 SwiGLU rows.
int keel_gpu_routed_moe_batch_tensor(keel_gpu_tensor out, keel_gpu_tensor gate, keel_gpu_tensor up, keel_gpu_tensor mid,
                                     keel_gpu_tensor down, const void* model_map, std::uint64_t model_size, std::uint64_t gate_offset,
                                     float clamp_value, std::uint64_t up_offset, std::uint64_t down_offset, std::uint32_t gate_type,
                                     std::uint32_t down_type, std::uint64_t gate_expert_bytes, std::uint64_t gate_row_bytes,
                                     std::uint64_t down_expert_bytes, std::uint64_t down_row_bytes, std::uint32_t in_dim,
                                     std::uint32_t mid_dim, std::uint32_t out_dim, keel_gpu_tensor selected, keel_gpu_tensor weights,
                                     std::uint32_t n_total_expert, std::uint32_t n_expert_used, keel_gpu_tensor x, std::uint32_t layer,
                                     std::uint32_t n_tokens, std::uint8_t* mid_f16);
