// The few-row quantized kernel alone (simd::kernels().qmv), on the calling
// thread, with no graph, conversion or thread pool around it: M float rows
// already in pair order (M = 1 .. 16) times a 4- or 8-bit affine weight
// (group 64, bf16 scales and biases), against the one-row product of the
// same weight. The M values are timed in turn, round after round, so a
// change in the machine's load weighs on all of them; the figure is the
// best of the rounds. The weight sizes put it in L2 ([256 x k]) or in L3
// ([2048 x k]), so the figures show the arithmetic and the cache reads, not
// memory. Before timing, every row of the 16-row product is checked to have
// the bits of its own one-row product, so a change of scheduling that
// breaks that shows here at once.
//
// With AVX-512 kernels, the floor beside each shape is the time that M x n x
// k / 16 512-bit multiply-adds alone take on this core (independent chains,
// operands in registers), as a fraction of the one-row product: no
// scheduling of the M-row product can go below it.
//
//   bench_qmv_kernel [rounds=200] [bits=4]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <random>
#include <vector>

#include "simd/simd.h"

namespace {

constexpr int kMaxRows = 16;
constexpr int kGroup = 64;

// Seconds per 512-bit multiply-add when nothing else runs: ten
// independent chains, so latency does not bound them.
[[gnu::target("avx512f")]] double seconds_per_fma() {
    constexpr long kSteps = 20'000'000;
    __m512 a0 = _mm512_set1_ps(0), a1 = _mm512_set1_ps(1), a2 = _mm512_set1_ps(2), a3 = _mm512_set1_ps(3),
           a4 = _mm512_set1_ps(4), a5 = _mm512_set1_ps(5), a6 = _mm512_set1_ps(6), a7 = _mm512_set1_ps(7),
           a8 = _mm512_set1_ps(8), a9 = _mm512_set1_ps(9);
    const __m512 b = _mm512_set1_ps(0.999f), c = _mm512_set1_ps(0.001f);
    const auto start = std::chrono::steady_clock::now();
    for (long n = 0; n < kSteps; ++n) {
        a0 = _mm512_fmadd_ps(a0, b, c), a1 = _mm512_fmadd_ps(a1, b, c), a2 = _mm512_fmadd_ps(a2, b, c);
        a3 = _mm512_fmadd_ps(a3, b, c), a4 = _mm512_fmadd_ps(a4, b, c), a5 = _mm512_fmadd_ps(a5, b, c);
        a6 = _mm512_fmadd_ps(a6, b, c), a7 = _mm512_fmadd_ps(a7, b, c), a8 = _mm512_fmadd_ps(a8, b, c);
        a9 = _mm512_fmadd_ps(a9, b, c);
        asm volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4), "+v"(a5), "+v"(a6), "+v"(a7), "+v"(a8), "+v"(a9));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / (10.0 * kSteps);
}

struct Weight {
    std::vector<std::uint32_t> w;
    std::vector<std::uint16_t> scales, biases;
};

Weight randomWeight(int n, int k, int bits) {
    std::mt19937 gen(static_cast<unsigned>(n * 31 + k + bits));
    Weight q;
    q.w.resize(static_cast<std::size_t>(n) * k * bits / 32);
    for (auto& v : q.w) v = gen();
    // bf16 scales near 2^-7 and biases near -2^-7.
    q.scales.resize(static_cast<std::size_t>(n) * k / kGroup);
    q.biases.resize(q.scales.size());
    for (auto& v : q.scales) v = static_cast<std::uint16_t>(0x3c00 + (gen() & 0xff));
    for (auto& v : q.biases) v = static_cast<std::uint16_t>(0xbc00 + (gen() & 0xff));
    return q;
}

mx::simd::QmvArgs args(const Weight& q, int n, int k, int bits, const float* x, int m, float* y) {
    mx::simd::QmvArgs a;
    a.x = x;
    a.m = m;
    a.k = k;
    a.w = q.w.data();
    a.w_stride = k * bits / 32;
    a.scales = q.scales.data();
    a.biases = q.biases.data();
    a.s_stride = k / kGroup;
    a.scale_type = mx::simd::ScaleType::bf16;
    a.group = kGroup;
    a.format = bits == 4 ? mx::simd::QFormat::affine4 : mx::simd::QFormat::affine8;
    a.y = y;
    a.y_stride = n;
    a.x_in_pair_order = true;
    return a;
}

// Rows of the kMaxRows-row product whose bits differ from the row's own
// one-row product.
long mismatches(const Weight& q, int n, int k, int bits, const std::vector<float>& x) {
    std::vector<float> many(static_cast<std::size_t>(kMaxRows) * n), one(n);
    mx::simd::kernels().qmv(args(q, n, k, bits, x.data(), kMaxRows, many.data()), 0, n);
    long bad = 0;
    for (int r = 0; r < kMaxRows; ++r) {
        mx::simd::kernels().qmv(args(q, n, k, bits, x.data() + static_cast<std::size_t>(r) * k, 1, one.data()), 0, n);
        bad += std::memcmp(one.data(), many.data() + static_cast<std::size_t>(r) * n, n * sizeof(float)) != 0;
    }
    return bad;
}

void shape(int n, int k, int bits, int rounds, double fma_seconds) {
    const Weight q = randomWeight(n, k, bits);
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(kMaxRows) * k), y(static_cast<std::size_t>(kMaxRows) * n);
    for (auto& v : x) v = dist(gen);
    if (long bad = mismatches(q, n, k, bits, x)) {
        std::printf("[%d x %d] %d-bit: %ld rows differ from their one-row product\n", n, k, bits, bad);
        std::exit(1);
    }
    std::vector<double> best(kMaxRows + 1, 1e30);
    for (int round = 0; round < rounds; ++round)
        for (int m = 1; m <= kMaxRows; ++m) {
            const auto start = std::chrono::steady_clock::now();
            mx::simd::kernels().qmv(args(q, n, k, bits, x.data(), m, y.data()), 0, n);
            best[m] = std::min(best[m], std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    std::printf("[%d x %d] %d-bit, 1 row %.3f ms; M rows / 1 row:", n, k, bits, best[1] * 1e3);
    for (int m = 2; m <= kMaxRows; ++m) std::printf(" %d:%.2f", m, best[m] / best[1]);
    if (fma_seconds > 0)
        std::printf("; multiply-add floor per row %.2f of 1 row", static_cast<double>(n) * k / 16 * fma_seconds / best[1]);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int bits = argc > 2 && std::atoi(argv[2]) == 8 ? 8 : 4;
    const bool avx512 = mx::simd::kernels().isa == mx::simd::Isa::avx512 || mx::simd::kernels().isa == mx::simd::Isa::avx512_bf16;
    double fma_seconds = 0;
    for (int i = 0; avx512 && i < 3; ++i) fma_seconds = i ? std::min(fma_seconds, seconds_per_fma()) : seconds_per_fma();
    std::printf("kernels: %s, one thread, best of %d rounds", mx::simd::kernels().name, rounds);
    if (avx512) std::printf(", %.3f ns per 512-bit multiply-add", fma_seconds * 1e9);
    std::printf("\n");
    const int shapes[][2] = {{256, 2048}, {256, 5632}, {2048, 2048}, {2048, 5632}};
    for (const auto& s : shapes) shape(s[0], s[1], bits, s[0] > 256 ? std::max(1, rounds / 4) : rounds, fma_seconds);
    return 0;
}
