// The shared schedule against the forms each image model's reference writes
// it in, over every model's constants, step counts and image sizes: the
// levels the models consume (float32 after rounding) are those forms' bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include "flow_match/flow_match_schedule.h"

namespace flow_match_schedule_test {

// numpy's linspace(1, 1/n, n)[i], the time grid of the FLUX.2 and Qwen-Image references.
double linspaceTime(std::uint32_t i, std::uint32_t n) { return n == 1 ? 1.0 : 1.0 - (1.0 - 1.0 / n) * i / (n - 1); }

// Image tokens of every image up to 2048 × 2048 pixels in 16-pixel patches.
std::set<std::uint32_t> tokenCounts() {
    std::set<std::uint32_t> counts;
    for (std::uint32_t h = 1; h <= 128; ++h)
        for (std::uint32_t w = 1; w <= 128; ++w) counts.insert(h * w);
    return counts;
}

// The first mismatch, or empty.
using Mismatch = std::string;

// FLUX.2-klein in the server: σ = e / (e + 1/t − 1) over the linspace grid,
// and the transformer's time float32(σ · 1000), from the double values.
Mismatch fluxKlein(std::uint32_t maxSteps) {
    for (const std::uint32_t tokens : tokenCounts())
        for (std::uint32_t steps = 1; steps <= maxSteps; ++steps) {
            const double e = std::exp(flow_match::flux2Mu<double>(tokens, steps));
            const std::vector<double> sigmas = flow_match::shiftedSigmas<double>(steps, e);
            for (std::uint32_t i = 0; i < steps; ++i) {
                const double t = linspaceTime(i, steps), want = e / (e + 1.0 / t - 1.0);
                if (static_cast<float>(sigmas[i]) != static_cast<float>(want) ||
                    static_cast<float>(sigmas[i] * 1000.0) != static_cast<float>(want * 1000.0))
                    return "tokens " + std::to_string(tokens) + " steps " + std::to_string(steps) + " i " +
                           std::to_string(i);
            }
        }
    return {};
}

// Riro-Zadu: σ = u·s / ((s − 1)·u + 1) over the linspace grid for a fixed shift s.
Mismatch riroZadu(double shift, std::uint32_t maxSteps) {
    for (std::uint32_t steps = 1; steps <= maxSteps; ++steps) {
        const std::vector<double> sigmas = flow_match::shiftedSigmas<double>(steps, shift);
        for (std::uint32_t i = 0; i < steps; ++i) {
            const double u = linspaceTime(i, steps), want = u * shift / ((shift - 1.0) * u + 1.0);
            if (static_cast<float>(sigmas[i]) != static_cast<float>(want))
                return "shift " + std::to_string(shift) + " steps " + std::to_string(steps) + " i " + std::to_string(i);
        }
    }
    return {};
}

// Krea: the shift line through 0.5 at 256 tokens and 1.15 at 6400, the same
// time grid as the reference, so the levels are equal in double.
Mismatch krea(std::uint32_t maxSteps) {
    for (const std::uint32_t tokens : tokenCounts())
        for (std::uint32_t steps = 1; steps <= maxSteps; ++steps) {
            const double e = std::exp(tokens * 0.00010579427083333332 + 0.47291666666666665);
            const std::vector<double> sigmas = flow_match::shiftedSigmas<double>(steps, e);
            for (std::uint32_t i = 0; i < steps; ++i) {
                const double t = 1.0 - static_cast<double>(i) / steps;
                if (sigmas[i] != e / (e + (1.0 / t - 1.0)))
                    return "tokens " + std::to_string(tokens) + " steps " + std::to_string(steps);
            }
        }
    return {};
}

TEST(FlowMatchSchedule, EachModelsLevelsAreItsReferenceFormsBits) {
    struct Row {
        const char* model;
        Mismatch found;
    };
    const Row rows[] = {
        {"FLUX.2-klein (server)", fluxKlein(100)},
        {"Riro-Zadu, shift 6 (its default)", riroZadu(6.0, 1000)},
        {"Riro-Zadu, shift 3", riroZadu(3.0, 1000)},
        {"Riro-Zadu, shift 1 (no shift)", riroZadu(1.0, 1000)},
        {"Riro-Zadu, shift 12", riroZadu(12.0, 1000)},
        {"Krea", krea(50)},
    };
    for (const Row& row : rows) EXPECT_EQ(row.found, "") << row.model;
}

TEST(FlowMatchSchedule, PictrelsFloatLevelsStayWithinAMillionthOfTheDoubleOnes) {
    for (const std::uint32_t tokens : {256u, 1024u, 4096u, 4301u, 16384u})
        for (std::uint32_t steps = 1; steps <= 50; ++steps) {
            const float mu = flow_match::flux2Mu<float>(static_cast<float>(tokens), static_cast<float>(steps));
            EXPECT_NEAR(mu, flow_match::flux2Mu<double>(tokens, steps), 2e-6) << tokens << " " << steps;
            const std::vector<float> f = flow_match::shiftedSigmas<float>(steps, std::exp(mu));
            const std::vector<double> d = flow_match::shiftedSigmas<double>(steps, std::exp(static_cast<double>(mu)));
            ASSERT_EQ(f.size(), steps + 1u);
            for (std::uint32_t i = 0; i <= steps; ++i) EXPECT_NEAR(f[i], d[i], 1e-6) << tokens << " " << steps;
        }
}

TEST(FlowMatchSchedule, LevelsRunFromOneToZeroAndTheShiftLineBendsAt4300Tokens) {
    EXPECT_EQ(flow_match::shiftedSigmas<double>(0, 2.0), std::vector<double>{0.0});
    EXPECT_EQ(flow_match::shiftedSigmas<float>(1, 2.0f), (std::vector<float>{1.0f, 0.0f}));
    const std::vector<double> four = flow_match::shiftedSigmas<double>(4, 3.0);
    ASSERT_EQ(four.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_GT(four[i], four[i + 1]);
    EXPECT_NEAR(four[2], 3.0 * 0.5 / (2.0 * 0.5 + 1.0), 1e-15);  // t = 1/2
    // Above 4300 tokens the step count no longer matters.
    EXPECT_EQ(flow_match::flux2Mu<double>(4301, 4), flow_match::flux2Mu<double>(4301, 50));
    EXPECT_NE(flow_match::flux2Mu<double>(4300, 4), flow_match::flux2Mu<double>(4300, 50));
    EXPECT_NEAR(flow_match::flux2Mu<double>(1024, 10), 8.73809524e-05 * 1024 + 1.89833333, 1e-12);
    EXPECT_NEAR(flow_match::flux2Mu<double>(1024, 200), 0.00016927 * 1024 + 0.45666666, 1e-12);
}

}  // namespace flow_match_schedule_test
