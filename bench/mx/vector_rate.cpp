// What the cores do together: 512-bit float multiply-adds and, where the
// processor has them, bfloat16 dot products per second, on 1, 2, 4, ... up
// to every thread at once, each thread on twelve independent chains with
// its operands in registers. A product of many rows (a batched decode step)
// is bound by this rate, not by a single core's times the thread count:
// threads that share a core's vector units, or a machine that runs other
// work, give less per thread as more of them run.
//
//   bench_vector_rate [seconds per figure=0.5]
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kChains = 12;
constexpr long kBatch = 1 << 16;  // loop rounds between looks at the clock

// The chains' first lanes added into `sink`, so that they are not dropped.
__attribute__((target("avx512f"))) void keep(const __m512 (&acc)[kChains], float* sink) {
    for (const __m512& v : acc) *sink += _mm512_cvtss_f32(v);
}

// The clock of one thread's loop: more() after each batch of kBatch rounds
// says whether `seconds` are not over yet; rate() is the instructions per
// second of the rounds run.
class Laps {
public:
    explicit Laps(double seconds) : seconds_(seconds) {}
    bool more() {
        rounds_ += kBatch;
        elapsed_ = std::chrono::duration<double>(clock_type::now() - start_).count();
        return elapsed_ < seconds_;
    }
    double rate() const { return static_cast<double>(rounds_) * kChains / elapsed_; }

private:
    double seconds_, elapsed_ = 0;
    long rounds_ = 0;
    clock_type::time_point start_ = clock_type::now();
};

__attribute__((target("avx512f"))) double fmaRate(double seconds, float* sink) {
    __m512 acc[kChains];
    for (int i = 0; i < kChains; ++i) acc[i] = _mm512_set1_ps(static_cast<float>(i));
    __m512 a = _mm512_set1_ps(0.999f), b = _mm512_set1_ps(0.001f);
    Laps laps(seconds);
    do {
        for (long n = 0; n < kBatch; ++n) {
#pragma GCC unroll 12
            for (int i = 0; i < kChains; ++i) acc[i] = _mm512_fmadd_ps(acc[i], a, b);
            asm volatile("" : "+v"(a));
        }
    } while (laps.more());
    keep(acc, sink);
    return laps.rate();
}

__attribute__((target("avx512f,avx512bf16"))) double dotRate(double seconds, float* sink) {
    __m512 acc[kChains];
    for (int i = 0; i < kChains; ++i) acc[i] = _mm512_set1_ps(static_cast<float>(i));
    __m512bh a = (__m512bh)_mm512_set1_epi32(0x3f803f80), b = (__m512bh)_mm512_set1_epi32(0x3a803a80);
    Laps laps(seconds);
    do {
        for (long n = 0; n < kBatch; ++n) {
#pragma GCC unroll 12
            for (int i = 0; i < kChains; ++i) acc[i] = _mm512_dpbf16_ps(acc[i], a, b);
            asm volatile("" : "+v"(a));
        }
    } while (laps.more());
    keep(acc, sink);
    return laps.rate();
}

// The rate of every thread of `threads` running `rate` at once, summed.
double together(int threads, double seconds, double (*rate)(double, float*)) {
    std::vector<double> each(static_cast<std::size_t>(threads));
    std::vector<float> sinks(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] { each[t] = rate(seconds, &sinks[t]); });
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
        fma = together(n, seconds, fmaRate) / 1e9;
        dot = dots ? together(n, seconds, dotRate) / 1e9 : 0;
        if (n == 1) fma_one = fma, dot_one = dot;
        std::printf("  %7d %12.1f (%6.2f) %12.1f (%6.2f)\n", n, fma, fma / n, dot, dots ? dot / n : 0.0);
    }
    std::printf("every thread together: %.1f one-thread rates of multiply-adds", fma / fma_one);
    if (dots) std::printf(", %.1f of bfloat16 dot products", dot / dot_one);
    std::printf("\n");
    return 0;
}
