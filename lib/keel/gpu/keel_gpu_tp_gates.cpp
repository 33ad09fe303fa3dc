#include "keel/gpu/keel_gpu_tp_gates.h"

#include <cstdio>

#include "keel/gpu/keel_gpu_commands.h"

namespace {

// What the hooks keep. The service's running flag, queue and counters are
// absent: no service exists to set or drain them.
struct GateState {
    int attn_head_split = 0;
    int keepalive_pause = 0;
};

GateState state;

}  // namespace

void keel_gpu_tp_set_attn_head_split(int flag) { state.attn_head_split = flag != 0 ? 1 : 0; }

int keel_gpu_tp_attn_head_split() { return state.attn_head_split; }

void keel_gpu_tp_keepalive_pause(int flag) { state.keepalive_pause = flag; }

int keel_gpu_tp_keepalive_paused() { return state.keepalive_pause; }

// Sharding changes only while a service runs.
void keel_gpu_tp_suspend_expert_sharding(int) {}

int keel_gpu_tp_expert_sharding_mode() { return 1; }

void keel_gpu_tp_shutdown() {}

int keel_gpu_tp_gate_encode(std::uint32_t layer, std::uint32_t gate) {
    if (!keel_gpu_commands_active()) {
        std::fprintf(stderr, "keel: TP gate encode without an open command batch (layer %u gate %u)\n", layer, gate);
        return 0;
    }
    std::fprintf(stderr, "keel: TP gate encode without the gate service (layer %u)\n", layer);
    return 0;
}

int keel_gpu_tp_batch_gate_encode(std::uint32_t, std::uint32_t) { return 0; }

std::uint64_t keel_gpu_tp_big_gate_kick(std::uint32_t, std::uint32_t, keel_gpu_tensor, keel_gpu_tensor, std::uint64_t) { return 0; }

// No kick returns a sequence, so there is never a wait to encode.
int keel_gpu_tp_big_gate_wait(std::uint64_t) { return 0; }

int keel_gpu_tp_big_gate_encode(std::uint32_t layer, std::uint32_t tokens, keel_gpu_tensor src, keel_gpu_tensor dst, std::uint64_t bytes) {
    const std::uint64_t sequence = keel_gpu_tp_big_gate_kick(layer, tokens, src, dst, bytes);
    return sequence != 0 && keel_gpu_tp_big_gate_wait(sequence);
}

int keel_gpu_tp_failed() { return 0; }
