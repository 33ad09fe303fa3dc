#pragma once
// The routed mixture-of-experts of one token on the GPU: for each selected
// expert mid = SwiGLU(gate x, up x) times its routing weight, and out = the
// sum over the experts of down mid. The experts live in the mapped model
// (three blobs of n_total_expert experts, expert e at offset + e x expert
// bytes). The path is chosen per call from the quant types, the layer's
// shape and byte sizes, quality mode, SSD streaming and switches: the
// fused blob (two dispatches), the unfused pair, activation, down rows and
// expert sum, windowed and table paths for experts past 2^31 bytes, and
// host-selected paths that bind only the selected experts (views or
// streaming-cache buffers) after reading their ids on the host.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

// 1 success, 0 failure. Works in the open command batch, or on a buffer of
// its own that it finishes. `down_out` (n_expert_used x out_dim) is needed
// for two or more experts; `add_in` is added inside the down sum; with
// `no_selected_paths` the host-selected paths are not taken.
int keel_gpu_routed_moe_one_tensor(keel_gpu_tensor out, keel_gpu_tensor gate, keel_gpu_tensor up, keel_gpu_tensor mid,
                                   keel_gpu_tensor down_out, const void* model_map, std::uint64_t model_size, std::uint64_t gate_offset,
                                   float clamp_value, std::uint64_t up_offset, std::uint64_t down_offset, std::uint32_t gate_type,
                                   std::uint32_t down_type, std::uint64_t gate_expert_bytes, std::uint64_t gate_row_bytes,
                                   std::uint64_t down_expert_bytes, std::uint64_t down_row_bytes, std::uint32_t in_dim, std::uint32_t mid_dim,
                                   std::uint32_t out_dim, keel_gpu_tensor selected, keel_gpu_tensor weights, std::uint32_t n_total_expert,
                                   std::uint32_t n_expert_used, keel_gpu_tensor x, keel_gpu_tensor add_in, std::uint32_t layer,
                                   bool no_selected_paths);

// Owned expert ranges of at least this many bytes take the windowed, exact
// and table paths (2^31). Tests lower it to run those paths on small experts.
std::uint64_t keel_gpu_routed_moe_big_bytes();
void keel_gpu_routed_moe_set_big_bytes_for_testing(std::uint64_t bytes);
