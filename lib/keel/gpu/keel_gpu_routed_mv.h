#pragma once
// The routed experts' matrix-vector members over one blob of experts in
// the mapped model: the rows of each (token, slot)'s expert, the gate/up
// pair (alone or fused with the routing activation) and the down rows
// summed over a token's experts; with the activation encoder, the expert
// sum, the routed pipeline lookup and the Q4 group size. Members take the
// command buffer and pipeline first, return false with nothing encoded
// when a check fails, and never print.
#include <cstdint>

#include "keel/gpu/keel_gpu_encode.h"

namespace gpu {
class CommandBuffer;
struct Pipeline;
}  // namespace gpu

// The id matrix-vector record (natural alignment).
struct keel_gpu_args_mul_mv_id {
    std::int32_t nei0, nei1;
    std::uint64_t nbi1;
    std::int32_t ne00, ne01, ne02, pad0;
    std::uint64_t nb00, nb01, nb02;
    std::int32_t ne10, ne11, ne12, ne13;
    std::uint64_t nb10, nb11, nb12;
    std::int32_t ne0, ne1;
    std::uint64_t nb1;
    std::int32_t nr0, tp_rank, tp_world, tp_addend, tp_expert_base, pad1;
};
static_assert(sizeof(keel_gpu_args_mul_mv_id) == 136);

// The routing activation's record.
struct keel_gpu_moe_swiglu_weight_args {
    std::uint32_t width, rows;
    std::uint64_t gate_row_stride, up_row_stride, mid_row_stride, weight_stride;
    std::uint32_t write_clamped;
    float clamp_value;
};
static_assert(sizeof(keel_gpu_moe_swiglu_weight_args) == 48);

// The group members' window: experts expert_base .. expert_base +
// expert_count - 1; the sums add into the output when `accumulate` is set.
struct keel_gpu_moe_expert_group_args {
    std::uint32_t expert_base, expert_count, accumulate, pad0;
};
static_assert(sizeof(keel_gpu_moe_expert_group_args) == 16);

// The masked members' slots: bit i of active_mask has slot i take part.
struct keel_gpu_stream_expert_split_args {
    std::uint32_t active_mask, accumulate;
};
static_assert(sizeof(keel_gpu_stream_expert_split_args) == 8);

// The id kernel of a GGUF type (Q8_0 on 4 simdgroups, Q2_K, Q4_K, Q8_K and
// IQ2_XXS on 2); null for any other type or when it cannot be built.
const gpu::Pipeline* keel_gpu_routed_mv_pipeline(std::uint32_t type);
// Rows per simdgroup of a type's id kernels: 4 for Q2_K and IQ2_XXS, 2 for
// Q8_0, Q4_K and Q8_K, 0 for the rest.
std::int32_t keel_gpu_routed_rows_per_simdgroup(std::uint32_t type);

// Rows of each (token, slot)'s expert into out[token][slot] (zero rows for
// an absent expert). Bindings 0 record, 1 blob, 2 input, 3 out, 4 ids.
bool keel_gpu_encode_mul_mv_id(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                               const keel_gpu_window& blob, const keel_gpu_window& x, const keel_gpu_window& out, const keel_gpu_window& ids);
bool keel_gpu_encode_mul_mv_id_pair(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                    const keel_gpu_window& gate, const keel_gpu_window& up, const keel_gpu_window& x,
                                    const keel_gpu_window& gate_out, const keel_gpu_window& up_out, const keel_gpu_window& ids);
bool keel_gpu_encode_mul_mv_id_pair_swiglu(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                           const keel_gpu_moe_swiglu_weight_args& act, const keel_gpu_window& gate, const keel_gpu_window& up,
                                           const keel_gpu_window& x, const keel_gpu_window& gate_out, const keel_gpu_window& up_out,
                                           const keel_gpu_window& mid, const keel_gpu_window& ids, const keel_gpu_window& weights);
