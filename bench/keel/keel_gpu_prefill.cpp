// keel's GPU prefill over the bench file of `vantor-fixture keel-dsv4-bench`
// (its -15k form on lavapipe, whose 128 MiB storage buffers cannot hold the
// 16,384-row embedding), medians of rounds that alternate between the
// measured prefill and its references:
// - fresh prefills of 512 and 2,048 tokens (chunks of 512: lavapipe's
//   storage buffers hold the query workspace of at most 1,024 rows) in
//   tokens a second and in weight FLOPs a second (two a weight value a
//   token, experts at their used share; attention scores not counted),
//   against the FLOP rate of the encoders' Q8_0 batch product on a square
//   of 2,048 (target on a discrete GPU: the prefill at 40 % of it or more);
// - the layer-major prefill of 512 tokens against the decode-style prefill
//   of the same prompt, which runs the one-token decode per position: timed
//   over its first 4 tokens and taken 128 times (target: 10x or more);
// - on a CPU device (lavapipe here), against keel's CPU prefill of the same
//   prompts, measured after the GPU rounds (keel holds one model a process).
// Usage: bench_keel_gpu_prefill <bench file> [rounds]: 3 rounds unless
// given; 0 runs keel's CPU prefill alone, once (a loaded machine's GPU
// rounds may take long enough to be run apart).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "dsv4_bench_files.h"
#include "gpu/gpu_device.h"
#include "gpu_timing.h"
#include "keel/cpu/keel_cpu_state.h"
#include "keel/cpu/keel_prefill.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_graph_ops.h"
#include "keel/gpu/keel_gpu_graph_prefill.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_gguf.h"
#include "keel/keel_memory.h"
#include "keel/keel_variant.h"
#include "keel/keel_weights.h"
#include "../median.h"

