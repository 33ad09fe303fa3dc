/*
 * Runs GPU command batches through begin, dispatch, signal, flush and end, and checks which work
 * has finished, what the calls return and what reaches stderr. The batch calls pass no batch
 * handle, so a dispatch lands in whichever batch is open, and each test must begin one before
 * dispatching. The fixture loads a marking kernel whose 7 in a zeroed word proves that a dispatch
 * ran. The gate holds back later work on the queue, so a test can look at memory between two parts
 * of one batch. Failures and timeouts are forced through testing hooks, and their messages are
 * compared word for word.
 */
#include <chrono>
#include <optional>
#include <regex>

#include "gpu/gpu_buffer.h"
#include "gpu/gpu_commands.h"
#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_mask_cache.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_kernel_sources.h"

namespace batch_test {

using keel_gpu_test::GpuTest;

// A kernel that stores 7 in the first word of its buffer.
constexpr const char* event_kernels = R"glsl(
#ifdef KEEL_KERNEL_kernel_test_mark
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer Out { uint value[]; };
void main() { value[keel_pc.offset[0] / 4] = 7u; }
#endif
)glsl";

// A submission that waits for the host, then fills word 1 of `target`:
// work submitted later behind a barrier does not start before the host
// opens the gate. (A spinning kernel cannot hold work back: lavapipe stops
// an invocation's loops after 65,535 iterations in all.) Leaving scope opens
// the gate and waits for the fill, so a failed check leaves no work held; a
// wait that wrongly waits for the held work hangs until the test time-out.
class HostGate {
public:
    // The semaphore counts 0, then 1 when the host opens the gate, then 2 when the fill is done.
    // The target needs at least 8 bytes, because the fill covers bytes 4 to 7. Construct the gate
    // before submitting the work it should hold: a barrier reaches back only to work earlier in
    // the queue's submission order.
    HostGate(const gpu::Device& device, const gpu::Buffer& target) : device_(device) {
        VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
        // The default semaphore type is binary, which the host can neither signal nor wait on. The
        // initial value stays 0 from the braces, so the wait for 1 starts out blocked.
        type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        semaphore.pNext = &type;
        EXPECT_EQ(vkCreateSemaphore(device.device, &semaphore, nullptr, &semaphore_), VK_SUCCESS);
        VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pool.queueFamilyIndex = device.queue_family;
        EXPECT_EQ(vkCreateCommandPool(device.device, &pool, nullptr, &pool_), VK_SUCCESS);
        VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        allocate.commandPool = pool_;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        VkCommandBuffer cb = VK_NULL_HANDLE;
        EXPECT_EQ(vkAllocateCommandBuffers(device.device, &allocate, &cb), VK_SUCCESS);
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        vkBeginCommandBuffer(cb, &begin);
        vkCmdFillBuffer(cb, target.buffer, 4, 4, 1);
        vkEndCommandBuffer(cb);
        const std::uint64_t wait_value = 1;
        const std::uint64_t signal_value = 2;
        VkTimelineSemaphoreSubmitInfo timeline{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
        timeline.waitSemaphoreValueCount = 1;
        timeline.pWaitSemaphoreValues = &wait_value;
        timeline.signalSemaphoreValueCount = 1;
        timeline.pSignalSemaphoreValues = &signal_value;
        // The fill is a transfer command, so the wait has to cover the transfer stage; a mask that
        // left it out would let the fill run with the gate still shut.
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.pNext = &timeline;
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &semaphore_;
        submit.pWaitDstStageMask = &stage;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &semaphore_;
        // A timeline wait may be submitted before its signal, so this returns with the gate
        // closed. There is no fence: completion is seen through value 2.
        EXPECT_EQ(vkQueueSubmit(device.queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    }
    // Opening comes first, since value 2 cannot arrive while the fill still waits for 1. The pool
    // and semaphore may be destroyed only once the submission has finished with them; destroying
    // the pool also frees its command buffer.
    ~HostGate() {
        open();
        VkSemaphoreWaitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
        const std::uint64_t filled = 2;
        wait.semaphoreCount = 1;
        wait.pSemaphores = &semaphore_;
        wait.pValues = &filled;
        EXPECT_EQ(vkWaitSemaphores(device_.device, &wait, UINT64_MAX), VK_SUCCESS);
        vkDestroyCommandPool(device_.device, pool_, nullptr);
        vkDestroySemaphore(device_.device, semaphore_, nullptr);
    }
    // A copy would destroy the same pool and semaphore a second time.
    HostGate(const HostGate&) = delete;
    HostGate& operator=(const HostGate&) = delete;
    void open() {
        // A timeline signal must raise the counter. After an early open() the counter is already 1
        // or 2, so the destructor's call must not signal 1 again.
        if (opened_) return;
        VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
        signal.semaphore = semaphore_;
        signal.value = 1;
        EXPECT_EQ(vkSignalSemaphore(device_.device, &signal), VK_SUCCESS);
        opened_ = true;
    }

private:
    // Held by reference and used in the destructor, so the device must outlive the gate.
    const gpu::Device& device_;
    VkSemaphore semaphore_ = VK_NULL_HANDLE;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    bool opened_ = false;
};

class BatchTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        // Comes after the base set-up and makes kernel_test_mark available to the lookup in
        // dispatch().
        start_with_test_kernels(event_kernels);
    }
    // Appends `kernel` over (out, flag) to the open batch.
    void dispatch(const char* kernel, keel_gpu_tensor out, keel_gpu_tensor flag) {
        int must_commit = 1;
        gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
        // Zero means the buffer belongs to the open batch, which will submit it. A failed ASSERT
        // here leaves only this helper; the calling test carries on.
        ASSERT_EQ(must_commit, 0);
        const gpu::Pipeline* pipeline = keel_gpu_get_pipeline(kernel);
        ASSERT_NE(pipeline, nullptr);
        // The kernel divides the byte offset by 4 to pick its word: a tensor at offset 0 marks
        // word 0, and a view at offset 4 marks word 1.
        cb->bind_buffer(0, out->buffer, out->offset);
        cb->bind_buffer(1, flag->buffer, flag->offset);
        cb->dispatch(*pipeline, {1, 1, 1}, kernel);
    }
    // `i` counts 32-bit words from the start of the tensor, so word 1 is read from byte 4.
    std::uint32_t word(keel_gpu_tensor t, std::uint64_t i) {
        std::uint32_t w = 0;
        keel_gpu_tensor_read(t, 4 * i, &w, 4);
        return w;
    }
};

TEST_F(BatchTest, SelectedIdWaitReturnsAtItsSignalWhileLaterWorkRuns) {
    keel_gpu_tensor out = keel_gpu_tensor_alloc(8);
    keel_gpu_tensor later = keel_gpu_tensor_view(out, 4, 4);
    keel_gpu_tensor gated = keel_gpu_tensor_alloc(8);
    // Both words start at 0, so a later 0 means "not yet run" rather than leftover memory.
    keel_gpu_tensor_fill_f32(out, 2, 0.0f);
    std::uint64_t value = 0;
    EXPECT_FALSE(keel_gpu_signal_selected_readback_ready(&value));  // no batch
    ASSERT_TRUE(keel_gpu_begin_commands());
    EXPECT_FALSE(keel_gpu_begin_commands());
    dispatch("kernel_test_mark", out, gated);
    ASSERT_TRUE(keel_gpu_signal_selected_readback_ready(&value));
    EXPECT_EQ(value, 1u);
    {
        // The rest of the batch is submitted after the gate; its first
        // dispatch's barrier holds the second, which marks word 1 of `out`.
        HostGate gate(*keel_gpu_device(), *gated->buffer);
        dispatch("kernel_test_mark", gated, gated);
        dispatch("kernel_test_mark", later, gated);
        // Value 0 is refused and the batch stays open, so the real commit below can still be made.
        EXPECT_FALSE(keel_gpu_commit_and_wait_selected_readback(0, nullptr));
        EXPECT_TRUE(keel_gpu_commands_active());
        ASSERT_TRUE(keel_gpu_commit_and_wait_selected_readback(value, nullptr));
        EXPECT_EQ(word(out, 0), 7u);
        EXPECT_EQ(word(out, 1), 0u);  // held at the gate
        // Must precede the end call, which waits for the held dispatches; the gate's destructor
        // would run too late to release them.
        gate.open();
        ASSERT_TRUE(keel_gpu_end_commands());
    }
    EXPECT_EQ(word(out, 1), 7u);
    EXPECT_FALSE(keel_gpu_end_commands());
    keel_gpu_tensor_free(later);
    keel_gpu_tensor_free(out);
    keel_gpu_tensor_free(gated);
}

TEST_F(BatchTest, EventTimeoutLeavesNoBatch) {
    keel_gpu_set_event_wait_ms_for_testing(20);
    ASSERT_TRUE(keel_gpu_begin_commands());
    std::uint64_t value = 0;
    ASSERT_TRUE(keel_gpu_signal_selected_readback_ready(&value));
    ::testing::internal::CaptureStderr();
    // Nothing in this test signals value + 1, so the wait runs into the 20 ms limit. The batch is
    // closed all the same, as the check on active commands shows.
    EXPECT_FALSE(keel_gpu_commit_and_wait_selected_readback(value + 1, nullptr));
    EXPECT_FALSE(keel_gpu_wait_selected_readback_ready(value + 1, nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: timeout waiting for Metal shared event in selected-id overlap\n"
              "keel: timeout waiting for Metal shared event in selected-id readback\n");
    EXPECT_FALSE(keel_gpu_commands_active());
    // The earlier timeouts do not spoil the value that was really signalled.
    EXPECT_TRUE(keel_gpu_wait_selected_readback_ready(value, nullptr));
}

TEST_F(BatchTest, FlushedWorkIsWaitedAndFailuresClearTheMaskFlags) {
    keel_gpu_tensor out = keel_gpu_tensor_alloc(8);
    keel_gpu_tensor flag = keel_gpu_tensor_alloc(4);
    keel_gpu_tensor_fill_f32(out, 2, 0.0f);
    ASSERT_TRUE(keel_gpu_begin_commands());
    dispatch("kernel_test_mark", out, flag);
    ASSERT_TRUE(keel_gpu_flush_commands());
    EXPECT_TRUE(keel_gpu_commands_active());
    // Read after the flush but before the end, so the increase checked below must become visible
    // through the end call's wait.
    const std::uint64_t before = keel_gpu_completed_serial();
    ASSERT_TRUE(keel_gpu_end_commands());
    EXPECT_EQ(word(out, 0), 7u);
    EXPECT_GT(keel_gpu_completed_serial(), before);
    EXPECT_TRUE(keel_gpu_synchronize());  // nothing pending: an empty buffer

    // The three slots hold both flags, then each flag alone, so a failure path that clears only
    // one of them, or only fully built slots, is caught.
    keel_prefill_mask_cache_ready = {{{1, 1}, {1, 0}, {0, 1}}};
    ASSERT_TRUE(keel_gpu_begin_commands());
    dispatch("kernel_test_mark", out, flag);
    // Freeing what the open batch binds is safe: the batch holds the buffers.
    keel_gpu_tensor_free(out);
    keel_gpu_tensor_free(flag);
    // Armed just before the end call, because the next wait to run is the one that fails.
    keel_gpu_fail_next_wait_for_testing();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(keel_gpu_end_commands());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "keel: Metal command batch failed: VK_ERROR_DEVICE_LOST\n");
    for (const keel_prefill_mask_ready& slot : keel_prefill_mask_cache_ready) {
        EXPECT_EQ(slot.mask_filled, 0);
        EXPECT_EQ(slot.blk_built, 0);
    }
}

TEST_F(BatchTest, WaitingForOneCommittedBufferReportsItsFailureByLabel) {
    for (const bool fail : {false, true}) {
        int must_commit = 0;
        gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
        ASSERT_NE(cb, nullptr);
        // With no batch open the caller must submit the buffer itself, the opposite of the case
        // dispatch() asserts.
        ASSERT_EQ(must_commit, 1);
        ASSERT_EQ(cb->submit(), VK_SUCCESS);
        // The submission itself succeeds in both rounds; only the wait's result differs, giving 1
        // and silence, then 0 and a message carrying the "probe" label.
        if (fail) keel_gpu_fail_next_wait_for_testing();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(keel_gpu_wait_command_buffer(cb, "probe"), fail ? 0 : 1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), fail ? "keel: Metal probe failed: VK_ERROR_DEVICE_LOST\n" : "");
    }
}

