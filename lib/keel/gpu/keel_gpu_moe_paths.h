#pragma once
// What the one-token routed MoE's units share: the call record, its paths,
// the six slot bindings and the kernels over them. The path choice and the
// blob, window and table paths live in keel_gpu_moe.cpp; the paths that
// read the selected ids on the host in keel_gpu_moe_selected.cpp.
#include <cstdint>

#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_routed_mv.h"

namespace gpu {
class CommandBuffer;
struct Pipeline;
}  // namespace gpu

namespace keel_moe {

// The one-token call: its arguments and what follows from them.
struct Call {
    keel_gpu_tensor out, gate, up, mid, down_out, selected, weights, x, add_in;
    const void* map;
    std::uint64_t map_size;
    std::uint64_t gate_offset, up_offset, down_offset;
    float clamp;
    std::uint32_t gate_type, down_type;
    std::uint64_t gate_expert_bytes, gate_row_bytes, down_expert_bytes, down_row_bytes;
    std::uint32_t in_dim, mid_dim, out_dim, n_total, n_used, layer;
    bool no_selected_paths;

    std::uint64_t gate_range = 0, down_range = 0;  // bytes of the owned experts
    bool fused_pair = false, fused_sum = false;
    keel_gpu_args_mul_mv_id gate_args{}, down_args{};
    keel_gpu_moe_swiglu_weight_args act{};
};

enum class Path { grouped, group6, group8, group24, exact, address, table, gather, q4_selected, iq2_stream, iq2_selected, fused_blob, unfused_blob };

// The six selected experts' bytes at offsets 0, 1, ..., 5 x expert bytes.
struct Slots {
    keel_gpu_window gate[6], up[6], down[6];
};

bool encode_slots(gpu::CommandBuffer& cb, const Call& c, const Slots& slots, bool iq2);

bool streaming();
keel_gpu_window of(keel_gpu_tensor t);
// A routed kernel on two simdgroups; null for a null name.
const gpu::Pipeline* mv(const char* name);

// The host-selected paths (Q4 selected views, IQ2 selected views, IQ2
// streaming address tables): the ids on the host, then only the selected
// experts bound; the readback may restart the batch, so `cb` is replaced.
bool encode_host_selected(gpu::CommandBuffer** cb, int* must_commit, const Call& c, Path path);

}  // namespace keel_moe
