// The headline figure: decode and prefill speed of llama-shaped models with
// random 4-bit weights (affine, group 64) through the native forward, against
// (a) the bandwidth bound, the bytes a decode step reads (the weights and
// the cache rows it attends) over the read bandwidth measured in the same
// round, and (b) llama.cpp running the same
// shapes as Q4_0 GGUF files through the shim, at its best: every set-up of
// thread pool, flash attention and micro-batch is measured and the fastest
// counts. Native and llama.cpp figures alternate within each round, and every
// figure is reported as the median of the rounds with their range, beside
// the load average at each round's start and the share of the cores' time
// that the host of a virtual machine took during each round (steal).
//
//   bench_decode                         both shapes, 3 rounds
//   bench_decode small                   only the 0.37 B shape (or "large")
//   bench_decode small native            only the native figures (for profiling)
//   bench_decode small llama             only llama.cpp
//   bench_decode large ladder            native decode with the async-eval ladder on "auto" against off
//   bench_decode large ahead             native decode with the pool's read-ahead on against off
//   bench_decode small steps             the spread of single native decode steps
//   bench_decode large split             a native decode step split into its weight products and the rest
//   bench_decode large nodes             a native decode step by kind of graph node (for profiling)
//   bench_decode small growth 0 5 0 4096 native decode through one growth of the cache after 4,096 tokens
//   bench_decode small prefill           only native prefill (for profiling)
//   bench_decode small prefill 0 3 512   only native prefill of 512 tokens, 3 rounds
//   bench_decode all all 8               both engines limited to 8 threads (default: every core)
//   bench_decode all all 0 5             5 rounds
//   bench_decode small native 0 5 0 4096 decode after a prompt of 4,096 tokens (default 512)
//   bench_decode small kv 0 5 0 4096     native decode over the dense, 8-bit and 4-bit caches,
//                                        alternated round by round
//   bench_decode small kv4-nodes 0 1 0 4096
//                                        any native part over a quantized cache (kv4-, kv8-,
//                                        turbo2-), read as under --kv-attn-mode fused
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../mx/bandwidth.h"
#include "generate/kv_serving.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "peer_engines.h"
#include "products.h"
#include "../load_average.h"
#include "../median.h"
#include "../node_times.h"

namespace {

using namespace bench;

// Best read bandwidth (bytes per second) of a few passes of `bytes` each.
double measureBandwidth(bench::BandwidthProbe& probe, double bytes, int passes = 5) {
    double best = 0;
    for (int i = 0; i < passes; ++i) best = std::max(best, probe.pass(bytes));
    return best;
}

// The caches a decode may run over: the served --kv-quant words.
struct KvChoice {
    const char* name;
    kv_quant::Options opts;
};
constexpr KvChoice kKvChoices[] = {
    {"dense", {}},
    {"kv8", {64, kv_quant::Scheme::affine, 8}},
    {"kv4", {64, kv_quant::Scheme::affine, 4}},
    {"turbo2", {64, kv_quant::Scheme::turboquant_2, 2}},
};

// Decode over `choice`'s cache, read in place as under --kv-attn-mode fused
// (the default "auto" takes the in-place reader only from prompts of 8,192
// tokens): a cache shorter than VANTOR_KV_ATTN_MIN_TK (1,024 unless set) is
// still dequantized for each step.
void useKvCache(Native& native, const KvChoice& choice) {
    const generate::KvServing served{choice.opts, generate::KvAttnMode::fused};
    native.setKvCache(choice.opts, generate::fusedKvAttention(served, {}, 0));
}

// The cache every native part but "kv" decodes over: the part's prefix
// ("kv4-nodes"), dense without one.
KvChoice g_cache = kKvChoices[0];

Native nativeFor(const Shape& s) {
    Native native(s);
    useKvCache(native, g_cache);
    return native;
}

// ---- the rounds ----

struct Figures {
    Series native_decode, llama_decode, decode_ratio, bound, share, load, stolen;
    std::map<int, Series> native_prefill, llama_prefill, prefill_ratio;
    std::map<std::string, Series> per_setup;  // llama.cpp, each set-up's figures
};

// The fastest set-up's rate of a round, recording every set-up's.
template <class Measure>
double bestOf(Figures& f, const std::string& what, bool decode, Measure&& measure) {
    double best = 0;
    for (std::size_t u = 0; u < std::size(kSetUps); ++u) {
        if (decode && !kSetUps[u].for_decode) continue;
        const double rate = measure(u);
        f.per_setup[what + ", " + kSetUps[u].name].add(rate);
        best = std::max(best, rate);
    }
    return best;
}

// Native decode steps only, for profiling: the spread of single steps.
void runSteps(const Shape& s, int rounds, int context) {
    Native native = nativeFor(s);
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> t = native.decodeStepSeconds(256, context);
        const double first = t[0];
        std::sort(t.begin(), t.end());
        // Steps far slower than the median: a thread of the pool held up
        // (another process on its core) or the step's graph recorded anew.
        const auto slow = std::count_if(t.begin(), t.end(), [&](double x) { return x > 3 * t[t.size() / 2]; });
        const auto ms = [&](double q) { return 1e3 * t[static_cast<std::size_t>(q * (t.size() - 1))]; };
        std::printf("%s decode steps: min %.2f, p10 %.2f, median %.2f, p90 %.2f, max %.2f ms; first %.2f ms; "
                    "%ld of %zu over 3 x the median\n",
                    s.name, ms(0), ms(0.1), ms(0.5), ms(0.9), ms(1), 1e3 * first, static_cast<long>(slow), t.size());
    }
    std::fflush(stdout);
}

