/*
 * Checks where the buffers for a loaded expert come from: a slot in a shared slab, one combined
 * buffer, three separate buffers, or the buffers of an evicted entry. Tests ask for buffers with
 * store(), turn them into cache entries with install(), and tell the source by the buffer's label.
 * No expert data is read; only placement, counts and reuse matter. Buffers that are stored but not
 * installed take up slab slots without becoming entries, and several tests depend on that
 * difference.
 */
#include <future>

#include "fixtures/switches.h"
#include "keel/gpu/keel_gpu_stream_storage.h"
#include "keel/gpu/keel_gpu_stream_testing.h"
#include "stream_support.h"

namespace stream_storage_test {

using keel_gpu_test::kDownBytes;
using keel_gpu_test::kGateBytes;
using keel_gpu_test::StreamTest;

constexpr std::uint64_t kSlotBytes = 14 * 4096;  // 55,296 bytes rounded up to pages
// Stands in for the mapped model that install() has to name; the tests compare buffers and counts,
// not its contents.
const std::uint8_t fake_map[4096] = {};

class StorageTest : public StreamTest {
protected:
    // Streaming goes on after the base SetUp, which resets the modes and would turn it off again.
    // The capture swallows the notice that the setter prints.
    void SetUp() override {
        StreamTest::SetUp();
        ::testing::internal::CaptureStderr();
        keel_gpu_set_ssd_streaming(1);
        ::testing::internal::GetCapturedStderr();
    }
    // Gets buffers for one expert without evicting on request (the false argument). The sizes can
    // be overridden to ask for a slot of another size.
    static keel_gpu_stream_expert_buffers store(std::uint32_t layer, std::uint32_t id, std::uint64_t gate = kGateBytes,
                                                std::uint64_t down = kDownBytes) {
        keel_gpu_stream_expert_buffers b;
        EXPECT_TRUE(keel_gpu_stream_expert_cache_prepare_load_buffers(layer, id, layer, nullptr, 0, gate, down, false, &b));
        return b;
    }
    static keel_gpu_stream_expert_entry* install(std::uint32_t layer, std::uint32_t id, const keel_gpu_stream_expert_buffers& b) {
        return keel_gpu_stream_expert_cache_install_loaded(fake_map, sizeof fake_map, layer, id, id, id + 1, id + 2, kGateBytes, kDownBytes, b);
    }
    // A missing gate gives an empty label, so a failed store shows up as a mismatch instead of a
    // null dereference.
    static std::string label(const keel_gpu_stream_expert_buffers& b) { return b.gate == nullptr ? "" : b.gate->label; }
};

// A 1 MiB slab holds 1,048,576 / 57,344 = 18 whole slots. A budget of 40 therefore gives slabs of
// 18, 18 and 4, the last one cut to what the budget leaves.
TEST_F(StorageTest, SlabsAreCutToTheBudgetAndStopThere) {
    const base::ScopedSwitches slab(fixtures::switchesWith("KEEL_METAL_STREAMING_EXPERT_SLAB_MB", "1"));
    keel_gpu_set_streaming_expert_cache_budget(40);
    EXPECT_EQ(keel_gpu_stream_expert_slab_target_bytes(), 1048576u);
    std::vector<keel_gpu_stream_expert_buffers> held;
    for (std::uint32_t id = 0; id < 40; ++id) held.push_back(store(id / 10, id % 10));
    const keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    ASSERT_EQ(c.slab_count, 3u);
    EXPECT_EQ(c.slabs[0].slot_count, 18u);
    EXPECT_EQ(c.slabs[1].slot_count, 18u);
    EXPECT_EQ(c.slabs[2].slot_count, 4u);
    EXPECT_EQ(c.slot_bytes, kSlotBytes);
    // Slot 19 is the second of the second slab: gate, up and down back to back.
    EXPECT_EQ(held[19].gate, c.slabs[1].buffer);
    // Indices 0..17 fill the first slab, so index 19 starts one slot in, at 57,344. Its up matrix
    // follows at 74,240 and its down matrix at 91,136.
    EXPECT_EQ(held[19].gate_in, kSlotBytes);
    EXPECT_EQ(held[19].up_in, kSlotBytes + kGateBytes);
    EXPECT_EQ(held[19].down_in, kSlotBytes + 2 * kGateBytes);
    EXPECT_EQ(label(held[19]), "keel_stream_expert_slab");
    // The 41st request is past the budget: no fourth slab is made, and the expert gets a single
    // buffer of its own with the same gate, up, down order.
    const keel_gpu_stream_expert_buffers extra = store(5, 0);
    EXPECT_EQ(c.slab_count, 3u);
    EXPECT_EQ(label(extra), "keel_stream_expert_combined");
    EXPECT_EQ(extra.up_in, kGateBytes);
    EXPECT_EQ(extra.down_in, 2 * kGateBytes);
}

TEST_F(StorageTest, AFailedSlabIsRetriedAtHalfItsSlotsDownToOne) {
    const base::ScopedSwitches slab(fixtures::switchesWith("KEEL_METAL_STREAMING_EXPERT_SLAB_MB", "1"));
    keel_gpu_set_streaming_expert_cache_budget(40);
    // Makes the next three slab allocations fail. The tries go 18, 9 and 4 slots (1,032,192 bytes
    // is 0.98 MiB), and the fourth try, with 2 slots, succeeds.
    keel_gpu_stream_fail_allocations_for_testing("keel_stream_expert_slab", 3);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(label(store(0, 0)), "keel_stream_expert_slab");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: Metal streaming expert slab allocation failed (0.98 MiB)\n"
              "keel: Metal streaming expert slab allocation failed (0.49 MiB)\n"
              "keel: Metal streaming expert slab allocation failed (0.22 MiB)\n");
    EXPECT_EQ(keel_gpu_stream_cache().slabs[0].slot_count, 2u);
    store(0, 1);  // the slab's last slot
    // The first slab is now full, so the next store needs a new one. Five failures use up 18, 9,
    // 4, 2 and 1 slots, and only then does the store fall back to a combined buffer.
    keel_gpu_stream_fail_allocations_for_testing("keel_stream_expert_slab", 5);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(label(store(0, 2)), "keel_stream_expert_combined");
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("(0.05 MiB)\n"), std::string::npos) << lines;  // the last try: one slot
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5);
    EXPECT_EQ(keel_gpu_stream_cache().slab_count, 1u);
}

