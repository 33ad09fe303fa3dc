// Phase and step timings and the report.
#include <gtest/gtest.h>

#include <expected>

#include "core/zedu2_profiler.h"

namespace zedu2_profiler_test {

using zedu2_profiler::Zedu2Profiler;

// The pieces are box-drawing characters of several bytes in UTF-8, so the std::string constructor
// that repeats a single char cannot build these lines.
std::string repeat(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

class ProfilerTest : public ::testing::Test {
protected:
    // All tests share one profiler instance, so each must clear what the previous one left.
    // Disabling is not enough, because it keeps the recorded timings; reset removes them.
    void SetUp() override {
        profiler.disable();
        profiler.reset();
    }
    Zedu2Profiler& profiler = Zedu2Profiler::shared();
};

TEST_F(ProfilerTest, NothingIsRecordedWhileDisabled) {
    profiler.start("A");
    profiler.end("A");
    profiler.record("B", 1.0);
    profiler.recordStep(0.5);
    // A disabled profiler still runs the body and passes its result through, so callers can leave
    // measure in place.
    EXPECT_EQ(profiler.measure("C", [] { return 3; }), 3);
    EXPECT_TRUE(profiler.getTimings().empty());
    EXPECT_TRUE(profiler.getStepTimes().empty());
    EXPECT_EQ(profiler.generateReport(), "No timing data recorded.");
}

TEST_F(ProfilerTest, OnePhaseReport) {
    profiler.enable();
    profiler.record("A", 1.5);
    // The full bar is 20 blocks, one for every 5 percent. No steps were recorded, so the step
    // statistics are absent from the expected text.
    const std::string rule = repeat("─", 64);
    const std::string expected = "\n╔" + repeat("═", 62) + "╗\n" +
                                 "║                  FLUX.2 PERFORMANCE REPORT                   ║\n" +
                                 "╠" + repeat("═", 62) + "╣\n" +
                                 "📊 PHASE TIMINGS:\n" + rule + "\n" +
                                 "  A                                   1.50s  100.0% " + repeat("█", 20) + "\n" +
                                 rule + "\n" +
                                 "  TOTAL                               1.50s  100.0%\n" +
                                 "\n💡 INSIGHTS:\n" + rule + "\n" +
                                 "  Bottleneck: A (100.0% of total)\n" +
                                 "\n╚" + repeat("═", 62) + "╝\n";
    EXPECT_EQ(profiler.generateReport(), expected);
}

TEST_F(ProfilerTest, StartAndEndMeasureAPhase) {
    profiler.enable();
    profiler.start("Load");
    profiler.end("Load");
    // Ending a phase that was never started, or ending one a second time, is ignored: one timing
    // remains.
    profiler.end("Never started");
    profiler.end("Load");
    const auto timings = profiler.getTimings();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].name, "Load");
    EXPECT_GE(timings[0].duration, 0.0);
    EXPECT_LE(timings[0].startTime, timings[0].endTime);
    // The measured time varies from run to run, so the check stops at the padded name column.
    EXPECT_TRUE(profiler.generateReport().find("  Load                           ") != std::string::npos);

    profiler.disable();
    EXPECT_EQ(profiler.getTimings().size(), 1u) << "disable keeps what was recorded";
    profiler.enable();
    EXPECT_TRUE(profiler.getTimings().empty()) << "enable starts afresh";
}

TEST_F(ProfilerTest, StepStatisticsAndInsights) {
    profiler.enable();
    const std::string long_name = "Load text encoder and tokenizer from disk";  // 41 characters
    // The table cuts names to 30 characters, while the bottleneck line prints them in full.
    profiler.record(long_name, 3.0);
    profiler.record("Denoising", 3.0);
    profiler.record("Decode", 0.0004);
    // The average of 1.0 s is what the estimates multiply: 28 steps give 28.00s. The fastest step
    // is below one second and is therefore printed in milliseconds.
    for (const double step : {0.5, 1.0, 1.5}) profiler.recordStep(step);
    const std::string report = profiler.generateReport();

    // 3 of 6.0004 seconds is 49.997 %: 50.0 shown, nine bars drawn.
    EXPECT_NE(report.find("  Load text encoder and tokenize      3.00s   50.0% █████████\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  Decode                              0.4ms    0.0% \n"), std::string::npos) << report;
    EXPECT_NE(report.find("  TOTAL                               6.00s  100.0%\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\n📈 DENOISING STEP STATISTICS:\n" + repeat("─", 64) + "\n"
                          "  Steps:              3\n"
                          "  Total denoising:    3.00s\n"
                          "  Average per step:   1.00s\n"
                          "  Fastest step:       500.0ms\n"
                          "  Slowest step:       1.50s\n"
                          "\n  📐 Estimated times for different step counts:\n"
                          "     10 steps: 10.00s\n"
                          "     20 steps: 20.00s\n"
                          "     28 steps: 28.00s\n"
                          "     50 steps: 50.00s\n"),
              std::string::npos)
        << report;
    // Equal longest phases: the first recorded is the bottleneck, shown whole.
    EXPECT_NE(report.find("  Bottleneck: " + long_name + " (50.0% of total)\n"), std::string::npos) << report;
    // The phases total 6.0004 s; less the 3.0 s of denoising, 3.0004 s remain, shown as 3.00s.
    EXPECT_NE(report.find("  Overhead (non-denoising): 3.00s\n"), std::string::npos) << report;
}

TEST_F(ProfilerTest, ZeroDurationsAndStepsWithoutPhases) {
    profiler.enable();
    profiler.recordStep(1.0);
    // Steps alone do not make a report; at least one phase is needed.
    EXPECT_EQ(profiler.generateReport(), "No timing data recorded.");
    profiler.record("A", 0.0);
    profiler.record("B", 0.0);
    const std::string report = profiler.generateReport();
    // With a total of 0 the share of a phase would be 0 / 0, and the report must show 0.0% for it.
    // The TOTAL line still reads 100.0%.
    EXPECT_NE(report.find("  A                                   0.0ms    0.0% \n"), std::string::npos) << report;
    EXPECT_NE(report.find("  TOTAL                               0.0ms  100.0%\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  Bottleneck: A (0.0% of total)\n"), std::string::npos) << report;
    // The recorded step of 1.0 s exceeds the phase total of 0, so a difference would be negative;
    // no overhead line appears.
    EXPECT_EQ(report.find("Overhead"), std::string::npos);
}

TEST_F(ProfilerTest, MeasureRecordsOnlySuccessfulBodies) {
    profiler.enable();
    EXPECT_EQ(profiler.measure("ok", [] { return 5; }), 5);
    // The body returns normally but holds an error value, and that is enough to leave the phase
    // out. A plain value such as the int above counts as success.
    const auto failed = profiler.measure("failed", []() -> std::expected<int, std::string> { return std::unexpected("no"); });
    EXPECT_FALSE(failed);
    const auto timings = profiler.getTimings();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].name, "ok");
}

TEST(FormatDurationTest, MillisecondsSecondsAndMinutes) {
    // The unit is chosen before rounding: 59.999 is still under a minute and prints as 60.00s,
    // while 60.0 switches to minutes. 125.5 splits into 2 * 60 + 5.5.
    const std::pair<double, const char*> cases[] = {
        {0.0004, "0.4ms"}, {0.25, "250.0ms"}, {12.3456, "12.35s"}, {59.999, "60.00s"}, {60.0, "1m 0.0s"}, {125.5, "2m 5.5s"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(zedu2_profiler::formatDuration(seconds), text) << seconds;
}

}  // namespace zedu2_profiler_test
