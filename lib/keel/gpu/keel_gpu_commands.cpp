/*
 * Keeps the process's GPU command buffers in one shared batch state, from recording through
 * submission to completion. An operation asks for a buffer and gets the open batch's, or a
 * stand-alone one that it must commit and finish itself. Flushing moves the open buffer to a
 * pending list and opens another; ending or synchronising waits for the pending buffers and then
 * for the last one. Serials number the buffers so that other units can tell whether the work that
 * used something has completed. A timeline semaphore lets the CPU wait for an early segment of a
 * batch while later work is still running. Completed waits release the transient buffers and run
 * the registered hook.
 */
#include "keel/gpu/keel_gpu_commands.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_device.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_mask_cache.h"
#include "keel/gpu/keel_gpu_testing.h"

namespace {

// Nanoseconds in a millisecond: Vulkan takes its timeouts in nanoseconds, so the default 60000 ms
// becomes 60000000000.
constexpr std::uint64_t ms = 1000000;

// At most one of `open` and `standalone` is being recorded at a time. A serial of 0 means that
// there is no such buffer, which is why numbering starts at 1.
struct Batch {
    std::unique_ptr<gpu::CommandBuffer> open;
    std::uint64_t open_serial = 0;
    std::unique_ptr<gpu::CommandBuffer> standalone;
    std::uint64_t standalone_serial = 0;
    // Committed buffers not yet waited for, with their serials, in commit order.
    std::vector<std::pair<std::unique_ptr<gpu::CommandBuffer>, std::uint64_t>> pending;
    // The last serial handed out, not the next one: new_buffer raises it before use.
    std::uint64_t next_serial = 0;
    // Highest serial put in the pending list since the last pending wait; 0 when there is nothing
    // to account for.
    std::uint64_t committed_serial = 0;
    std::uint64_t completed_serial = 0;
    VkSemaphore event = VK_NULL_HANDLE;
    // Last value given to the timeline semaphore. Its values must strictly increase, so it only
    // goes back to 0 when cleanup also destroys the semaphore.
    std::uint64_t event_counter = 0;
};

// No lock guards this state, so the functions below must not run on two threads at once.
Batch batch;
// GPU busy time of the measured command buffers (KEEL_METAL_GPU_BUSY_PROFILE).
double busy_seconds = 0;
std::uint64_t busy_buffers = 0;
std::uint64_t event_wait_ms = 60000;
// Used up by the first wait that would otherwise have succeeded.
VkResult injected_failure = VK_SUCCESS;
// Buffers the queued GPU work may still use, kept until a completed wait.
std::vector<std::shared_ptr<gpu::Buffer>> transient_buffers;
void (*completed_wait_hook)(const char* label) = nullptr;
void (*serial_wrap_hook)() = nullptr;

// Lets go of what the completed work could still use.
void after_completed_wait(const char* label) {
    transient_buffers.clear();
    if (completed_wait_hook != nullptr) completed_wait_hook(label);
}

bool busy_profile() { return base::switches().keel_gpu_busy_profile; }

// Makes a command buffer and gives it the next serial. When creation fails, `serial` and the
// numbering stay as they were.
std::unique_ptr<gpu::CommandBuffer> new_buffer(std::uint64_t& serial) {
    auto made = gpu::CommandBuffer::create(*keel_gpu_device(), keel_gpu_layouts(), busy_profile());
    if (!made) return nullptr;
    // After UINT64_MAX comes 1, not 0, because 0 stands for no buffer.
    batch.next_serial = batch.next_serial == UINT64_MAX ? 1 : batch.next_serial + 1;
    if (batch.next_serial == 1) {
        // Without this, the old high completed serial would make the restarted numbers 1, 2, ...
        // look completed before they had run.
        batch.completed_serial = batch.committed_serial = 0;
        if (serial_wrap_hook != nullptr) serial_wrap_hook();
    }
    serial = batch.next_serial;
    return std::move(*made);
}

// Adds a completed buffer's GPU time; every 64th measured buffer prints the total.
void account_busy(const gpu::CommandBuffer& cb) {
    if (!busy_profile()) return;
    const std::optional<double> seconds = cb.gpu_seconds();
    if (!seconds) return;
    if (*seconds > 0) busy_seconds += *seconds;
    // Buffers with a reading of zero count too, so the line appears at 64, 128 and so on; buffers
    // without a reading are left out.
    if (++busy_buffers % 64 == 0)
        std::fprintf(stderr, "keel: gpu busy accum %.1f ms over %llu cbs\n", busy_seconds * 1000.0, static_cast<unsigned long long>(busy_buffers));
}

const char* or_default(const char* label, const char* fallback) { return label != nullptr ? label : fallback; }

// Commits without waiting; a failed submit is the buffer's error at its wait.
VkResult commit(gpu::CommandBuffer& cb, VkSemaphore event = VK_NULL_HANDLE, std::uint64_t value = 0) { return cb.submit(event, value); }

// Waits for one committed buffer and reports its failure.
bool wait_one(gpu::CommandBuffer& cb, VkResult submitted, const char* label) {
    VkResult r = submitted == VK_SUCCESS ? cb.wait(UINT64_MAX) : submitted;
    if (r == VK_SUCCESS) account_busy(cb);
    if (r == VK_SUCCESS && injected_failure != VK_SUCCESS) {
        r = injected_failure;
        injected_failure = VK_SUCCESS;
    }
    if (r == VK_SUCCESS) return true;
    std::fprintf(stderr, "keel: Metal %s failed: %s\n", label, gpu::result_name(r).c_str());
    return false;
}

// Empties the pending list in commit order and returns false if any buffer failed. It neither
// clears the transient list nor runs the completed-wait hook; callers do that.
bool wait_pending(const char* label) {
    bool ok = true;
    // wait_one stands left of && so that it runs even after an earlier failure; the other way
    // round, later buffers would be dropped from the list without a wait.
    for (auto& [cb, serial] : batch.pending) ok = wait_one(*cb, VK_SUCCESS, label) && ok;
    batch.pending.clear();
    // Failed buffers count as completed too. With 4 completed and 5 and 6 pending this gives 6;
    // with nothing pending, committed_serial is 0 and max keeps 4.
    batch.completed_serial = std::max(batch.completed_serial, batch.committed_serial);
    batch.committed_serial = 0;
    if (!ok) keel_gpu_prefill_mask_cache_clear_ready();
    return ok;
}

// After a failure that leaves no batch open: completes everything queued.
void settle(const char* label) {
    wait_pending(label);
    transient_buffers.clear();
}

// Submits the open batch into the pending list; with `event` it also signals it.
VkResult commit_open_to_pending(VkSemaphore event = VK_NULL_HANDLE, std::uint64_t value = 0) {
    const VkResult r = commit(*batch.open, event, value);
    batch.committed_serial = std::max(batch.committed_serial, batch.open_serial);
    batch.pending.emplace_back(std::move(batch.open), batch.open_serial);
    batch.open_serial = 0;
    return r;
}

// Opens the buffer that continues the batch. If none can be made, the queued work is completed at
// once, because no later end call would find an open batch to wait through.
bool reopen(const char* label) {
    batch.open = new_buffer(batch.open_serial);
    if (batch.open != nullptr) return true;
    settle(label);
    return false;
}

// True once the timeline counter is at or past `value`; a timeout and a device error both give
// false.
bool event_reached(std::uint64_t value, std::uint64_t timeout_ns) {
    VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    info.semaphoreCount = 1;
    info.pSemaphores = &batch.event;
    info.pValues = &value;
    return vkWaitSemaphores(keel_gpu_device()->device, &info, timeout_ns) == VK_SUCCESS;
}

}  // namespace

