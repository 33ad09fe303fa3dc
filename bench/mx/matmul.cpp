// Matrix products against OpenBLAS called directly, in the same run:
//   f32 4096 x 4096 x 4096 through mx vs cblas_sgemm (target >= 90 %);
//   bf16 rows times a transposed bf16 weight ([512 x 4096] . [4096 x 11008],
//   and two prefill shapes of the decode benchmark) through mx vs the f32
//   sgemm rate of the same shape, timed alternately (target >= 70 %);
//   decode, one bf16 row times a transposed bf16 weight [14336 x 4096]:
//   weight bytes per second vs the read bandwidth (bandwidth.h), timed
//   alternately.
#include <cblas.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bandwidth.h"
#include "mx/ops.h"
#include "mx/random.h"

#include "timing.h"

namespace {

using bench::best_seconds;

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
    // bf16 rows times a transposed bf16 weight: a 7 B-sized MLP projection,
    // then the 1.3 B decoder's MLP projection and the 0.37 B decoder's
    // output head over a 2048-token prefill.
    for (auto [m, k, n] : {std::array{512, 4096, 11008}, std::array{2048, 2048, 5632}, std::array{2048, 1024, 32000}}) {
        mx::array x = mx::random::normal({m, k}, mx::bfloat16, 0, 1, mx::random::key(3));
        // A linear layer's weight is stored [out, in]; the product uses its transpose.
        mx::array w = mx::random::normal({n, k}, mx::bfloat16, 0, 1, mx::random::key(4));
        mx::eval({x, w});
        double ours = 1e30, direct = 1e30;
        for (int rep = 0; rep < 3; ++rep) {
            ours = std::min(ours, best_seconds(1, [&] { mx::matmul(x, mx::transpose(w)).eval(); }));
            direct = std::min(direct, sgemm_seconds(m, n, k, true, 1));
        }
        double flops = 2.0 * m * n * k;
        std::printf("bf16 matmul [%dx%d].[%dx%d]: mx %.1f GFLOP/s, f32 sgemm %.1f GFLOP/s, ratio %.2f (target >= 0.70)\n",
                    m, k, k, n, flops / ours / 1e9, flops / direct / 1e9, direct / ours);
    }
    {
        int k = 4096, n = 14336;
        mx::array x = mx::random::normal({1, k}, mx::bfloat16, 0, 1, mx::random::key(5));
        mx::array w = mx::random::normal({n, k}, mx::bfloat16, 0, 1, mx::random::key(6));
        mx::eval({x, w});
        bench::BandwidthProbe probe;
        double ours = 1e30, bandwidth = 0;
        for (int r = 0; r < 60; ++r) {
            ours = std::min(ours, best_seconds(1, [&] { mx::matmul(x, mx::transpose(w)).eval(); }));
            bandwidth = std::max(bandwidth, probe.pass(static_cast<double>(w.nbytes())));
        }
        double bytes = static_cast<double>(w.nbytes());
        std::printf("bf16 decode [1x4096].[4096x14336]: %.1f GB/s of weights, read bandwidth %.1f GB/s, ratio %.2f\n",
                    bytes / ours / 1e9, bandwidth / 1e9, bytes / ours / bandwidth);
    }
    return 0;
}
