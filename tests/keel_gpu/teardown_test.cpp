// Cleanup and the memory report: what cleanup prints and when, the report's
// lines in order, and its delta lines between two reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>
#include <regex>
#include <vector>
#include <string>

#include "base/switches.h"
#include "gpu/gpu_buffer.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_memory_report.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_shutdown.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_stream_setters.h"
#include "keel/gpu/keel_gpu_stream_timing.h"
#include "keel/gpu/keel_gpu_tensor.h"

namespace teardown_test {

using keel_gpu_test::GpuTest;

// These variables are unset before and after every test. A test that sets another variable must
// add it here, or the value leaks into later tests.
constexpr const char* switches[] = {
    "KEEL_METAL_STREAMING_EXPERT_TIMING_SUMMARY", "KEEL_METAL_MEMORY_REPORT", "KEEL_METAL_DISABLE_STREAMING_EXPERT_TIMING_SUMMARY",
    "KEEL_METAL_NO_RESIDENCY", "KEEL_METAL_STREAMING_EXPERT_LAYER_STATS", "KEEL_METAL_STREAMING_EXPERT_LAYER_STATS_DELTA",
};

// Runs each test with the listed switches unset, default modes and an empty expert cache. Tests
// start the device themselves, since some need to see what happens before a start or after a
// cleanup.
class Teardown : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        clear();
        // Switches are read from a record rather than straight from the environment, so unsetting
        // variables takes effect once the record is read again.
        reread_switches();
    }
    void TearDown() override {
        GpuTest::TearDown();
        clear();
    }
    // Modes and cache figures are process-wide and would otherwise carry over into the next test's
    // report.
    static void clear() {
        for (const char* name : switches) ::unsetenv(name);
        keel_gpu_modes() = {};
        keel_gpu_stream_expert_cache_clear_all();
    }
    // A null label gives the heading "memory:" with no words after it. Each report also becomes
    // the baseline for the next one's delta lines, so an extra call changes what the following
    // report shows.
    static std::string report(const char* label) {
        ::testing::internal::CaptureStderr();
        keel_gpu_print_memory_report(label);
        return ::testing::internal::GetCapturedStderr();
    }
    // Returns what cleanup wrote to stderr and leaves the device shut down, so a test must start
    // it again before using the GPU.
    static std::string cleanup() {
        ::testing::internal::CaptureStderr();
        keel_gpu_cleanup();
        return ::testing::internal::GetCapturedStderr();
    }
    // Streaming figures as a run of the expert cache leaves them.
    static void streamed(std::uint64_t hits, std::uint64_t misses, std::uint64_t split_layers) {
        // Figures are added to the current ones, so successive calls accumulate like a real run.
        // Cache hits and misses are booked both in the totals and under layer 3, which is the
        // layer the per-layer lines then name.
        keel_gpu_stream_expert_stats& s = keel_gpu_stream_cache().stats;
        s.hits += hits;
        s.misses += misses;
        s.layer_hits[3] += hits;
        s.layer_misses[3] += misses;
        keel_gpu_stream_expert_timing& t = keel_gpu_stream_timing();
        t.split_layers += split_layers;
        // The figures scale with split_layers, so the averages stay at 4.00 resident, 2.00 missing
        // and 1.500 ms wait whatever the count. Total and delta lines can then be told apart by
        // their split_layers value.
        t.resident_experts += 4 * split_layers;
        t.missing_experts += 2 * split_layers;
        t.missing_wait += 1.5 * static_cast<double>(split_layers);
    }
};

// Covers cleanup before any start, after a start with no live tensors, and a second time in a row;
// each prints nothing.
TEST_F(Teardown, CleanupWithoutStartOrTwiceDoesNothing) {
    EXPECT_EQ(cleanup(), "");
    start();
    EXPECT_EQ(cleanup(), "");
    EXPECT_FALSE(keel_gpu_initialized_for_testing());
    EXPECT_EQ(cleanup(), "");
}