// Native decode steps by kind of graph node, for profiling: 256 steps from
// `context`, once.
void runNodeTimes(const Shape& s, int context) {
    Native native = nativeFor(s);
    std::vector<mx::NodeTime> by_kind;
    const std::vector<double> t = native.decodeStepSeconds(256, context, &by_kind);
    // The nodes whose inputs grow with the cache a step: one row a kind.
    for (const char* grows : {"qkv_attn_dec ", "dequantize ", "slice_update ", "slice "})
        by_kind = benchsupport::foldKinds(by_kind, grows);
    std::printf("%s native decode at context %d, %zu steps:\n", s.name, context, t.size());
    benchsupport::printNodeTimes(by_kind, static_cast<int>(t.size()), benchsupport::median(t));
    std::fflush(stdout);
}

// Native decode with a setting off against on, alternating within each
// round: the rates of each and the per-round ratio on / off.
struct OffOn {
    Series off, on, ratio;
};
template <class Set>
OffOn alternate(Native& native, int rounds, Set&& set) {
    OffOn f;
    for (int r = 0; r < rounds; ++r) {
        set(false);
        const double off = native.decode();
        set(true);
        const double on = native.decode();
        f.off.add(off);
        f.on.add(on);
        f.ratio.add(on / off);
        std::printf("  round %d (load average %.1f): off %.1f, on %.1f tok/s\n", r + 1, benchsupport::loadAverage(),
                    off, on);
    }
    return f;
}

// The async-eval ladder on "auto" (every 8th layer) against off.
void runLadder(const Shape& s, int rounds) {
    Native native = nativeFor(s);
    const OffOn f = alternate(native, rounds, [&](bool on) { native.setLadder(on ? 8 : 0); });
    std::printf("%s native decode (%d rounds): ladder off %s, auto %s tok/s; auto / off %s (target >= 1.0)\n", s.name,
                rounds, f.off.text().c_str(), f.on.text().c_str(), f.ratio.text("%.2f").c_str());
    std::fflush(stdout);
}

// The pool's read-ahead on against off.
void runReadAhead(const Shape& s, int rounds) {
    Native native = nativeFor(s);
    const OffOn f = alternate(native, rounds, [](bool on) { mx::cpu::set_read_ahead(on); });
    std::printf("%s native decode (%d rounds): read-ahead off %s, on %s tok/s; on / off %s\n", s.name, rounds,
                f.off.text().c_str(), f.on.text().c_str(), f.ratio.text("%.3f").c_str());
    std::fflush(stdout);
}

