// The FLUX.2 sigma schedule, its strength cut, custom schedules and steps.
#include <gtest/gtest.h>

#include <cmath>

#include "core/flow_match_euler_scheduler.h"
#include "flux2/flux2_test_models.h"
#include "mx/ops.h"

namespace flow_match_euler_scheduler_test {

using flow_match_euler_scheduler::computeEmpiricalMu;
using flow_match_euler_scheduler::FlowMatchEulerScheduler;

// The shifted sigma of step i of n at μ, computed in double.
double shifted(int i, int n, double mu) {
    // s falls evenly from 1 towards 0 and the second line bends it. At i = 0, 1/s - 1 is 0 and the
    // result is 1 for every mu; at i = 5 of 10 it is 1, giving e^mu / (e^mu + 1). The callers keep
    // i below n, so s stays above 0.
    const double s = 1.0 - double(i) / n;
    return std::exp(mu) / (std::exp(mu) + (1.0 / s - 1.0));
}

TEST(FlowMatchEulerScheduler, EmpiricalMu) {
    // Worked out: the fits give 2.25625 at 10 steps and 1.15000 at 200, a slope of about -0.005822
    // per step. Four steps lie 6 below 10, so mu is 2.25625 + 0.03493 = 2.29118.
    EXPECT_NEAR(computeEmpiricalMu(4096, 4), 2.2911799f, 1e-5);
    // At 4301 tokens the step count no longer matters; each result is the 200-step fit, 1.6927e-04
    // * 4301 + 0.45667.
    for (int n : {1, 4, 50, 300}) EXPECT_NEAR(computeEmpiricalMu(4301, n), 1.1846969f, 1e-5) << n;
    // The line through the 10- and 200-step fits, also outside them.
    EXPECT_NEAR(computeEmpiricalMu(1024, 10), 8.7380955e-05 * 1024 + 1.8983333, 1e-5);
    EXPECT_NEAR(computeEmpiricalMu(1024, 200), 1.6927e-04 * 1024 + 0.45666665, 1e-5);
}

TEST(FlowMatchEulerScheduler, FullScheduleFromOneToZero) {
    FlowMatchEulerScheduler s(1000, 1.0f);
    std::vector<std::string> log;
    int start = -1;
    // logOf returns the lines written while the function runs, so the start index has to leave the
    // lambda through a captured variable.
    log = pictrel_test::logOf([&] { start = s.setTimesteps(4, 4096, 1.0f); });
    EXPECT_EQ(start, 0);
    // Each step runs from one sigma to the next, so four steps need five values, the last being
    // the final 0.
    ASSERT_EQ(s.sigmas().size(), 5u);
    const double mu = computeEmpiricalMu(4096, 4);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(s.sigmas()[i], shifted(i, 4, mu), 1e-6) << i;
    EXPECT_EQ(s.sigmas().front(), 1.0f);
    EXPECT_EQ(s.sigmas().back(), 0.0f);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(s.timesteps()[i], s.sigmas()[i] * 1000.0f);
    ASSERT_EQ(log.size(), 2u);
    // rfind with position 0 matches only at the beginning, which makes this a prefix test; the
    // digits of mu after these are left open.
    EXPECT_EQ(log[0].rfind("[Zedu2] Scheduler set: 4 effective steps (strength=1.0, mu=2.29118", 0), 0u) << log[0];
    EXPECT_EQ(log[1].rfind("[Zedu2:V] Sigmas: [1.0, ", 0), 0u) << log[1];
    EXPECT_NE(log[1].find("]... to ["), std::string::npos);
    EXPECT_EQ(log[1].substr(log[1].size() - 6), ", 0.0]");
    // Absent token count is 4096.
    FlowMatchEulerScheduler d(1000, 1.0f);
    pictrel_test::logOf([&] { d.setTimesteps(4, std::nullopt, 1.0f); });
    EXPECT_EQ(d.sigmas(), s.sigmas());
}

TEST(FlowMatchEulerScheduler, StrengthCutsTheSchedule) {
    FlowMatchEulerScheduler s(1000, 1.0f);
    int start = 0;
    auto log = pictrel_test::logOf([&] { start = s.setTimesteps(10, 4096, 0.5f); }, zedu2_debug::Level::info);
    // Half strength skips the first 5 of 10 steps and leaves 5, hence six sigmas below.
    EXPECT_EQ(start, 5);
    ASSERT_EQ(s.sigmas().size(), 6u);
    // The cut keeps the tail of the ten-step schedule: the first sigma left is that of step 5 of
    // 10, not the start of a new five-step schedule.
    EXPECT_NEAR(s.sigmas()[0], shifted(5, 10, computeEmpiricalMu(4096, 10)), 1e-6);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "[Zedu2] I2I mode: starting from timestep 5 (skipping 5 steps)");
    // Strength 0 is clamped to 0.01: nothing left to step.
    log = pictrel_test::logOf([&] { start = s.setTimesteps(10, 4096, 0.0f); }, zedu2_debug::Level::info);
    // Ten steps at 0.01 come to 0.1, which is no whole step, so only the final sigma is left and
    // the start index equals the step count.
    EXPECT_EQ(s.sigmas(), std::vector<float>{0.0f});
    EXPECT_EQ(start, 10);
    EXPECT_EQ(log[0].rfind("[Zedu2] Scheduler set: 0 effective steps (strength=0.01,", 0), 0u) << log[0];
    // NaN counts as full strength; zero steps leave [0.0].
    pictrel_test::logOf([&] { start = s.setTimesteps(10, 4096, std::nanf("")); });
    EXPECT_EQ(start, 0);
    EXPECT_EQ(s.sigmas().size(), 11u);
    pictrel_test::logOf([&] { s.setTimesteps(0, 4096, 1.0f); });
    EXPECT_EQ(s.sigmas(), std::vector<float>{0.0f});
}

