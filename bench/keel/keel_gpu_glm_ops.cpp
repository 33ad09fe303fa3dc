// GLM's routed experts on the GPU at a 256-token prompt chunk: the grouped
// matrix products (routing map, gate and up tiles, F16 SwiGLU rows, down
// tiles, the expert sum) against the per-slot kernels on the same batch,
// 8 of 32 Q4_K experts a token over 512 -> 256 -> 512, in weight GB/s
// (every selected expert's rows read once a slot) and the ratio. Medians of
// rounds; weights are seeded bytes (speed does not depend on their values).
#include <sys/mman.h>

#include <cstdio>
#include <random>
#include <vector>

#include "fixtures/temp_dir.h"
#include "gpu/gpu_device.h"
#include "gpu_start.h"
#include "gpu_timing.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_glm_moe.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_shutdown.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "random_bytes.h"

namespace {

constexpr int rounds = 5;
constexpr std::uint32_t tokens = 256, experts = 32, used = 8, in_dim = 512, mid_dim = 256;
constexpr std::uint32_t q4_k = 12;
constexpr std::uint64_t q4_k_block = 144;

keel_gpu_tensor upload(const void* data, std::uint64_t bytes) {
    keel_gpu_tensor t = keel_gpu_tensor_alloc(bytes);
    if (t != nullptr && keel_gpu_tensor_write(t, 0, data, bytes) == 0) return nullptr;
    return t;
}

}  // namespace

int main() {
    fixtures::TempDir home;
    if (!keel_bench::startGpu(home.path())) return 1;
    const std::uint64_t gate_row = in_dim / 256 * q4_k_block, down_row = mid_dim / 256 * q4_k_block;
    const std::uint64_t gate_expert = gate_row * mid_dim, down_expert = down_row * in_dim;
    const std::uint64_t blob = experts * (2 * gate_expert + down_expert), size = (blob + 4095) / 4096 * 4096;
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return 1;
    keel_bench::fillRandom(static_cast<std::uint8_t*>(map), blob);
    if (!keel_gpu_set_model_map_range(map, size, 0, size, 0)) return 1;
    const keel_glm_expert_blobs blobs{map,      size,     0,           experts * gate_expert, 2 * experts * gate_expert, q4_k,       q4_k, q4_k,
                                      gate_expert, gate_row, gate_expert, gate_row,              down_expert,               down_row};

    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> x(std::size_t{tokens} * in_dim), weights(std::size_t{tokens} * used);
    for (float& v : x) v = normal(random);
    for (float& v : weights) v = 0.125f;
    std::vector<std::int32_t> ids(std::size_t{tokens} * used);
    for (std::uint32_t t = 0; t < tokens; ++t) {
        std::vector<std::int32_t> all(experts);
        for (std::uint32_t e = 0; e < experts; ++e) all[e] = static_cast<std::int32_t>(e);
        std::shuffle(all.begin(), all.end(), random);
        std::copy(all.begin(), all.begin() + used, ids.begin() + std::size_t{t} * used);
    }
    keel_gpu_tensor tx = upload(x.data(), 4 * x.size()), tw = upload(weights.data(), 4 * weights.size());
    keel_gpu_tensor tids = upload(ids.data(), 4 * ids.size());
    keel_gpu_tensor mid = keel_gpu_tensor_alloc(4ull * tokens * used * mid_dim), out = keel_gpu_tensor_alloc(4ull * tokens * in_dim);
    if (tx == nullptr || tw == nullptr || tids == nullptr || mid == nullptr || out == nullptr) return 1;

    const double grouped = keelbench::gpu_seconds(rounds, 1, [&](gpu::CommandBuffer&) {
        return keel_gpu_glm_routed_moe_batch_tensor(out, mid, blobs, in_dim, mid_dim, in_dim, tids, tw, experts, used, 3, tx, tokens,
                                                    used * mid_dim) != 0;
    });
    const double per_slot = keelbench::gpu_seconds(rounds, 1, [&](gpu::CommandBuffer&) {
        return keel_gpu_glm_routed_moe_batch_direct_scalar_q4_tensor(out, mid, blobs, in_dim, mid_dim, in_dim, tids, tw, experts, used, 3, tx,
                                                                     tokens, used * mid_dim) != 0;
    });
    if (grouped < 0 || per_slot < 0) return 1;
    const double bytes = double(tokens) * used * (2 * gate_expert + down_expert);
    std::printf("keel_gpu_glm_ops: %s, median of %d rounds, %u tokens, %u of %u Q4_K experts, %u -> %u -> %u\n", keel_gpu_device()->name.c_str(),
                rounds, tokens, used, experts, in_dim, mid_dim, in_dim);
    std::printf("  routed MoE grouped  %9.3f ms %7.2f GB/s of slot weights\n", grouped * 1e3, bytes / grouped * 1e-9);
    std::printf("  routed MoE per-slot %9.3f ms %7.2f GB/s, grouped at %5.2fx its speed (target 3x)\n", per_slot * 1e3, bytes / per_slot * 1e-9,
                per_slot / grouped);
    for (keel_gpu_tensor t : {tx, tw, tids, mid, out}) keel_gpu_tensor_free(t);
    keel_gpu_cleanup();
    ::munmap(map, size);
    return 0;
}
