#pragma once
// The int8 dot-product peak of the keel benchmarks' anchors.
#include <immintrin.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "timing.h"

namespace keel_bench {

// int8 multiply-adds per second of independent 512-bit dot-product chains on
// every thread, or with AVX2 widening multiply-adds where VNNI is absent.
__attribute__((target("avx512f,avx512vnni"))) inline std::uint64_t peakVnni(std::uint64_t iterations) {
    __m512i acc[8];
    for (auto& a : acc) a = _mm512_set1_epi32(1);
    const __m512i u = _mm512_set1_epi8(3), s = _mm512_set1_epi8(-2);
    for (std::uint64_t i = 0; i < iterations; ++i)
        for (auto& a : acc) a = _mm512_dpbusd_epi32(a, u, s);
    __m512i sum = acc[0];
    for (int k = 1; k < 8; ++k) sum = _mm512_add_epi32(sum, acc[k]);
    alignas(64) std::int32_t lanes[16];
    _mm512_store_si512(lanes, sum);
    return static_cast<std::uint64_t>(lanes[0]) + iterations * 8 * 64;
}

__attribute__((target("avx2"))) inline std::uint64_t peakAvx2(std::uint64_t iterations) {
    __m256i acc[8];
    for (auto& a : acc) a = _mm256_set1_epi32(1);
    const __m256i u = _mm256_set1_epi16(3), s = _mm256_set1_epi16(-2);
    for (std::uint64_t i = 0; i < iterations; ++i)
        for (auto& a : acc) a = _mm256_add_epi32(a, _mm256_madd_epi16(u, s));
    __m256i sum = acc[0];
    for (int k = 1; k < 8; ++k) sum = _mm256_add_epi32(sum, acc[k]);
    alignas(32) std::int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
    return static_cast<std::uint64_t>(lanes[0]) + iterations * 8 * 16;
}

// One run of the peak loop on every thread, in int8 multiply-adds per second.
inline double peakMacsPerSecond(int threads) {
    const bool vnni = __builtin_cpu_supports("avx512vnni");
    const std::uint64_t iterations = 20'000'000;
    std::vector<std::uint64_t> sink(threads);
    const double seconds = bench::best_seconds(1, [&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] { sink[t] = vnni ? peakVnni(iterations) : peakAvx2(iterations); });
        for (auto& w : workers) w.join();
    });
    const double per_iteration = vnni ? 8.0 * 64 : 8.0 * 16;
    return threads * static_cast<double>(iterations) * per_iteration / seconds;
}

}  // namespace keel_bench
