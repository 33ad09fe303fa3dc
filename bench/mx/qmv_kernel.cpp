// The few-row quantized kernel alone (simd::kernels().qmv, or qmv_bf16 for
// bfloat16 rows), on the calling thread, with no graph, conversion or thread
// pool around it: M rows already in the kernel's order (M = 1 .. 32: a
// verify pass's 2-8 rows, a batched decode step's 16, and around them) times a
// 4- or 8-bit affine weight (group 64, bf16 scales and biases), against the
// one-row product of the same weight. The M values are timed in turn,
// round after round, so a change in the machine's load weighs on all of
// them; the figure is the best of the rounds. The weight sizes put it in L2 ([256 x k]) or in L3
// ([2048 x k]), so the figures show the arithmetic and the cache reads, not
// memory. Before timing, every row of the 32-row product is checked to have
// the bits of its own one-row product, so a change of scheduling that
// breaks that shows here at once.
//
// With AVX-512 kernels, the floor beside each shape is the time that the
// arithmetic alone takes per activation row on this core (independent
// chains, operands in registers), as a fraction of the one-row product: n x k
// / 16 512-bit multiply-adds, or for qmv_bf16 n x k / 32 bfloat16 dot
// products. No scheduling of the M-row product can go below it.
//
//   bench_qmv_kernel [rounds=200] [4|8|bf16|tiles]
//   (bf16: 4-bit weights, qmv_bf16; tiles: the same on the matrix tiles,
//   qmv_bf16_tiles, whose floor is not shown)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "simd/simd.h"
#include "vector_ops.h"
#include "weight_gemm.h"

