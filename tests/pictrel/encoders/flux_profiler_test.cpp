// The text-encoder profiler: byte formatting, metrics from the timing marks
// on a test clock, the report texts byte for byte, measured and profiled
// closures, and nothing recorded while it is off.
#include <gtest/gtest.h>

#include "encoders/flux_profiler.h"
#include "fixtures/output_capture.h"

namespace flux_profiler_test {

using flux_profiler::FluxProfiler;
using flux_profiler::MemorySnapshot;

// A clock that moves only when the test moves it.
struct TestClock {
    std::shared_ptr<double> now = std::make_shared<double>(100.0);
    FluxProfiler::Clock clock() const {
        return [now = now] { return *now; };
    }
};

// Puts a profiler on the test clock in the shared place for one test.
struct SharedOnTestClock {
    TestClock clock;
    std::shared_ptr<FluxProfiler> saved = FluxProfiler::shared();
    SharedOnTestClock() { FluxProfiler::shared() = std::make_shared<FluxProfiler>(clock.clock()); }
    ~SharedOnTestClock() { FluxProfiler::shared() = saved; }
    FluxProfiler& profiler() const { return *FluxProfiler::shared(); }
};

TEST(FluxProfilerText, BytesAreFormattedByTheirMagnitudeWithTheirSign) {
    const std::pair<std::int64_t, const char*> table[] = {
        {512, "512 B"},          {1023, "1023 B"},          {1024, "1.0 KB"},      {1536, "1.5 KB"},
        {1048576, "1.0 MB"},     {1073741824, "1.00 GB"},   {-2048, "-2.0 KB"},    {-1023, "-1023 B"},
        {0, "0 B"},              {5368709120, "5.00 GB"}};
    for (const auto& [bytes, text] : table) EXPECT_EQ(flux_profiler::formatBytes(bytes), text) << bytes;
    EXPECT_EQ(flux_profiler::formatDeltaBytes(0), "+0 B");
    EXPECT_EQ(flux_profiler::formatDeltaBytes(3145728), "+3.0 MB");
    EXPECT_EQ(flux_profiler::formatDeltaBytes(-1048576), "-1.0 MB");
}

TEST(FluxProfilerText, TheDetailedBoxAndAStepLessSummaryAreExact) {
    flux_profiler::GenerationMetrics m;
    m.tokenizationTime = 0.0125;
    m.prefillTime = 0.5;
    m.generationTime = 2.0;
    m.totalTime = 2.5125;
    m.promptTokens = 10;
    m.generatedTokens = 40;
    m.prefillTokensPerSecond = 20.0;
    m.generationTokensPerSecond = 20.0;
    m.mlxActiveMemoryMB = 100.3;
    m.mlxCacheMemoryMB = 3.5;
    m.mlxPeakMemoryMB = 250.0;
    m.processFootprintMB = 1024.7;
    EXPECT_EQ(m.summary(), R"(╔══════════════════════════════════════════════════════════════╗
║                    DETAILED PROFILING                        ║
╠══════════════════════════════════════════════════════════════╣
║ TOKENIZATION                                                 ║
║   Time:    12.50 ms                                       ║
╠══════════════════════════════════════════════════════════════╣
║ PREFILL (  10 tokens)                                       ║
║   Time:   500.00 ms                                       ║
║   Speed:    20.0 tok/s                                    ║
╠══════════════════════════════════════════════════════════════╣
║ GENERATION (  40 tokens)                                    ║
║   Time:  2000.00 ms                                       ║
║   Speed:    20.0 tok/s                                    ║
╠══════════════════════════════════════════════════════════════╣
║ MLX MEMORY                                                   ║
║   Active:   100.3 MB                                      ║
║   Cache:      3.5 MB                                      ║
║   Peak:     250.0 MB                                      ║
╠══════════════════════════════════════════════════════════════╣
║ PROCESS MEMORY                                               ║
║   Footprint:  1024.7 MB                                   ║
╠══════════════════════════════════════════════════════════════╣
║ TOTAL:  2512.50 ms                                       ║
╚══════════════════════════════════════════════════════════════╝)");
    EXPECT_EQ(m.compactSummary(), "Prefill: 20 tok/s (10 tok) | Gen: 20.0 tok/s (40 tok) | MLX: 100MB active, 250MB peak | Proc: 1025MB");

    flux_profiler::ProfileSummary summary;
    summary.deviceInfo = {"x86_64-cpu", 24ull << 30, 18ull << 30};
    summary.finalSnapshot = {2621440, 1536, 3145728, 700ll << 20, {}};
    EXPECT_EQ(summary.description(), R"(============================================================
MISTRAL PROFILING SUMMARY
============================================================

Device: x86_64-cpu
System RAM: 24.00 GB
Recommended Working Set: 18.00 GB

------------------------------------------------------------
STEPS
------------------------------------------------------------

------------------------------------------------------------
TOTALS
------------------------------------------------------------
Total Duration: 0.000s
MLX Peak Memory: 3.0 MB
MLX Final Active: 2.5 MB
MLX Final Cache: 1.5 KB
Process Footprint: 700.0 MB

============================================================)");
    EXPECT_EQ(summary.totalDuration(), 0.0);

    // A step's line: its name padded to 25, seconds, and the two changes right-aligned to 10.
    MemorySnapshot start{1 << 20, 0, 1 << 20, 4096, {}};
    MemorySnapshot end{4 << 20, 0, 4 << 20, 2048, start.timestamp + std::chrono::milliseconds(1250)};
    summary.steps.push_back({"load weights", start, end, 1.25});
    const std::string text = summary.description();
    EXPECT_NE(text.find("------\nload weights                 1.250s  MLX:    +3.0 MB  Proc:    -2.0 KB\n\n-----"),
              std::string::npos);
    EXPECT_NE(text.find("Total Duration: 1.250s"), std::string::npos);
    EXPECT_EQ(summary.steps[0].description(),
              "[load weights] 1.250s\n  Start: MLX 1.0 MB | Process 4.0 KB\n  End:   MLX 4.0 MB | Process 2.0 KB\n"
              "  Delta: MLX +3.0 MB | Process -2.0 KB");
    EXPECT_EQ(start.delta(end).description(), "MLX: +3.0 MB active, +0 B cache\nProcess: -2.0 KB\nDuration: 1.250s");
    EXPECT_EQ(end.description(), "MLX Active: 4.0 MB | Cache: 0 B | Peak: 4.0 MB\nProcess: 2.0 KB");
}

TEST(FluxProfilerMarks, RatesComeFromTheMarksOnTheClockAndZeroTimeGivesZero) {
    TestClock clock;
    FluxProfiler profiler(clock.clock());
    profiler.setEnabled(true);
    profiler.reset();
    profiler.startTokenization();
    *clock.now += 0.25;
    profiler.endTokenization(10);
    profiler.startPrefill();
    *clock.now += 0.5;
    profiler.endPrefill();
    profiler.startGeneration();
    profiler.addDecodingTime(0.125);
    profiler.addDecodingTime(0.125);
    profiler.endGeneration(7);  // no time passed
    const flux_profiler::GenerationMetrics m = profiler.getMetrics();
    EXPECT_DOUBLE_EQ(m.tokenizationTime, 0.25);
    EXPECT_DOUBLE_EQ(m.prefillTime, 0.5);
    EXPECT_DOUBLE_EQ(m.prefillTokensPerSecond, 20.0);
    EXPECT_EQ(m.generatedTokens, 7);
    EXPECT_EQ(m.generationTokensPerSecond, 0.0);
    EXPECT_DOUBLE_EQ(m.totalTime, 0.75);
    EXPECT_DOUBLE_EQ(profiler.decodingTime(), 0.25);
    EXPECT_GT(m.processFootprintMB, 0.0);

    profiler.reset();
    EXPECT_EQ(profiler.getMetrics().prefillTime, 0.0);
    EXPECT_EQ(profiler.decodingTime(), 0.0);
}

TEST(FluxProfilerMarks, NothingIsRecordedWhileOff) {
    TestClock clock;
    FluxProfiler profiler(clock.clock());
    EXPECT_FALSE(profiler.isEnabled());
    profiler.startPrefill();
    *clock.now += 1.0;
    profiler.endPrefill();
    profiler.endTokenization(12);
    profiler.addDecodingTime(1.0);
    int runs = 0;
    auto ran = profiler.profile("step", [&]() -> base::Result<int> { return ++runs; });
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(*ran, 1);
    EXPECT_TRUE(profiler.steps().empty());
    const flux_profiler::GenerationMetrics m = profiler.getMetrics();
    EXPECT_EQ(m.prefillTime, 0.0);
    EXPECT_EQ(m.promptTokens, 0);
    EXPECT_EQ(profiler.decodingTime(), 0.0);
    EXPECT_GE(m.mlxPeakMemoryMB, 0.0);

    // Before any reset the final snapshot stands in for the initial one.
    const flux_profiler::ProfileSummary summary = profiler.summary();
    EXPECT_EQ(summary.totalMemoryGrowth(), 0);
    EXPECT_FALSE(summary.deviceInfo.architecture.empty());

    profiler.setEnabled(true);
    auto failed = profiler.profile("broken", []() -> base::Result<int> { return base::fail("stepFailed"); });
    EXPECT_FALSE(failed.has_value());
    EXPECT_TRUE(profiler.steps().empty());
    ASSERT_TRUE(profiler.profile("kept", []() -> base::Result<int> { return 3; }).has_value());
    ASSERT_EQ(profiler.steps().size(), 1u);
    EXPECT_EQ(profiler.steps()[0].name, "kept");
}

TEST(FluxProfilerMeasure, AMeasuredClosurePrintsItsMillisecondsOnlyWhileOn) {
    SharedOnTestClock shared;
    auto tokenize = [&]() -> base::Result<int> {
        *shared.clock.now += 0.25;
        return 4;
    };
    fixtures::OutputCapture quiet(1);
    EXPECT_EQ(*FluxProfiler::measure("tokenize", tokenize), 4);
    EXPECT_EQ(quiet.finish(), "");

    shared.profiler().setEnabled(true);
    fixtures::OutputCapture out(1);
    EXPECT_EQ(*FluxProfiler::measure("tokenize", tokenize), 4);
    auto failed = FluxProfiler::measure("broken", []() -> base::Result<int> { return base::fail("nope"); });
    EXPECT_EQ(out.finish(), "[tokenize] 250.00 ms\n");
    EXPECT_FALSE(failed.has_value());
}

TEST(FluxProfilerMeasure, WithProfilingPutsTheFlagBackAndPassesFailuresOn) {
    SharedOnTestClock shared;
    auto off = flux_profiler::withProfiling(false, []() -> base::Result<int> { return 5; });
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->result, 5);
    EXPECT_FALSE(off->metrics.has_value());
    EXPECT_FALSE(shared.profiler().isEnabled());

    auto on = flux_profiler::withProfiling(true, [&]() -> base::Result<int> {
        shared.profiler().endTokenization(9);
        return 6;
    });
    ASSERT_TRUE(on.has_value());
    ASSERT_TRUE(on->metrics.has_value());
    EXPECT_EQ(on->metrics->promptTokens, 9);
    EXPECT_FALSE(shared.profiler().isEnabled());

    auto failed = flux_profiler::withProfiling(true, []() -> base::Result<int> { return base::fail("bodyFailed"); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().name, "bodyFailed");
    EXPECT_FALSE(shared.profiler().isEnabled());
}

}  // namespace flux_profiler_test
