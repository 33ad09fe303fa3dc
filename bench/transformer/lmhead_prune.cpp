// Certified LM-head pruning against the dense head product, in one run: a
// random bf16 head of 151,936 × 4,096 (weights of std 0.02) and 100 random
// hidden rows. Prints the coarse copy's size and build time, the median
// time per row of each product and of the pruned one's coarse pass, and the
// ratio pruned ÷ dense (target ≤ 0.6), with the mean candidate count.
//
// Two kinds of rows: "confident" rows are unit noise plus a quarter of one
// random head row's direction (the chosen token's logit then stands some
// 15 standard deviations above the rest, as for a model that is sure of
// its next token); "noise" rows are unit noise alone, whose largest logit
// stands only some 4.5 standard deviations above the rest, so that the
// certified bound lets more rows through.
//
//   bench_lmhead_prune [threads]   (default: every core)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mx/kernel_support.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "transformer/lm_head_prune.h"
#include "../median.h"

namespace {

constexpr int kVocab = 151936, kHidden = 4096, kRows = 100;
constexpr float kWeightStd = 0.02f;

using clock_type = std::chrono::steady_clock;

double msSince(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

struct Figures {
    double dense_ms = 0, pruned_ms = 0, coarse_ms = 0, candidates = 0;
};

// Both products of every row, interleaved so that load on the machine
// falls on both alike; the median time of each and of the pruned product's
// coarse pass alone (the first row warms up and is not counted) and the
// mean candidate count.
Figures measure(const transformer::LmHeadPruneCopy& copy, const mx::array& head, const std::vector<mx::array>& rows) {
    std::vector<double> dense_times, pruned_times, coarse_times;
    double candidates = 0;
    const mx::array head_t = mx::swapaxes(head, -1, -2);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto t = clock_type::now();
        mx::array dense = mx::matmul(rows[i], head_t);
        dense.eval();
        const double dense_ms = msSince(t);
        t = clock_type::now();
        auto passes = transformer::lmHeadPrunePasses(copy, head, rows[i]);
        if (!passes) {
            std::fprintf(stderr, "prune failed: %s %s\n", passes.error().name.c_str(), passes.error().detail.c_str());
            std::exit(1);
        }
        passes->coarse.eval();
        const double coarse_ms = msSince(t);
        passes->logits.eval();
        const double pruned_ms = msSince(t);
        if (i == 0) continue;
        dense_times.push_back(dense_ms);
        pruned_times.push_back(pruned_ms);
        coarse_times.push_back(coarse_ms);
        candidates += mx::sum(mx::astype(passes->is_cand, mx::int32)).item<std::int32_t>();
    }
    return {benchsupport::median(dense_times), benchsupport::median(pruned_times), benchsupport::median(coarse_times),
            candidates / static_cast<double>(rows.size() - 1)};
}

std::vector<mx::array> hiddenRows(const mx::array& head, bool confident, std::uint64_t seed) {
    std::vector<mx::array> rows;
    mx::array key = mx::random::key(seed);
    for (int i = 0; i < kRows + 1; ++i) {
        auto [next, sub] = mx::random::split(key);
        key = next;
        auto [noise_key, token_key] = mx::random::split(sub);
        mx::array h = mx::random::normal({1, 1, kHidden}, mx::float32, 0.0f, 1.0f, noise_key);
        if (confident) {
            const int token = mx::random::randint(mx::array(0), mx::array(kVocab), {}, mx::int32, token_key).item<int>();
            const mx::array direction = mx::reshape(mx::slice(head, {token, 0}, {token + 1, kHidden}), {1, 1, kHidden});
            h = mx::add(h, mx::multiply(mx::astype(direction, mx::float32), mx::array(0.25f / kWeightStd)));
        }
        h = mx::astype(h, mx::bfloat16);
        h.eval();
        rows.push_back(h);
    }
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) mx::cpu::set_thread_count(std::atoi(argv[1]));
    std::printf("lm-head prune bench: head %d x %d bf16, %d rows, %d threads\n", kVocab, kHidden, kRows,
                mx::cpu::thread_count());
    mx::array head = mx::astype(mx::random::normal({kVocab, kHidden}, mx::float32, 0.0f, kWeightStd, mx::random::key(1)),
                                mx::bfloat16);
    head.eval();
    const auto built = clock_type::now();
    auto copy = transformer::buildLmHeadPruneCopy(head);
    if (!copy || !*copy) {
        std::fprintf(stderr, "could not build the coarse copy\n");
        return 1;
    }
    std::printf("coarse copy: %.1f MB, built in %.0f ms\n",
                static_cast<double>((*copy)->codes.nbytes() + (*copy)->scales.nbytes()) / 1048576.0, msSince(built));
    for (bool confident : {true, false}) {
        const Figures f = measure(**copy, head, hiddenRows(head, confident, confident ? 2 : 3));
        std::printf("%-9s rows: dense %.2f ms/row, pruned %.2f ms/row (coarse pass %.2f; medians), pruned/dense %.3f "
                    "(target <= 0.6), candidates %.1f of %d\n",
                    confident ? "confident" : "noise", f.dense_ms, f.pruned_ms, f.coarse_ms, f.pruned_ms / f.dense_ms,
                    f.candidates, kVocab);
    }
    return 0;
}