namespace {

constexpr int kDefaultRounds = 3;
constexpr std::uint32_t kChunk = 512, kShort = 512, kLong = 2048, kContext = 4096;
constexpr std::uint32_t kSquare = 2048;
constexpr std::uint32_t kDecodeTokens = 4;
constexpr int kCpuThreads = 8;

using keelbench::seconds_since;

using keelbench::open_engine;
using keelbench::Spread;
using keelbench::spread_of;

// Weight FLOPs of one prompt token: two a weight value, the routed experts
// at their used share; the embedding (a row gather), the hash table and the
// head (one row a prefill) left out.
double token_flops(const keel_engine* e) {
    const keel_model& m = e->model;
    const keel_model_variant& v = keel_active_variant;
    double values = 0.0;
    for (std::uint64_t i = 0; i < m.n_tensors; ++i) {
        const keel_tensor& t = m.tensors[i];
        const std::string_view name(t.name, t.name_len);
        if (name == "token_embd.weight" || name == "output.weight" || name.ends_with("ffn_gate_tid2eid.weight")) continue;
        const double n = static_cast<double>(t.n_elements);
        values += name.ends_with("_exps.weight") ? n / v.n_expert * v.n_expert_used : n;
    }
    return 2.0 * values;
}

// The largest Q8_0 tensor: its bytes stand for the square's weight.
const keel_tensor* largest_q8_0(const keel_engine* e) {
    const keel_tensor* best = nullptr;
    for (std::uint64_t i = 0; i < e->model.n_tensors; ++i) {
        const keel_tensor& t = e->model.tensors[i];
        if (t.type == 8 && (best == nullptr || t.n_bytes > best->n_bytes)) best = &t;
    }
    return best;
}

struct GpuFigures {
    std::string device;
    bool cpu_device = false;
    double flops = 0.0;
    std::vector<double> square, prefill_short, prefill_long, decode_token;
};

bool run_gpu(const char* path, int rounds, GpuFigures* f) {
    keel_engine* engine = open_engine(path, KEEL_BACKEND_METAL, kCpuThreads, kContext);
    if (engine == nullptr) return false;
    f->device = keel_gpu_device()->name;
    f->cpu_device = keel_gpu_device()->properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    f->flops = token_flops(engine);
    const keel_gpu_model model{engine->model.base, engine->model.size};
    const keel_weights* weights = &engine->weights;
    keel_gpu_graph g{};
    if (!keel_gpu_graph_alloc_raw_cap(&g, weights, &weights->layers[0], keel_graph_raw_rows(kContext, kChunk), kContext, kChunk, false,
                                      nullptr)) {
        return false;
    }
    std::vector<std::int32_t> ids = keel_bench::promptOf(kLong);
    const keel_tokens prompt{ids.data(), static_cast<std::int32_t>(ids.size()), static_cast<std::int32_t>(ids.size())};
    std::vector<float> logits(keel_active_variant.n_vocab);

    const keel_tensor* q8 = largest_q8_0(engine);
    const std::uint64_t square_bytes = std::uint64_t{kSquare} * kSquare / 32 * 34;
    if (q8 == nullptr || q8->n_bytes < square_bytes) {
        std::fprintf(stderr, "bench_keel_gpu_prefill: no Q8_0 tensor of %llu bytes in %s\n", static_cast<unsigned long long>(square_bytes), path);
        return false;
    }
    const std::uint64_t rows_bytes = 4ull * kSquare * kSquare;
    keel_gpu_tensor x = keel_gpu_tensor_alloc(rows_bytes), out = keel_gpu_tensor_alloc(rows_bytes);
    if (x == nullptr || out == nullptr || !keel_gpu_tensor_fill_f32(x, rows_bytes / 4, 0.5f)) return false;

    const auto prefill = [&](std::uint32_t n) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = keel_gpu_graph_reset_prefill_state(&g) &&
                        keel_gpu_graph_prefill_chunked_range(&g, model, weights, &prompt, 0, n, logits.data(), nullptr, nullptr, nullptr,
                                                             nullptr, nullptr, nullptr, nullptr, nullptr);
        return ok ? seconds_since(start) : -1.0;
    };
    // The warm-up and the kernels' first builds, outside the rounds.
    if (prefill(kShort) < 0) return false;
    for (int r = 0; r < rounds; ++r) {
        const double square = keelbench::gpu_seconds(1, 1, [&](gpu::CommandBuffer&) {
            return keel_gpu_graph_matmul_dense_quant_abs(out, model, q8, q8->offset, kSquare, kSquare, x, kSquare) != 0;
        });
        const double short_prefill = prefill(kShort);
        // The decode-style prefill's first tokens.
        bool ok = square >= 0 && short_prefill >= 0 && keel_gpu_graph_reset_prefill_state(&g);
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t p = 0; ok && p < kDecodeTokens; ++p) {
            ok = keel_gpu_graph_eval_token(&g, model, weights, ids[p], p, p + 1 == kDecodeTokens ? logits.data() : nullptr);
        }
        const double decode = seconds_since(start) / kDecodeTokens;
        const double long_prefill = ok ? prefill(kLong) : -1.0;
        if (!ok || long_prefill < 0) return false;
        f->square.push_back(square);
        f->prefill_short.push_back(short_prefill);
        f->decode_token.push_back(decode);
        f->prefill_long.push_back(long_prefill);
        double load[3] = {};
        getloadavg(load, 3);
        std::printf("round %d: square %.1f ms, prefill of 512 %.1f ms, decode-style token %.1f ms, prefill of 2,048 %.1f ms (load %.1f)\n", r + 1,
                    square * 1e3, short_prefill * 1e3, decode * 1e3, long_prefill * 1e3, load[0]);
        std::fflush(stdout);
    }
    keel_gpu_tensor_free(x);
    keel_gpu_tensor_free(out);
    keel_gpu_graph_free(&g);
    keel_engine_close(engine);
    return true;
}

bool run_cpu(const char* path, int rounds, std::vector<double>* short_prefill, std::vector<double>* long_prefill, double* flops) {
    keel_engine* engine = open_engine(path, KEEL_BACKEND_CPU, kCpuThreads, kContext);
    if (engine == nullptr) return false;
    *flops = token_flops(engine);
    std::vector<std::int32_t> ids = keel_bench::promptOf(kLong);
    std::vector<float> logits(keel_active_variant.n_vocab);
    for (int r = 0; r < rounds; ++r) {
        for (std::uint32_t n : {kShort, kLong}) {
            const keel_tokens prompt{ids.data(), static_cast<std::int32_t>(n), static_cast<std::int32_t>(n)};
            kv_cache cache{};
            kv_cache_init(&cache, kContext, 0);
            const auto start = std::chrono::steady_clock::now();
            prefill_layer_major_cpu(logits.data(), engine, &engine->weights, &cache, &prompt, engine->dir_steering, engine->dir_steering_attn,
                                    engine->dir_steering_ffn);
            (n == kShort ? short_prefill : long_prefill)->push_back(seconds_since(start));
            kv_cache_free(&cache);
        }
    }
    keel_engine_close(engine);
    return true;
}

