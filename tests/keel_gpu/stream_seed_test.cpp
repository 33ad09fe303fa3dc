/*
 * Seeds the expert cache from a hotlist or from prefill's selected ids, then checks which experts
 * stay resident, which counters move and what a bad id leaves behind; the later tests cover the
 * streaming setters and the timing totals. The usual path is to map a fixture file, call stream()
 * for the budget and descriptor, seed, and read the global cache and timing objects directly. The
 * fixture resets the modes and the cache around each test, so the tests can expect exact counts.
 */
#include <algorithm>
#include <numeric>

#include "fixtures/switches.h"
#include "keel/gpu/keel_gpu_stream_load.h"
#include "keel/gpu/keel_gpu_stream_seed.h"
#include "keel/gpu/keel_gpu_stream_storage.h"
#include "keel/gpu/keel_gpu_stream_timing.h"
#include "stream_support.h"

namespace stream_seed_test {

using keel_gpu_test::kExpertBytes;
using keel_gpu_test::kDownBytes;
using keel_gpu_test::kGateBytes;
using keel_gpu_test::MappedFile;
using keel_gpu_test::stream_files;
using keel_gpu_test::StreamTest;

using SeedTest = StreamTest;

// With 14 ids and a budget of 8, chunks of at most six load from the end: positions 8..13, then
// 2..7, then 0 and 1. The last two chunks make exactly eight experts, so the chunk loaded first is
// the one evicted.
TEST_F(SeedTest, AHotlistLoadsFromItsEndSoItsFirstIdsStay) {
    MappedFile file(stream_files().layer);
    stream(file, 8);
    const keel_gpu_stream_expert_layer l = file.layer(0, 384, 2);
    std::vector<std::uint32_t> ids(14);
    std::iota(ids.begin(), ids.end(), 100);
    ASSERT_EQ(keel_gpu_stream_expert_cache_seed_experts(&l, ids.data(), nullptr, 14), 1);
    // Index 2 is the cache layer given as the last argument of file.layer(); the bytes come from
    // block 0 of the file. The two numbers are independent.
    const auto& entries = keel_gpu_stream_cache().entries[2];
    const auto& sequences = keel_gpu_stream_cache().use_sequences[2];
    for (std::uint32_t i = 0; i < 14; ++i) EXPECT_EQ(entries[ids[i]].valid != 0, i < 8) << "position " << i;
    // Positions 2..7 were installed before 0 and 1.
    std::uint64_t newest_middle = 0;
    for (std::uint32_t i = 2; i < 8; ++i) newest_middle = std::max(newest_middle, sequences[ids[i]]);
    // A larger sequence number means a later use. Position 0 must be newer than all of 2..7, and
    // inside its chunk the list order holds, so position 1 is newest.
    EXPECT_LT(newest_middle, sequences[ids[0]]);
    EXPECT_LT(sequences[ids[0]], sequences[ids[1]]);
    expect_holds(file, l, ids[0]);
    // Evicted experts were read too: 14 * 55,296 = 774,144 bytes, though only eight experts
    // remain.
    EXPECT_EQ(keel_gpu_stream_cache().stats.miss_pread, 14 * kExpertBytes);
}

TEST_F(SeedTest, HotlistWeightsAndItsIdCheck) {
    MappedFile file(stream_files().layer);
    stream(file, 64);
    const keel_gpu_stream_expert_layer l = file.layer(0, 384, 0);
    const std::uint32_t ids[3] = {4, 5, 6}, weights[3] = {50, 0, 7};
    ASSERT_EQ(keel_gpu_stream_expert_cache_seed_experts(&l, ids, weights, 3), 1);
    const auto& hot = keel_gpu_stream_cache().hotness[0];
    // A weight of 0 is stored as 1, while 50 and 7 go in unchanged.
    EXPECT_EQ(std::vector<std::uint32_t>(hot + 4, hot + 7), (std::vector<std::uint32_t>{50, 1, 7}));
    // 384 lies in the first chunk (from the end): the last chunk's experts stay.
    std::vector<std::uint32_t> bad = {384, 1, 2, 3, 20, 21, 22, 23, 24};
    ::testing::internal::CaptureStderr();
    // Nine ids make two chunks: positions 3..8 load first, then positions 0..2 fail on 384, the
    // first id past a 384-expert layer. The call returns 0 but does not undo the finished chunk.
    EXPECT_EQ(keel_gpu_stream_expert_cache_seed_experts(&l, bad.data(), nullptr, 9), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal streaming hotlist seed expert id 384 is outside 0..383\n");
    for (std::uint32_t id : {20u, 24u}) EXPECT_TRUE(keel_gpu_stream_cache().entries[0][id].valid) << id;
    // Expert 1 is in range itself, but it shares the chunk with 384 and so is not loaded.
    EXPECT_FALSE(keel_gpu_stream_cache().entries[0][1].valid);
}

TEST_F(SeedTest, PrefillSeedingLoadsMissesAndCountsHits) {
    MappedFile file(stream_files().model);
    stream(file, 64);
    const keel_gpu_stream_expert_layer l = file.layer(3, 16, 3);
    const std::uint32_t ids[7] = {2, 9, 4, 5, 6, 7, 8};
    // A return of 1 means no error, not that the ids are resident: the oversized list is skipped
    // whole.
    EXPECT_EQ(keel_gpu_stream_expert_cache_seed_selected(&l, ids, 7), 1);  // more than 6: nothing
    EXPECT_EQ(keel_gpu_stream_expert_cache_current_count(), 0u);
    ASSERT_EQ(keel_gpu_stream_expert_cache_seed_selected(&l, ids, 2), 1);
    expect_holds(file, l, 9);
    const std::uint64_t read = keel_gpu_stream_cache().stats.miss_pread;
    EXPECT_EQ(read, 2 * kExpertBytes);
    // ids + 1 names expert 9, which is already resident. No bytes are read, one hit is counted,
    // and its hotness goes from 1 to 2 because the first seed and this one each add one.
    ASSERT_EQ(keel_gpu_stream_expert_cache_seed_selected(&l, ids + 1, 1), 1);
    EXPECT_EQ(keel_gpu_stream_cache().stats.miss_pread, read);
    EXPECT_EQ(keel_gpu_stream_cache().stats.hits, 1u);
    EXPECT_EQ(keel_gpu_stream_cache().hotness[3][9], 2u);
    const std::uint32_t outside[1] = {16};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(keel_gpu_stream_expert_cache_seed_selected(&l, outside, 1), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal prefill expert-cache seed selected expert id 16 is outside 0..15\n");
}

TEST_F(SeedTest, StreamingSetters) {
    // The budget is capped at 30,720 when it is stored, but the configured count stays 0 until
    // streaming is on, so the two setters work in this order as well.
    keel_gpu_set_streaming_expert_cache_budget(100000);
    EXPECT_EQ(keel_gpu_modes().stream_cache_budget, 30720u);
    EXPECT_EQ(keel_gpu_stream_expert_cache_configured_count(), 0u);
    ::testing::internal::CaptureStderr();
    keel_gpu_set_ssd_streaming(1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal SSD streaming mode enabled; full model residency and warmup are skipped\n");
    EXPECT_EQ(keel_gpu_stream_expert_cache_configured_count(), 30720u);
    keel_gpu_set_streaming_expert_cache_expert_bytes(kExpertBytes);
    // The size set above is 2 * 16,896 + 21,504 = 55,296 bytes; the gate size counts twice because
    // up is as large as gate. A single extra byte is refused.
    EXPECT_EQ(keel_gpu_stream_expert_cache_note_expert_size(kGateBytes, kDownBytes), 1);
    EXPECT_EQ(keel_gpu_stream_expert_cache_note_expert_size(kGateBytes, kDownBytes + 1), 0);

    MappedFile file(stream_files().model);
    // This test does not go through stream(), so it must set the descriptor itself before anything
    // loads.
    keel_gpu_set_model_fd(file.fd());
    const keel_gpu_stream_expert_layer l = file.layer(0, 16, 0);
    const std::uint32_t ids[2] = {1, 2};
    ASSERT_EQ(keel_gpu_stream_expert_cache_seed_selected(&l, ids, 2), 1);
    ASSERT_EQ(keel_gpu_stream_expert_cache_begin_selected_load(&l, ids + 1, 1), 1);  // cached: nothing to read
    const std::uint32_t more[2] = {3, 4};
    // This load is still pending when streaming goes off below, so the setter has to end it as
    // well as empty the cache.
    ASSERT_EQ(keel_gpu_stream_expert_cache_begin_selected_load(&l, more, 2), 1);
    ASSERT_TRUE(keel_gpu_stream_expert_pending_load_active());
    // A nonzero value is planted so that the zero expected below proves that switching off clears
    // the timing.
    keel_gpu_stream_timing().load_calls = 5;
    ::testing::internal::CaptureStderr();
    keel_gpu_set_ssd_streaming(0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(keel_gpu_stream_expert_pending_load_active());
    const keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    EXPECT_EQ(c.count, 0u);
    EXPECT_EQ(c.entries[0][3].valid, 0);
    EXPECT_EQ(c.stats.misses, 0u);
    EXPECT_EQ(c.stats.miss_pread, 0u);
    EXPECT_EQ(c.hotness[0][1], 0u);
    EXPECT_EQ(c.slab_count, 0u);
    EXPECT_EQ(c.use_sequence, 0u);
    EXPECT_EQ(keel_gpu_stream_timing().load_calls, 0u);
    // The expert size is a setting and survives the switch, unlike the cache contents, hotness and
    // statistics.
    EXPECT_EQ(keel_gpu_modes().stream_expert_bytes, kExpertBytes);
    EXPECT_EQ(keel_gpu_stream_expert_cache_configured_count(), 0u);
}

using TimingTest = StreamTest;

// The row with a summary value of "0" expects collection to be on: the switch counts by being set,
// not by its value.
TEST_F(TimingTest, EitherSummarySwitchCollectsUnlessTheDisableOneIsSet) {
    struct Case {
        const char* summary;
        const char* profile;
        const char* disable;
        bool enabled;
    };
    for (const Case& c : {Case{nullptr, nullptr, "", false}, Case{"", nullptr, "0", false}, Case{nullptr, "", nullptr, true},
                          Case{"0", nullptr, nullptr, true}, Case{nullptr, nullptr, nullptr, false}}) {
        const base::ScopedSwitches record(fixtures::switchesWith({{"KEEL_METAL_STREAMING_EXPERT_TIMING_SUMMARY", c.summary},
                                                                  {"KEEL_METAL_STREAMING_EXPERT_PROFILE_SUMMARY", c.profile},
                                                                  {"KEEL_METAL_DISABLE_STREAMING_EXPERT_TIMING_SUMMARY", c.disable}}));
        // Totals are global, so without this reset a count from an earlier row would leak into the
        // next.
        keel_gpu_stream_timing() = {};
        keel_gpu_stream_expert_timing_note_cache_class(1, 0);
        EXPECT_EQ(keel_gpu_stream_expert_timing_summary_enabled(), c.enabled);
        EXPECT_EQ(keel_gpu_stream_timing().cache_all_resident, c.enabled ? 1u : 0u);
    }
}

TEST_F(TimingTest, NotesAndScansAddToTheTotals) {
    const base::ScopedSwitches timing(fixtures::switchesWith("KEEL_METAL_STREAMING_EXPERT_TIMING_SUMMARY", ""));
    // The arguments are bit masks of resident and missing experts. 0b101 with 0b010 is mixed, 0
    // with 0b11 is all missing, and the bits add up to 2 + 0 resident and 1 + 2 missing.
    keel_gpu_stream_expert_timing_note_cache_class(0b101, 0b010);
    keel_gpu_stream_expert_timing_note_cache_class(0, 0b11);
    const keel_gpu_stream_expert_timing& t = keel_gpu_stream_timing();
    EXPECT_EQ(t.cache_mixed, 1u);
    EXPECT_EQ(t.cache_all_missing, 1u);
    EXPECT_EQ(t.cache_resident_experts, 2u);
    EXPECT_EQ(t.cache_missing_experts, 3u);
    keel_gpu_stream_expert_timing_note_split(0b111, 0b1, 1.5, 2.0);
    EXPECT_EQ(t.resident_experts, 3u);
    EXPECT_EQ(t.missing_bind, 2.0);

    MappedFile file(stream_files().model);
    // With room for one expert, each seed after the first has to evict the one before it.
    stream(file, 1);
    keel_gpu_stream_direct_reads_for_testing(false);  // read-ahead advice goes with page-cache reads
    const keel_gpu_stream_expert_layer l = file.layer(0, 16, 0);
    const std::uint32_t ids[3] = {1, 2, 3};
    // The second and third need room: one victim scan each, which finds
    // its victim in the first entry it looks at.
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_EQ(keel_gpu_stream_expert_cache_seed_selected(&l, ids + i, 1), 1);
    EXPECT_EQ(t.reuse_scan_calls, 2u);
    EXPECT_EQ(t.reuse_scan_entries, 2u);
    EXPECT_EQ(t.prepare_buffer_calls, 3u);
    EXPECT_EQ(t.prepare_task_experts, 3u);
    // Advice is given per matrix: 3 experts times gate, up and down makes 9 calls, covering 3 *
    // 55,296 = 165,888 bytes.
    EXPECT_EQ(t.readahead_calls, 9u);
    EXPECT_EQ(t.readahead_bytes, 3 * kExpertBytes);
}

}  // namespace stream_seed_test
