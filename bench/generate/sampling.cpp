// The sampling side of a batched decode tick: N rows of logits over a
// vocabulary of V, each sampled as its slot samples it (suppression mask,
// temperature 0.8, seeded categorical draw), one row after the other and
// all rows together (one draw operation, as the scheduler's shared step
// samples). Best and median of 20 ticks each; both give the same tokens.
//
//   bench_sampling [rows=16] [vocab=32000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "generate/sampling.h"
#include "mx/ops.h"
#include "mx/random.h"

int main(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    const int rows = argc > 1 ? std::atoi(argv[1]) : 16;
    const int vocab = argc > 2 ? std::atoi(argv[2]) : 32000;
    std::vector<mx::array> logits;
    for (int r = 0; r < rows; ++r)
        logits.push_back(mx::astype(mx::random::normal({1, 1, vocab}, mx::float32, 0.0f, 3.0f, mx::random::key(r)),
                                    mx::bfloat16));
    mx::eval(logits);
    std::vector<std::uint8_t> marks(static_cast<std::size_t>(vocab), 0);
    for (int i = 0; i < vocab; i += 997) marks[static_cast<std::size_t>(i)] = 1;
    generate::SamplingParams params;
    params.temperature = 0.8f;
    params.suppressMask = mx::array(marks.data(), {vocab}, mx::bool_);
    params.hasSuppressMask = true;
    auto tick = [&](bool together) {
        std::vector<mx::array> keys;
        for (int r = 0; r < rows; ++r) keys.push_back(mx::random::key(100 + static_cast<std::uint64_t>(r)));
        std::vector<double> ticks;
        std::uint64_t check = 0;
        for (int t = 0; t < 20; ++t) {
            std::vector<generate::TokenDraw> draws;
            for (int r = 0; r < rows; ++r) {
                auto [following, draw] = mx::random::split(keys[static_cast<std::size_t>(r)]);
                keys[static_cast<std::size_t>(r)] = following;
                draws.push_back({logits[static_cast<std::size_t>(r)], &params, {}, draw});
            }
            const auto start = Clock::now();
            if (together) {
                std::vector<mx::array> tokens = generate::sampleTokensLazy(draws);
                mx::eval(tokens);
                for (const mx::array& token : tokens) check += token.item<std::uint32_t>();
            } else {
                for (const generate::TokenDraw& d : draws)
                    check += generate::sampleTokenLazy(d.logits, params, {}, d.key).item<std::uint32_t>();
            }
            ticks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::sort(ticks.begin(), ticks.end());
        std::printf("sampling %d rows of %d %-13s best %.3f ms, median %.3f ms a tick (token sum %llu)\n", rows, vocab,
                    together ? "together:" : "one by one:", ticks[0], ticks[ticks.size() / 2],
                    static_cast<unsigned long long>(check));
    };
    tick(false);
    tick(true);
}
