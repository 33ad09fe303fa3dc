// One growth of a KV cache's storage on its own: the caches of the 0.37 B
// shape (24 layers of 16 key-value heads of 64), dense bfloat16 and 4-bit,
// filled to their capacity of 4,096 positions, then the one-token update of
// every layer that grows them to 5,120, beside the one-token update after
// it (no growth) as the anchor. Prints the load average with each round and
// the medians and spreads of both steps and of the growth's excess.
//
//   bench_kv_growth [rounds=7]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../load_average.h"
#include "../median.h"
#include "kv/kv_cache.h"
#include "mx/ops.h"
#include "mx/random.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kLayers = 24, kHeads = 16, kHeadDim = 64, kFilled = 4096;

double secondsSince(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
}

mx::array rows(int T, std::uint64_t seed) {
    mx::array a = mx::random::normal({1, kHeads, T, kHeadDim}, mx::bfloat16, 0.0f, 1.0f, mx::random::key(seed));
    a.eval();
    return a;
}

// Seconds of one token's update of every layer, the views built as a
// decode step builds them.
double stepSeconds(kv::KVCache& cache, const mx::array& k, const mx::array& v) {
    const auto t = clock_type::now();
    for (std::uint32_t layer = 0; layer < kLayers; ++layer) check(cache.update(layer, k, v, 0).has_value(), "update");
    return secondsSince(t);
}

struct Round {
    double growing, plain;
};

Round oneRound(const kv_quant::Options& opts, const mx::array& prompt, const mx::array& k, const mx::array& v) {
    auto made = kv::KVCache::initWithConfigAndHeadDim(kLayers, opts);
    check(made.has_value(), "init");
    kv::KVCache cache = std::move(*made);
    for (std::uint32_t layer = 0; layer < kLayers; ++layer)
        check(cache.update(layer, prompt, prompt, 0).has_value(), "prefill");
    check(cache.layers[0].capacity() == kFilled, "the prompt fills the capacity");
    Round r{};
    r.growing = stepSeconds(cache, k, v);
    check(cache.layers[0].capacity() > kFilled, "the step grows the cache");
    r.plain = stepSeconds(cache, k, v);
    return r;
}

std::string spread(const std::vector<double>& ms) {
    double lo = ms[0], hi = ms[0];
    for (double x : ms) lo = std::min(lo, x), hi = std::max(hi, x);
    char text[96];
    std::snprintf(text, sizeof text, "%.2f [%.2f-%.2f]", benchsupport::median(ms), lo, hi);
    return text;
}

void run(const char* name, const kv_quant::Options& opts, int rounds) {
    const mx::array prompt = rows(kFilled, 1), k = rows(1, 2), v = rows(1, 3);
    (void)oneRound(opts, prompt, k, v);  // warm the allocator's cache
    std::vector<double> growing, plain, excess;
    for (int i = 0; i < rounds; ++i) {
        const double load = benchsupport::loadAverage();
        const Round r = oneRound(opts, prompt, k, v);
        growing.push_back(1e3 * r.growing);
        plain.push_back(1e3 * r.plain);
        excess.push_back(1e3 * (r.growing - r.plain));
        std::printf("  %s round %d (load average %.1f): growing step %.2f ms, next step %.2f ms\n", name, i + 1, load,
                    1e3 * r.growing, 1e3 * r.plain);
    }
    std::printf("%s cache, %d layers grown from %d positions (%d rounds; median [min-max]): growing step %s ms, next "
                "step %s ms, the growth %s ms\n",
                name, kLayers, kFilled, rounds, spread(growing).c_str(), spread(plain).c_str(), spread(excess).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    run("dense", {}, rounds);
    run("4-bit", {64, kv_quant::Scheme::affine, 4}, rounds);
    return 0;
}
