// The sampler: its greedy and early answers, the parameter clamps, the
// generator steps it takes, candidate order, the nucleus cut, and its
// distribution against numpy's for the same logits on both nucleus paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "keel/keel_sampler.h"

namespace sampler_test {

// Tests one sampling function from two sides. The first tests fix the generator state and compare
// ids or whole draw sequences exactly, which also shows how many generator steps a call takes. The
// distribution tests draw 200,000 ids from one running state and hold the counts against
// probabilities that a Python script computes for the same logits and parameters. Parameter sets
// are chosen so that the top-k path, the bounded heap and the full sorted list are each exercised.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One xorshift64* step of the state, as the sampler's draw defines it.
std::uint64_t nextState(std::uint64_t s) {
    // Zero is a fixed point of the shifts and xors below, so without a substitute the generator
    // would stay at zero.
    if (s == 0) s = 0x9E3779B97F4A7C15ull;
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s;
}

// The defaults leave the distribution uncut: no top-k, temperature 1, the whole nucleus and no
// min-p. Brace lists in the tests fill the fields in the order k, t, p, m.
struct Params {
    std::int32_t k = 0;
    float t = 1.0f, p = 1.0f, m = 0.0f;
};

std::int32_t sample(const std::vector<float>& logits, Params q, std::uint64_t* state) {
    return sample_top_p_min_p(logits.data(), static_cast<std::int32_t>(logits.size()), q.k, state, nullptr, q.t, q.p,
                              q.m);
}

// The draws of `count` calls from one running state.
std::vector<std::int32_t> draws(const std::vector<float>& logits, Params q, int count, std::uint64_t state = 1) {
    std::vector<std::int32_t> out;
    for (int i = 0; i < count; ++i) out.push_back(sample(logits, q, &state));
    return out;
}

TEST(Sampler, EarlyAnswersAndGeneratorSteps) {
    const std::vector<float> logits = {0.5f, 2.0f, kNaN, 1.0f, -kInf, 1.9f};
    const std::vector<float> unusable = {-kInf, kNaN, -kInf};
    // With P 0.01 the first candidate alone covers the nucleus, since each 5.0 holds about 49 per
    // cent of the weight. The answer then shows which of the two equals is ranked first.
    const std::vector<float> two_best = {0.0f, 0.0f, 0.0f, 5.0f, 0.0f, 0.0f, 0.0f, 5.0f, 0.0f};
    struct Case {
        const char* name;
        // A reference, so the vectors above must outlive the table.
        const std::vector<float>& logits;
        Params params;
        std::int32_t expected;
        int steps;  // generator steps taken
    };
    const std::vector<Case> cases = {
        {"T 0 is greedy", logits, {0, 0.0f, 0.9f, 0.05f}, 1, 0},
        {"T -1 is greedy", logits, {40, -1.0f, 1.0f, 0.0f}, 1, 0},
        {"T NaN is greedy", logits, {0, kNaN, 1.0f, 0.0f}, 1, 0},
        {"nothing usable, full path", unusable, {0, 0.8f, 0.9f, 0.05f}, 0, 0},
        {"nothing usable, top-k path", unusable, {5, 0.8f, 1.0f, 0.0f}, 0, 0},
        {"K 1 is the best", logits, {1, 1.0f, 1.0f, 0.0f}, 1, 1},
        {"M 2 without top-k is the best, no draw", logits, {0, 1.0f, 1.0f, 2.0f}, 1, 0},
        {"M 2 with top-k is the best kept, drawn", logits, {3, 1.0f, 1.0f, 2.0f}, 1, 1},
        {"equal best at 7 and 3: K 1 keeps 3", two_best, {1, 1.0f, 1.0f, 0.0f}, 3, 1},
        {"equal best at 7 and 3: the nucleus starts at 3", two_best, {0, 1.0f, 0.01f, 0.0f}, 3, 1},
        {"equal best at 7 and 3: a top-k nucleus starts at 3", two_best, {4, 1.0f, 0.01f, 0.0f}, 3, 1},
    };
    for (const Case& c : cases) {
        // A start of 0 shows that a call without a draw leaves even the zero state alone; the
        // substitute may appear only when a step is taken.
        for (const std::uint64_t start : {std::uint64_t{0}, std::uint64_t{12345}}) {
            std::uint64_t state = start;
            EXPECT_EQ(sample(c.logits, c.params, &state), c.expected) << c.name;
            EXPECT_EQ(state, c.steps == 0 ? start : nextState(start)) << c.name;
        }
    }
    EXPECT_EQ(sample_top_p_min_p(nullptr, 0, 0, nullptr, nullptr, 1.0f, 1.0f, 0.0f), 0);
}

TEST(Sampler, ClampsActAsTheirLimits) {
    // 2,000 equal logits: a draw is uniform over whatever is kept.
    const std::vector<float> flat(2000, 1.0f);
    const auto top_k_at = [&](std::int32_t k) { return draws(flat, {k, 1.0f, 1.0f, 0.0f}, 3000); };
    const std::vector<std::int32_t> capped = top_k_at(1024);
    // Equal sequences from the same start mean that K 5000 keeps the same candidates as K 1024.
    EXPECT_EQ(top_k_at(5000), capped);
    const std::int32_t highest = *std::max_element(capped.begin(), capped.end());
    EXPECT_LE(highest, 1023) << "the 1,024 kept are the lowest ids";
    EXPECT_GT(highest, 1000);
    // One candidate fewer changes how the same random numbers map to ids, so this shows that 1024
    // itself is not already cut lower.
    EXPECT_NE(top_k_at(1023), capped);

    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> spread(300);
    for (float& x : spread) x = normal(random);
    for (const std::int32_t k : {0, 50}) {
        const std::vector<std::int32_t> no_nucleus = draws(spread, {k, 0.8f, 1.0f, 0.0f}, 500);
        EXPECT_EQ(draws(spread, {k, 0.8f, 0.0f, 0.0f}, 500), no_nucleus) << "P 0, K " << k;
        EXPECT_EQ(draws(spread, {k, 0.8f, 1.5f, 0.0f}, 500), no_nucleus) << "P 1.5, K " << k;
        EXPECT_EQ(draws(spread, {k, 0.8f, kNaN, kNaN}, 500), no_nucleus) << "P and M NaN, K " << k;
        // Greedy answers would make the three comparisons above pass without testing a clamp, so
        // the draws must spread over more than 20 ids.
        EXPECT_GT(std::set<std::int32_t>(no_nucleus.begin(), no_nucleus.end()).size(), 20u) << "not greedy";
    }
}

TEST(Sampler, StateZeroDrawsAsItsSubstitute) {
    std::vector<float> logits(100);
    for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = std::sin(static_cast<float>(i));
    // The three sets cover a nucleus without top-k, min-p alone, and top-k with a nucleus.
    for (const Params q : {Params{0, 0.7f, 0.9f, 0.05f}, Params{0, 0.7f, 1.0f, 0.05f}, Params{20, 0.7f, 0.9f, 0.0f}}) {
        std::uint64_t zero = 0, substitute = 0x9E3779B97F4A7C15ull;
        EXPECT_EQ(sample(logits, q, &zero), sample(logits, q, &substitute));
        // Both states have taken the same step, so zero must have been replaced in the caller's
        // variable and not just inside the call.
        EXPECT_EQ(zero, substitute);
    }
}

TEST(Sampler, TheNucleusCutKeepsTheCrossingCandidate) {
    // Weights 0.5, 0.3, 0.2 of a total of 1 at P 0.7: the first two stay.
    const std::vector<float> logits = {std::log(0.2f), std::log(0.5f), std::log(0.3f)};
    for (const std::int32_t k : {0, 3}) {
        // Sorted, the running sum is 0.5 and then 0.8. The second candidate crosses 0.7 and stays,
        // the third is cut, and id 1 is left with 0.5 / 0.8 = 0.625 of the draws.
        const std::vector<std::int32_t> got = draws(logits, {k, 1.0f, 0.7f, 0.0f}, 4000);
        const auto count = [&](std::int32_t id) { return std::count(got.begin(), got.end(), id); };
        EXPECT_EQ(count(0), 0) << "K " << k;
        EXPECT_NEAR(static_cast<double>(count(1)) / 4000.0, 0.625, 0.03) << "K " << k;
        EXPECT_EQ(count(1) + count(2), 4000) << "K " << k;
    }
}

// numpy's probabilities for the logits under the parameters.
std::vector<double> referenceProbabilities(const std::vector<float>& logits, Params q) {
    fixtures::TempDir dir;
    const auto in = dir / "logits.f32", out = dir / "probabilities.f64";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the script reads them.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(logits.data()), static_cast<std::streamsize>(logits.size() * 4));
    char args[128];
    // Nine significant digits carry a float through text and back unchanged, so the script works
    // with the same parameters.
    std::snprintf(args, sizeof args, " %d %.9g %.9g %.9g", q.k, static_cast<double>(q.t), static_cast<double>(q.p),
                  static_cast<double>(q.m));
    const std::string command = std::string("/usr/bin/python3 ") + VANTOR_SOURCE_DIR +
                                "/tests/keel/sampler_reference.py " + in.string() + " " + out.string() + args;
    // EXPECT is needed because ASSERT cannot be used in a function that returns a value. After a
    // failure the probabilities may stay zero, and the caller then reports the drawn ids as
    // outside the cut.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<double> p(logits.size());
    std::ifstream(out, std::ios::binary)
        .read(reinterpret_cast<char*>(p.data()), static_cast<std::streamsize>(p.size() * 8));
    return p;
}

