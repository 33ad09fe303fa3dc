#pragma once
// Command batches: one open command buffer that every operation appends to
// until the batch is ended, flushed or synchronised; outside a batch each
// operation records a stand-alone buffer that it commits and waits for.
// Committed, not yet waited buffers stay in the pending list, in order. A
// failed buffer is reported when waited for, by its label and VkResult, and
// clears the prefill mask cache's ready flags.
#include <cstdint>

namespace gpu {
class CommandBuffer;
}

int keel_gpu_begin_commands();
int keel_gpu_flush_encoder();
int keel_gpu_flush_commands();
int keel_gpu_end_commands();
int keel_gpu_synchronize();
int keel_gpu_commands_active();
// The buffer an operation records into: the open batch's (must_commit 0) or
// a new stand-alone one (must_commit 1); null when none can be made.
gpu::CommandBuffer* keel_gpu_command_buffer(int* must_commit);
// Completes an operation's buffer: nothing for the batch's; a stand-alone
// buffer is committed, then the pending list and the buffer are waited for.
int keel_gpu_finish_command_buffer(gpu::CommandBuffer* cb, int must_commit, const char* label);
int keel_gpu_wait_pending_command_buffers(const char* label);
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
