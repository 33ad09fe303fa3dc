#pragma once
// The multiply-add anchor of the many-row product benchmarks: every core
// runs independent chains of one multiply-add instruction on registers
// only, so nothing but the arithmetic units bound it: the bfloat16 dot
// product (AVX-512 BF16: 32 multiply-adds an instruction), float FMAs of
// 512 bits (16) or of 256 bits (8), whichever the processor has. The
// products take the dot products or the float kernels, whichever is faster
// here (a processor may take several FMAs' time for one dot product), so
// the peak is the higher of the two. A pass is a fixed count of instructions a
// thread, timed on each thread's own processor clock (so a thread that
// loses its core to other work on the machine does not count the time it
// waits), all threads at once (so the clock the cores hold under a full
// load counts); the figure is the best of a few passes.
#include <immintrin.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "timing.h"

namespace bench {

// Instructions of one chain a thread runs in a pass, and chains in flight
// (more than the units' latency times their issue rate).
constexpr long kPeakSteps = 1 << 21;
constexpr int kPeakChains = 16;

// Chains of one instruction, acc[c] = step(acc[c]) for kPeakChains
// accumulators, `steps` times, all in registers; their sum.
inline __attribute__((target("avx512f,avx512bf16"))) float dotChains(long steps) {
    const __m512bh a = (__m512bh)_mm512_set1_epi32(0x3f803f80), b = (__m512bh)_mm512_set1_epi32(0x00010001);
    __m512 acc[kPeakChains];
#pragma GCC unroll 16
    for (int c = 0; c < kPeakChains; ++c) acc[c] = _mm512_set1_ps(static_cast<float>(c));
    for (long s = 0; s < steps; ++s) {
#pragma GCC unroll 16
        for (int c = 0; c < kPeakChains; ++c) acc[c] = _mm512_dpbf16_ps(acc[c], a, b);
    }
    __m512 sum = acc[0];
    for (int c = 1; c < kPeakChains; ++c) sum = _mm512_add_ps(sum, acc[c]);
    return _mm512_reduce_add_ps(sum);
}

inline __attribute__((target("avx512f"))) float fma512Chains(long steps) {
    const __m512 a = _mm512_set1_ps(1.0f), b = _mm512_set1_ps(1e-30f);
    __m512 acc[kPeakChains];
#pragma GCC unroll 16
    for (int c = 0; c < kPeakChains; ++c) acc[c] = _mm512_set1_ps(static_cast<float>(c));
    for (long s = 0; s < steps; ++s) {
#pragma GCC unroll 16
        for (int c = 0; c < kPeakChains; ++c) acc[c] = _mm512_fmadd_ps(a, b, acc[c]);
    }
    __m512 sum = acc[0];
    for (int c = 1; c < kPeakChains; ++c) sum = _mm512_add_ps(sum, acc[c]);
    return _mm512_reduce_add_ps(sum);
}

inline __attribute__((target("avx2,fma"))) float fmaChains(long steps) {
    const __m256 a = _mm256_set1_ps(1.0f), b = _mm256_set1_ps(1e-30f);
    __m256 acc[kPeakChains];
#pragma GCC unroll 16
    for (int c = 0; c < kPeakChains; ++c) acc[c] = _mm256_set1_ps(static_cast<float>(c));
    for (long s = 0; s < steps; ++s) {
#pragma GCC unroll 16
        for (int c = 0; c < kPeakChains; ++c) acc[c] = _mm256_fmadd_ps(a, b, acc[c]);
    }
    __m256 sum = acc[0];
    for (int c = 1; c < kPeakChains; ++c) sum = _mm256_add_ps(sum, acc[c]);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    float total = 0;
    for (float x : lanes) total += x;
    return total;
}

// The instructions a peak can be measured on.
enum class PeakKind { dots, fma512, fma256 };

inline bool hasPeak(PeakKind kind) {
    switch (kind) {
        case PeakKind::dots: return __builtin_cpu_supports("avx512bf16");
        case PeakKind::fma512: return __builtin_cpu_supports("avx512f");
        default: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }
}

inline const char* peakName(PeakKind kind) {
    switch (kind) {
        case PeakKind::dots: return "bfloat16 dot products";
        case PeakKind::fma512: return "512-bit FMAs";
        default: return "256-bit FMAs";
    }
}

// Multiply-adds per second of `threads` threads at once on `kind`'s
// instruction: the sum of the threads' rates, the best of `passes` passes.
inline double multiplyAddRate(PeakKind kind, int threads, int passes) {
    const double per_step = kind == PeakKind::dots ? 32.0 : kind == PeakKind::fma512 ? 16.0 : 8.0;
    const double per_thread = per_step * kPeakChains * kPeakSteps;
    double best = 0;
    for (int p = 0; p < passes; ++p) {
        std::vector<double> seconds(static_cast<std::size_t>(threads));
        std::vector<float> sink(static_cast<std::size_t>(threads));
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i)
            pool.emplace_back([&, i] {
                const double t = threadSeconds();
                sink[i] = kind == PeakKind::dots     ? dotChains(kPeakSteps)
                          : kind == PeakKind::fma512 ? fma512Chains(kPeakSteps)
                                                     : fmaChains(kPeakSteps);
                seconds[i] = threadSeconds() - t;
            });
        for (std::thread& th : pool) th.join();
        volatile float keep = sink[0];
        (void)keep;
        double rate = 0;
        for (double s : seconds) rate += per_thread / s;
        best = std::max(best, rate);
    }
    return best;
}

// The multiply-add peak of `threads` threads: the fastest instruction the
// processor has, and which it is.
struct Peak {
    double rate = 0;
    PeakKind kind = PeakKind::fma256;
};
inline Peak multiplyAddPeak(int threads, int passes = 3) {
    Peak best;
    for (PeakKind kind : {PeakKind::dots, PeakKind::fma512, PeakKind::fma256}) {
        if (!hasPeak(kind)) continue;
        const double rate = multiplyAddRate(kind, threads, passes);
        if (rate > best.rate) best = {rate, kind};
    }
    return best;
}

}  // namespace bench
