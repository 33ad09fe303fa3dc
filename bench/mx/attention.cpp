// Attention. Decode: a few query rows over 16-bit K/V views of a larger
// cache (strided rows, as the model's cache hands them over), each call on
// another layer's cache so the bytes come from memory as in a real step,
// against the time to read those K/V bytes once at the read bandwidth
// measured in the same run. Prefill: causal rows, GFLOP/s against float32
// sgemm on every core; on a processor with the bfloat16 dot products, that
// path and the float32 one (the AVX-512 set without them) in turns, each
// figure the best of its turns. Verify: the rows of a speculative verify
// pass, each over its own prefix of one cache. Batched: one row for each of
// several sequences, each over its own cache.
//
//   bench_attention           decode and prefill
//   bench_attention prefill   only prefill (for profiling)
//   bench_attention decode    only the decode lines
//   bench_attention batched   only the batched lines (for profiling)
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "mx/fast.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "mx/random.h"

#include "bandwidth.h"
#include "simd/simd.h"
#include "timing.h"

namespace {

using bench::best_seconds;

// The best of five passes of the probe over 512 MB each: shorter passes
// are mostly the threads' start and their first misses, and read well
// below the machine's rate.
double readBandwidth(bench::BandwidthProbe& probe) {
    double bandwidth = 0;
    for (int r = 0; r < 5; ++r) bandwidth = std::max(bandwidth, probe.pass(512e6));
    return bandwidth;
}

mx::array random_bf16(mx::Shape shape) {
    mx::array a = mx::astype(mx::random::normal(shape), mx::bfloat16);
    a.eval();
    return a;
}

struct Shape {
    const char* name;
    int hq, hkv, d;
};

void decode(bench::BandwidthProbe& probe, const Shape& s, int rows, int keys, int capacity, int layers) {
    mx::array q = random_bf16({1, s.hq, rows, s.d});
    std::vector<mx::array> k, v;
    for (int l = 0; l < layers; ++l) {
        k.push_back(mx::slice(random_bf16({1, s.hkv, capacity, s.d}), {0, 0, 0, 0}, {1, s.hkv, keys, s.d}));
        v.push_back(mx::slice(random_bf16({1, s.hkv, capacity, s.d}), {0, 0, 0, 0}, {1, s.hkv, keys, s.d}));
        k.back().eval();
        v.back().eval();
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(s.d));
    double per_call = best_seconds(20, [&] {
                          for (int l = 0; l < layers; ++l)
                              mx::fast::scaled_dot_product_attention(q, k[l], v[l], scale, rows > 1 ? "causal" : "")
                                  .eval();
                      }) /
                      layers;
    const double bytes = 2.0 * s.hkv * keys * s.d * 2;
    const double read = bytes / readBandwidth(probe);
    // On one thread, its processor time: the kernel's own rate of reading,
    // which other work on the machine slows only through the memory it
    // shares.
    const int threads = mx::cpu::thread_count();
    mx::cpu::set_thread_count(1);
    double one = 1e30;
    for (int r = 0; r < 5; ++r) {
        const double t = bench::threadSeconds();
        for (int l = 0; l < layers; ++l)
            mx::fast::scaled_dot_product_attention(q, k[l], v[l], scale, rows > 1 ? "causal" : "").eval();
        one = std::min(one, (bench::threadSeconds() - t) / layers);
    }
    mx::cpu::set_thread_count(threads);
    std::printf("decode %-5s %d row(s) over %5d positions, %2d layers: %8.1f us vs reading K/V once %6.1f us: %.2fx; "
                "one thread %.1f GB/s of its processor time\n",
                s.name, rows, keys, layers, per_call * 1e6, read * 1e6, per_call / read, bytes / one / 1e9);
}

// The rows of a verify pass: row i over the first keys + i + 1 positions of
// the same cache, each as its own one-token step would attend, against L
// times one such row (what the rows cost when each reads the cache again).
void verify_rows(const Shape& s, int rows, int keys, int layers) {
    mx::array q = random_bf16({rows, s.hq, 1, s.d}), q1 = random_bf16({1, s.hq, 1, s.d});
    std::vector<mx::array> k, v;
    for (int l = 0; l < layers; ++l) {
        k.push_back(random_bf16({1, s.hkv, keys + rows, s.d}));
        v.push_back(random_bf16({1, s.hkv, keys + rows, s.d}));
    }
    auto prefix = [&](const mx::array& a, int n) { return mx::slice(a, {0, 0, 0, 0}, {1, s.hkv, n, s.d}); };
    const float scale = 1.0f / std::sqrt(static_cast<float>(s.d));
    auto run = [&](const mx::array& queries, int count) {
        for (int l = 0; l < layers; ++l) {
            std::vector<mx::array> ks, vs;
            for (int i = 0; i < count; ++i) {
                ks.push_back(prefix(k[l], keys + i + 1));
                vs.push_back(prefix(v[l], keys + i + 1));
            }
            mx::fast::scaled_dot_product_attention_rows(queries, ks, vs, scale).eval();
        }
    };
    const double all = best_seconds(10, [&] { run(q, rows); }) / layers;
    const double one = best_seconds(10, [&] { run(q1, 1); }) / layers;
    std::printf("verify %-5s %d rows over %5d positions, each over its own keys: %8.1f us vs %d x one row %8.1f us: "
                "%.2fx\n",
                s.name, rows, keys, all * 1e6, rows, rows * one * 1e6, all / (rows * one));
}

// A batched decode step's attention: one query row for each of `rows`
// sequences, each over its own cache (keys spread over 256..1,024 as in the
// batched decode benches, views of storage grown in steps of 256), one call
// per layer for all of them, against reading every sequence's K/V once at
// the read bandwidth measured in the same run.
void batched_rows(bench::BandwidthProbe& probe, const Shape& s, int rows, int layers) {
    mx::array q = random_bf16({rows, s.hq, 1, s.d});
    std::vector<std::vector<mx::array>> k(layers), v(layers);
    double bytes = 0;
    for (int b = 0; b < rows; ++b) {
        const int keys = 256 + (768 * b) / std::max(1, rows - 1), capacity = (keys + 255) / 256 * 256;
        bytes += 2.0 * s.hkv * keys * s.d * 2;
        for (int l = 0; l < layers; ++l) {
            k[l].push_back(mx::slice(random_bf16({1, s.hkv, capacity, s.d}), {0, 0, 0, 0}, {1, s.hkv, keys, s.d}));
            v[l].push_back(mx::slice(random_bf16({1, s.hkv, capacity, s.d}), {0, 0, 0, 0}, {1, s.hkv, keys, s.d}));
            k[l].back().eval();
            v[l].back().eval();
        }
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(s.d));
    const double per_call = best_seconds(10, [&] {
                                for (int l = 0; l < layers; ++l)
                                    mx::fast::scaled_dot_product_attention_rows(q, k[l], v[l], scale).eval();
                            }) /
                            layers;
    const double read = bytes / readBandwidth(probe);
    std::printf("batched %-5s %2d sequences over 256..1024 positions each: %8.1f us vs reading K/V once %6.1f us: %.2fx\n",
                s.name, rows, per_call * 1e6, read * 1e6, per_call / read);
}

double sgemm_flops() {
    const int n = 2048;
    std::vector<float> a(std::size_t(n) * n, 0.5f), b(std::size_t(n) * n, 0.25f), c(std::size_t(n) * n);
    // The anchor is OpenBLAS on every core (the runtime keeps it on one thread
    // per call and splits the work itself).
    openblas_set_num_threads(static_cast<int>(std::thread::hardware_concurrency()));
    double g = best_seconds(3, [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(),
                    n);
    });
    openblas_set_num_threads(1);
    return 2.0 * n * n * double(n) / g;
}