// Pearson's statistic over bins of at least 5 expected draws (smaller ones
// pooled), with the Wilson-Hilferty bound of its chi-square law at z = 4.
void expectDistribution(const std::vector<float>& logits, Params q, int n, const char* name) {
    const std::vector<double> p = referenceProbabilities(logits, q);
    std::vector<double> observed(logits.size());
    std::uint64_t state = 2024;
    std::vector<float> scratch(logits.size());
    for (int i = 0; i < n; ++i) {
        const std::int32_t id = sample_top_p_min_p(logits.data(), static_cast<std::int32_t>(logits.size()), q.k, &state,
                                                   scratch.data(), q.t, q.p, q.m);
        observed[static_cast<std::size_t>(id)] += 1;
    }
    double chi2 = 0, pooled_expected = 0, pooled_observed = 0;
    int bins = 0, kept = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        // A candidate with probability zero cannot go into the statistic, which divides by the
        // expected count, so a single draw of it fails the test.
        if (p[i] == 0) {
            EXPECT_EQ(observed[i], 0) << name << ": id " << i << " lies outside the cut";
            continue;
        }
        ++kept;
        const double expected = p[i] * n;
        if (expected < 5) {
            pooled_expected += expected;
            pooled_observed += observed[i];
            continue;
        }
        chi2 += (observed[i] - expected) * (observed[i] - expected) / expected;
        ++bins;
    }
    if (pooled_expected > 0) {
        chi2 += (pooled_observed - pooled_expected) * (pooled_observed - pooled_expected) / pooled_expected;
        ++bins;
    }
    // The counts must add up to n, which takes away one degree of freedom.
    const double df = bins - 1;
    // With 101 bins df is 100 and the bound comes to about 167. The state is fixed, so a given set
    // of logits gives the same verdict on each run.
    const double bound = df * std::pow(1 - 2 / (9 * df) + 4 * std::sqrt(2 / (9 * df)), 3);
    EXPECT_LT(chi2, bound) << name << ": " << bins << " bins, " << kept << " candidates kept";
    EXPECT_GT(kept, 20) << name;
}

