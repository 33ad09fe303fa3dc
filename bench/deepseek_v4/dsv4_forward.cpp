// A DeepSeek-V4 model of serving shape on the array runtime (hidden 2,048,
// 16 layers: two plain, then compress ratios 4 and 128 alternating; 64
// experts of width 256 with 6 per token; 4-bit): decode tokens/s against the
// bound of the bytes one step reads (the dense float32 wo_a and compressor
// projections included) at the read bandwidth measured in the same run, and
// a 512-token prefill against the runtime's float32 GEMM rate for its FLOPs,
// and, with two DSpark draft stages switched on over the same weights, a
// round of block 4 (draft, verification, commit) against one plain step.
//
//   bench_dsv4_forward [decode steps] [threads] [nodes | decode] [no-read-ahead]
//     decode steps: default 32, at least 1; also the DSpark rounds
//     threads: the array runtime's threads (default or 0: every core); how the
//     step time falls from 1 thread to all of them shows how much of it is
//     work the cores share and how much stays on the calling thread
//     nodes: also a table of the decode steps' time by kind of graph node
//     (operation and input shapes), with the worker-pool jobs each posted
//     decode: the decode figures alone (no prefill, GEMM or DSpark figure),
//     short rounds for alternating two builds
//     no-read-ahead: the worker pool's read-ahead of the few-row quantized
//     products' weights off, to show what it is worth to a step
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "../load_average.h"
#include "../node_times.h"
#include "../mx/bandwidth.h"
#include "bench_model.h"
#include "deepseek_v4/dsv4_model.h"
#include "kv/kv_cache.h"
#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "base/switches.h"
#include "deepseek_v4/dspark_round.h"
#include "deepseek_v4/forward_driver.h"
#include "transformer/dsv4_forward.h"

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) { bench::Dsv4BenchModel::fail("bench_dsv4_forward", what); }

