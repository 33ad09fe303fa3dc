// The 4-bit products of one DeepSeek-V4 decode step at the serving shape of
// bench_dsv4_forward (hidden 2,048, 64 experts of width 256, 6 a token,
// group 32, bfloat16 scales and biases), each against the read bandwidth
// measured in the same run: the gathered gate and up pair of the token's
// experts, their gathered down product, and the one-row products of the
// attention and the shared expert. Each product reads its own copies of the
// weights, cycled so that none is still in the last-level cache when its
// turn comes, with other experts picked each time; the figure is the median
// time of the rounds and the bytes read per second at that time.
//
//   bench_expert_products [rounds] [threads]
//     rounds: products timed per figure (default 200)
//     threads: the array runtime's threads (default or 0: every core)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../load_average.h"
#include "../median.h"
#include "bandwidth.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "random_weight.h"

namespace {

constexpr int kGroup = 32, kBits = 4, kExperts = 64, kTopK = 6, kHidden = 2048, kWidth = 256;
// Copies of every weight: enough that one product's bytes are out of the
// last-level cache when its copy comes round again.
constexpr int kCopies = 4;

// A stack of `experts` quantized matrices [experts, n, k] as one weight.
bench::QuantWeight expertStack(int experts, int n, int k, unsigned seed) {
    bench::QuantWeight flat = bench::random_weight(experts * n, k, kBits, kGroup, seed);
    const mx::Shape words{experts, n, k * kBits / 32}, groups{experts, n, k / kGroup};
    bench::QuantWeight q{mx::reshape(flat.w, words), mx::reshape(flat.scales, groups),
                         mx::reshape(flat.biases, groups), flat.bytes};
    mx::eval({q.w, q.scales, q.biases});
    return q;
}

// The experts of one token: kTopK distinct ones.
mx::array pickExperts(std::mt19937& gen) {
    std::vector<std::uint32_t> picked;
    std::uniform_int_distribution<std::uint32_t> any(0, kExperts - 1);
    while (picked.size() < kTopK) {
        const std::uint32_t e = any(gen);
        if (std::find(picked.begin(), picked.end(), e) == picked.end()) picked.push_back(e);
    }
    return mx::array(picked.data(), {kTopK});
}

mx::array rowIndices(std::uint32_t step) {
    std::vector<std::uint32_t> rows(kTopK);
    for (int i = 0; i < kTopK; ++i) rows[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(i) * step;
    return mx::array(rows.data(), {kTopK});
}

double secondsOf(const std::function<mx::array()>& product) {
    const auto start = std::chrono::steady_clock::now();
    product().eval();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Prints the median of `rounds` timed products (copy i % kCopies each time)
// and its read rate against the probe's.
void report(const char* name, int rounds, double bytes, double bandwidth,
            const std::function<mx::array(int)>& product) {
    for (int i = 0; i < kCopies; ++i) product(i).eval();
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) times.push_back(secondsOf([&] { return product(i % kCopies); }));
    const double t = benchsupport::median(times);
    std::printf("  %-44s %8.1f us  %6.1f GB/s  %.2f of the probe\n", name, t * 1e6, bytes / t / 1e9,
                bytes / t / bandwidth);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 200);
    if (argc > 2) mx::cpu::set_thread_count(std::atoi(argv[2]));
    std::vector<bench::QuantWeight> gate, up, down, wq_b, wo_b, shared_down, wq_a;
    for (int c = 0; c < kCopies; ++c) {
        const auto seed = static_cast<unsigned>(c * 16);
        gate.push_back(expertStack(kExperts, kWidth, kHidden, seed + 1));
        up.push_back(expertStack(kExperts, kWidth, kHidden, seed + 2));
        down.push_back(expertStack(kExperts, kHidden, kWidth, seed + 3));
        wq_b.push_back(bench::random_weight(2048, 512, kBits, kGroup, seed + 4));
        wo_b.push_back(bench::random_weight(2048, 1024, kBits, kGroup, seed + 5));
        shared_down.push_back(bench::random_weight(2048, 256, kBits, kGroup, seed + 6));
        wq_a.push_back(bench::random_weight(640, 2048, kBits, kGroup, seed + 7));
    }
    std::mt19937 gen(5);
    const mx::array x = mx::astype(mx::random::normal({1, 1, kHidden}), mx::bfloat16);
    const mx::array h = mx::astype(mx::random::normal({kTopK, 1, kWidth}), mx::bfloat16);
    mx::eval({x, h});
    const mx::array token_row = rowIndices(0), own_rows = rowIndices(1);
    const double share = static_cast<double>(kTopK) / kExperts;

    bench::BandwidthProbe probe;
    double bandwidth = 0;
    for (int i = 0; i < 4; ++i) bandwidth = std::max(bandwidth, probe.pass(256.0 * 1024 * 1024));
    const benchsupport::CoreTimes before = benchsupport::CoreTimes::now();
    std::printf("4-bit products of a decode step: %d threads, load %.1f, probe %.1f GB/s\n", mx::cpu::thread_count(),
                benchsupport::loadAverage(), bandwidth / 1e9);
    report("gathered gate and up [6 of 64 x 2 x 256 x 2048]", rounds, share * (gate[0].bytes + up[0].bytes), bandwidth,
           [&](int c) {
               const bench::QuantWeight &g = gate[static_cast<std::size_t>(c)], &u = up[static_cast<std::size_t>(c)];
               return mx::gather_qmm_pair(x, g.w, g.scales, g.biases, u.w, u.scales, u.biases, token_row,
                                          pickExperts(gen), kGroup, kBits);
           });
    report("gathered down [6 of 64 x 2048 x 256]", rounds, share * down[0].bytes, bandwidth, [&](int c) {
        const bench::QuantWeight& d = down[static_cast<std::size_t>(c)];
        return mx::gather_qmm(h, d.w, d.scales, d.biases, own_rows, pickExperts(gen), true, kGroup, kBits);
    });
    const mx::array x512 = mx::astype(mx::random::normal({1, 512}), mx::bfloat16);
    const mx::array x1024 = mx::astype(mx::random::normal({1, 1024}), mx::bfloat16);
    const mx::array x256 = mx::astype(mx::random::normal({1, 256}), mx::bfloat16);
    const mx::array x2048 = mx::reshape(x, {1, kHidden});
    mx::eval({x512, x1024, x256});
    struct OneRow {
        const char* name;
        const std::vector<bench::QuantWeight>& w;
        const mx::array& x;
    };
    for (const OneRow& p : {OneRow{"one row [2048 x 512]", wq_b, x512}, OneRow{"one row [2048 x 1024]", wo_b, x1024},
                            OneRow{"one row [2048 x 256]", shared_down, x256},
                            OneRow{"one row [640 x 2048]", wq_a, x2048}})
        report(p.name, rounds, p.w[0].bytes, bandwidth, [&](int c) {
            const bench::QuantWeight& w = p.w[static_cast<std::size_t>(c)];
            return mx::quantized_matmul(p.x, w.w, w.scales, w.biases, true, kGroup, kBits);
        });
    std::printf("the host took %.0f %% of the cores' time meanwhile; load %.1f after\n",
                benchsupport::stolenPercent(before, benchsupport::CoreTimes::now()), benchsupport::loadAverage());
    return 0;
}
