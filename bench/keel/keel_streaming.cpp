// keel's GPU decode under SSD expert streaming on a bench file of Flash-width
// experts (`vantor-fixture keel-dsv4-bench-iq2-15k`: IQ2_XXS gate and up
// over Q2_K down, 6.75 MiB an expert), each figure beside its anchor in the
// same run, the file's pages dropped before each round, medians of rounds:
// - a decoded token under a cache budget of a quarter of the file's
//   experts: the bytes its misses read against one thread's sequential
//   8 MiB preads of as many bytes after the same drop (target >= 0.7x),
//   with the cache's hit rate;
// - a layer page-in by a pread job on 8 threads against the same sequential
//   reads of the layer's bytes (target >= 0.8x);
// - the streamed token's rate against the resident GPU decode's and keel's
//   CPU decode's on the same file (one engine at a time).
// Usage: bench_keel_streaming <bench file> [rounds]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../fastest.h"
#include "../median.h"
#include "base/switches.h"
#include "dsv4_bench_files.h"
#include "gpu_timing.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_pagein.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_staging.h"
#include "keel/keel.h"
#include "keel/keel_engine.h"
#include "keel/keel_session.h"
#include "keel/keel_variant.h"
#include "sequential_reads.h"

namespace {

constexpr std::int32_t kCpuThreads = 8;
constexpr std::uint32_t kContext = 256, kPrompt = 8, kPageInThreads = 8;

using keel_bench::drop_pages;
using keel_bench::sequential_seconds;

// A session of `engine` holding the bench prompt; null on failure.
keel_session* prompted(keel_engine* engine) {
    keel_session* s = nullptr;
    if (keel_session_create(&s, engine, kContext) != 0) return nullptr;
    char err[256] = {};
    for (std::int32_t t : keel_bench::promptOf(kPrompt)) {
        if (keel_session_eval(s, t, err, sizeof err) != 0) {
            std::fprintf(stderr, "prompt: %s\n", err);
            keel_session_free(s);
            return nullptr;
        }
    }
    return s;
}

// Seconds of each of `rounds` decoded tokens, the file's pages dropped
// before each when `drop` is given.
bool decode_rounds(keel_engine* engine, keel_session* s, int rounds, bool drop, std::vector<double>* seconds,
                   std::vector<std::uint64_t>* miss_bytes) {
    char err[256] = {};
    for (int r = 0; r < rounds; ++r) {
        if (drop) drop_pages(engine->model.fd);
        const std::uint64_t read_before = keel_gpu_stream_cache().stats.miss_pread;
        const auto start = std::chrono::steady_clock::now();
        if (keel_session_eval(s, 65 + r % 20, err, sizeof err) != 0) {
            std::fprintf(stderr, "decode: %s\n", err);
            return false;
        }
        seconds->push_back(benchsupport::secondsSince(start));
        if (miss_bytes != nullptr) miss_bytes->push_back(keel_gpu_stream_cache().stats.miss_pread - read_before);
    }
    return true;
}

struct Figures {
    std::vector<double> resident, streamed, cpu, miss_ratio, pagein_ratio, miss_mib;
    std::uint64_t budget = 0, hits = 0, misses = 0, evictions = 0, layer_bytes = 0;
};

bool run_resident(const char* path, int rounds, Figures* f) {
    keel_engine* engine = keelbench::open_engine(path, KEEL_BACKEND_METAL, kCpuThreads);
    if (engine == nullptr) return false;
    keel_session* s = prompted(engine);
    const bool ok = s != nullptr && decode_rounds(engine, s, rounds, false, &f->resident, nullptr);
    if (s != nullptr) keel_session_free(s);
    keel_engine_close(engine);
    return ok;
}

bool run_cpu(const char* path, int rounds, Figures* f) {
    keel_engine* engine = keelbench::open_engine(path, KEEL_BACKEND_CPU, kCpuThreads);
    if (engine == nullptr) return false;
    keel_session* s = prompted(engine);
    const bool ok = s != nullptr && decode_rounds(engine, s, rounds, false, &f->cpu, nullptr);
    if (s != nullptr) keel_session_free(s);
    keel_engine_close(engine);
    return ok;
}

// A layer's page-in on 8 threads after a drop; seconds, or -1.
double pagein_seconds(const keel_engine* engine, std::uint32_t layer, std::uint64_t* bytes) {
    drop_pages(engine->model.fd);
    keel_stream_pagein_job job{};
    keel_stream_pagein_totals totals{};
    const auto start = std::chrono::steady_clock::now();
    if (!keel_gpu_stream_pagein_start(&engine->model, &engine->weights, layer, 1, keel_stream_pagein_mode::pread, false, &job) ||
        !keel_gpu_stream_pagein_join(&job, &totals) || totals.bytes_done == 0) {
        return -1;
    }
    const double seconds = benchsupport::secondsSince(start);
    *bytes = totals.bytes_done;
    return seconds;
}

bool run_streamed(const char* path, int rounds, Figures* f) {
    keel_engine_options o{};
    o.model_path = path;
    o.backend = KEEL_BACKEND_METAL;
    o.n_threads = kCpuThreads;
    o.ssd_streaming = 1;
    o.no_hotlist_seed = 1;  // every hit earned by the decode itself
    // The file's shape is known after a first open: a quarter of its experts.
    keel_engine* probe = keelbench::open_engine(path, KEEL_BACKEND_CPU, 1);
    if (probe == nullptr) return false;
    f->budget = std::max<std::uint64_t>(1, std::uint64_t{keel_active_variant.n_layer} * keel_active_variant.n_expert / 4);
    keel_engine_close(probe);
    o.expert_cache_experts = static_cast<std::uint32_t>(f->budget);
    keel_engine* engine = nullptr;
    if (keel_engine_open(&engine, &o) != 0 || engine == nullptr) return false;
    keel_session* s = prompted(engine);
    bool ok = s != nullptr;
    const keel_gpu_stream_expert_stats before = keel_gpu_stream_cache().stats;
    std::vector<std::uint64_t> miss_bytes;
    ok = ok && decode_rounds(engine, s, rounds, true, &f->streamed, &miss_bytes);
    const keel_gpu_stream_expert_stats& after = keel_gpu_stream_cache().stats;
    f->hits = after.hits - before.hits;
    f->misses = after.misses - before.misses;
    f->evictions = after.evictions - before.evictions;
    for (int r = 0; ok && r < rounds; ++r) {
        f->miss_mib.push_back(static_cast<double>(miss_bytes[r]) / 1048576.0);
        if (miss_bytes[r] == 0) continue;  // a token that hit everywhere has no read to set against
        const double seq = sequential_seconds(engine->model.fd, engine->model.fd, miss_bytes[r]);
        ok = seq > 0;
        f->miss_ratio.push_back(seq / f->streamed[r]);
    }
    base::Switches sw = base::switches();
    sw.keel_prefill_layer_pagein_threads = std::to_string(kPageInThreads);
    const base::ScopedSwitches threads(sw);
    for (int r = 0; ok && r < rounds; ++r) {
        const double job = pagein_seconds(engine, 0, &f->layer_bytes);
        const double seq = job > 0 ? sequential_seconds(engine->model.fd, engine->model.fd, f->layer_bytes) : -1;
        ok = job > 0 && seq > 0;
        if (ok) f->pagein_ratio.push_back(seq / job);
    }
    if (s != nullptr) keel_session_free(s);
    keel_engine_close(engine);
    return ok;
}

double median_or_0(std::vector<double> v) { return v.empty() ? 0.0 : benchsupport::median(v); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_keel_streaming <bench file> [rounds]\n");
        return 2;
    }
    const char* path = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    char home[] = "/tmp/keel-streaming-XXXXXX";
    if (mkdtemp(home) == nullptr) return 1;
    ::setenv("HOME", home, 1);
    ::setenv("KEEL_LOCK_FILE", (std::string(home) + "/keel.lock").c_str(), 1);
    if (!keel_stage_kernel_sources()) return 1;
    keel_gpu_set_required_kernels_for_testing({});
    Figures f{};
    if (!run_streamed(path, rounds, &f) || !run_resident(path, rounds, &f) || !run_cpu(path, rounds, &f)) {
        std::fprintf(stderr, "bench_keel_streaming: a run over %s failed\n", path);
        return 1;
    }
    double load[3] = {};
    getloadavg(load, 3);
    const auto rate = [](const std::vector<double>& s) { return 1.0 / median_or_0(s); };
    std::printf("%s: pages dropped before each streamed round, medians of %d rounds, load average %.1f %.1f %.1f\n", path, rounds, load[0],
                load[1], load[2]);
    std::printf("  streamed decode, budget %llu experts (a quarter): %.2f tokens/s, hit rate %.3f (%llu hits, %llu misses, %llu evictions)\n",
                static_cast<unsigned long long>(f.budget), rate(f.streamed),
                f.hits + f.misses == 0 ? 0.0 : static_cast<double>(f.hits) / static_cast<double>(f.hits + f.misses),
                static_cast<unsigned long long>(f.hits), static_cast<unsigned long long>(f.misses),
                static_cast<unsigned long long>(f.evictions));
    std::printf("  miss bytes a token: median %.1f MiB; their sequential 8 MiB preads against the token: %.2fx over %zu rounds (target >= 0.70x)\n",
                median_or_0(f.miss_mib), median_or_0(f.miss_ratio), f.miss_ratio.size());
    std::printf("  layer 0 page-in on %u threads (%.1f MiB) against the same sequential preads: %.2fx (target >= 0.80x)\n", kPageInThreads,
                static_cast<double>(f.layer_bytes) / 1048576.0, median_or_0(f.pagein_ratio));
    std::printf("  resident GPU decode: %.2f tokens/s (streamed at %.3fx); keel's CPU decode (%d threads): %.2f tokens/s (streamed at %.3fx)\n",
                rate(f.resident), rate(f.streamed) / rate(f.resident), kCpuThreads, rate(f.cpu), rate(f.streamed) / rate(f.cpu));
    return 0;
}
