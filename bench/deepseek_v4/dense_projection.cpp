// The float32 projections of one DeepSeek-V4 decode token (hidden 2,048):
// a row times a dense matrix stored [K, N] against the same matrix stored
// [N, K] and read through its transpose, for the shapes a decode step has
// (the hyper-connection mixes 8,192 x 24, the compressor inputs 2,048 x 768
// and 2,048 x 256). The two layouts alternate call by call, so other work on
// the machine weighs on both alike; the median of the calls is printed with
// the load average.
//
//   bench_dense_projection [calls]   (default 200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mx/ops.h"
#include "mx/random.h"
#include "../load_average.h"
#include "../median.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds(const mx::array& x, const mx::array& w) {
    const auto start = clock_type::now();
    mx::matmul(x, w).eval();
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = std::max(1, argc > 1 ? std::atoi(argv[1]) : 200);
    mx::random::seed(3);
    for (auto [k, n] : {std::pair{8192, 24}, std::pair{2048, 768}, std::pair{2048, 256}}) {
        const mx::array x = mx::random::normal({1, k});
        const mx::array columns = mx::random::normal({k, n});
        const mx::array rows = mx::contiguous(mx::transpose(columns));
        mx::eval({x, columns, rows});
        const mx::array through_rows = mx::transpose(rows);
        std::vector<double> by_columns, by_rows;
        for (int i = 0; i < calls; ++i) {
            by_columns.push_back(seconds(x, columns));
            by_rows.push_back(seconds(x, through_rows));
        }
        const double mb = static_cast<double>(k) * n * 4 / 1e6;
        std::printf("[1, %d] x [%d, %d] (%.1f MB): stored [K, N] %.1f us, stored [N, K] %.1f us (median of %d; load %.2f)\n",
                    k, k, n, mb, benchsupport::median(by_columns) * 1e6, benchsupport::median(by_rows) * 1e6, calls, benchsupport::loadAverage());
    }
    return 0;
}