TEST_F(Teardown, CleanupDiscardsLiveHandlesAndTheNextStartIsFresh) {
    start();
    keel_gpu_tensor a = keel_gpu_tensor_alloc(64);
    keel_gpu_tensor b = keel_gpu_tensor_alloc(128);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // This extra reference keeps the buffer object alive through cleanup. The object survives, but
    // its device pointer and Vulkan handle must have been cleared, so that releasing it later does
    // not touch a destroyed device.
    const std::shared_ptr<gpu::Buffer> kept = b->buffer;  // held past the device
    EXPECT_EQ(cleanup(), "keel: Metal cleanup discarded 2 live tensor handles\n");
    EXPECT_EQ(a->buffer, nullptr) << "a surviving handle is empty";
    EXPECT_EQ(kept->device, nullptr) << "a buffer still held is destroyed with its device";
    EXPECT_EQ(kept->buffer, VK_NULL_HANDLE);
    EXPECT_EQ(gpu::validation_error_count(), validation_errors_);
    // The peak, which had counted the two tensors, starts again from zero.
    EXPECT_EQ(keel_gpu_tensor_stats_read().peak_bytes, 0u);
    ::testing::internal::CaptureStderr();
    // Starting again must print the device line afresh. Validation layer messages are filtered out
    // first, because the pattern is anchored to the start of the text.
    ASSERT_EQ(keel_gpu_init(), 1);
    const std::string err = keel_gpu_test::withoutValidationLines(::testing::internal::GetCapturedStderr());
    EXPECT_TRUE(std::regex_search(err, std::regex("^keel: Metal device [^\n]+\n"))) << err;
    ::testing::internal::CaptureStderr();
    // Handles from before the cleanup are no longer known to the new start, so freeing one reports
    // it and does not delete the object. That is why the test deletes both itself.
    keel_gpu_tensor_free(a);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("unknown handle"), std::string::npos);
    delete a;
    delete b;
}

