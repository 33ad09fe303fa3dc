// The keel CPU kernels on 16 threads, each figure beside its anchor in the
// same run:
// - the Q8_0 matrix-vector product at the Flash projection shapes, in weight
//   bytes per second against the read bandwidth over the same bytes;
// - the batched Q8_0 product on 8,192 -> 4,096 and the grouped attention
//   output projection, of 512, 1,024 and 2,048 tokens, against an int8
//   dot-product peak loop on the same threads (targets: 80 % and 50 %);
// - an empty pool job on 16 participants against the array runtime's
//   parallel_for (target: at most 1.5 times).
// Usage: bench_keel_kernels [products] (products: the batched products alone)
#include <immintrin.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bandwidth.h"
#include "int8_peak.h"
#include "q8_weight_pool.h"
#include "keel/cpu/keel_attention.h"
#include "keel/cpu/keel_attention_batch.h"
#include "keel/cpu/keel_matmul_batch.h"
#include "keel/cpu/keel_matvec.h"
#include "keel/cpu/keel_pool.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_variant.h"
#include "mx/custom_kernel.h"
#include "mx/kernel_support.h"
#include "timing.h"

namespace {

constexpr int kThreads = 16;
// Passes of each figure and its anchor, taking turns; the best of each counts.
constexpr int kRounds = 20;
// Back-to-back passes of one run, and the pause after a run: longer than
// either pool's spinning, so the other side's workers are asleep.
constexpr int kPassesPerRun = 4;
constexpr std::chrono::milliseconds kSettle{5};

using WeightPool = keel_bench::Q8WeightPool;

void matvecShapes(WeightPool& pool, bench::BandwidthProbe& probe) {
    std::printf("Q8_0 matrix-vector product, weight bytes per second against the read bandwidth (target >= 80%%)\n");
    const std::uint64_t shapes[][2] = {{1024, 32768}, {8192, 4096}, {4096, 129280}};
    for (const auto& shape : shapes) {
        const std::uint64_t n_in = shape[0], n_out = shape[1];
        const double bytes = static_cast<double>(n_in / 32 * 34 * n_out);
        std::vector<float> x(n_in, 0.5f), out(n_out);
        // Runs of product passes and of probe passes alternate, so a busy
        // spell of the machine falls on both; within a run the threads stay
        // up, and between runs the other side's threads fall asleep. The
        // fastest pass of each counts.
        double rate = 0, bandwidth = 0;
        for (int r = 0; r < kRounds; ++r) {
            for (int p = 0; p < kPassesPerRun; ++p) {
                const keel_tensor t = pool.next(n_in, n_out);
                const double seconds =
                    bench::best_seconds(1, [&] { matvec_q8_0(out.data(), pool.model(), &t, x.data()); });
                rate = std::max(rate, bytes / seconds);
            }
            std::this_thread::sleep_for(kSettle);
            for (int p = 0; p < kPassesPerRun; ++p) bandwidth = std::max(bandwidth, probe.pass(bytes));
            std::this_thread::sleep_for(kSettle);
        }
        std::printf("  %6llu -> %6llu: %7.2f GB/s, bandwidth %7.2f GB/s, ratio %.2f\n",
                    static_cast<unsigned long long>(n_in), static_cast<unsigned long long>(n_out), rate / 1e9,
                    bandwidth / 1e9, rate / bandwidth);
    }
}

// G int8 MAC/s of the fastest of kRounds / 2 passes of run, each pass on
// fresh weights from make, and the fastest peak loop between them.
template <class Make, class Run>
void batchFigure(const char* what, std::uint64_t tokens, double macs, Make&& make, Run&& run) {
    double seconds = 1e30, peak = 0;
    for (int r = 0; r < kRounds / 2; ++r) {
        make();
        seconds = std::min(seconds, bench::best_seconds(1, run));
        peak = std::max(peak, keel_bench::peakMacsPerSecond(kThreads));
    }
    std::printf("  %-34s %5llu tokens: %7.1f G int8 MAC/s, peak loop %7.1f G, ratio %.2f, %.3f ms a token\n", what,
                static_cast<unsigned long long>(tokens), macs / seconds / 1e9, peak / 1e9, macs / seconds / peak,
                seconds / tokens * 1e3);
}

// The batched Q8_0 product on 8,192 -> 4,096 and the grouped attention
// output projection (8 groups of 4,096 -> 1,024, then 8,192 -> 4,096) at
// Flash's widths, over 512, 1,024 and 2,048 tokens: the time a token stays
// flat when the product's tiles keep their inputs cached at every length.
void batchProducts(WeightPool& pool) {
    std::printf("batched Q8_0 products against an int8 dot-product peak loop (target >= 0.50)\n");
    keel_active_variant.n_head = 64;
    keel_active_variant.head_dim = 512;
    keel_engine engine{};
    engine.model = *pool.model();
    for (std::uint64_t tokens : {512, 1024, 2048}) {
        constexpr std::uint64_t n_in = 8192, n_out = 4096, heads = 64 * 512;
        std::vector<float> x(tokens * heads), out(tokens * n_out);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 97) - 48.0f;
        keel_tensor t{}, a{}, b{};
        keel_layer_weights layer{};
        batchFigure(
            "8,192 -> 4,096", tokens, static_cast<double>(tokens * n_in * n_out), [&] { t = pool.next(n_in, n_out); },
            [&] { matmul_q8_0_batch(out.data(), &engine, &t, x.data(), tokens); });
        batchFigure(
            "attention output, grouped + dense", tokens, static_cast<double>(tokens * 2 * n_in * n_out),
            [&] {
                a = pool.next(heads / keel_attn_out_groups, keel_attn_out_low_rank);
                b = pool.next(keel_attn_out_low_rank, n_out);
                layer.attn_output_a = &a;
                layer.attn_output_b = &b;
            },
            [&] { layer_grouped_out_batch(out.data(), &engine, &layer, x.data(), static_cast<std::uint32_t>(tokens)); });
    }
}