TEST(FlowMatchEulerScheduler, CustomSigmas) {
    FlowMatchEulerScheduler s(1000, 1.0f);
    // A list that does not end in 0 gets one appended, so that the last step reaches the clean
    // sample; two inputs thus still make two steps.
    auto log = pictrel_test::logOf([&] { s.setCustomSigmas({1.0f, 0.5f}); }, zedu2_debug::Level::info);
    EXPECT_EQ(s.sigmas(), (std::vector<float>{1.0f, 0.5f, 0.0f}));
    EXPECT_EQ(s.timesteps(), (std::vector<float>{1000.0f, 500.0f, 0.0f}));
    EXPECT_EQ(log, (std::vector<std::string>{"[Zedu2] [Scheduler] Appended terminal sigma 0.0 (last was 0.5)",
                                             "[Zedu2] [Scheduler] Set custom sigmas: 2 effective steps from 2 input sigmas"}));
    // This list already ends in 0, so only the summary line is logged.
    log = pictrel_test::logOf([&] { s.setCustomSigmas({0.9f, 0.3f, 0.0f}); }, zedu2_debug::Level::info);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(s.sigmas().size(), 3u);
    // An empty list leaves the previous schedule in place, as the last check confirms.
    log = pictrel_test::logOf([&] { s.setCustomSigmas({}); }, zedu2_debug::Level::info);
    EXPECT_EQ(log, (std::vector<std::string>{"[Zedu2] [Scheduler] Warning: Empty custom sigmas provided, ignoring"}));
    EXPECT_EQ(s.sigmas(), (std::vector<float>{0.9f, 0.3f, 0.0f}));
}

TEST(FlowMatchEulerScheduler, StepsMoveBySigmaDifferences) {
    FlowMatchEulerScheduler s(1000, 1.0f);
    EXPECT_EQ(s.initialSigma(), 1.0f);
    const mx::array x({1.0f, 2.0f}, {2}), v({0.5f, -1.0f}, {2});
    // Never set: the sample comes back.
    EXPECT_EQ(pictrel_test::values(s.step(v, 0.0f, x)), pictrel_test::values(x));
    pictrel_test::logOf([&] { s.setCustomSigmas({1.0f, 0.75f, 0.0f}); });
    EXPECT_EQ(s.remainingSteps(), 2);
    // A step adds (next sigma - current sigma) * v: 1 + (0.75 - 1) * 0.5 = 0.875 and 2 + (-0.25) *
    // (-1) = 2.25. The position comes from an internal index; the timestep passed is 0 in each
    // call and the steps still advance.
    auto y = s.step(v, 0.0f, x);
    EXPECT_EQ(pictrel_test::values(y), (std::vector<float>{1.0f - 0.125f, 2.25f}));
    EXPECT_EQ(s.currentSigma(), 0.75f);
    EXPECT_FLOAT_EQ(s.progress(), 0.5f);
    // The second step covers 0 - 0.75, so the first value falls by 0.375 and the second rises by
    // 0.75.
    y = s.step(v, 0.0f, y);
    EXPECT_EQ(pictrel_test::values(y), (std::vector<float>{0.875f - 0.375f, 3.0f}));
    EXPECT_EQ(s.remainingSteps(), 0);
    // Past the end the same array comes back, as its id shows, and the index stays at 2.
    const auto done = s.step(v, 0.0f, y);
    EXPECT_EQ(done.id(), y.id());
    EXPECT_EQ(s.stepIndex(), 2);
    s.reset();
    EXPECT_EQ(s.stepIndex(), 0);
    // The noise helpers.
    const mx::array n({3.0f, 0.0f}, {2});
    // The timestep 250 of 1000 gives sigma 0.25, and the mix is 0.75 * x + 0.25 * n: 0.75 + 0.75 =
    // 1.5 and 1.5 + 0 = 1.5.
    EXPECT_EQ(pictrel_test::values(s.addNoise(x, n, 250.0f)), (std::vector<float>{1.5f, 1.5f}));
    // Here sigma is passed directly and stands before the noise, unlike addNoise, where the noise
    // comes second.
    EXPECT_EQ(pictrel_test::values(s.scaleNoise(x, 0.5f, n)), (std::vector<float>{2.0f, 1.0f}));
    // The velocity is the noise minus the sample: 3 - 1 = 2 and 0 - 2 = -2.
    EXPECT_EQ(pictrel_test::values(s.getVelocity(x, n, 0.0f)), (std::vector<float>{2.0f, -2.0f}));
}

}  // namespace flow_match_euler_scheduler_test