void print_spread(const char* what, const Spread& s, double scale, const char* unit) {
    std::printf("  %-46s %10.3f %s (%.3f .. %.3f)\n", what, s.median * scale, unit, s.low * scale, s.high * scale);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: bench_keel_gpu_prefill <bench file> [rounds]\n");
        return 2;
    }
    const int rounds = argc == 3 ? std::atoi(argv[2]) : kDefaultRounds;
    char home[] = "/tmp/keel-gpu-prefill-XXXXXX";
    if (mkdtemp(home) == nullptr) return 1;
    ::setenv("HOME", home, 1);
    ::setenv("KEEL_LOCK_FILE", (std::string(home) + "/keel.lock").c_str(), 1);
    if (!keel_stage_kernel_sources()) return 1;
    keel_gpu_set_required_kernels_for_testing({});
    const char* path = argv[1];
    double load_before[3] = {};
    getloadavg(load_before, 3);
    if (rounds <= 0) {
        std::vector<double> cpu_short, cpu_long;
        double flops = 0.0;
        if (!run_cpu(path, 1, &cpu_short, &cpu_long, &flops)) return 1;
        std::printf("%s: keel's CPU prefill (8 threads), load average %.1f %.1f %.1f, weight FLOPs a prompt token %.2f G\n", path,
                    load_before[0], load_before[1], load_before[2], flops / 1e9);
        std::printf("  512 tokens %.3f ms, 2,048 tokens %.3f ms\n", cpu_short[0] * 1e3, cpu_long[0] * 1e3);
        return 0;
    }
    GpuFigures g;
    if (!run_gpu(path, rounds, &g)) {
        std::fprintf(stderr, "bench_keel_gpu_prefill: the GPU prefill of %s failed\n", path);
        return 1;
    }
    std::vector<double> cpu_short, cpu_long;
    double cpu_flops = 0.0;
    if (g.cpu_device && !run_cpu(path, rounds, &cpu_short, &cpu_long, &cpu_flops)) {
        std::fprintf(stderr, "bench_keel_gpu_prefill: the CPU prefill of %s failed\n", path);
        return 1;
    }
    double load[3] = {};
    getloadavg(load, 3);
    const double square_flops = 2.0 * kSquare * kSquare * kSquare;
    std::vector<double> square_rate, short_share, long_share, decode_ratio;
    for (int r = 0; r < rounds; ++r) {
        square_rate.push_back(square_flops / g.square[r]);
        short_share.push_back(g.flops * kShort / g.prefill_short[r] / square_rate[r]);
        long_share.push_back(g.flops * kLong / g.prefill_long[r] / square_rate[r]);
        decode_ratio.push_back(g.decode_token[r] * kShort / g.prefill_short[r]);
    }
    std::printf("%s on %s: medians of %d alternated rounds (lowest .. highest), load average %.1f %.1f %.1f before, %.1f %.1f %.1f after\n",
                path, g.device.c_str(), rounds, load_before[0], load_before[1], load_before[2], load[0], load[1], load[2]);
    std::printf("  weight FLOPs a prompt token %.2f G\n", g.flops / 1e9);
    print_spread("Q8_0 batch product, square of 2,048", spread_of(g.square), 1e3, "ms");
    print_spread("  its rate", spread_of(square_rate), 1e-9, "GFLOP/s");
    print_spread("prefill of 512 tokens", spread_of(g.prefill_short), 1e3, "ms");
    print_spread("  at the square's rate (target >= 40 %)", spread_of(short_share), 1e2, "%");
    print_spread("prefill of 2,048 tokens (chunks of 512)", spread_of(g.prefill_long), 1e3, "ms");
    print_spread("  at the square's rate (target >= 40 %)", spread_of(long_share), 1e2, "%");
    print_spread("decode-style prefill, a token", spread_of(g.decode_token), 1e3, "ms");
    print_spread("layer-major over decode-style, 512 tokens (>= 10x)", spread_of(decode_ratio), 1.0, "x");
    if (g.cpu_device) {
        print_spread("keel's CPU prefill of 512 tokens (8 threads)", spread_of(cpu_short), 1e3, "ms");
        print_spread("keel's CPU prefill of 2,048 tokens", spread_of(cpu_long), 1e3, "ms");
        std::printf("  the GPU prefill at %.3fx (512) and %.3fx (2,048) the CPU prefill's speed\n",
                    benchsupport::median(cpu_short) / benchsupport::median(g.prefill_short),
                    benchsupport::median(cpu_long) / benchsupport::median(g.prefill_long));
    }
    return 0;
}