// Batches do not nest: a second begin returns 0 and leaves the open batch alone.
int keel_gpu_begin_commands() {
    if (keel_gpu_init() == 0 || batch.open != nullptr) return 0;
    batch.open = new_buffer(batch.open_serial);
    return batch.open != nullptr;
}

// Submits nothing; it only tells whether a batch is open.
int keel_gpu_flush_encoder() { return keel_gpu_init() != 0 && batch.open != nullptr; }

int keel_gpu_flush_commands() {
    if (keel_gpu_init() == 0 || batch.open == nullptr) return 0;
    commit_open_to_pending();
    return reopen("command batch");
}

int keel_gpu_end_commands() {
    if (batch.open == nullptr) return 0;
    // The buffer is handed to the stand-alone slot so that finishing a batch and finishing a
    // single operation share one path.
    batch.standalone = std::move(batch.open);
    batch.standalone_serial = batch.open_serial;
    batch.open_serial = 0;
    return keel_gpu_finish_command_buffer(batch.standalone.get(), 1, "command batch");
}

int keel_gpu_synchronize() {
    if (keel_gpu_init() == 0) return 0;
    if (batch.open != nullptr) return keel_gpu_end_commands();
    if (!batch.pending.empty()) {
        const bool ok = wait_pending("synchronize");
        after_completed_wait("synchronize");
        return ok;
    }
    // With nothing open or pending, an empty buffer is still submitted and waited for, so the call
    // reaches the queue in this case too.
    int must_commit = 0;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    return cb != nullptr && keel_gpu_finish_command_buffer(cb, must_commit, "synchronize");
}

