// Matrix products against OpenBLAS called directly, in the same run:
//   f32 4096 x 4096 x 4096 through mx vs cblas_sgemm (target >= 90 %);
//   bf16 weights [512 x 4096] . [4096 x 11008] through mx vs the f32 sgemm
//   rate of the same shape (target >= 70 %);
//   decode, one bf16 row times a transposed bf16 weight [14336 x 4096]:
//   weight bytes per second vs a parallel read of a buffer of the same size,
//   timed alternately.
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "mx/ops.h"
#include "mx/random.h"

namespace {

using clock_type = std::chrono::steady_clock;

template <class F>
double best_seconds(int reps, F&& f) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        auto start = clock_type::now();
        f();
        best = std::min(best, std::chrono::duration<double>(clock_type::now() - start).count());
    }
    return best;
}

// OpenBLAS with all its threads, as a program calling it directly would use
// it. (mx keeps OpenBLAS single-threaded and splits the work itself.)
double sgemm_seconds(int m, int n, int k, bool trans_b, int reps) {
    openblas_set_num_threads(static_cast<int>(std::thread::hardware_concurrency()));
    std::vector<float> a(static_cast<std::size_t>(m) * k, 0.5f), b(static_cast<std::size_t>(k) * n, 0.25f),
        c(static_cast<std::size_t>(m) * n);
    double seconds = best_seconds(reps, [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans, m, n, k, 1.0f, a.data(), k,
                    b.data(), trans_b ? k : n, 0.0f, c.data(), n);
    });
    openblas_set_num_threads(1);
    return seconds;
}

// Seconds to sum `bytes` of 64-bit words on every core.
double parallel_read_seconds(const std::vector<std::uint64_t>& buf) {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::uint64_t> sums(threads);
    auto start = clock_type::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::size_t b = buf.size() * t / threads, e = buf.size() * (t + 1) / threads;
            std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            std::size_t i = b;
            for (; i + 4 <= e; i += 4) s0 += buf[i], s1 += buf[i + 1], s2 += buf[i + 2], s3 += buf[i + 3];
            for (; i < e; ++i) s0 += buf[i];
            sums[t] = s0 + s1 + s2 + s3;
        });
    for (auto& th : pool) th.join();
    double s = std::chrono::duration<double>(clock_type::now() - start).count();
    std::uint64_t total = 0;
    for (auto v : sums) total += v;
    if (total != buf.size()) std::printf("read check failed\n");
    return s;
}

}  // namespace

int main() {
    {
        int n = 4096;
        mx::array a = mx::random::normal({n, n}, mx::float32, 0, 1, mx::random::key(1));
        mx::array b = mx::random::normal({n, n}, mx::float32, 0, 1, mx::random::key(2));
        mx::eval({a, b});
        double ours = best_seconds(3, [&] { mx::matmul(a, b).eval(); });
        double direct = sgemm_seconds(n, n, n, false, 3);
        double flops = 2.0 * n * n * n;
        std::printf("f32 matmul 4096^3: mx %.1f GFLOP/s, sgemm %.1f GFLOP/s, ratio %.2f (target >= 0.90)\n",
                    flops / ours / 1e9, flops / direct / 1e9, direct / ours);
    }
    {
        int m = 512, k = 4096, n = 11008;
        mx::array x = mx::random::normal({m, k}, mx::bfloat16, 0, 1, mx::random::key(3));
        // A linear layer's weight is stored [out, in]; the product uses its transpose.
        mx::array w = mx::random::normal({n, k}, mx::bfloat16, 0, 1, mx::random::key(4));
        mx::eval({x, w});
        double ours = best_seconds(3, [&] { mx::matmul(x, mx::transpose(w)).eval(); });
        double direct = sgemm_seconds(m, n, k, true, 3);
        double flops = 2.0 * m * n * k;
        std::printf("bf16 matmul [512x4096].[4096x11008]: mx %.1f GFLOP/s, f32 sgemm %.1f GFLOP/s, ratio %.2f (target >= 0.70)\n",
                    flops / ours / 1e9, flops / direct / 1e9, direct / ours);
    }
    {
        int k = 4096, n = 14336;
        mx::array x = mx::random::normal({1, k}, mx::bfloat16, 0, 1, mx::random::key(5));
        mx::array w = mx::random::normal({n, k}, mx::bfloat16, 0, 1, mx::random::key(6));
        mx::eval({x, w});
        std::vector<std::uint64_t> other(w.nbytes() / sizeof(std::uint64_t), 1);
        double ours = 1e30, read = 1e30;
        for (int r = 0; r < 10; ++r) {
            ours = std::min(ours, best_seconds(1, [&] { mx::matmul(x, mx::transpose(w)).eval(); }));
            read = std::min(read, parallel_read_seconds(other));
        }
        double bytes = static_cast<double>(w.nbytes());
        std::printf("bf16 decode [1x4096].[4096x14336]: %.1f GB/s of weights, parallel read %.1f GB/s, ratio %.2f\n",
                    bytes / ours / 1e9, bytes / read / 1e9, read / ours);
    }
    return 0;
}