TEST_F(Teardown, TheReportsLinesInOrderWithTotalAndDeltaTimings) {
    ::setenv("KEEL_METAL_STREAMING_EXPERT_TIMING_SUMMARY", "", 1);
    ::setenv("KEEL_METAL_STREAMING_EXPERT_LAYER_STATS", "", 1);
    ::setenv("KEEL_METAL_STREAMING_EXPERT_LAYER_STATS_DELTA", "", 1);
    // The variables must be set before this line, since the record is taken from the environment
    // here and stays in force until the test ends.
    const base::ScopedSwitches record(base::readSwitches(std::getenv));  // the switch record of this environment
    start();
    // 30720 experts of 1 MiB (1 << 20 bytes) give the 30.00 GiB target in the expected text.
    keel_gpu_modes().ssd_streaming = 1;
    keel_gpu_modes().stream_cache_budget = 30720;
    keel_gpu_modes().stream_expert_bytes = 1 << 20;
    // 3 hits and 1 miss give the hit rate 0.750, and 2 split layers give a total wait of 2 * 1.5 =
    // 3.000 ms.
    streamed(3, 1, 2);
    keel_gpu_tensor t = keel_gpu_tensor_alloc(3 << 20);
    const std::string name = keel_gpu_device_name();
    // Ends just before the split_layers value, so the same text serves the total and the delta
    // lines and each check appends its own count.
    const std::string timing_tail =
        " ms bind_avg=0.000 ms read_total=0.000 ms sync_total=0.000 ms copy_total=0.000 ms bind_total=0.000 ms split_layers=";
    // No report came before this one, so its delta lines repeat the totals. Head and tail are
    // compared exactly, and the lines between them are searched for selected parts.
    const std::string first = report("after the chain");
    const std::string want_head =
        "keel: Metal memory after the chain: runtime 0.00 GiB + streaming experts 0.00 GiB = 0.00 GiB tracked live\n"
        "keel:   runtime tensors live 3.00 MiB peak 3.00 MiB\n"
        "keel:   mmap model wrapper spans 0 buffers 0.00 GiB total, 0.00 GiB max (not copied)\n"
        "keel:   streaming expert cache budget=30720 experts entries=0 expert=1.00 MiB target=30.00 GiB live=0.00 GiB, hits=3 misses=1 "
        "hit_rate=0.750 wraps=0 evictions=0 buffer_allocs=0 buffer_reuses=0\n"
        "keel:   streaming expert timing total selected_calls=0 read_avg=0.000 ms sync_avg=0.000 ms copy_avg=0.000" + timing_tail +
        "2 resident_experts_avg=4.00 missing_experts_avg=2.00 ";
    EXPECT_EQ(first.substr(0, want_head.size()), want_head) << first;
    const std::string want_tail =
        "keel:   streaming expert cache per-layer stats:\n"
        "keel:     layer=3 layer_slots=384 cached=0 hits=3 misses=1 hit_rate=0.750 evictions=0 miss_pread=0.00 GiB pread_ms=0.000\n"
        "keel:   streaming expert cache per-layer delta:\n"
        "keel:     layer=3 cached=0 hits=3 misses=1 hit_rate=0.750 evictions=0 miss_pread=0.00 GiB pread_ms=0.000\n"
        "keel:   model residency requests 0 (ssd-streaming)\n"
        "keel:   device " + name + ", Metal 4 runtime no, family no, MTL4 queue no, tensor API disabled, M5 neural accelerators not detected\n"
        "keel:   accelerated Metal path disabled (tensor API unavailable)\n"
        "keel:   scratch 0.00 MiB (flash mask 0.00, pad 0.00, tmp 0.00, blk 0.00, ring 0.00, kv 0.00, compressor 0.00, router 0.00, indexer "
        "0.00, moe 0.00, f16 0.00, raw-store 0.00)\n";
    // The sizes are unsigned: with a shorter report the subtraction below would wrap and substr
    // would throw, so this stops the test with a plain failure.
    ASSERT_GE(first.size(), want_tail.size());
    EXPECT_EQ(first.substr(first.size() - want_tail.size()), want_tail) << first;
    EXPECT_NE(first.find("missing_wait_avg=1.500 ms missing_wait_total=3.000 ms"), std::string::npos);
    EXPECT_NE(first.find("keel:   streaming expert timing delta selected_calls=0 read_avg=0.000 ms sync_avg=0.000 ms copy_avg=0.000" +
                         timing_tail + "2 "),
              std::string::npos);

    // The totals now cover 2 + 1 = 3 split layers, while the delta covers 1. The layer's delta has
    // 5 hits and no miss, hence a rate of 1.000.
    streamed(5, 0, 1);
    const std::string second = report(nullptr);
    EXPECT_EQ(second.rfind("keel: Metal memory: runtime", 0), 0u) << second;
    EXPECT_NE(second.find("timing total selected_calls=0 read_avg=0.000 ms sync_avg=0.000 ms copy_avg=0.000" + timing_tail + "3 "), std::string::npos);
    EXPECT_NE(second.find("timing delta selected_calls=0 read_avg=0.000 ms sync_avg=0.000 ms copy_avg=0.000" + timing_tail +
                          "1 resident_experts_avg=4.00 missing_experts_avg=2.00 "),
              std::string::npos)
        << second;
    EXPECT_NE(second.find("per-layer delta:\nkeel:     layer=3 cached=0 hits=5 misses=0 hit_rate=1.000 "), std::string::npos) << second;

    // Clearing the cache has to drop the delta baseline too. If the old baseline of 3 split layers
    // stayed, the next delta would be 1 - 3 instead of 1.
    keel_gpu_stream_expert_cache_clear_all();
    streamed(1, 1, 1);
    const std::string after_reset = report(nullptr);
    EXPECT_NE(after_reset.find("timing delta selected_calls=0 read_avg=0.000 ms sync_avg=0.000 ms copy_avg=0.000" + timing_tail + "1 "),
              std::string::npos)
        << "after a reset the deltas are the totals";
    EXPECT_NE(after_reset.find("per-layer delta:\nkeel:     layer=3 cached=0 hits=1 misses=1 hit_rate=0.500 "), std::string::npos) << after_reset;
    keel_gpu_tensor_free(t);
}

TEST_F(Teardown, ModeWordsOfTheResidencyAndAcceleratedLines) {
    start();
    // Streaming takes precedence over the no-residency switch in the residency line. The strings
    // include the line's end, so the plain "requests 0" cannot match a line that goes on with a
    // reason.
    const struct {
        int quality, streaming;
        bool no_residency;
        const char* residency;
        const char* accelerated;
    } cases[] = {
        {0, 0, false, "requests 0\n", "disabled (tensor API unavailable)\n"},
        {0, 0, true, "requests 0 (disabled)\n", "disabled (tensor API unavailable)\n"},
        {0, 1, true, "requests 0 (ssd-streaming)\n", "disabled (tensor API unavailable)\n"},
        {1, 0, false, "requests 0\n", "disabled by --quality\n"},
    };
    for (const auto& c : cases) {
        keel_gpu_modes().quality_mode = c.quality;
        keel_gpu_modes().ssd_streaming = c.streaming;
        if (c.no_residency) ::setenv("KEEL_METAL_NO_RESIDENCY", "", 1);
        // The record is read again after each change of the environment, here to apply the switch
        // and below to remove it before the next case.
        reread_switches();
        const std::string text = report(nullptr);
        ::unsetenv("KEEL_METAL_NO_RESIDENCY");
        reread_switches();
        EXPECT_NE(text.find(std::string("keel:   model residency ") + c.residency), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("keel:   accelerated Metal path ") + c.accelerated), std::string::npos) << text;
        EXPECT_EQ(text.find("keel:   streaming expert"), std::string::npos) << "no cache activity, no streaming lines";
    }
}