int keel_gpu_commands_active() { return batch.open != nullptr; }

std::uint64_t keel_gpu_pending_count() { return batch.pending.size(); }

gpu::CommandBuffer* keel_gpu_command_buffer(int* must_commit) {
    *must_commit = 0;
    if (batch.open != nullptr) return batch.open.get();
    if (keel_gpu_init() == 0) return nullptr;
    batch.standalone = new_buffer(batch.standalone_serial);
    *must_commit = batch.standalone != nullptr;
    return batch.standalone.get();
}

// Returns 1 straight away for the batch's buffer, whose work is completed later by the batch.
int keel_gpu_finish_command_buffer(gpu::CommandBuffer* cb, int must_commit, const char* label) {
    if (must_commit == 0) return 1;
    // Committed before the pending wait, so it is already queued behind the earlier buffers while
    // they finish. With 5 and 6 pending and this one 7, the completed serial goes to 6 and then 7.
    const VkResult submitted = commit(*cb);
    const bool pending_ok = wait_pending(label);
    const bool ok = wait_one(*cb, submitted, label);
    if (!ok) keel_gpu_prefill_mask_cache_clear_ready();
    batch.completed_serial = std::max(batch.completed_serial, batch.standalone_serial);
    batch.standalone_serial = 0;
    // This destroys the stand-alone buffer, so `cb` must not be used by the caller afterwards.
    if (cb == batch.standalone.get()) batch.standalone.reset();
    after_completed_wait(label);
    return pending_ok && ok;
}

int keel_gpu_wait_pending_command_buffers(const char* label) { return wait_pending(label); }

int keel_gpu_wait_command_buffer(gpu::CommandBuffer* cb, const char* label) {
    return cb != nullptr && wait_one(*cb, VK_SUCCESS, or_default(label, "command buffer"));
}

int keel_gpu_signal_selected_readback_ready(std::uint64_t* value) {
    if (value == nullptr) return 0;
    *value = 0;
    if (keel_gpu_init() == 0 || batch.open == nullptr) return 0;
    // Created on first use. The counter starts at 0, so the first signalled value is 1 and 0 can
    // mean that there is no value.
    if (batch.event == VK_NULL_HANDLE) {
        VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
        type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        info.pNext = &type;
        if (vkCreateSemaphore(keel_gpu_device()->device, &info, nullptr, &batch.event) != VK_SUCCESS) {
            std::fputs("keel: failed to create Metal shared event for selected-id overlap\n", stderr);
            return 0;
        }
    }
    // The signal ends this segment of the batch: the segment is submitted
    // signalling the event, and the batch goes on in a new command buffer.
    *value = ++batch.event_counter;
    commit_open_to_pending(batch.event, *value);
    return reopen("selected-id overlap");
}