TEST_F(StorageTest, AnotherSizeAndTheServiceThreadWithEveryEntryInFlightGetCombinedBuffers) {
    keel_gpu_set_streaming_expert_cache_budget(2);
    EXPECT_EQ(label(store(0, 9, kGateBytes * 4, kDownBytes)), "keel_stream_expert_slab");  // the first use fixes the slot size
    EXPECT_EQ(label(store(0, 1)), "keel_stream_expert_combined");
    // The clear also drops the slot size fixed by the larger expert; the stores after it use the
    // normal sizes.
    keel_gpu_stream_expert_cache_clear_all();
    keel_gpu_stream_expert_entry* e[2] = {install(0, 0, store(0, 0)), install(0, 1, store(0, 1))};
    ASSERT_NE(e[1], nullptr);
    ASSERT_TRUE(keel_gpu_begin_commands());
    ASSERT_TRUE(keel_gpu_stream_expert_cache_mark_entries_inflight(e, 2, 0));
    // The async policy forces a real second thread. A deferred call would run inside get() on the
    // test's own thread and register that one as the service thread.
    auto service = std::async(std::launch::async, [] {
        keel_gpu_stream_expert_cache_note_service_thread();
        keel_gpu_stream_expert_buffers records[8];
        // On the service thread the call returns 0 instead of waiting for the entries in flight,
        // and neither entry is lost.
        const std::uint32_t batch = keel_gpu_stream_expert_cache_take_reusable_batch(2, 0, nullptr, 0, kGateBytes, kDownBytes, records);
        return std::make_pair(batch, label(store(0, 2)));
    });
    const auto [batch, stored] = service.get();
    EXPECT_EQ(batch, 0u);
    EXPECT_EQ(stored, "keel_stream_expert_combined");
    EXPECT_EQ(keel_gpu_stream_expert_cache_current_count(), 2u);
    // The inference thread waits for the batch and then reuses them.
    keel_gpu_stream_expert_buffers records[8];
    // Three are asked for but only two entries exist, so two are handed over, and taking them
    // removes them from the cache.
    EXPECT_EQ(keel_gpu_stream_expert_cache_take_reusable_batch(3, 0, nullptr, 0, kGateBytes, kDownBytes, records), 2u);
    EXPECT_EQ(keel_gpu_stream_expert_cache_current_count(), 0u);
    EXPECT_TRUE(keel_gpu_end_commands());
}