TEST_F(BatchTest, BusyProfileTimesBuffersAndReportsEverySixtyFourth) {
    // A timed buffer measures its device time: positive, within the host's wait.
    auto source = gpu::create_shared_buffer(*keel_gpu_device(), 32 << 20);
    auto destination = gpu::create_shared_buffer(*keel_gpu_device(), 32 << 20);
    ASSERT_TRUE(source && destination);
    // The last argument asks for timing; the buffer created further down without it reports no
    // time even after it has finished.
    auto timed = gpu::CommandBuffer::create(*keel_gpu_device(), keel_gpu_layouts(), true);
    ASSERT_TRUE(timed);
    (*timed)->copy(*source, 0, *destination, 0, 32 << 20);
    EXPECT_EQ((*timed)->gpu_seconds(), std::nullopt);  // not yet run
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ((*timed)->submit(), VK_SUCCESS);
    ASSERT_EQ((*timed)->wait(UINT64_MAX), VK_SUCCESS);
    // The clock starts before submission and stops after the wait, so this span encloses the
    // device's work and is an upper bound for it.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    const std::optional<double> seconds = (*timed)->gpu_seconds();
    ASSERT_TRUE(seconds.has_value());
    EXPECT_GT(*seconds, 0.0);
    EXPECT_LE(*seconds, wall);
    auto untimed = gpu::CommandBuffer::create(*keel_gpu_device(), keel_gpu_layouts());
    ASSERT_TRUE(untimed);
    ASSERT_EQ((*untimed)->submit(), VK_SUCCESS);
    ASSERT_EQ((*untimed)->wait(UINT64_MAX), VK_SUCCESS);
    EXPECT_EQ((*untimed)->gpu_seconds(), std::nullopt);

    // Unset, nothing is measured; set, one line after each 64 measured buffers.
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(keel_gpu_synchronize());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::setenv("KEEL_METAL_GPU_BUSY_PROFILE", "0", 1);
    // The variable is set after start-up, so the switches must be read again to notice it. Its
    // value is "0", yet measuring is expected: being set is what counts.
    reread_switches();
    keel_gpu_tensor a = keel_gpu_tensor_alloc(4096);
    keel_gpu_tensor b = keel_gpu_tensor_alloc(4096);
    ::testing::internal::CaptureStderr();
    // Stops one short of 64, so a report that came early would show up in the empty-output check.
    for (int i = 0; i < 63; ++i) {
        ASSERT_TRUE(keel_gpu_begin_commands());
        ASSERT_TRUE(keel_gpu_tensor_copy(b, 0, a, 0, 4096));
        ASSERT_TRUE(keel_gpu_end_commands());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    // These two calls carry the count from 63 past 64 to 65, which should produce a single report.
    ASSERT_TRUE(keel_gpu_synchronize());
    ASSERT_TRUE(keel_gpu_synchronize());
    const std::string line = ::testing::internal::GetCapturedStderr();
    ::unsetenv("KEEL_METAL_GPU_BUSY_PROFILE");
    // regex_match must cover the whole captured text, so a second line or a count other than 64
    // fails. The milliseconds vary from run to run, so only their form, with one decimal, is
    // checked.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(keel: gpu busy accum [0-9]+\.[0-9] ms over 64 cbs\n)"))) << line;
    keel_gpu_tensor_free(a);
    keel_gpu_tensor_free(b);
}

}  // namespace batch_test