// Waits for the event only: the segment committed here may still be running on return and stays
// pending until a later wait.
int keel_gpu_commit_and_wait_selected_readback(std::uint64_t value, const char* label) {
    if (keel_gpu_init() == 0 || value == 0 || batch.open == nullptr || batch.event == VK_NULL_HANDLE) return 0;
    commit_open_to_pending();
    const char* name = or_default(label, "selected-id overlap");
    if (!event_reached(value, event_wait_ms * ms)) {
        std::fprintf(stderr, "keel: timeout waiting for Metal shared event in %s\n", name);
        // After a timeout everything queued is waited for and no batch is left open, so the caller
        // must begin a new one.
        settle(name);
        return 0;
    }
    return reopen(name);
}

// Leaves the batch untouched, so work can go on being recorded around this wait.
int keel_gpu_wait_selected_readback_ready(std::uint64_t value, const char* label) {
    if (keel_gpu_init() == 0 || value == 0 || batch.event == VK_NULL_HANDLE) return 0;
    if (event_reached(value, event_wait_ms * ms)) return 1;
    std::fprintf(stderr, "keel: timeout waiting for Metal shared event in %s\n", or_default(label, "selected-id readback"));
    return 0;
}

std::uint64_t keel_gpu_completed_serial() { return batch.completed_serial; }

std::uint64_t keel_gpu_recording_serial() { return batch.open != nullptr ? batch.open_serial : batch.standalone_serial; }

void keel_gpu_reset_serials() {
    batch.open_serial = 0;
    batch.standalone_serial = 0;
    batch.completed_serial = batch.next_serial;
    batch.committed_serial = 0;
}

void keel_gpu_set_next_serial_for_testing(std::uint64_t serial) { batch.next_serial = serial; }

// The semaphore is destroyed after both waits because queued submits may still signal it. The
// hooks and the event timeout survive a cleanup.
void keel_gpu_commands_cleanup() {
    if (batch.open != nullptr) keel_gpu_end_commands();
    settle("cleanup");
    if (batch.event != VK_NULL_HANDLE) vkDestroySemaphore(keel_gpu_device()->device, batch.event, nullptr);
    batch = Batch{};
    busy_seconds = 0;
    busy_buffers = 0;
}

void keel_gpu_set_event_wait_ms_for_testing(std::uint64_t milliseconds) { event_wait_ms = milliseconds; }

void keel_gpu_fail_next_wait_for_testing() { injected_failure = VK_ERROR_DEVICE_LOST; }

std::shared_ptr<gpu::Buffer> keel_gpu_new_transient_buffer(std::uint64_t bytes, const char* label) {
    std::shared_ptr<gpu::Buffer> made;
    if (keel_gpu_init() != 0) {
        // Vulkan does not allow a buffer of size zero, hence at least one byte.
        if (auto buffer = gpu::create_shared_buffer(*keel_gpu_device(), std::max<std::uint64_t>(bytes, 1))) made = *buffer;
    }
    if (made == nullptr) {
        std::fprintf(stderr, "keel: failed to allocate Metal transient buffer %s (%llu bytes)\n", label != nullptr ? label : "(unnamed)",
                     static_cast<unsigned long long>(bytes));
        return nullptr;
    }
    keel_gpu_keep_transient(made);
    return made;
}

void keel_gpu_keep_transient(std::shared_ptr<gpu::Buffer> buffer) { transient_buffers.push_back(std::move(buffer)); }

void keel_gpu_release_transient_buffers() { transient_buffers.clear(); }

std::uint64_t keel_gpu_transient_count() { return transient_buffers.size(); }

void keel_gpu_on_completed_wait(void (*hook)(const char* label)) { completed_wait_hook = hook; }

void keel_gpu_on_serial_wrap(void (*hook)()) { serial_wrap_hook = hook; }