// 200,000 draws at the server's temperature, top-p and min-p.
constexpr int kDraws = 200000;

TEST(SamplerDistribution, TheBoundedHeapPathMatchesNumpy) {
    // 560 close logits and 40 far below: the 512 best hold the nucleus, so
    // the bounded heap serves it.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> spread(0.0f, 0.3f);
    std::vector<float> logits(600);
    // Every fifteenth id gets -5, which at temperature 0.7 weighs about 0.0008 against at least 1
    // for the others. The best 512 of the remaining 560 hold over 91 per cent of the weight,
    // enough for P 0.9.
    for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = i % 15 == 7 ? -5.0f : spread(random);
    expectDistribution(logits, {0, 0.7f, 0.9f, 0.05f}, kDraws, "heap path");
}

TEST(SamplerDistribution, TheFullCandidateListMatchesNumpy) {
    // 600 nearly equal logits: the heap falls short of the nucleus and the
    // whole candidate list is sorted.
    std::mt19937 random(12);
    std::uniform_real_distribution<float> narrow(0.0f, 0.05f);
    std::vector<float> logits(600);
    // At temperature 0.7 the weights differ by at most about 7 per cent, so the best 512 of 600
    // hold only some 86 per cent and cannot reach P 0.9.
    for (float& x : logits) x = narrow(random);
    expectDistribution(logits, {0, 0.7f, 0.9f, 0.05f}, kDraws, "full path");
}

// Fewer usable logits than the heap holds, some not finite; min-p cuts
// before the nucleus does.
std::vector<float> fewLogits() {
    std::mt19937 random(13);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> logits(400);
    for (float& x : logits) x = normal(random);
    logits[17] = kNaN;
    logits[99] = -kInf;
    // The check for more than 20 kept candidates would fail if this infinity took the whole
    // distribution.
    logits[123] = kInf;
    return logits;
}

TEST(SamplerDistribution, AHeapHoldingEveryLogitMatchesNumpy) {
    expectDistribution(fewLogits(), {0, 0.7f, 0.9f, 0.05f}, kDraws, "whole heap");
}

TEST(SamplerDistribution, TheTopKPathMatchesNumpy) {
    // Top-k leaves at most 40 candidates, and more than 20 of them must survive the later cuts.
    expectDistribution(fewLogits(), {40, 0.7f, 0.9f, 0.05f}, kDraws, "top-k path");
}

}  // namespace sampler_test
