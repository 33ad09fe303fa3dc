// Operation encoders at prefill sizes (conversion, row sum, the raw
// key/value ring store, the hyper-connection expand): each row times one
// encoder's work on the GPU (a command batch of `repeats` dispatches,
// committed and waited for) against a buffer copy of as many bytes as the
// operation reads, and against keel's CPU routine for the same work. Target
// on a discrete GPU: the operation at least 80 % of the copy's rate. On a
// CPU device (lavapipe here) the copy is only a reference and the row is
// reported against the CPU routine. Medians of rounds.
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_device.h"
#include "gpu_start.h"
#include "gpu_timing.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/cpu/keel_hc.h"
#include "keel/gpu/keel_gpu_copy.h"
#include "keel/gpu/keel_gpu_hc.h"
#include "keel/gpu/keel_gpu_kv_store.h"
#include "keel/gpu/keel_gpu_row_ops.h"
#include "keel/gpu/keel_gpu_shutdown.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_dist_protocol.h"

namespace {

constexpr int rounds = 7;
constexpr int repeats = 4;

// One benched operation: the bytes it reads, its encoding on a command
// buffer and the CPU routine doing the same work once.
struct Row {
    std::string name;
    std::uint64_t bytes;
    std::function<bool(gpu::CommandBuffer&)> encode;
    std::function<void()> cpu;
};

}  // namespace

int main() {
    fixtures::TempDir home;
    if (!keel_bench::startGpu(home.path())) return 1;
    // Prefill sizes: a chunk of 2048 tokens of 4096 values.
    constexpr std::uint32_t tokens = 2048;
    constexpr std::uint32_t width = 4096;
    constexpr std::uint64_t n = std::uint64_t{tokens} * width;
    std::vector<float> host(n);
    std::mt19937 random(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& x : host) x = normal(random);
    std::vector<std::uint16_t> host_half(n);
    std::vector<float> host_sums(tokens);
    keel_gpu_tensor src = keel_gpu_tensor_alloc(4 * n);
    keel_gpu_tensor dst = keel_gpu_tensor_alloc(4 * n);
    if (src == nullptr || dst == nullptr || keel_gpu_tensor_write(src, 0, host.data(), 4 * n) == 0) return 1;
    // The raw ring: the chunk's 2048 key/value rows of 512 values stored from
    // position 3000 of a ring of 4096 (wrapping once); the CPU keeps its ring
    // in half precision.
    constexpr std::uint32_t ring_cap = 4096, kv_width = 512, ring_pos0 = 3000;
    constexpr std::uint64_t kv_values = std::uint64_t{tokens} * kv_width;
    keel_gpu_tensor ring = keel_gpu_tensor_alloc(4ull * ring_cap * kv_width);
    std::vector<std::uint16_t> host_ring(std::uint64_t{ring_cap} * kv_width);
    // The HC expand of 256 tokens of four 4096-value streams from split rows.
    constexpr std::uint32_t hc_tokens = 256, hc = 4, mix = hc * (hc + 2);
    keel_gpu_tensor residual = keel_gpu_tensor_alloc(4ull * hc_tokens * hc * width);
    keel_gpu_tensor expanded = keel_gpu_tensor_alloc(4ull * hc_tokens * hc * width);
    keel_gpu_tensor split = keel_gpu_tensor_alloc(4ull * hc_tokens * mix);
    keel_gpu_tensor block = keel_gpu_tensor_view(src, 0, 4ull * hc_tokens * width);
    std::vector<float> host_split(std::uint64_t{hc_tokens} * mix, 0.25f), host_expanded(std::uint64_t{hc_tokens} * hc * width);
    if (ring == nullptr || residual == nullptr || expanded == nullptr || split == nullptr || block == nullptr ||
        keel_gpu_tensor_write(residual, 0, host.data(), 4ull * hc_tokens * hc * width) == 0 ||
        keel_gpu_tensor_write(split, 0, host_split.data(), 4 * host_split.size()) == 0) {
        return 1;
    }

    // The rows; a further operation adds one line here.
    const std::vector<Row> rows = {
        {"F32 -> F16 copy, 2048 x 4096", 4 * n,
         [&](gpu::CommandBuffer& cb) { return keel_gpu_encode_cpy_f32_f16_1d(&cb, src->buffer, src->offset, dst->buffer, dst->offset, n); },
         [&] { dist_encode_f16(host.data(), host_half.data(), n); }},
        {"row sum, 2048 rows of 4096", 4 * n,
         [&](gpu::CommandBuffer& cb) { return keel_gpu_encode_sum_rows_f32(&cb, src->buffer, src->offset, dst->buffer, dst->offset, width, tokens); },
         [&] {
             for (std::uint32_t r = 0; r < tokens; ++r) {
                 float sum = 0;
                 for (std::uint32_t i = 0; i < width; ++i) sum += host[std::uint64_t{r} * width + i];
                 host_sums[r] = sum;
             }
         }},
        {"ring store, 2048 rows of 512", 4 * kv_values,
         [&](gpu::CommandBuffer&) { return keel_gpu_store_raw_kv_batch_tensor(ring, src, ring_cap, ring_pos0, tokens, kv_width) != 0; },
         [&] {
             for (std::uint32_t t = 0; t < tokens; ++t) {
                 const std::uint64_t row = (ring_pos0 + t) % ring_cap;
                 dist_encode_f16(host.data() + std::uint64_t{t} * kv_width, host_ring.data() + row * kv_width, kv_width);
             }
         }},
        {"HC expand, 256 x 4 x 4096", 4ull * hc_tokens * (hc + 1) * width,
         [&](gpu::CommandBuffer&) { return keel_gpu_hc_expand_split_tensor(expanded, block, residual, split, width, hc) != 0; },
         [&] {
             for (std::uint32_t t = 0; t < hc_tokens; ++t) {
                 const std::uint64_t state = std::uint64_t{t} * hc * width;
                 hc_post_one(host_expanded.data() + state, host.data() + std::uint64_t{t} * width, host.data() + state,
                             host_split.data() + t * mix + hc, host_split.data() + t * mix + 2 * hc, width, hc);
             }
         }},
    };

    const bool discrete = keel_gpu_device()->properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    std::printf("keel_gpu_ops: %s, median of %d rounds, %d operations a batch\n", keel_gpu_device()->name.c_str(), rounds, repeats);
    for (const Row& row : rows) {
        const double op = keelbench::gpu_seconds(rounds, repeats, row.encode);
        const double copy = keelbench::gpu_seconds(rounds, repeats, [&](gpu::CommandBuffer& cb) {
            cb.copy(src->buffer, src->offset, dst->buffer, dst->offset, row.bytes);
            return true;
        });
        const double cpu = keelbench::cpu_seconds(rounds, row.cpu);
        if (op < 0 || copy < 0) return 1;
        const double gib = static_cast<double>(row.bytes) / (1 << 30);
        std::printf("  %-32s %8.3f ms %7.2f GiB/s | copy %8.3f ms, the row at %5.1f %% of its rate | CPU %8.3f ms, the row at %5.2fx its speed\n",
                    row.name.c_str(), op * 1e3, gib / op, copy * 1e3, 100 * copy / op, cpu * 1e3, cpu / op);
    }
    std::printf(discrete ? "  target: at least 80 %% of the copy's rate\n"
                         : "  a CPU device: the copy is a reference, the rows compare with the CPU routine\n");
    for (keel_gpu_tensor t : {block, src, dst, ring, residual, expanded, split}) keel_gpu_tensor_free(t);
    keel_gpu_cleanup();
    return 0;
}