// A native decode step at `context` split into the time of its
// weight products alone (Products) and the rest, beside the bounds over the
// read bandwidth: the weights' bytes for the products, the step's (weights
// and cache rows) for the step, round by round.
void runSplit(const Shape& s, int rounds, int context, bench::BandwidthProbe& probe) {
    Native native = nativeFor(s);
    Products products(s);
    Series step, reads, bound, read_share, step_share, one_thread;
    for (int r = 0; r < rounds; ++r) {
        const double load = benchsupport::loadAverage();
        const double step_ms = 1e3 / native.decode(context);
        const double reads_ms = 1e3 * products.seconds();
        one_thread.add(products.bytes() / products.oneThreadSeconds() / 1e9);
        const double bandwidth = measureBandwidth(probe, native.stepBytes());
        const double weights_ms = 1e3 * native.weightBytes() / bandwidth, bound_ms = 1e3 * native.stepBytes() / bandwidth;
        step.add(step_ms);
        reads.add(reads_ms);
        bound.add(bound_ms);
        read_share.add(100.0 * weights_ms / reads_ms);
        step_share.add(100.0 * bound_ms / step_ms);
        std::printf("  round %d (load average %.1f): step %.2f ms, products %.2f ms, bound %.2f ms (weights %.2f)\n",
                    r + 1, load, step_ms, reads_ms, bound_ms, weights_ms);
    }
    std::printf("%s native decode at context %d (%d rounds; ms, median [min-max]): step %s, its weight products "
                "alone %s (%.0f MB), the rest %.2f; bound %s (with %.0f MB of cache rows); products at %s %% of the "
                "read bandwidth, the step at %s %%\n",
                s.name, context, rounds, step.text("%.2f").c_str(), reads.text("%.2f").c_str(), products.bytes() / 1e6,
                step.median() - reads.median(), bound.text("%.2f").c_str(), native.cacheBytes() / 1e6,
                read_share.text("%.0f").c_str(), step_share.text("%.0f").c_str());
    std::printf("  the products on one thread: %s GB/s of its processor time\n\n", one_thread.text().c_str());
    std::fflush(stdout);
}

// Native decode through one growth of the cache's storage: every step from
// the one that grows it to the last before the next growth, round by round
// (the plain decode figure's 32 steps hold no growth at 4,096). Prints the
// growing step, the median step and what the growth costs a token averaged
// over the period (the growing step's excess over the median, over the
// period's steps), beside the rate over the whole period.
void runGrowth(const Shape& s, int rounds, int context) {
    Native native = nativeFor(s);
    Series grow_ms, median_ms, per_token_ms, rate;
    for (int r = 0; r < rounds; ++r) {
        const double load = benchsupport::loadAverage();
        const Native::GrowthSteps g = native.growthPeriod(context);
        double total = 0, growing = 0;
        for (std::size_t i = 0; i < g.seconds.size(); ++i) {
            total += g.seconds[i];
            if (g.grew[i]) growing += g.seconds[i];
        }
        const double median = benchsupport::median(g.seconds);
        const auto n = static_cast<double>(g.seconds.size());
        grow_ms.add(1e3 * growing);
        median_ms.add(1e3 * median);
        per_token_ms.add(1e3 * (growing - median) / n);
        rate.add(n / total);
        std::printf("  round %d (load average %.1f): %zu steps, growing step %.2f ms, median %.2f ms, "
                    "%.1f tok/s over the period\n",
                    r + 1, load, g.seconds.size(), 1e3 * growing, 1e3 * median, n / total);
    }
    std::printf("%s native decode through a growth after a prompt of %d (%d rounds; median [min-max]): growing step "
                "%s ms, median step %s ms, the growth %s ms a token, %s tok/s over the "
                "period\n\n",
                s.name, context, rounds, grow_ms.text("%.2f").c_str(), median_ms.text("%.2f").c_str(),
                per_token_ms.text("%.3f").c_str(), rate.text().c_str());
    std::fflush(stdout);
}

