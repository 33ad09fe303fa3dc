// The routed experts on the GPU at Flash's widths (4,096 inputs, 2,048
// intermediate rows, 6 of 24 experts: each blob within lavapipe's 128 MiB
// binding), Q4_K experts and IQ2_XXS gate and
// up with a Q2_K down, over weights in host memory mapped as the model:
// - one token through the one-token MoE (a new selection each call, so no
//   expert is reused in a command batch) in expert bytes per second against a buffer copy of as
//   many bytes; target on a discrete GPU at least 60 % of the copy's rate;
// - a batch of 256 tokens against 256 one-token calls on the same routing
//   (the one-token figure above, whose calls take the batch's tokens in
//   turn, times 256: a CPU device takes minutes for the calls themselves;
//   target: at least 4 times faster);
// - the dispatches each encodes for a layer;
// - beside each, keel's CPU experts on 16 threads on the same routing (on a
//   CPU device, lavapipe here, the copy is only a reference).
// Medians of rounds.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "fixtures/temp_dir.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_device.h"
#include "gpu_start.h"
#include "gpu_timing.h"
#include "random_bytes.h"
#include "keel/cpu/keel_experts_batch.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_moe.h"
#include "keel/gpu/keel_gpu_moe_batch.h"
#include "keel/gpu/keel_gpu_shutdown.h"
#include "keel/gpu/keel_gpu_tensor.h"

namespace {

constexpr int rounds = 3;
constexpr int calls = 8;  // one-token calls in a command batch
constexpr std::int32_t cpu_threads = 16;
constexpr std::uint32_t experts = 24, in_dim = 4096, mid_dim = 2048, out_dim = 4096, used = 6, tokens = 256;
constexpr float clamp = 10.0f;

std::uint64_t row_bytes(std::uint32_t type, std::uint64_t n) {
    const std::uint64_t block = type == KEEL_TYPE_Q4_K ? 144 : type == KEEL_TYPE_Q2_K ? 84 : 66;
    return n / 256 * block;
}

// One layer's three blobs, random blocks with small finite half scales.
struct Layer {
    std::uint32_t gate_type, down_type;
    const char* name;
    std::uint64_t gate_offset = 0, up_offset = 0, down_offset = 0;
    std::uint64_t gate_row() const { return row_bytes(gate_type, in_dim); }
    std::uint64_t down_row() const { return row_bytes(down_type, mid_dim); }
    std::uint64_t gate_expert() const { return gate_row() * mid_dim; }
    std::uint64_t down_expert() const { return down_row() * out_dim; }
    std::uint64_t bytes() const { return (2 * gate_expert() + down_expert()) * experts; }
};

void fill(std::uint8_t* p, std::uint64_t n, std::uint32_t type) {
    std::mt19937 random(static_cast<unsigned>(n + type));
    for (std::uint64_t i = 0; i < n; i += 4) {
        const std::uint32_t v = random();
        std::memcpy(p + i, &v, std::min<std::uint64_t>(4, n - i));
    }
    keel_bench::setExpertScales(type, p, n);
}

// Device tensors of a batch of `n` tokens.
struct Buffers {
    keel_gpu_tensor x, ids, weights, gate, up, mid, down, out;
    explicit Buffers(std::uint64_t n) {
        const std::uint64_t pairs = n * used;
        x = keel_gpu_tensor_alloc(4 * n * in_dim);
        ids = keel_gpu_tensor_alloc(4 * pairs);
        weights = keel_gpu_tensor_alloc(4 * pairs);
        gate = keel_gpu_tensor_alloc(4 * pairs * mid_dim);
        up = keel_gpu_tensor_alloc(4 * pairs * mid_dim);
        mid = keel_gpu_tensor_alloc(4 * pairs * mid_dim);
        down = keel_gpu_tensor_alloc(4 * pairs * out_dim);
        out = keel_gpu_tensor_alloc(4 * n * out_dim);
    }
    ~Buffers() {
        for (keel_gpu_tensor t : {x, ids, weights, gate, up, mid, down, out}) keel_gpu_tensor_free(t);
    }
    bool ok() const { return x && ids && weights && gate && up && mid && down && out; }
};

struct Model {
    void* map;
    std::uint64_t size;
};

// Tokens first .. first + n - 1 of `b` (their ids and weights at pair
// first x used on) through the experts: the batch, or for one token with
// `one_token` the one-token MoE.
bool moe(const Model& m, const Layer& l, const Buffers& b, std::uint32_t first, std::uint32_t n, bool one_token = false) {
    const std::uint64_t pairs = std::uint64_t{first} * used, count = std::uint64_t{n} * used;
    KeelMetalTensor x = *b.x, ids = *b.ids, w = *b.weights, out = *b.out;
    x.offset += 4ull * first * in_dim;
    ids.offset += 4 * pairs;
    w.offset += 4 * pairs;
    out.offset += 4ull * first * out_dim;
    x.bytes = 4ull * n * in_dim, ids.bytes = w.bytes = 4 * count, out.bytes = 4ull * n * out_dim;
    if (one_token) {
        return keel_gpu_routed_moe_one_tensor(&out, b.gate, b.up, b.mid, b.down, m.map, m.size, l.gate_offset, clamp, l.up_offset, l.down_offset,
                                              l.gate_type, l.down_type, l.gate_expert(), l.gate_row(), l.down_expert(), l.down_row(), in_dim,
                                              mid_dim, out_dim, &ids, &w, experts, used, &x, nullptr, 0, false) != 0;
    }
    return keel_gpu_routed_moe_batch_tensor(&out, b.gate, b.up, b.mid, b.down, m.map, m.size, l.gate_offset, clamp, l.up_offset, l.down_offset,
                                            l.gate_type, l.down_type, l.gate_expert(), l.gate_row(), l.down_expert(), l.down_row(), in_dim,
                                            mid_dim, out_dim, &ids, &w, experts, used, &x, 0, n, nullptr) != 0;
}

std::size_t dispatches(const Model& m, const Layer& l, const Buffers& b, std::uint32_t n, bool one_token) {
    std::vector<gpu::TracedDispatch> trace;
    gpu::dispatch_trace = &trace;
    keel_gpu_begin_commands();
    moe(m, l, b, 0, n, one_token);
    keel_gpu_end_commands();
    gpu::dispatch_trace = nullptr;
    return trace.size();
}

keel_tensor cpu_tensor(std::uint32_t type, std::uint64_t in, std::uint64_t rows, std::uint64_t offset) {
    keel_tensor t{};
    t.type = type;
    t.n_dims = 3;
    t.dims[0] = in;
    t.dims[1] = rows;
    t.dims[2] = experts;
    t.offset = offset;
    return t;
}

}  // namespace

