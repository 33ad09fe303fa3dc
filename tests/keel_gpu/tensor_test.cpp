/*
 * Exercises keel's GPU tensor handles and the buffers behind them; the first test works on the
 * handle set alone, the others on a started device. An owner's bytes are counted, while a view
 * shares its storage and can outlive it. The transient test follows a batch through begin, record,
 * flush and end, and staged buffers are held until that last wait. Live counts outlast a test, so
 * each test frees or tears down the handles it made.
 */
#include <cstring>
#include <memory>

#include "gpu/gpu_buffer.h"
#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_tensor.h"

namespace tensor_test {

using keel_gpu_test::GpuTest;

// Handles of no buffer: the live set only stores and hashes them, and its
// teardown empties their (empty) buffers.
keel_gpu_tensor fake(std::uintptr_t i) {
    // Static, so the 717 addresses stay distinct and valid until the teardown has gone over them.
    static KeelMetalTensor records[717] = {};
    return &records[i];
}

TEST(GpuTensorLiveSet, GrowsAtSeventyPercent) {
    EXPECT_EQ(keel_gpu_tensor_stats_read().capacity, 0u);
    // Null and the all-ones address are refused and not counted: the live count below is 717, the
    // distinct records alone.
    EXPECT_FALSE(keel_gpu_tensor_live_insert(nullptr));
    EXPECT_FALSE(keel_gpu_tensor_live_insert(reinterpret_cast<keel_gpu_tensor>(~std::uintptr_t{0})));
    // 1,024 slots take a new handle while live x 10 + 10 stays under 1,024 x 7 = 7,168. The last
    // of these inserts sees 714 live, and 7,150 passes.
    for (std::uintptr_t i = 0; i < 715; ++i) ASSERT_TRUE(keel_gpu_tensor_live_insert(fake(i)));
    EXPECT_EQ(keel_gpu_tensor_stats_read().capacity, 1024u);
    ASSERT_TRUE(keel_gpu_tensor_live_insert(fake(715)));  // (715 x 10 + 10 < 7168): no growth
    EXPECT_EQ(keel_gpu_tensor_stats_read().capacity, 1024u);
    EXPECT_FALSE(keel_gpu_tensor_live_insert(fake(3)));  // present already
    ASSERT_TRUE(keel_gpu_tensor_live_insert(fake(716)));  // (716 x 10 + 10 >= 7168): 2,048 slots
    EXPECT_EQ(keel_gpu_tensor_stats_read().capacity, 2048u);
    EXPECT_EQ(keel_gpu_tensor_stats_read().live_count, 717u);
    EXPECT_FALSE(keel_gpu_tensor_live_insert(fake(700)));  // rehashed entries are still found
    ::testing::internal::CaptureStderr();
    keel_gpu_tensor_teardown();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal cleanup discarded 717 live tensor handles\n");
    EXPECT_EQ(keel_gpu_tensor_stats_read().live_count, 0u);
}

TEST_F(GpuTest, OwnersViewsAndHostAccess) {
    start();
    EXPECT_EQ(keel_gpu_tensor_alloc(0), nullptr);
    keel_gpu_tensor owner = keel_gpu_tensor_alloc(4096);
    ASSERT_NE(owner, nullptr);
    std::vector<unsigned char> pattern(4096);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>(i * 7);
    ASSERT_TRUE(keel_gpu_tensor_write(owner, 0, pattern.data(), pattern.size()));
    EXPECT_FALSE(keel_gpu_tensor_write(owner, 4000, pattern.data(), 97));
    // Zero bytes at the very end are accepted even from null; a null source with one byte is
    // refused.
    EXPECT_TRUE(keel_gpu_tensor_write(owner, 4096, nullptr, 0));
    EXPECT_FALSE(keel_gpu_tensor_write(owner, 0, nullptr, 1));
    keel_gpu_tensor view = keel_gpu_tensor_view(owner, 1024, 1024);
    // A view's offset counts from its parent, so inner starts at byte 1024 + 16 = 1040 of the
    // owner's storage.
    keel_gpu_tensor inner = keel_gpu_tensor_view(view, 16, 8);
    ASSERT_NE(inner, nullptr);
    keel_gpu_tensor empty = keel_gpu_tensor_view(owner, 4096, 0);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(keel_gpu_tensor_bytes(empty), 0u);
    EXPECT_EQ(keel_gpu_tensor_view(owner, 4097, 0), nullptr);
    EXPECT_EQ(keel_gpu_tensor_view(owner, 4000, 97), nullptr);
    // Three views are alive here, yet the owner's 4,096 bytes are counted once.
    EXPECT_EQ(keel_gpu_tensor_stats_read().live_bytes, 4096u);

    // Freeing the owner takes its bytes off the count at once, while the views keep the storage
    // readable.
    keel_gpu_tensor_free(owner);
    EXPECT_EQ(keel_gpu_tensor_stats_read().live_bytes, 0u);
    EXPECT_EQ(keel_gpu_tensor_stats_read().peak_bytes, 4096u);
    std::vector<unsigned char> back(8);
    ASSERT_TRUE(keel_gpu_tensor_read(inner, 0, back.data(), back.size()));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), pattern.begin() + 1040));
    // The fill counts floats: 2 take inner's 8 bytes exactly, 3 would need 12.
    ASSERT_TRUE(keel_gpu_tensor_fill_f32(inner, 2, 1.5f));
    EXPECT_FALSE(keel_gpu_tensor_fill_f32(inner, 3, 1.5f));
    float floats[2];
    ASSERT_TRUE(keel_gpu_tensor_read(view, 16, floats, sizeof floats));
    EXPECT_EQ(floats[1], 1.5f);

    ::testing::internal::CaptureStderr();
    // The first free takes the handle out of the live set; the second is ignored with one line.
    keel_gpu_tensor_free(view);
    keel_gpu_tensor_free(view);
    char expected[128];
    std::snprintf(expected, sizeof expected, "keel: Metal tensor free ignored for unknown handle %p\n", static_cast<void*>(view));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    keel_gpu_tensor_free(inner);
    keel_gpu_tensor_free(empty);
}

