#pragma once
// The hyper-connection pre-mix of a DeepSeek-V4 block on the GPU: the split
// of the mixing row (pre weights, post weights, Sinkhorn-normalised
// combination), the pre-weighted sum of the streams and the block's RMS
// norm, encoded fully fused, as a fused split and sum with a separate norm,
// or as separate kernels. All three give the same bits. The fusion switches
// are read once per process ("on": set, non-empty and not exactly "0").
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"

struct keel_gpu_model;

// The decode layer's other switches, read once per process: the fusions'
// disables ("on" as above), KEEL_TP_ABLATE's words (each skips one step:
// hcpre the HC mixer, kv the key/value rotation, router the GPU router)
// and the sparse threshold (its invalid value says so once and stands for
// 1024).
struct keel_gpu_decode_switches {
    bool no_qkv_norm_fusion, no_qkv_pair_proj, no_kv_fusion, no_attn_out_hc_fusion, no_shared_down_hc_fusion;
    bool ablate_hcpre, ablate_kv, ablate_router;
    std::uint32_t sparse_threshold;
    bool pro_q4_cpu_router, q4_selected_overlap_shared;
};
const keel_gpu_decode_switches& keel_gpu_graph_decode_switches();
// The sparse threshold a switch text names: unset or empty 1024; else a
// base-10 power of two from 64 to 4096 (trailing blanks allowed), or 0 for
// any other text.
std::uint32_t keel_gpu_graph_parse_sparse_threshold(const char* text);

// Whether the decode may take the fully fused split, sum and norm (four
// streams and neither the HC nor the HC-norm fusion disabled).
bool keel_gpu_graph_decode_hc_norm_fusion(std::uint32_t n_hc);
// The split into `split` and the weighted sum into `pre_out` of one token:
// one fused kernel, or with KEEL_METAL_DISABLE_HC_FUSION the split and the
// sum apart (no sum after a failed split). 1 or 0.
int keel_gpu_graph_decode_hc_pre(keel_gpu_tensor pre_out, keel_gpu_tensor split, keel_gpu_tensor mixes, keel_gpu_tensor state,
                                 keel_gpu_model model, std::uint64_t scale_offset, std::uint64_t base_offset);
// Whether the prefill fuses its split, sum and norm.
bool keel_gpu_graph_enable_batch_hc_norm_fusion();
// With KEEL_METAL_HC_NORM_FUSION_CHECK: runs the separate kernels on the
// same inputs, prints the largest and RMS differences of the sum and the
// norm and fails when a largest difference passes the tolerance
// (KEEL_METAL_HC_NORM_FUSION_CHECK_TOL, 2e-4). Ends the open batch and
// begins a new one. 1 when off or passed. `layer_and_pos`: the layer in the
// low 32 bits, the position in the high ones.
int keel_gpu_graph_check_hc_norm_fusion(const char* name, keel_gpu_tensor fused_out, keel_gpu_tensor fused_norm, keel_gpu_tensor mixes,
                                        keel_gpu_tensor state, keel_gpu_model model, std::uint64_t scale_offset,
                                        std::uint64_t base_offset, std::uint64_t norm_offset, std::uint64_t layer_and_pos);
// The tolerance a check text gives: a finite number above 0, else 2e-4.
float keel_gpu_graph_hc_check_tolerance(const char* text);