// The down rows summed over each token's slots (1..8); `add_in` is added
// when the record's tp_addend is set (bind the output again when none).
bool keel_gpu_encode_mul_mv_id_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                    const keel_gpu_window& down, const keel_gpu_window& mid, const keel_gpu_window& out,
                                    const keel_gpu_window& ids, const keel_gpu_window& add_in);

// The streaming address members: experts at the GPU addresses of a
// layer's tables (0: not resident, the slot skipped). Every listed cache
// entry must be valid with the buffers the member reads (gate and up, or
// down); each is stamped with the batch being recorded (no batch: false)
// and its buffers held until the work completes.
struct keel_gpu_stream_expert_entry;
bool keel_gpu_encode_mul_mv_addr_iq2_pair_swiglu(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                                 const keel_gpu_moe_swiglu_weight_args& act, const keel_gpu_window& gate_addresses,
                                                 const keel_gpu_window& up_addresses, const keel_gpu_window& x, const keel_gpu_window& gate_out,
                                                 const keel_gpu_window& up_out, const keel_gpu_window& mid, const keel_gpu_window& ids,
                                                 const keel_gpu_window& weights, keel_gpu_stream_expert_entry* const* entries,
                                                 std::uint32_t count);
bool keel_gpu_encode_mul_mv_addr_q2_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                         const keel_gpu_window& addresses, const keel_gpu_window& mid, const keel_gpu_window& out,
                                         const keel_gpu_window& ids, keel_gpu_stream_expert_entry* const* entries, std::uint32_t count);
// One row per (token, slot), no sum.
bool keel_gpu_encode_mul_mv_addr_iq2(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                     const keel_gpu_window& addresses, const keel_gpu_window& mid, const keel_gpu_window& out,
                                     const keel_gpu_window& ids, keel_gpu_stream_expert_entry* const* entries, std::uint32_t count);

// The group members over one window of experts (the rest skipped):
// bindings 0 record, 1 activation, 2 group, 3 gate window, 4 up window,
// 5 input, 6 gate out, 7 up out, 8 mid, 9 ids, 10 weights; the sum 0
// record, 1 group, 2 window, 3 mid, 4 out, 5 ids, six slots. Both need a
// non-empty group.
bool keel_gpu_encode_mul_mv_group_q4_pair_swiglu(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                                 const keel_gpu_moe_swiglu_weight_args& act, const keel_gpu_moe_expert_group_args& group,
                                                 const keel_gpu_window& gate, const keel_gpu_window& up, const keel_gpu_window& x,
                                                 const keel_gpu_window& gate_out, const keel_gpu_window& up_out, const keel_gpu_window& mid,
                                                 const keel_gpu_window& ids, const keel_gpu_window& weights);
bool keel_gpu_encode_mul_mv_group_q4_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                          const keel_gpu_moe_expert_group_args& group, const keel_gpu_window& down, const keel_gpu_window& mid,
                                          const keel_gpu_window& out, const keel_gpu_window& ids);

// The window members: 6, 8 or 24 windows of 64, 48 or 16 consecutive
// experts of 384 (expert e in window e / size), or six slot buffers each
// starting with its slot's expert (no ids; every slot takes part, whatever
// the rank). Six slots; the window forms need ne02 = 384.
// Sums: bindings 0 record, 1.. windows, then mid, out and ids (not the slots).
bool keel_gpu_encode_mul_mv_group6_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                        const keel_gpu_window (&windows)[6], const keel_gpu_window& mid, const keel_gpu_window& out,
                                        const keel_gpu_window& ids);
bool keel_gpu_encode_mul_mv_group8_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                        const keel_gpu_window (&windows)[8], const keel_gpu_window& mid, const keel_gpu_window& out,
                                        const keel_gpu_window& ids);
bool keel_gpu_encode_mul_mv_group24_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                         const keel_gpu_window (&windows)[24], const keel_gpu_window& mid, const keel_gpu_window& out,
                                         const keel_gpu_window& ids);