int main() {
    fixtures::TempDir home;
    if (!keel_bench::startGpu(home.path())) return 1;
    keel_threads_set_option(cpu_threads);
    keel_threads_init();
    iq2xxs_signed_grid_init();
    Layer layers[] = {{KEEL_TYPE_Q4_K, KEEL_TYPE_Q4_K, "Q4_K experts"}, {KEEL_TYPE_IQ2_XXS, KEEL_TYPE_Q2_K, "IQ2_XXS/Q2_K experts"}};
    std::uint64_t total = 0, largest = 0;
    for (Layer& l : layers) {
        l.gate_offset = total;
        l.up_offset = total + l.gate_expert() * experts;
        l.down_offset = l.up_offset + l.gate_expert() * experts;
        total += (l.bytes() + 4095) / 4096 * 4096;
        largest = std::max({largest, l.gate_expert() * experts, l.down_expert() * experts});
    }
    void* map = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return 1;
    auto* bytes = static_cast<std::uint8_t*>(map);
    for (const Layer& l : layers) {
        fill(bytes + l.gate_offset, 2 * l.gate_expert() * experts, l.gate_type);
        fill(bytes + l.down_offset, l.down_expert() * experts, l.down_type);
    }
    if (keel_gpu_set_model_map_range(map, total, 0, total, largest) == 0) return 1;
    const Model model{map, total};
    keel_model cpu_model{};
    cpu_model.fd = -1;
    cpu_model.base = bytes;
    cpu_model.size = total;

    // Token t's slot s picks expert (t * used + s) mod experts: each call a new selection.
    std::vector<float> x(std::uint64_t{tokens} * in_dim), weights(std::uint64_t{tokens} * used, 1.0f / used);
    std::vector<std::int32_t> ids(std::uint64_t{tokens} * used);
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& v : x) v = normal(random);
    for (std::size_t p = 0; p < ids.size(); ++p) ids[p] = static_cast<std::int32_t>(p % experts);
    std::optional<Buffers> held(std::in_place, tokens);
    const Buffers& b = *held;
    keel_gpu_tensor copy_src = keel_gpu_tensor_alloc(used * layers[0].bytes() / experts);
    keel_gpu_tensor copy_dst = keel_gpu_tensor_alloc(used * layers[0].bytes() / experts);
    if (!b.ok() || copy_src == nullptr || copy_dst == nullptr || keel_gpu_tensor_write(b.x, 0, x.data(), 4 * x.size()) == 0 ||
        keel_gpu_tensor_write(b.ids, 0, ids.data(), 4 * ids.size()) == 0 ||
        keel_gpu_tensor_write(b.weights, 0, weights.data(), 4 * weights.size()) == 0) {
        return 1;
    }
    const expert_batch_routing routing = expert_batch_group(ids.data(), weights.data(), tokens, used, experts);
    std::vector<float> cpu_out(std::uint64_t{tokens} * out_dim);

    const bool discrete = keel_gpu_device()->properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    std::printf("keel_gpu_moe: %s, median of %d rounds, %d one-token calls a batch, CPU on %d threads\n", keel_gpu_device()->name.c_str(),
                rounds, calls, cpu_threads);
    for (const Layer& l : layers) {
        const keel_tensor g = cpu_tensor(l.gate_type, in_dim, mid_dim, l.gate_offset), u = cpu_tensor(l.gate_type, in_dim, mid_dim, l.up_offset),
                          d = cpu_tensor(l.down_type, mid_dim, out_dim, l.down_offset);
        const double expert_bytes = static_cast<double>(used) * l.bytes() / experts;
        std::uint32_t call = 0;
        const double one = keelbench::gpu_seconds(rounds, calls, [&](gpu::CommandBuffer&) { return moe(model, l, b, call++ % tokens, 1, true); });
        const double copy = keelbench::gpu_seconds(rounds, calls, [&](gpu::CommandBuffer& cb) {
            cb.copy(copy_src->buffer, copy_src->offset, copy_dst->buffer, copy_dst->offset, static_cast<std::uint64_t>(expert_bytes));
            return true;
        });
        const double batch = keelbench::gpu_seconds(rounds, 1, [&](gpu::CommandBuffer&) { return moe(model, l, b, 0, tokens); });
        const double singles = tokens * one;  // the batch's tokens as one-token calls, at the measured rate
        if (one < 0 || copy < 0 || batch < 0 || singles < 0) return 1;
        std::fflush(stdout);
        const expert_batch_routing first = expert_batch_group(ids.data(), weights.data(), 1, used, experts);
        const double cpu_one = keelbench::cpu_seconds(rounds, [&] {
            routed_experts_batch(cpu_out.data(), out_dim, &cpu_model, &g, &u, &d, x.data(), 1, first, clamp);
        });
        const double cpu_batch = keelbench::cpu_seconds(rounds, [&] {
            routed_experts_batch(cpu_out.data(), out_dim, &cpu_model, &g, &u, &d, x.data(), tokens, routing, clamp);
        });
        const double gib = expert_bytes / (1 << 30);
        std::printf("  %s\n", l.name);
        std::printf("    one token   %8.3f ms %7.2f GiB/s | copy %8.3f ms, at %5.1f %% of its rate | CPU %8.3f ms, at %6.3gx its speed\n",
                    one * 1e3, gib / one, copy * 1e3, 100 * copy / one, cpu_one * 1e3, cpu_one / one);
        std::printf("    %u tokens  %8.1f ms | %u one-token calls %8.1f ms, %5.2fx faster | CPU batch %8.1f ms, at %6.3gx its speed\n", tokens,
                    batch * 1e3, tokens, singles * 1e3, singles / batch, cpu_batch * 1e3, cpu_batch / batch);
        std::printf("    dispatches per layer: %zu for one token, %zu for %u tokens\n", dispatches(model, l, b, 1, true), dispatches(model, l, b, tokens, false),
                    tokens);
    }
    std::printf(discrete ? "  targets: one token at least 60 %% of the copy's rate; the batch at least 4x the one-token calls\n"
                         : "  a CPU device: the copy is a reference, the rows compare with keel's CPU experts\n");
    keel_gpu_tensor_free(copy_src);
    keel_gpu_tensor_free(copy_dst);
    held.reset();
    keel_gpu_cleanup();
    keel_threads_shutdown();
    ::munmap(map, total);
    return 0;
}