TEST_F(GpuTest, CopiesNeedAnOpenBatch) {
    start();
    keel_gpu_tensor a = keel_gpu_tensor_alloc(64);
    keel_gpu_tensor b = keel_gpu_tensor_alloc(64);
    // A copy of zero bytes succeeds with no batch open; one byte is refused.
    EXPECT_TRUE(keel_gpu_tensor_copy(b, 0, a, 0, 0));
    EXPECT_FALSE(keel_gpu_tensor_copy(b, 0, a, 0, 1));
    keel_gpu_tensor_free(a);
    keel_gpu_tensor_free(b);
}

TEST_F(GpuTest, TransientBuffersLiveUntilACompletedWait) {
    start();
    keel_gpu_tensor out = keel_gpu_tensor_alloc(16);
    ASSERT_TRUE(keel_gpu_begin_commands());
    std::weak_ptr<gpu::Buffer> kept;
    {
        std::shared_ptr<gpu::Buffer> staged = keel_gpu_new_transient_buffer(0, nullptr);
        ASSERT_NE(staged, nullptr);
        EXPECT_EQ(staged->size, 1u);
        std::memset(staged->mapped, 0x5c, 1);
        int must_commit = 1;
        keel_gpu_command_buffer(&must_commit)->copy(staged, 0, out->buffer, out->offset, 1);
        // Once the block ends the test holds no strong reference, so the buffer lives on only if
        // the command layer keeps it.
        kept = staged;
    }
    ASSERT_TRUE(keel_gpu_flush_commands());  // committed, not waited: still held
    EXPECT_FALSE(kept.expired());
    EXPECT_EQ(keel_gpu_transient_count(), 1u);
    ASSERT_TRUE(keel_gpu_end_commands());
    EXPECT_TRUE(kept.expired());
    unsigned char got = 0;
    keel_gpu_tensor_read(out, 0, &got, 1);
    EXPECT_EQ(got, 0x5c);
    // A wait with nothing pending (a stand-alone buffer) also releases them.
    kept = keel_gpu_new_transient_buffer(8, "keel_test_transient");
    EXPECT_FALSE(kept.expired());
    ASSERT_TRUE(keel_gpu_synchronize());
    EXPECT_TRUE(kept.expired());
    EXPECT_EQ(keel_gpu_transient_count(), 0u);
    keel_gpu_tensor_free(out);
}

TEST_F(GpuTest, ScratchBuffersOnlyGrow) {
    start();
    std::shared_ptr<gpu::Buffer> slot;
    std::uint64_t size = 0;
    // The recorded size is the bytes asked for, at least 1; the buffer itself may be larger.
    ASSERT_TRUE(keel_gpu_ensure_scratch_buffer(&slot, &size, 0, "keel_test_scratch"));
    EXPECT_EQ(size, 1u);
    ASSERT_TRUE(keel_gpu_ensure_scratch_buffer(&slot, &size, 100, "keel_test_scratch"));
    EXPECT_EQ(size, 100u);
    const gpu::Buffer* grown = slot.get();
    EXPECT_GE(grown->size, 100u);
    ASSERT_TRUE(keel_gpu_ensure_scratch_buffer(&slot, &size, 40, "keel_test_scratch"));
    EXPECT_EQ(slot.get(), grown);  // big enough: kept
    EXPECT_EQ(size, 100u);
    // One byte over the recorded 100 replaces the buffer.
    ASSERT_TRUE(keel_gpu_ensure_scratch_buffer(&slot, &size, 101, "keel_test_scratch"));
    EXPECT_NE(slot.get(), grown);
    EXPECT_EQ(size, 101u);
}

}  // namespace tensor_test
