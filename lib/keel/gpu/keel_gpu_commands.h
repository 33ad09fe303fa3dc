#pragma once
// Command batches: one open command buffer that every operation appends to
// until the batch is ended, flushed or synchronised; outside a batch each
// operation records a stand-alone buffer that it commits and waits for.
// Committed, not yet waited buffers stay in the pending list, in order. A
// failed buffer is reported when waited for, by its label and VkResult, and
// clears the prefill mask cache's ready flags. Buffers the queued work may
// still use are kept in the transient list until the next completed wait.
#include <cstdint>
#include <memory>

namespace gpu {
class CommandBuffer;
struct Buffer;
}  // namespace gpu

int keel_gpu_begin_commands();
int keel_gpu_flush_encoder();
int keel_gpu_flush_commands();
int keel_gpu_end_commands();
int keel_gpu_synchronize();
int keel_gpu_commands_active();
// Committed buffers not yet waited for.
std::uint64_t keel_gpu_pending_count();
// The buffer an operation records into: the open batch's (must_commit 0) or
// a new stand-alone one (must_commit 1); null when none can be made.
gpu::CommandBuffer* keel_gpu_command_buffer(int* must_commit);
// Completes an operation's buffer: nothing for the batch's; a stand-alone
// buffer is committed, then the pending list and the buffer are waited for.
int keel_gpu_finish_command_buffer(gpu::CommandBuffer* cb, int must_commit, const char* label);
int keel_gpu_wait_pending_command_buffers(const char* label);
// Waits for one committed buffer; false after "keel: Metal <label> failed: ..."
// when it failed.
int keel_gpu_wait_command_buffer(gpu::CommandBuffer* cb, const char* label);
// Selected-id overlap: a signal ends the batch's current segment (it is
// submitted signalling the event's next value); the commit submits the rest
// and waits until the event reaches `value`, then opens the next batch.
int keel_gpu_signal_selected_readback_ready(std::uint64_t* value);
int keel_gpu_commit_and_wait_selected_readback(std::uint64_t value, const char* label);
int keel_gpu_wait_selected_readback_ready(std::uint64_t value, const char* label);
// Serial of the last command buffer known to have completed.
std::uint64_t keel_gpu_completed_serial();
// The serial of the buffer being recorded: the open batch's, else the
// stand-alone buffer's; 0 when there is none.
std::uint64_t keel_gpu_recording_serial();
// Forgets every serial's use (the expert cache's whole reset): no buffer is
// recording and every serial issued counts as completed.
void keel_gpu_reset_serials();
// Ends an open batch, waits everything pending and drops the event.
void keel_gpu_commands_cleanup();

// A shared buffer of max(bytes, 1) kept alive by the transient list until
// the next completed wait; null after "keel: failed to allocate Metal
// transient buffer ...". `label` may be null.
std::shared_ptr<gpu::Buffer> keel_gpu_new_transient_buffer(std::uint64_t bytes, const char* label);
// Keeps `buffer` alive until the next completed wait.
void keel_gpu_keep_transient(std::shared_ptr<gpu::Buffer> buffer);
// Drops the transient list: called once a wait has completed all the work
// that could still use its buffers.
void keel_gpu_release_transient_buffers();
std::uint64_t keel_gpu_transient_count();

// What a completion must reach in the units above the batch. They record into
// the batch, so it does not call them by name: each hands over its hook when
// it first holds something a completion must tell it of. One hook of each
// kind; the last one handed over counts.
// Runs after every completed wait, with the wait's label (the model views
// trim their exact-view cache there).
void keel_gpu_on_completed_wait(void (*hook)(const char* label));
// Runs when the serial numbering wraps to 1 (the expert cache forgets its
// batch stamps there).
void keel_gpu_on_serial_wrap(void (*hook)());