void prefill(const Shape& s, int len, double gemm) {
    mx::array q = random_bf16({1, s.hq, len, s.d}), k = random_bf16({1, s.hkv, len, s.d}),
              v = random_bf16({1, s.hkv, len, s.d});
    const float scale = 1.0f / std::sqrt(static_cast<float>(s.d));
    using mx::simd::Isa;
    const Isa best = mx::simd::kernels().isa;
    std::vector<Isa> sets = {best};
    if (best == Isa::avx512_bf16) sets.push_back(Isa::avx512);
    std::vector<double> t(sets.size(), 1e30);
    for (int turn = 0; turn < 5; ++turn)
        for (std::size_t i = 0; i < sets.size(); ++i) {
            mx::simd::use_isa(sets[i]);
            t[i] = std::min(t[i], best_seconds(2, [&] {
                                mx::fast::scaled_dot_product_attention(q, k, v, scale, "causal").eval();
                            }));
        }
    mx::simd::use_isa(best);
    // Causal: half of the L × L scores, two products of head size d each.
    double flops = 4.0 * s.hq * double(len) * len * s.d / 2.0;
    for (std::size_t i = 0; i < sets.size(); ++i)
        std::printf("prefill %-5s %5d causal rows, %-11s: %8.2f ms, %6.1f GFLOP/s vs sgemm %6.1f GFLOP/s: %3.0f %%\n",
                    s.name, len, mx::simd::kernels_for(sets[i])->name, t[i] * 1e3, flops / t[i] / 1e9, gemm / 1e9,
                    100.0 * flops / t[i] / gemm);
    if (sets.size() == 2) std::printf("prefill %-5s %5d: %.2fx the float32 path\n", s.name, len, t[1] / t[0]);
}

}  // namespace

int main(int argc, char** argv) {
    // The decode benchmark's two model shapes, and a long grouped context.
    const Shape small{"0.37B", 16, 16, 64}, large{"1.3B", 16, 8, 128}, wide{"32/8", 32, 8, 128};
    if (argc >= 2 && std::strcmp(argv[1], "batched") == 0) {
        bench::BandwidthProbe probe;
        for (int rows : {4, 16}) batched_rows(probe, large, rows, 24);
        return 0;
    }
    if (argc < 2 || std::strcmp(argv[1], "prefill") != 0) {
        bench::BandwidthProbe probe;
        decode(probe, small, 1, 544, 1024, 24);
        decode(probe, large, 1, 544, 1024, 24);
        // 24 layers of caches partly stay in the processor's caches; 96
        // layers (200 MB) do not, as in a model's step.
        decode(probe, large, 1, 544, 544, 96);
        decode(probe, large, 4, 544, 1024, 24);
        decode(probe, wide, 1, 4096, 4096, 8);
        decode(probe, small, 1, 4096, 4352, 8);
        if (argc >= 2 && std::strcmp(argv[1], "decode") == 0) return 0;
        for (int rows : {4, 7}) verify_rows(large, rows, 3000, 24);
        for (int rows : {4, 16}) batched_rows(probe, large, rows, 24);
    }
    const double gemm = sgemm_flops();
    for (int len : {512, 2048}) {
        prefill(small, len, gemm);
        prefill(large, len, gemm);
    }
    return 0;
}