bool keel_gpu_encode_mul_mv_slots6_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                        const keel_gpu_window (&slots)[6], const keel_gpu_window& mid, const keel_gpu_window& out);
// One projection's rows per (token, slot) as the id rows give them (zero
// rows for an absent expert): 0 record, 1-24 windows, 25 input, 26 out, 27 ids.
bool keel_gpu_encode_mul_mv_group24_id(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                       const keel_gpu_window (&windows)[24], const keel_gpu_window& x, const keel_gpu_window& out,
                                       const keel_gpu_window& ids);
// The fused pairs: 0 record, 1 activation, the gate windows, the up
// windows, then input, gate out, up out, mid, ids (not the slots) and
// weights.
bool keel_gpu_encode_mul_mv_group6_pair_swiglu(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                               const keel_gpu_moe_swiglu_weight_args& act, const keel_gpu_window (&gate)[6],
                                               const keel_gpu_window (&up)[6], const keel_gpu_window& x, const keel_gpu_window& gate_out,
                                               const keel_gpu_window& up_out, const keel_gpu_window& mid, const keel_gpu_window& ids,
                                               const keel_gpu_window& weights);
bool keel_gpu_encode_mul_mv_group8_pair_swiglu(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                               const keel_gpu_moe_swiglu_weight_args& act, const keel_gpu_window (&gate)[8],
                                               const keel_gpu_window (&up)[8], const keel_gpu_window& x, const keel_gpu_window& gate_out,
                                               const keel_gpu_window& up_out, const keel_gpu_window& mid, const keel_gpu_window& ids,
                                               const keel_gpu_window& weights);
bool keel_gpu_encode_mul_mv_slots6_pair_swiglu(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                               const keel_gpu_moe_swiglu_weight_args& act, const keel_gpu_window (&gate)[6],
                                               const keel_gpu_window (&up)[6], const keel_gpu_window& x, const keel_gpu_window& gate_out,
                                               const keel_gpu_window& up_out, const keel_gpu_window& mid, const keel_gpu_window& weights);

// The masked streaming address members over six slots, one cache entry a
// slot: only the active slots' entries are checked, stamped and held (an
// active slot with no batch to stamp fails). The split record follows the
// first record, the other bindings as in the unmasked members, one on.
bool keel_gpu_encode_mul_mv_addr_iq2_pair_swiglu_masked(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                                        const keel_gpu_moe_swiglu_weight_args& act,
                                                        const keel_gpu_stream_expert_split_args& split, const keel_gpu_window& gate_addresses,
                                                        const keel_gpu_window& up_addresses, const keel_gpu_window& x, const keel_gpu_window& gate_out,
                                                        const keel_gpu_window& up_out, const keel_gpu_window& mid, const keel_gpu_window& ids,
                                                        const keel_gpu_window& weights, keel_gpu_stream_expert_entry* const* entries);
bool keel_gpu_encode_mul_mv_addr_q2_sum6_masked(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                                const keel_gpu_stream_expert_split_args& split, const keel_gpu_window& addresses,
                                                const keel_gpu_window& mid, const keel_gpu_window& out, const keel_gpu_window& ids,
                                                keel_gpu_stream_expert_entry* const* entries);

// The slot gather's record.
struct keel_gpu_q4_gather_slots6_args {
    std::uint64_t expert_bytes;
    std::uint32_t group_size, n_slots;
};
static_assert(sizeof(keel_gpu_q4_gather_slots6_args) == 16);

// Copies each slot's expert (ids[s], in window ids[s] / group_size) into
// dst + s * expert_bytes; a negative id or a group past the sixth copies
// nothing. Needs expert_bytes a non-zero multiple of 16, a group size, 1..6
// slots and the six windows.
bool keel_gpu_encode_q4_gather_slots6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_q4_gather_slots6_args& args,
                                      const keel_gpu_window (&windows)[6], const keel_gpu_window& ids, const keel_gpu_window& dst);

