// The DSpark Markov head's fused bias-and-argmax on 16 pool threads over a
// Flash-sized vocabulary (129,280 Q8_0 rows of rank 256, 35 MB), in weight
// bytes per second against the read bandwidth over the same bytes in the
// same run (target >= 70 %). Runs of argmax passes and of bandwidth passes
// take turns, each pass on a fresh window of a 1 GiB buffer so nothing is
// still cached; the medians, spreads and the machine's load are printed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "../load_average.h"
#include "../median.h"
#include "bandwidth.h"
#include "keel/cpu/keel_dspark_markov.h"
#include "keel/cpu/keel_pool.h"
#include "q8_weight_pool.h"

namespace {

constexpr int kThreads = 16;
constexpr std::uint64_t kVocab = 129280, kRank = 256;
constexpr std::uint64_t kRowBytes = kRank / 32 * 34;
constexpr int kRounds = 20;
constexpr int kPassesPerRun = 4;
// Longer than either side's spinning, so the other side's threads sleep.
constexpr std::chrono::milliseconds kSettle{5};


double secondsOf(const auto& body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    keel_threads_set_option(kThreads);
    keel_threads_init();
    keel_bench::Q8WeightPool windows;
    bench::BandwidthProbe probe;
    std::vector<float> embedding(kRank), logits(kVocab);
    for (std::size_t i = 0; i < embedding.size(); ++i) embedding[i] = static_cast<float>(static_cast<int>(i % 17) - 8) * 0.125f;
    for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>(i % 1009) * 1e-3f;

    const double bytes = static_cast<double>(kVocab * kRowBytes);
    const double load_before = benchsupport::loadAverage();
    const benchsupport::CoreTimes times_before = benchsupport::CoreTimes::now();
    std::vector<double> rates, bandwidths, ratios;
    std::uint32_t token = 0;
    for (int r = 0; r < kRounds; ++r) {
        double rate = 0, bandwidth = 0;
        for (int p = 0; p < kPassesPerRun; ++p) {
            const keel_tensor w2 = windows.next(kRank, kVocab);
            const double s = secondsOf([&] {
                if (!dspark_markov_q8_0_argmax(&token, windows.model(), &w2, embedding.data(), logits.data()))
                    std::printf("the fused argmax declined\n");
            });
            rate = std::max(rate, bytes / s);
        }
        std::this_thread::sleep_for(kSettle);
        for (int p = 0; p < kPassesPerRun; ++p) bandwidth = std::max(bandwidth, probe.pass(bytes));
        std::this_thread::sleep_for(kSettle);
        rates.push_back(rate);
        bandwidths.push_back(bandwidth);
        ratios.push_back(rate / bandwidth);
    }
    const benchsupport::CoreTimes times_after = benchsupport::CoreTimes::now();
    const auto [rate_low, rate_high] = std::minmax_element(rates.begin(), rates.end());
    const auto [bw_low, bw_high] = std::minmax_element(bandwidths.begin(), bandwidths.end());
    const auto [ratio_low, ratio_high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("DSpark Markov argmax, %llu Q8_0 rows of rank %llu (%.1f MB) on %d threads, last token %u\n",
                static_cast<unsigned long long>(kVocab), static_cast<unsigned long long>(kRank), bytes / 1e6, kThreads, token);
    std::printf("  fused argmax %.2f GB/s [%.2f-%.2f], read bandwidth %.2f GB/s [%.2f-%.2f] (medians of %d rounds, best of %d "
                "passes a round)\n",
                benchsupport::median(rates) / 1e9, *rate_low / 1e9, *rate_high / 1e9, benchsupport::median(bandwidths) / 1e9, *bw_low / 1e9,
                *bw_high / 1e9, kRounds, kPassesPerRun);
    std::printf("  ratio %.2f [%.2f-%.2f] (target >= 0.70)\n", benchsupport::median(ratios), *ratio_low, *ratio_high);
    std::printf("  load average %.2f before, %.2f after; %.1f%% of the cores' time stolen\n", load_before,
                benchsupport::loadAverage(), benchsupport::stolenPercent(times_before, times_after));
    keel_threads_shutdown();
}