void nothing(void*, std::uint64_t, std::uint64_t) {}

void emptyJobs() {
    constexpr int calls = 5000;
    const auto keel_job = [] { keel_parallel_for_min_rows(kThreads, nothing, nullptr, 1); };
    const auto mx_job = [] { mx::parallel_for(kThreads, 1, [](std::int64_t, std::int64_t) {}); };
    // The pools take turns, each measured alone with the other's workers
    // asleep, so a busy spell of the machine falls on both.
    mx::cpu::set_thread_count(kThreads);
    double keel = 1e30, mx = 1e30;
    for (int r = 0; r < kRounds / 2; ++r) {
        for (int i = 0; i < calls / 4; ++i) keel_job();
        keel = std::min(keel, bench::best_seconds(1, [&] {
                                  for (int i = 0; i < calls; ++i) keel_job();
                              }) / calls);
        std::this_thread::sleep_for(kSettle);
        for (int i = 0; i < calls / 4; ++i) mx_job();
        mx = std::min(mx, bench::best_seconds(1, [&] {
                              for (int i = 0; i < calls; ++i) mx_job();
                          }) / calls);
        std::this_thread::sleep_for(kSettle);
    }
    std::printf("empty job on %d participants: keel %.2f us, array runtime %.2f us, ratio %.2f (target <= 1.5)\n",
                kThreads, keel * 1e6, mx * 1e6, keel / mx);
}

}  // namespace

int main(int argc, char** argv) {
    const bool products_only = argc > 1 && std::strcmp(argv[1], "products") == 0;
    keel_threads_set_option(kThreads);
    keel_threads_init();
    WeightPool pool;
    if (!products_only) {
        bench::BandwidthProbe probe;
        matvecShapes(pool, probe);
    }
    batchProducts(pool);
    if (!products_only) emptyJobs();
    keel_threads_shutdown();
}
