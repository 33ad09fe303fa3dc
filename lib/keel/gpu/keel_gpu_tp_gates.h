#pragma once
// Tensor-parallel gate hooks: the points where a run split across the GPUs
// of several processes would hand a layer's partial output to a host-side
// gate service and wait for the peers' exchange. This build has no gate
// service (nothing starts one), so the hooks answer as an idle service
// does: every gate encode refuses, sharding stays off (mode 1), and the
// head-split and keep-alive values are only stored.
#include <cstdint>

#include "keel/gpu/keel_gpu_tensor.h"


void keel_gpu_tp_set_attn_head_split(int flag);
int keel_gpu_tp_attn_head_split();
void keel_gpu_tp_keepalive_pause(int flag);
int keel_gpu_tp_keepalive_paused();
void keel_gpu_tp_suspend_expert_sharding(int suspend);
// 1 no sharding, 2 sharding on.
int keel_gpu_tp_expert_sharding_mode();
void keel_gpu_tp_shutdown();
// False, after "keel: TP gate encode without an open command batch (layer
// L gate G)" or, inside a batch, "... without the gate service (layer L)".
int keel_gpu_tp_gate_encode(std::uint32_t layer, std::uint32_t gate);
int keel_gpu_tp_batch_gate_encode(std::uint32_t layer, std::uint32_t tokens);
// The sequence a kicked exchange signals: 0 (no service).
std::uint64_t keel_gpu_tp_big_gate_kick(std::uint32_t layer, std::uint32_t tokens, keel_gpu_tensor src, keel_gpu_tensor dst,
                                        std::uint64_t bytes);
int keel_gpu_tp_big_gate_wait(std::uint64_t sequence);
int keel_gpu_tp_big_gate_encode(std::uint32_t layer, std::uint32_t tokens, keel_gpu_tensor src, keel_gpu_tensor dst,
                                std::uint64_t bytes);
int keel_gpu_tp_failed();
