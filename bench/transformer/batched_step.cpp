// One batched decode step of B sequences (one forward pass for all rows)
// against the same B sequences each taking its own decode step, on a
// llama-shaped model with random 4-bit weights: milliseconds per step and
// the aggregate tokens per second of both, and their ratio. Contexts are
// spread over 256..1,024 tokens as in the scheduler's batched decode bench,
// and over 64..256 tokens as a short chat (prompts and replies of 64..128
// tokens) has them; this one leaves out the scheduler, sampling and
// prefill, so the figure is the forward pass alone. Both variants alternate
// within each round and the best time of each is kept.
//
// "bound" is the ratio a step reading its bytes at a fixed rate would give:
// B single steps read the weights B times and each row's keys and values
// once, the batched step the weights once and every row's keys and values.
// Beside it, the arithmetic side: the step's weight products alone (B rows
// against every weight, bench/transformer/products.h), and the share of the
// cores' multiply-add peak (bench/mx/dot_peak.h, measured in each round)
// that the step's and the products' multiply-adds take at their times;
// then the products on one thread (its processor time) against one core's
// peak, the kernels' own rate whatever else holds the cores. And the
// memory side: the bytes the batched step reads (the weights once, every
// row's keys and values) over the read bandwidth probed in each round
// (bench/mx/bandwidth.h), the "read ms" no step can beat, beside the
// "arith ms" its products' multiply-adds take at the peak.
//
//   bench_batched_step [shape=1.3B|0.37B] [rows=1,4,8,16] [rounds=5] [threads=all] [only=batched|single|nodes]
//                      [contexts=256-1024,64-256]
//
// "only" runs one of the two variants (for profiling one of them); "nodes"
// prints the batched step by kind of graph node instead, over `rounds` steps
// after one untimed step (each row's attention over its own cache folded
// into one kind, whatever the rows' lengths).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_model.h"
#include "mx/kernel_support.h"
#include "products.h"
#include "random_weights.h"
#include "../mx/bandwidth.h"
#include "../mx/dot_peak.h"
#include "../load_average.h"
#include "../median.h"
#include "../node_times.h"

namespace {

using bench::clock_type;
using bench::secondsSince;

std::vector<int> parseList(const char* text) {
    std::vector<int> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::atoi(item.c_str()));
    return out;
}

// The prompt lengths of a cell: lo..hi tokens spread over the rows.
struct Contexts {
    int lo = 256, hi = 1024;
    int length(int i, int n) const { return n == 1 ? (lo + hi) / 2 : lo + (hi - lo) * i / (n - 1); }
};

std::vector<Contexts> parseContexts(const char* text) {
    std::vector<Contexts> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        Contexts c;
        if (std::sscanf(item.c_str(), "%d-%d", &c.lo, &c.hi) == 2 && 0 < c.lo && c.lo <= c.hi) out.push_back(c);
    }
    return out;
}

// Bytes one step reads beside the keys and values: every weight but the
// embedding table (of which it takes a row per token).
double weightBytes(const weight_map::WeightMap& map) {
    double bytes = 0;
    for (const auto& [name, a] : map.map)
        if (name.rfind("model.embed_tokens.", 0) != 0) bytes += static_cast<double>(a.nbytes());
    return bytes;
}

struct Row {
    kv::KVCache cache;
    std::int32_t token = 0;
};

// Row i of n: a cache filled with a prompt of the cell's length for it.
Row prefilledRow(transformer::Transformer& model, int i, int n, const Contexts& contexts) {
    Row row{*kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {}), 0};
    const int length = contexts.length(i, n);
    generate::TransformerForward seq(model, row.cache);
    mx::array logits = bench::forward(seq, bench::randomTokens(length, static_cast<int>(model.config.vocab_size), i + 1));
    mx::eval(logits);
    row.token = 7 + i;
    return row;
}

// B single decode steps, one after another.
double singleSteps(transformer::Transformer& model, std::vector<Row>& rows) {
    const auto t = clock_type::now();
    for (Row& r : rows) {
        generate::TransformerForward seq(model, r.cache);
        seq.syncPosition();
        mx::eval(bench::forward(seq, {r.token}));
    }
    return secondsSince(t);
}

double batchedStep(transformer::Transformer& model, std::vector<Row>& rows) {
    std::vector<std::uint32_t> tokens;
    std::vector<kv::KVCache*> caches;
    std::vector<std::int32_t> positions;
    for (Row& r : rows) {
        tokens.push_back(static_cast<std::uint32_t>(r.token));
        caches.push_back(&r.cache);
        positions.push_back(static_cast<std::int32_t>(r.cache.offset));
    }
    const auto t = clock_type::now();
    auto logits = model.forwardBatchedDecode(tokens, caches, positions);
    if (!logits) bench::die("batched forward", logits.error());
    mx::eval(*logits);
    return secondsSince(t);
}

