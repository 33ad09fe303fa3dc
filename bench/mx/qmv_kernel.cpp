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
//   bench_qmv_kernel [rounds=200] [bits=4]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "simd/simd.h"

namespace {

constexpr int kMaxRows = 16;
constexpr int kGroup = 64;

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

void shape(int n, int k, int bits, int rounds) {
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
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int bits = argc > 2 && std::atoi(argv[2]) == 8 ? 8 : 4;
    std::printf("kernels: %s, one thread, best of %d rounds\n", mx::simd::kernels().name, rounds);
    const int shapes[][2] = {{256, 2048}, {256, 5632}, {2048, 2048}, {2048, 5632}};
    for (const auto& s : shapes) shape(s[0], s[1], bits, s[0] > 256 ? std::max(1, rounds / 4) : rounds);
    return 0;
}