double secondsSince(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

fixtures::Dsv4ModelShape benchShape() {
    fixtures::Dsv4ModelShape s;
    s.hidden = 2048;
    s.layers = 16;
    s.ratios = {0, 0};
    for (int i = 2; i < 16; ++i) s.ratios.push_back(i % 2 == 0 ? 4 : 128);
    s.heads = 16;
    s.head_dim = 128;
    s.rope_dim = 64;
    s.q_rank = 512;
    s.o_rank = 256;
    s.o_groups = 4;
    s.window = 128;
    s.index_heads = 8;
    s.index_dim = 64;
    s.index_topk = 64;
    s.experts = 64;
    s.top_k = 6;
    s.moe_width = 256;
    s.hash_layers = 0;
    s.stages = 2;
    s.ratios.insert(s.ratios.end(), {0, 0});
    s.block = 4;
    s.markov_rank = 32;
    s.target_layers = {7, 15};
    return s;
}

std::uint32_t argmaxOf(std::span<const float> row) {
    return static_cast<std::uint32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// Times `rounds` greedy DSpark rounds and as many plain steps after a
// 512-token prefill, on a model bound with its stages on.
void dsparkFigures(deepseek_v4::Dsv4Model& m, const std::vector<std::int32_t>& prompt, int rounds) {
    const std::vector<std::uint32_t> ids(prompt.begin(), prompt.end());
    auto state = deepseek_v4::newDecodeState(m.config, m.n_stages);
    if (!state) die("no decode state");
    auto last = deepseek_v4::extendState(m, *state, ids);
    if (!last) die("DSpark prefill failed");
    std::uint32_t t = argmaxOf(*last);
    const std::size_t vocab = m.config.vocab_size;
    std::uint64_t accepted = 0;
    const auto r = clock_type::now();
    for (int i = 0; i < rounds; ++i) {
        auto draft = deepseek_v4::dsparkDraft(m, *state, t);
        if (!draft) die("draft failed");
        auto round = deepseek_v4::dsparkBeginWith(m, *state, t, *draft);
        if (!round) die("verification failed");
        mx::array rows = mx::contiguous(round->logits);
        rows.eval();
        const std::span<const float> host(rows.data<float>(), rows.size());
        std::uint64_t a = 0;
        while (a < round->n && draft->tokens[a + 1] == argmaxOf(host.subspan(a * vocab, vocab))) ++a;
        const std::uint32_t next = argmaxOf(host.subspan(a * vocab, vocab));
        if (!deepseek_v4::dsparkFinish(*state, *round, a, next)) die("commit failed");
        accepted += a;
        t = next;
    }
    const double round_s = secondsSince(r) / rounds;
    const auto d = clock_type::now();
    for (int i = 0; i < rounds; ++i) {
        auto logits = deepseek_v4::decodeToken(m, *state, t);
        if (!logits) die("plain step failed");
        t = argmaxOf(*logits);
    }
    const double step_s = secondsSince(d) / rounds;
    std::printf("dspark block 4: round %.1f ms, plain step %.1f ms (stages on); round / step %.2f; %.2f drafts kept a "
                "round (random weights)\n",
                round_s * 1e3, step_s * 1e3, round_s / step_s, static_cast<double>(accepted) / rounds);
}

// Bytes and multiply-adds one token takes from a quantized linear map (a
// share of its rows for the routed experts).
struct Cost {
    double bytes = 0, macs = 0;
    void add(const deepseek_v4::Dsv4QuantLinear& q, double share = 1.0) {
        if (!q.weight.valid()) return;
        bytes += share * static_cast<double>(q.weight.nbytes() + q.scales.nbytes() +
                                             (q.biases.valid() ? q.biases.nbytes() : 0));
        macs += share * static_cast<double>(q.weight.size()) * 32.0 / q.bits;
    }
    void add(const mx::array& dense) {
        if (!dense.valid()) return;
        bytes += static_cast<double>(dense.nbytes());
        macs += static_cast<double>(dense.size());
    }
};

Cost stepCost(const deepseek_v4::Dsv4Model& m) {
    Cost c;
    const double share = static_cast<double>(m.config.num_experts_per_tok) / m.config.num_experts;
    for (std::size_t i = 0; i < m.config.num_hidden_layers; ++i) {
        const deepseek_v4::Dsv4Layer& b = m.globals.blocks[i];
        for (const deepseek_v4::Dsv4QuantLinear* q :
             {&b.wq_a, &b.wq_b, &b.wkv, &b.wo_b, &b.indexer.wq_b, &b.shared_w1, &b.shared_w2, &b.shared_w3})
            c.add(*q);
        for (const deepseek_v4::Dsv4QuantLinear* q : {&b.experts_w1, &b.experts_w2, &b.experts_w3}) c.add(*q, share);
        c.add(m.wo_a_dense[i]);
        c.add(m.layer_hosts[i].comp_in);
        c.add(m.layer_hosts[i].gate_t);
    }
    c.add(m.globals.head);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const int steps = std::max(1, argc > 1 ? std::atoi(argv[1]) : 32);
    if (argc > 2) mx::cpu::set_thread_count(std::atoi(argv[2]));
    const bool node_times = argc > 3 && std::string_view(argv[3]) == "nodes";
    const bool decode_only = argc > 3 && std::string_view(argv[3]) == "decode";
    const bool read_ahead = !(argc > 4 && std::string_view(argv[4]) == "no-read-ahead");
    mx::cpu::set_read_ahead(read_ahead);
    bench::Dsv4BenchModel bound("bench_dsv4_forward", benchShape());
    deepseek_v4::Dsv4Model& m = *bound.model;
    const int vocab = fixtures::dsv4VocabSize();
    std::vector<std::int32_t> prompt(512);
    for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::int32_t>((i * 131 + 7) % vocab);

    kv::KVCache warm;
    if (!transformer::forwardDsv4WithImpl(warm, mx::array(prompt.data(), {1, 64}), m)) die("warm-up failed");
    kv::KVCache cache;
    const auto p = clock_type::now();
    auto logits = transformer::forwardDsv4WithImpl(cache, mx::array(prompt.data(), {1, 512}), m);
    const double prefill_s = secondsSince(p);
    if (!logits) die("prefill failed");

    std::int32_t token = 3;
    const std::uint64_t recorded_before = mx::recorded_node_count(), jobs_before = mx::pool_job_count();
    if (node_times) mx::start_node_times();
    std::vector<double> step_s;
    const benchsupport::CoreTimes cores_before = benchsupport::CoreTimes::now();
    const auto d = clock_type::now();
    for (int i = 0; i < steps; ++i) {
        const auto s = clock_type::now();
        auto next = transformer::forwardDsv4WithImpl(cache, mx::array(&token, {1, 1}), m);
        if (!next) die("decode failed");
        token = static_cast<std::int32_t>(mx::argmax(mx::reshape(*next, {-1})).item<int>());
        step_s.push_back(secondsSince(s));
    }
    const double decode_s = secondsSince(d) / steps;
    const double stolen = benchsupport::stolenPercent(cores_before, benchsupport::CoreTimes::now());
    const double jobs_a_step = static_cast<double>(mx::pool_job_count() - jobs_before) / steps;
    const std::vector<mx::NodeTime> by_kind = node_times ? mx::stop_node_times() : std::vector<mx::NodeTime>{};
    // Other work on the machine stretches some steps: the median and the
    // fastest step show the step's own cost.
    std::sort(step_s.begin(), step_s.end());
    const double nodes_a_step = static_cast<double>(mx::recorded_node_count() - recorded_before) / steps;

    const Cost cost = stepCost(m);
    bench::BandwidthProbe probe;
    double bandwidth = 0;
    for (int i = 0; i < 4; ++i) bandwidth = std::max(bandwidth, probe.pass(256.0 * 1024 * 1024));
    const double bound_s = cost.bytes / bandwidth;

    mx::random::seed(1);
    const mx::array a = mx::random::normal({2048, 2048}), b = mx::random::normal({2048, 2048});
    mx::matmul(a, b).eval();
    const auto g = clock_type::now();
    for (int i = 0; i < 4; ++i) mx::matmul(a, b).eval();
    const double gemm_flops = 4 * 2.0 * 2048.0 * 2048.0 * 2048.0 / secondsSince(g);
    const double prefill_flops = 2.0 * cost.macs * 512;

    std::printf("decode: %.2f tokens/s; bound %.2f tokens/s (%.1f MB a step at %.1f GB/s read); ratio %.2f (target >= 0.50)\n",
                1.0 / decode_s, 1.0 / bound_s, cost.bytes / 1e6, bandwidth / 1e9, bound_s / decode_s);
    std::printf("decode: %.0f graph nodes and %.0f pool jobs a step; median step %.2f ms, fastest %.2f ms (%.2f of the "
                "bound); %d threads%s; the host took %.0f %% of the cores' time meanwhile\n",
                nodes_a_step, jobs_a_step, step_s[step_s.size() / 2] * 1e3, step_s.front() * 1e3, bound_s / step_s.front(),
                mx::cpu::thread_count(), read_ahead ? "" : ", no read-ahead", stolen);
    if (node_times) benchsupport::printNodeTimes(by_kind, steps, step_s[step_s.size() / 2]);
    if (decode_only) return 0;
    std::printf("prefill 512: %.2f s, %.1f GFLOP/s; f32 GEMM 2048^3 %.1f GFLOP/s; ratio %.2f (target >= 0.35)\n",
                prefill_s, prefill_flops / prefill_s / 1e9, gemm_flops / 1e9, prefill_flops / prefill_s / gemm_flops);

    base::Switches dspark = base::switches();
    dspark.dsv4_dspark = "1";
    base::ScopedSwitches scoped(dspark);
    bound.bind("bench_dsv4_forward");
    if (bound.model->n_stages == 0) die("the draft stages stayed off");
    dsparkFigures(*bound.model, prompt, steps);
    return 0;
}
