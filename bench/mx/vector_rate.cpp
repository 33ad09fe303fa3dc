// What the cores do together: 512-bit float multiply-adds and, where the
// processor has them, bfloat16 dot products per second, on 1, 2, 4, ... up
// to every thread at once, each thread on independent chains with its
// operands in registers (the chains of the kernel benchmarks' floors). A
// product of many rows (a batched decode step) is bound by this rate, not by
// a single core's times the thread count: threads that share a core's vector
// units, or a machine that runs other work, give less per thread as more of
// them run.
//
//   bench_vector_rate [seconds per figure=0.5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "vector_ops.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr long kBatch = 1 << 16;  // chain steps between looks at the clock

// Instructions per second of one thread timing batches of `per_op` (seconds
// per instruction over a batch) until `seconds` have passed, so every
// thread of a measurement runs for the same time.
double rateFor(double seconds, double (*per_op)(long)) {
    const auto start = clock_type::now();
    double spent = 0;
    long batches = 0;
    do {
        spent += per_op(kBatch);
        ++batches;
    } while (std::chrono::duration<double>(clock_type::now() - start).count() < seconds);
    return static_cast<double>(batches) / spent;
}

// The rates of `threads` threads timing `per_op` at once, summed.
double together(int threads, double seconds, double (*per_op)(long)) {
    std::vector<double> each(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { each[t] = rateFor(seconds, per_op); });
    for (auto& th : pool) th.join();
    double sum = 0;
    for (double r : each) sum += r;
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(0.05, std::atof(argv[1])) : 0.5;
    if (!__builtin_cpu_supports("avx512f")) {
        std::printf("no AVX-512 on this processor: nothing to measure\n");
        return 0;
    }
    const bool dots = __builtin_cpu_supports("avx512bf16");
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (int n = 1; n < cores; n *= 2) counts.push_back(n);
    counts.push_back(cores);
    std::printf("%d threads available; G instructions/s (per thread)%s\n", cores,
                dots ? "" : "; no bfloat16 dot products on this processor");
    std::printf("  %7s %24s %24s\n", "threads", "512-bit multiply-adds", dots ? "bfloat16 dot products" : "");
    double fma_one = 0, dot_one = 0, fma = 0, dot = 0;
    for (int n : counts) {
        fma = together(n, seconds, bench::seconds_per_fma) / 1e9;
        dot = dots ? together(n, seconds, bench::seconds_per_dot) / 1e9 : 0;
        if (n == 1) fma_one = fma, dot_one = dot;
        std::printf("  %7d %12.1f (%6.2f) %12.1f (%6.2f)\n", n, fma, fma / n, dot, dots ? dot / n : 0.0);
    }
    std::printf("every thread together: %.1f one-thread rates of multiply-adds", fma / fma_one);
    if (dots) std::printf(", %.1f of bfloat16 dot products", dot / dot_one);
    std::printf("\n");
    return 0;
}