// The batched step by kind of graph node, over `steps` steps.
void printBatchedNodes(transformer::Transformer& model, std::vector<Row>& rows, int steps) {
    batchedStep(model, rows);
    std::vector<double> seconds;
    mx::start_node_times();
    for (int i = 0; i < steps; ++i) seconds.push_back(batchedStep(model, rows));
    const std::vector<mx::NodeTime> kinds =
        benchsupport::foldKinds(mx::stop_node_times(), "scaled_dot_product_attention_rows ");
    benchsupport::printNodeTimes(kinds, steps, benchsupport::median(seconds));
}

}  // namespace

int main(int argc, char** argv) {
    const bench::LlamaShape shapes[] = {
        {"1.3B", 2048, 24, 5632, 16, 8},
        {"0.37B", 1024, 24, 2816, 16, 16},
    };
    const std::string name = argc > 1 ? argv[1] : "1.3B";
    const std::vector<int> counts = parseList(argc > 2 ? argv[2] : "1,4,8,16");
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    // Prompts are prefilled on every core; the steps run on `threads`.
    const int threads = argc > 4 ? std::atoi(argv[4]) : 0;
    const std::string only = argc > 5 ? argv[5] : "";
    const bool node_table = only == "nodes";
    const std::vector<Contexts> spreads = parseContexts(argc > 6 ? argv[6] : "256-1024,64-256");
    const bench::LlamaShape* shape = nullptr;
    for (const auto& s : shapes)
        if (name == s.name) shape = &s;
    if (shape == nullptr) {
        std::fprintf(stderr, "unknown shape %s\n", name.c_str());
        return 2;
    }
    auto loaded = bench::load(bench::llamaConfig(*shape), bench::llamaWeights(*shape));
    transformer::Transformer& model = loaded->model;
    const model::ModelConfig& c = model.config;
    const double weights = weightBytes(loaded->map);
    // Bytes of one position's bfloat16 keys and values over all layers.
    const double kv_bytes = 2.0 * 2.0 * c.num_hidden_layers * c.num_key_value_heads * c.head_dim;
    bench::Products products(*shape);
    bench::BandwidthProbe probe;
    const bench::Peak core = bench::multiplyAddPeak(1);
    const double core_peak = core.rate;
    std::printf("multiply-add peak of one core: %.1f G/s (%s)\n", core_peak / 1e9, bench::peakName(core.kind));
    for (const Contexts& contexts : spreads) {
        std::printf("%s shape, 4-bit affine g64, contexts %d..%d, %d threads, %s %d %s\n", shape->name, contexts.lo,
                    contexts.hi, threads > 0 ? threads : mx::cpu::thread_count(), node_table ? "over" : "best of",
                    rounds, node_table ? "steps" : "rounds");
        if (!node_table)
            std::printf("  %5s %14s %14s %12s %12s %7s %7s %6s %12s %9s %7s %7s %9s %8s\n", "rows", "batched ms", "single ms",
                        "batched t/s", "single t/s", "ratio", "bound", "load", "products ms", "peak G/s", "step %",
                        "prod %", "arith ms", "read ms");
        for (int n : counts) {
            std::vector<Row> rows;
            mx::cpu::set_thread_count(0);
            double positions = 0;
            for (int i = 0; i < n; ++i) {
                rows.push_back(prefilledRow(model, i, n, contexts));
                positions += contexts.length(i, n);
            }
            mx::cpu::set_thread_count(threads);
            const double load = benchsupport::loadAverage();
            if (node_table) {
                std::printf("%d rows (load %.1f): ", n, load);
                printBatchedNodes(model, rows, rounds);
                continue;
            }
            products.setRows(n);
            double batched = 1e30, single = 1e30, alone = 1e30, peak = 0, bandwidth = 0;
            const double step_bytes = weights + positions * kv_bytes;
            const int workers = mx::cpu::thread_count();
            for (int r = 0; r < rounds; ++r) {
                if (only != "single") batched = std::min(batched, batchedStep(model, rows));
                if (only != "batched") single = std::min(single, singleSteps(model, rows));
                if (only.empty()) {
                    alone = std::min(alone, products.seconds(1));
                    peak = std::max(peak, bench::multiplyAddPeak(workers, 1).rate);
                    bandwidth = std::max(bandwidth, probe.pass(step_bytes));
                }
            }
            const double bound = (n * weights + positions * kv_bytes) / step_bytes;
            const double work = products.multiplyAdds();
            if (only.empty()) {
                std::printf("  %5d %14.2f %14.2f %12.1f %12.1f %7.2f %7.2f %6.1f %12.2f %9.0f %7.1f %7.1f %9.2f %8.2f\n",
                            n, batched * 1e3, single * 1e3, n / batched, n / single, single / batched, bound, load,
                            alone * 1e3, peak / 1e9, 100 * work / peak / batched, 100 * work / peak / alone,
                            1e3 * work / peak, 1e3 * step_bytes / bandwidth);
                std::printf("        the products on one thread: %.1f %% of one core's peak\n",
                            100 * work / core_peak / products.oneThreadSeconds(1));
            }
            else
                std::printf("  %5d %14.2f (%s) load %.1f\n", n, std::min(batched, single) * 1e3, only.c_str(), load);
            std::fflush(stdout);
        }
    }
    return 0;
}