namespace {

constexpr int kMaxRows = 32;
// The row counts timed, one row first.
constexpr int kRows[] = {1, 2, 3, 4, 5, 6, 8, 12, 16, 24, 32};
constexpr int kGroup = 64;
// Steps of the timed instruction chains behind the floor.
constexpr long kOpSteps = 20'000'000;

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

// The activation rows: floats in pair order, and for qmv_bf16 the same
// values (rounded to bfloat16) as words in dot order.
struct Rows {
    std::vector<float> x;
    std::vector<std::uint16_t> words;
    // The words as the tiles take them, for each (first row, rows) timed or
    // checked, laid out as the library lays out a product's rows.
    std::map<std::pair<int, int>, std::vector<std::uint32_t>> pairs;
    bool bf16 = false;
    bool tiles = false;
};

mx::simd::QmvArgs args(const Weight& q, int n, int k, int bits, const Rows& rows, int r0, int m, float* y) {
    mx::simd::QmvArgs a;
    a.x = rows.x.data() + static_cast<std::size_t>(r0) * k;
    if (rows.bf16) a.x_words = rows.words.data() + static_cast<std::size_t>(r0) * k;
    if (rows.tiles) {
        a.x_pairs = rows.pairs.at({r0, m}).data();
        a.x_pairs_stride = m;
    }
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

void run(const mx::simd::QmvArgs& a, const Rows& x, int n) {
    const auto& kernels = mx::simd::kernels();
    (x.tiles ? kernels.qmv_bf16_tiles : x.bf16 ? kernels.qmv_bf16 : kernels.qmv)(a, 0, n);
}

// Rows of the kMaxRows-row product whose bits differ from the row's own
// one-row product.
long mismatches(const Weight& q, int n, int k, int bits, const Rows& x) {
    std::vector<float> many(static_cast<std::size_t>(kMaxRows) * n), one(n);
    run(args(q, n, k, bits, x, 0, kMaxRows, many.data()), x, n);
    long bad = 0;
    for (int r = 0; r < kMaxRows; ++r) {
        run(args(q, n, k, bits, x, r, 1, one.data()), x, n);
        bad += std::memcmp(one.data(), many.data() + static_cast<std::size_t>(r) * n, n * sizeof(float)) != 0;
    }
    return bad;
}

// op_seconds: the time of one instruction of the kernel's arithmetic, which
// takes `values_per_op` products (0: no floor shown).
void shape(int n, int k, int bits, bool bf16, bool tiles, int rounds, double op_seconds, int values_per_op) {
    const Weight q = randomWeight(n, k, bits);
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Rows x;
    x.bf16 = bf16;
    x.tiles = tiles;
    x.x.resize(static_cast<std::size_t>(kMaxRows) * k);
    std::vector<float> y(static_cast<std::size_t>(kMaxRows) * n);
    for (auto& v : x.x) v = mx::bf16_bits_to_float(mx::float_to_bf16_bits(dist(gen)));
    if (bf16) {
        x.words.resize(x.x.size());
        mx::simd::dot_order(x.x.data(), kMaxRows, k, x.words.data());
        for (int r0 = 0; tiles && r0 < kMaxRows; ++r0)
            for (int m = 1; r0 + m <= kMaxRows; ++m)
                if (r0 == 0 || m == 1)
                    x.pairs[{r0, m}] = mx::simd::tile_pairs(x.words.data() + static_cast<std::size_t>(r0) * k, m, k);
    }
    if (long bad = mismatches(q, n, k, bits, x)) {
        std::printf("[%d x %d] %d-bit: %ld rows differ from their one-row product\n", n, k, bits, bad);
        std::exit(1);
    }
    std::vector<double> best(kMaxRows + 1, 1e30);
    for (int round = 0; round < rounds; ++round)
        for (int m : kRows) {
            const auto start = std::chrono::steady_clock::now();
            run(args(q, n, k, bits, x, 0, m, y.data()), x, n);
            best[m] = std::min(best[m], std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    std::printf("[%d x %d] %d-bit%s, 1 row %.3f ms; M rows / 1 row:", n, k, bits,
                tiles ? " bf16 rows on the tiles" : bf16 ? " bf16 rows" : "",
                best[1] * 1e3);
    for (int m : kRows)
        if (m > 1) std::printf(" %d:%.2f", m, best[m] / best[1]);
    if (op_seconds > 0)
        std::printf("; arithmetic floor per row %.2f of 1 row",
                    static_cast<double>(n) * k / values_per_op * op_seconds / best[1]);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const std::string mode = argc > 2 ? argv[2] : "4";
    const int bits = mode == "8" ? 8 : 4;
    const bool tiles = mode == "tiles";
    const bool bf16 = mode == "bf16" || tiles;
    if (bf16 && !mx::simd::kernels().qmv_bf16) {
        std::printf("these kernels have no bfloat16 dot products\n");
        return 1;
    }
    if (tiles && (!mx::simd::kernels().qmv_bf16_tiles || !mx::detail::use_amx_tiles(true))) {
        std::printf("this processor has no bfloat16 matrix tiles\n");
        return 1;
    }
    const bool avx512 = mx::simd::kernels().isa == mx::simd::Isa::avx512 || mx::simd::kernels().isa == mx::simd::Isa::avx512_bf16;
    // The best of three measurements of the arithmetic's instruction.
    double op_seconds = 0;
    for (int i = 0; avx512 && !tiles && i < 3; ++i) {
        const double t = bf16 ? bench::seconds_per_dot(kOpSteps) : bench::seconds_per_fma(kOpSteps);
        op_seconds = i ? std::min(op_seconds, t) : t;
    }
    std::printf("kernels: %s, one thread, best of %d rounds", mx::simd::kernels().name, rounds);
    if (op_seconds > 0) std::printf(", %.3f ns per 512-bit %s", op_seconds * 1e9, bf16 ? "bfloat16 dot product" : "multiply-add");
    std::printf("\n");
    const int shapes[][2] = {{256, 2048}, {256, 5632}, {2048, 2048}, {2048, 5632}};
    for (const auto& s : shapes)
        shape(s[0], s[1], bits, bf16, tiles, s[0] > 256 ? std::max(1, rounds / 4) : rounds, op_seconds, bf16 ? 32 : 16);
    return 0;
}
