// keel's GPU decode of one token over the bench files of `vantor-fixture
// keel-dsv4-bench` (Q4_K experts) and `keel-dsv4-bench-iq2` (IQ2_XXS gate
// and up over Q2_K down), or their -15k forms on lavapipe (whose 128 MiB
// storage buffers cannot hold the 16,384-row embedding), after a 16-token
// prompt, medians of rounds:
// - the dispatches, command buffers and bytes one token reads (every
//   non-expert weight, the six selected experts' share of each expert
//   tensor, the head, one embedding row, the raw rows attended and every
//   compressed row stored);
// - the token's time against those bytes at the rate of a copy shader that
//   moves as many bytes in the same run, the rounds alternating between the
//   two (target on a discrete GPU: the token at 60 % of the copy's rate or
//   more);
// - the host's encoding time against the GPU's time for the same token
//   encoded without the early flush (target: under 30 %);
// - on a CPU device (lavapipe here), the token against keel's CPU decode of
//   the same file, measured after the GPU rounds (one engine at a time).
// Usage: bench_keel_gpu_decode <bench file>...
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/switches.h"
#include "dsv4_bench_files.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_device.h"
#include "gpu_timing.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_copy.h"
#include "keel/gpu/keel_gpu_graph.h"
#include "keel/gpu/keel_gpu_graph_decode.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"
#include "../median.h"