// The Q4 expert table members: Q4_K experts at the addresses of the
// tables' address buffers (one per expert, every one resident; a zero
// address still skips the slot). Six slots, 1..384 experts, and tables
// with address buffers. The command buffer holds the tables, and their
// expert buffers when KEEL_METAL_Q4_ADDR_USE_RESOURCES is set. With
// KEEL_METAL_Q4_TABLE_BIND_ANCHORS the tables' expert buffers (the anchors,
// at most six a table) are bound from 10 (gate) and 16 (up) in the pairs,
// from 5 in the sums; more fail the member.
struct KeelMetalQ4ExpertTable;
bool keel_gpu_encode_mul_mv_addr_q4_pair_swiglu(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                                const keel_gpu_moe_swiglu_weight_args& act, const KeelMetalQ4ExpertTable* gate_table,
                                                const KeelMetalQ4ExpertTable* up_table, const keel_gpu_window& x, const keel_gpu_window& gate_out,
                                                const keel_gpu_window& up_out, const keel_gpu_window& mid, const keel_gpu_window& ids,
                                                const keel_gpu_window& weights);
bool keel_gpu_encode_mul_mv_addr_q4_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                         const KeelMetalQ4ExpertTable* table, const keel_gpu_window& mid, const keel_gpu_window& out,
                                         const keel_gpu_window& ids);
// The same over the tables' argument records; the command buffer always
// holds what the tables' kernels read (keel_gpu_use_q4_expert_table_resources
// with `skip_residency`), and binds the anchors as the address members do.
bool keel_gpu_encode_mul_mv_table_q4_pair_swiglu(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                                 const keel_gpu_moe_swiglu_weight_args& act, const KeelMetalQ4ExpertTable* gate_table,
                                                 const KeelMetalQ4ExpertTable* up_table, const keel_gpu_window& x, const keel_gpu_window& gate_out,
                                                 const keel_gpu_window& up_out, const keel_gpu_window& mid, const keel_gpu_window& ids,
                                                 const keel_gpu_window& weights, int skip_residency);
bool keel_gpu_encode_mul_mv_table_q4_sum6(gpu::CommandBuffer& cb, const gpu::Pipeline* pipeline, const keel_gpu_args_mul_mv_id& args,
                                          const KeelMetalQ4ExpertTable* table, const keel_gpu_window& mid, const keel_gpu_window& out,
                                          const keel_gpu_window& ids, int skip_residency);

// mid = silu(g') u' w per (token, slot) row (F16 rows with `f16`);
// KEEL_METAL_MOE_WRITE_CLAMPED_ACT writes the clamped values back.
bool keel_gpu_encode_moe_swiglu_weight(gpu::CommandBuffer& cb, const keel_gpu_window& gate, const keel_gpu_window& up,
                                       const keel_gpu_window& mid, const keel_gpu_window& weights, float clamp_value, std::uint32_t width,
                                       std::uint32_t rows, bool f16);
// dst[token] = the sum of the token's `n_expert_used` slot rows in slot
// order: the 6- or 8-row kernel, else a chain of adds; needs 2 or more.
bool keel_gpu_encode_moe_sum_experts(gpu::CommandBuffer& cb, const keel_gpu_window& src, const keel_gpu_window& dst, std::uint32_t width,
                                     std::uint32_t n_expert_used, std::uint32_t n_tokens);

// KEEL_METAL_Q4_EXPERT_GROUP_SIZE (1.., else 32), at most n_total_expert.
std::uint32_t keel_gpu_q4_expert_group_size(std::uint32_t n_total_expert);
// "kernel_mul_mv_ext_q4_K_f32_r1_<r>" / "..._q4_0_f32_r1_<r>" for r 1..5; null otherwise.
const char* keel_gpu_q4_mv_ext_name(std::uint32_t type, std::uint32_t rows_per_group);
