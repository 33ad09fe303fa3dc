// Attention. Decode: one query row over 4,096 cached positions (32 query
// heads, 8 key/value heads, head size 128, bfloat16) against the time of
// reading the K/V bytes once (a plain sum over a copy of them, same run).
// Prefill: 2,048 causal rows, GFLOP/s against float32 sgemm.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/random.h"

#include "timing.h"

namespace {

using bench::best_seconds;

// Seconds to read `bytes` once with every core.
double stream_seconds(std::size_t bytes) {
    std::vector<std::uint64_t> buf(bytes / 8, 1);
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::uint64_t> sums(threads);
    return best_seconds(20, [&] {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                std::size_t n = buf.size() / threads;
                const std::uint64_t* p = buf.data() + n * t;
                std::uint64_t a = 0, b = 0;
                for (std::size_t i = 0; i + 1 < n; i += 2) a += p[i], b += p[i + 1];
                sums[t] = a + b;
            });
        for (auto& th : pool) th.join();
    });
}

mx::array random_bf16(mx::Shape shape) {
    mx::array a = mx::astype(mx::random::normal(shape), mx::bfloat16);
    a.eval();
    return a;
}

}  // namespace

int main() {
    const int hq = 32, hkv = 8, d = 128;
    {
        const int keys = 4096;
        mx::array q = random_bf16({1, hq, 1, d}), k = random_bf16({1, hkv, keys, d}), v = random_bf16({1, hkv, keys, d});
        double s = best_seconds(30, [&] { mx::fast::scaled_dot_product_attention(q, k, v, 0.088f).eval(); });
        double stream = stream_seconds(k.nbytes() + v.nbytes());
        std::printf("decode attention over %d positions: %.3f ms vs reading K/V once %.3f ms: %.2fx\n", keys, s * 1e3,
                    stream * 1e3, s / stream);
    }
    {
        const int len = 2048;
        mx::array q = random_bf16({1, hq, len, d}), k = random_bf16({1, hkv, len, d}), v = random_bf16({1, hkv, len, d});
        double s = best_seconds(2, [&] { mx::fast::scaled_dot_product_attention(q, k, v, 0.088f, "causal").eval(); });
        // Causal: half of the L × L scores, two products of head size d each.
        double flops = 2.0 * 2.0 * hq * double(len) * len * d / 2.0;
        const int m = 2048, n = 2048, kk = 2048;
        std::vector<float> a(std::size_t(m) * kk, 0.5f), b(std::size_t(kk) * n, 0.25f), c(std::size_t(m) * n);
        // The anchor is OpenBLAS on every core (the runtime keeps it on one thread
        // per call and splits the work itself).
        openblas_set_num_threads(static_cast<int>(std::thread::hardware_concurrency()));
        double g = best_seconds(3, [&] {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, kk, 1.0f, a.data(), kk, b.data(), n, 0.0f,
                        c.data(), n);
        });
        openblas_set_num_threads(1);
        double gemm = 2.0 * m * n * kk / g;
        std::printf("prefill attention, %d causal rows: %.1f ms, %.1f GFLOP/s vs sgemm %.1f GFLOP/s: %.0f %%\n", len,
                    s * 1e3, flops / s / 1e9, gemm / 1e9, 100.0 * flops / s / gemm);
    }
    return 0;
}