TEST_F(Teardown, TheExactViewCacheLineShowsItsEntriesAndLimit) {
    start();
    EXPECT_EQ(report(nullptr).find("exact model view cache"), std::string::npos) << "no line while the cache is empty";
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // aligned_alloc gets a size that is a multiple of the alignment. The range wrapped below
    // starts 8 bytes into the second page, so it does not begin on a page boundary.
    void* memory = std::aligned_alloc(page, 4 * page);
    ASSERT_NE(memory, nullptr);
    std::uint64_t inner = 0;
    auto view = keel_gpu_wrap_model_exact_range_impl(memory, 4 * page, page + 8, 100, &inner, 0);
    ASSERT_NE(view, nullptr);
    const std::string text = report(nullptr);
    EXPECT_NE(text.find("keel:   exact model view cache 1 buffers 0.00 GiB / 64.00 GiB, 0 evictions (not copied)\n"), std::string::npos) << text;
    // The order matters: the view wraps this memory without copying it and the cache still lists
    // it. The test drops its reference and cleanup empties the cache before the memory is freed.
    view.reset();
    keel_gpu_cleanup();
    std::free(memory);
}

TEST_F(Teardown, TimingAndLineRules) {
    keel_gpu_stream_expert_timing only_mixed{};
    // A single nonzero cache_mixed is enough for the line to be printed. With no selected calls
    // the averages must come out as 0.000 rather than divide by zero, and a null label reads
    // "total".
    only_mixed.cache_mixed = 1;
    ::testing::internal::CaptureStderr();
    keel_gpu_stream_expert_timing_print(nullptr, only_mixed);
    keel_gpu_stream_expert_timing_print("empty", keel_gpu_stream_expert_timing{});
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.rfind("keel:   streaming expert timing total selected_calls=0 read_avg=0.000 ms", 0), 0u) << line;
    EXPECT_NE(line.find("cache_all_resident=0 cache_all_missing=0 cache_mixed=1 cache_resident_avg=0.00 cache_missing_avg=0.00\n"), std::string::npos);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << "a record with no call prints nothing";
}

TEST_F(Teardown, CleanupPrintsTheReportOnlyWithTimingsOnAndNoReportSwitch) {
    // Cleanup prints the report when the timing summary is on and neither the memory report switch
    // nor the disabling switch is set.
    const struct {
        std::vector<const char*> set;
        bool report;
    } cases[] = {
        {{"KEEL_METAL_STREAMING_EXPERT_TIMING_SUMMARY"}, true},
        {{"KEEL_METAL_STREAMING_EXPERT_TIMING_SUMMARY", "KEEL_METAL_MEMORY_REPORT"}, false},
        {{"KEEL_METAL_STREAMING_EXPERT_TIMING_SUMMARY", "KEEL_METAL_DISABLE_STREAMING_EXPERT_TIMING_SUMMARY"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        for (const char* name : c.set) ::setenv(name, "", 1);
        // Built after this case's variables are set and dropped at the end of the pass, so every
        // case gets its own record. The device is started each time because the previous cleanup
        // shut it down.
        const base::ScopedSwitches record(base::readSwitches(std::getenv));
        start();
        const std::string text = cleanup();
        EXPECT_EQ(text.rfind("keel: Metal memory at cleanup: runtime 0.00 GiB", 0) == 0, c.report) << text;
        // Besides the prefix check, this requires total silence in the cases without a report.
        EXPECT_EQ(text.empty(), !c.report) << text;
        // Without this the summary switch of the first cases would still be set in the last one,
        // which expects no report.
        for (const char* name : c.set) ::unsetenv(name);
    }
}

}  // namespace teardown_test