TEST_F(StorageTest, AnEvictedSlotIsHandedOutNextAndReusesCountDistinctBuffers) {
    keel_gpu_set_streaming_expert_cache_budget(8);
    keel_gpu_stream_expert_buffers first = store(0, 0);
    ASSERT_NE(install(0, 0, first), nullptr);
    ASSERT_NE(install(0, 1, store(0, 1)), nullptr);
    ASSERT_NE(install(0, 2, store(0, 2)), nullptr);
    EXPECT_EQ(keel_gpu_stream_cache().entries[0][0].owns_slab_slot, 1);
    // Clearing the entry gives its slot back, and the next store receives that same buffer and
    // offset.
    keel_gpu_stream_expert_cache_clear_entry_internal(0, 0, true, nullptr);
    const keel_gpu_stream_expert_buffers next = store(0, 3);
    EXPECT_EQ(next.gate, first.gate);
    EXPECT_EQ(next.gate_in, first.gate_in);
    // A replacement from a slab slot counts one buffer reused...
    keel_gpu_stream_expert_buffers taken;
    // The true argument asks for a replacement, so an entry gives up its buffers although the
    // cache is well below its budget of 8.
    ASSERT_TRUE(keel_gpu_stream_expert_cache_prepare_load_buffers(0, 4, 0, nullptr, 0, kGateBytes, kDownBytes, true, &taken));
    EXPECT_EQ(keel_gpu_stream_cache().stats.buffer_reuses, 1u);
    EXPECT_EQ(keel_gpu_stream_cache().stats.evictions, 2u);
    // ...and from separate buffers three; the stale copy of the same expert comes first.
    const base::ScopedSwitches separate_only(fixtures::switchesWith("KEEL_METAL_DISABLE_STREAMING_EXPERT_COMBINED_BUFFER", ""));
    const keel_gpu_stream_expert_buffers separate = store(1, 0);
    EXPECT_EQ(label(separate), "keel_stream_expert_gate");
    EXPECT_EQ(separate.down->label, "keel_stream_expert_down");
    ASSERT_NE(install(1, 0, separate), nullptr);
    // Expert 0 of layer 1 is already installed, so its own old buffers are taken. Three separate
    // buffers raise the reuse count from 1 to 4.
    const keel_gpu_stream_expert_buffers again = store(1, 0);
    EXPECT_EQ(again.up, separate.up);
    EXPECT_EQ(keel_gpu_stream_cache().stats.buffer_reuses, 4u);
    EXPECT_EQ(keel_gpu_stream_cache().stats.evictions, 2u);  // a stale copy is no eviction
}

TEST_F(StorageTest, BatchReuseTakesTheBestVictimsItFinds) {
    keel_gpu_set_streaming_expert_cache_budget(2);
    ASSERT_NE(install(3, 0, store(3, 0)), nullptr);
    ASSERT_NE(install(3, 1, store(3, 1)), nullptr);
    keel_gpu_stream_expert_buffers records[8];
    const std::uint32_t spare[1] = {1};
    // Three are wanted, but expert 1 is on the list to spare, which leaves expert 0 as the only
    // victim.
    EXPECT_EQ(keel_gpu_stream_expert_cache_take_reusable_batch(3, 3, spare, 1, kGateBytes, kDownBytes, records), 1u);
    EXPECT_TRUE(keel_gpu_stream_cache().entries[3][1].valid);
    // One entry is left against a budget of 2, so there is still room and nothing is taken.
    EXPECT_EQ(keel_gpu_stream_expert_cache_take_reusable_batch(3, 3, nullptr, 0, kGateBytes, kDownBytes, records), 0u);  // below budget
    ASSERT_NE(install(3, 2, store(3, 2)), nullptr);
    // Installing expert 2 fills the budget again, so both entries can go. Records are filled from
    // the front, and the third stays empty.
    EXPECT_EQ(keel_gpu_stream_expert_cache_take_reusable_batch(3, 3, nullptr, 0, kGateBytes, kDownBytes, records), 2u);
    EXPECT_NE(records[1].gate, nullptr);
    EXPECT_EQ(records[2].gate, nullptr);
}

}  // namespace stream_storage_test