namespace {

constexpr int kRounds = 5;
constexpr std::size_t kPrompt = 16;
constexpr int kContext = 256;
constexpr int kCpuThreads = 8;

using keelbench::seconds_since;

using keelbench::open_engine;
using keelbench::Spread;
using keelbench::spread_of;

// Bytes of the weights one token reads.
double weight_bytes(const keel_engine* e) {
    const keel_model& m = e->model;
    const keel_model_variant& v = keel_active_variant;
    double bytes = 0.0;
    for (std::uint64_t i = 0; i < m.n_tensors; ++i) {
        const keel_tensor& t = m.tensors[i];
        const std::string_view name(t.name, t.name_len);
        if (name == "token_embd.weight" || name.ends_with("ffn_gate_tid2eid.weight")) {
            bytes += static_cast<double>(t.n_bytes) / static_cast<double>(t.dims[1]);  // one row
        } else if (name.ends_with("_exps.weight")) {
            bytes += static_cast<double>(t.n_bytes) / v.n_expert * v.n_expert_used;
        } else {
            bytes += static_cast<double>(t.n_bytes);
        }
    }
    return bytes;
}

// Bytes of the cache rows a token at `pos` attends: the raw rows (F32) and
// every compressed row stored (F16).
double cache_bytes(const keel_gpu_graph& g, std::uint32_t pos) {
    const keel_model_variant& v = keel_active_variant;
    const double raw = std::min<double>({static_cast<double>(g.raw_window), pos + 1.0, static_cast<double>(g.raw_cap)});
    double bytes = 0.0;
    for (std::uint32_t l = 0; l < v.n_layer; ++l) bytes += raw * 4.0 * v.head_dim + g.comp_rows[l] * 2.0 * v.head_dim;
    return bytes;
}

struct Structure {
    std::uint64_t dispatches, buffers;
};

// One token encoded under `split` (the switch's text): the command buffers
// it took and the dispatches of its last buffer; the host's encoding and
// the GPU's time to completion.
struct Encoded {
    std::uint64_t buffers, last_dispatches;
    double encode, execute;
};
Encoded encode_token(keel_session* s, std::int32_t token, std::uint32_t pos, const char* split) {
    base::Switches sw = base::switches();
    sw.keel_metal_graph_token_split_layers = split != nullptr ? std::optional<std::string>(split) : std::nullopt;
    base::ScopedSwitches scoped(sw);
    const keel_engine* e = s->engine;
    Encoded out{};
    keel_gpu_begin_commands();
    const std::uint64_t first = keel_gpu_recording_serial();
    const auto start = std::chrono::steady_clock::now();
    keel_gpu_graph_encode_token(&s->graph, {e->model.base, e->model.size}, &e->weights, token, pos, true, true);
    out.encode = seconds_since(start);
    int must_commit = 0;
    out.buffers = keel_gpu_recording_serial() - first + 1;
    out.last_dispatches = keel_gpu_command_buffer(&must_commit)->dispatch_count();
    const auto wait = std::chrono::steady_clock::now();
    keel_gpu_end_commands();
    out.execute = seconds_since(wait);
    return out;
}

struct GpuFigures {
    std::string device;
    bool cpu_device;
    Structure structure;
    double bytes;
    std::vector<double> token, copy, encode, execute;
};

bool run_gpu(const char* path, GpuFigures* f) {
    keel_engine* engine = open_engine(path, KEEL_BACKEND_METAL, kCpuThreads);
    if (engine == nullptr) return false;
    f->device = keel_gpu_device()->name;
    f->cpu_device = keel_gpu_device()->properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    keel_session* s = nullptr;
    if (keel_session_create(&s, engine, kContext) != 0) return false;
    char err[256] = {};
    for (std::int32_t t : keel_bench::promptOf(kPrompt)) {
        if (keel_session_eval(s, t, err, sizeof err) != 0) {
            std::fprintf(stderr, "prompt: %s\n", err);
            return false;
        }
    }
    auto pos = static_cast<std::uint32_t>(s->tokens.length);
    const std::int32_t token = 65;
    const Encoded whole = encode_token(s, token, pos++, "0");
    f->structure = {whole.last_dispatches, encode_token(s, token, pos++, nullptr).buffers};
    f->bytes = weight_bytes(engine) + cache_bytes(s->graph, pos);

    // A copy shader over as many bytes (in F32 values), up to 512 MiB.
    const std::uint64_t copy_bytes = std::min<std::uint64_t>(static_cast<std::uint64_t>(f->bytes) / 4 * 4, 512ull << 20);
    keel_gpu_tensor src = keel_gpu_tensor_alloc(copy_bytes), dst = keel_gpu_tensor_alloc(copy_bytes);
    if (src == nullptr || dst == nullptr || !keel_gpu_tensor_fill_f32(src, copy_bytes / 4, 1.0f)) return false;
    const keel_gpu_model model{engine->model.base, engine->model.size};
    for (int r = 0; r < kRounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        if (!keel_gpu_graph_eval_token(&s->graph, model, &engine->weights, token, pos++, s->logits)) return false;
        f->token.push_back(seconds_since(start));
        const double copy = keelbench::gpu_seconds(1, 1, [&](gpu::CommandBuffer& cb) {
            return keel_gpu_encode_cpy_f32_f32_1d(&cb, src->buffer, src->offset, dst->buffer, dst->offset, copy_bytes / 4);
        });
        if (copy < 0) return false;
        f->copy.push_back(copy * f->bytes / static_cast<double>(copy_bytes));  // the token's bytes at the copy's rate
        const Encoded split_off = encode_token(s, token, pos++, "0");
        f->encode.push_back(split_off.encode);
        f->execute.push_back(split_off.execute);
    }
    keel_gpu_tensor_free(src);
    keel_gpu_tensor_free(dst);
    keel_session_free(s);
    keel_engine_close(engine);
    return true;
}

bool run_cpu(const char* path, std::vector<double>* token) {
    keel_engine* engine = open_engine(path, KEEL_BACKEND_CPU, kCpuThreads);
    if (engine == nullptr) return false;
    keel_session* s = nullptr;
    if (keel_session_create(&s, engine, kContext) != 0) return false;
    char err[256] = {};
    for (std::int32_t t : keel_bench::promptOf(kPrompt)) {
        if (keel_session_eval(s, t, err, sizeof err) != 0) return false;
    }
    for (int r = 0; r < kRounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        if (keel_session_eval(s, 65, err, sizeof err) != 0) return false;
        token->push_back(seconds_since(start));
    }
    keel_session_free(s);
    keel_engine_close(engine);
    return true;
}

void print_spread(const char* what, const Spread& s, double scale, const char* unit) {
    std::printf("  %-34s %9.3f %s (%.3f .. %.3f)\n", what, s.median * scale, unit, s.low * scale, s.high * scale);
}

int bench_file(const char* path) {
    GpuFigures g{};
    if (!run_gpu(path, &g)) {
        std::fprintf(stderr, "bench_keel_gpu_decode: the GPU decode of %s failed\n", path);
        return 1;
    }
    const std::string& device = g.device;
    const bool cpu_device = g.cpu_device;
    std::vector<double> cpu;
    if (cpu_device && !run_cpu(path, &cpu)) {
        std::fprintf(stderr, "bench_keel_gpu_decode: the CPU decode of %s failed\n", path);
        return 1;
    }
    double load[3] = {};
    getloadavg(load, 3);
    std::vector<double> rate_share, encode_share;
    for (int r = 0; r < kRounds; ++r) {
        rate_share.push_back(g.copy[r] / g.token[r]);
        encode_share.push_back(g.encode[r] / g.execute[r]);
    }
    std::printf("%s on %s: medians of %d rounds (lowest .. highest), load average %.1f %.1f %.1f\n", path, device.c_str(), kRounds, load[0],
                load[1], load[2]);
    std::printf("  dispatches a token %llu, command buffers a token %llu, bytes read a token %.1f MB\n",
                static_cast<unsigned long long>(g.structure.dispatches), static_cast<unsigned long long>(g.structure.buffers),
                g.bytes / 1e6);
    print_spread("token", spread_of(g.token), 1e3, "ms");
    print_spread("its bytes by the copy shader", spread_of(g.copy), 1e3, "ms");
    print_spread("token at the copy's rate", spread_of(rate_share), 1e2, "%");
    print_spread("host encoding (no early flush)", spread_of(g.encode), 1e3, "ms");
    print_spread("GPU time of that token", spread_of(g.execute), 1e3, "ms");
    print_spread("encoding against GPU time", spread_of(encode_share), 1e2, "%");
    if (cpu_device) {
        print_spread("keel's CPU decode (8 threads)", spread_of(cpu), 1e3, "ms");
        std::printf("  the GPU token at %.4fx the CPU decode's speed\n", benchsupport::median(cpu) / benchsupport::median(g.token));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_keel_gpu_decode <bench file>...\n");
        return 2;
    }
    char home[] = "/tmp/keel-gpu-decode-XXXXXX";
    if (mkdtemp(home) == nullptr) return 1;
    ::setenv("HOME", home, 1);
    ::setenv("KEEL_LOCK_FILE", (std::string(home) + "/keel.lock").c_str(), 1);
    if (!keel_stage_kernel_sources()) return 1;
    keel_gpu_set_required_kernels_for_testing({});
    int status = 0;
    for (int i = 1; i < argc; ++i) status |= bench_file(argv[i]);
    return status;
}