// Native decode over each cache in turn within every round: the rates, the
// bound over each cache's bytes and the share of it, and each quantized
// rate over the dense one of the same round.
void runKvCaches(const Shape& s, int rounds, int context, bench::BandwidthProbe& probe) {
    Native native(s);
    constexpr std::size_t n = std::size(kKvChoices);
    Series rate[n], share[n], ratio[n];
    double bytes[n] = {};
    for (int r = 0; r < rounds; ++r) {
        std::printf("  round %d (load average %.1f):", r + 1, benchsupport::loadAverage());
        double dense = 0;
        for (std::size_t i = 0; i < n; ++i) {
            useKvCache(native, kKvChoices[i]);
            const double ours = native.decode(context);
            bytes[i] = native.stepBytes();
            const double bound = measureBandwidth(probe, bytes[i]) / bytes[i];
            if (i == 0) dense = ours;
            rate[i].add(ours);
            share[i].add(100.0 * ours / bound);
            ratio[i].add(ours / dense);
            std::printf(" %s %.1f tok/s (%.0f %%)", kKvChoices[i].name, ours, 100.0 * ours / bound);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("%s native decode at context %d over each cache (%d rounds; median [min-max]):\n", s.name, context,
                rounds);
    for (std::size_t i = 0; i < n; ++i)
        std::printf("  %-6s %s tok/s, %s %% of the bound (%.0f MB a step with the cache rows), %s of dense\n",
                    kKvChoices[i].name, rate[i].text().c_str(), share[i].text("%.0f").c_str(), bytes[i] / 1e6,
                    ratio[i].text("%.2f").c_str());
    std::printf("\n");
    std::fflush(stdout);
}

// Native prefill only, for profiling.
void runPrefill(const Shape& s, int rounds, int length) {
    Native native(s);
    for (int n : kPrefillLengths) {
        if (length > 0 && n != length) continue;
        Series rate;
        for (int r = 0; r < rounds; ++r) rate.add(native.prefill(n));
        std::printf("%s native 4-bit prefill %d: %s tok/s\n", s.name, n, rate.text("%.0f").c_str());
    }
    std::fflush(stdout);
}

void runShape(const Shape& s, const std::string& part, int threads, int rounds, int length, int context,
              bench::BandwidthProbe& probe) {
    if (part == "kv") return runKvCaches(s, rounds, context, probe);
    if (part == "steps") return runSteps(s, rounds, context);
    if (part == "prefill") return runPrefill(s, rounds, length);
    if (part == "ladder") return runLadder(s, rounds);
    if (part == "ahead") return runReadAhead(s, rounds);
    if (part == "split") return runSplit(s, rounds, context, probe);
    if (part == "nodes") return runNodeTimes(s, context);
    if (part == "growth") return runGrowth(s, rounds, context);
    const bool native_on = part != "llama", llama_on = part != "native";
    std::unique_ptr<Native> native = native_on ? std::make_unique<Native>(s) : nullptr;
    if (native) useKvCache(*native, g_cache);
    std::unique_ptr<Llama> llama = llama_on ? std::make_unique<Llama>(s, threads, kSetUps, std::max(2560, context + kDecodeSteps + 16)) : nullptr;
    Figures f;
    for (int r = 0; r < rounds; ++r) {
        double ours = 0, theirs = 0;
        f.load.add(benchsupport::loadAverage());
        const benchsupport::CoreTimes cores_before = benchsupport::CoreTimes::now();
        if (native) {
            ours = native->decode(context);
            f.native_decode.add(ours);
            const double bytes = native->stepBytes();
            const double bound = measureBandwidth(probe, bytes) / bytes;
            f.bound.add(bound);
            f.share.add(100.0 * ours / bound);
        }
        if (llama) f.llama_decode.add(theirs = bestOf(f, "decode", true, [&](std::size_t u) { return llama->decode(u, context); }));
        if (native && llama) f.decode_ratio.add(ours / theirs);
        for (int n : kPrefillLengths) {
            if (native) f.native_prefill[n].add(ours = native->prefill(n));
            if (llama)
                f.llama_prefill[n].add(theirs = bestOf(f, "prefill " + std::to_string(n), false,
                                                       [&](std::size_t u) { return llama->prefill(u, n); }));
            if (native && llama) f.prefill_ratio[n].add(ours / theirs);
        }
        f.stolen.add(benchsupport::stolenPercent(cores_before, benchsupport::CoreTimes::now()));
        std::fprintf(stderr, "%s: round %d of %d done\n", s.name, r + 1, rounds);
    }

    std::printf("%s (%d rounds, median [min-max]; tokens per second)\n", s.name, rounds);
    std::printf("  load average at the start of a round %s; the host took %s %% of the cores' time during a round\n",
                f.load.text("%.1f").c_str(), f.stolen.text("%.0f").c_str());
    if (native) {
        std::printf("  native 4-bit decode at context %d over the %s cache: %s; bound %s (weights %.0f MB and cache "
                    "rows %.0f MB a token over the read bandwidth of the same round): %s %% of the bound\n",
                    context, g_cache.name, f.native_decode.text().c_str(), f.bound.text().c_str(), native->weightBytes() / 1e6,
                    native->cacheBytes() / 1e6, f.share.text("%.0f").c_str());
        for (int n : kPrefillLengths)
            std::printf("  native 4-bit prefill %d: %s\n", n, f.native_prefill[n].text("%.0f").c_str());
    }
    if (llama) {
        for (const auto& [name, series] : f.per_setup)
            std::printf("  llama.cpp Q4_0 %s: %s\n", name.c_str(), series.text("%.1f").c_str());
        std::printf("  llama.cpp at its best: decode %s", f.llama_decode.text().c_str());
        for (int n : kPrefillLengths) std::printf(", prefill %d %s", n, f.llama_prefill[n].text("%.0f").c_str());
        std::printf("\n");
    }
    if (native && llama) {
        std::printf("  ours / llama.cpp at its best (per round): decode %s", f.decode_ratio.text("%.2f").c_str());
        for (int n : kPrefillLengths) std::printf(", prefill %d %s", n, f.prefill_ratio[n].text("%.2f").c_str());
        std::printf(" (target >= 1.2)\n");
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const Shape shapes[] = {
        {"0.37B", 1024, 24, 2816, 16, 16},
        {"1.3B", 2048, 24, 5632, 16, 8},
    };
    const std::string only = argc > 1 ? argv[1] : "";
    std::string part = argc > 2 ? argv[2] : "";
    for (const KvChoice& c : kKvChoices)
        if (part.starts_with(std::string(c.name) + "-")) {
            g_cache = c;
            part = part.substr(std::string(c.name).size() + 1);
        }
    const int asked = argc > 3 ? std::atoi(argv[3]) : 0;
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    const int length = argc > 5 ? std::atoi(argv[5]) : 0;
    const int context = argc > 6 ? std::max(1, std::atoi(argv[6])) : kContext;
    // Every core for the array runtime; llama.cpp takes its own default
    // (every physical core) unless a count is given.
    const int threads = asked > 0 ? asked : static_cast<int>(std::thread::hardware_concurrency());
    mx::cpu::set_thread_count(threads);
    std::printf("threads: array runtime %d, llama.cpp %d\n", threads, asked > 0 ? asked : vantor_llama_physical_cores());
    bench::BandwidthProbe probe;
    for (const Shape& s : shapes) {
        if ((only == "small" && s.hidden != 1024) || (only == "large" && s.hidden != 2048)) continue;
        runShape(s, part, asked, rounds, length, context, probe);
    }
    return 0;
}
