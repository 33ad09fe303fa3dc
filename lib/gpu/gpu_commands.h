#pragma once
// A recorded command buffer of compute dispatches and copies, in order:
// each dispatch and copy ends with a global memory barrier, so later work
// sees what earlier work wrote. A buffer is bound at its offset rounded down
// to the device's storage alignment; the remainder reaches the kernel as
// push-constant word `index`. Small argument records go to the command
// buffer's own argument arena. The command buffer holds every buffer it
// binds until it is destroyed, so freeing a tensor under it is safe.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "base/error.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_device.h"
#include "gpu/gpu_pipeline.h"

namespace gpu {

// One dispatch as the trace records it.
struct TracedDispatch {
    std::string kernel;
    std::vector<Constant> constants;
    std::array<std::uint32_t, 3> grid;
    std::vector<std::uint32_t> bindings;  // the buffer indices bound
    std::string label;
};

// The dispatch trace: null when off, else every dispatch is appended.
extern std::vector<TracedDispatch>* dispatch_trace;

class CommandBuffer {
public:
    // A `timed` buffer also writes a timestamp before its first and after its
    // last command (when the queue supports timestamps).
    static base::Result<std::unique_ptr<CommandBuffer>> create(Device& device, const Layouts& layouts, bool timed = false);
    ~CommandBuffer();
    CommandBuffer(const CommandBuffer&) = delete;
    CommandBuffer& operator=(const CommandBuffer&) = delete;

    void bind_buffer(std::uint32_t index, const std::shared_ptr<Buffer>& buffer, std::uint64_t offset);
    // Copies `bytes` of `data` into the argument arena and binds it at `index`.
    bool set_bytes(std::uint32_t index, const void* data, std::size_t bytes);
    // Keeps `object` (a buffer the kernels reach by address, a record of
    // the work's resources) alive until the buffer has completed.
    void retain(std::shared_ptr<const void> object);
    std::size_t retained_count() const { return retained_.size(); }
    void dispatch(const Pipeline& pipeline, std::array<std::uint32_t, 3> groups, const char* label);
    void copy(const std::shared_ptr<Buffer>& source, std::uint64_t source_offset, const std::shared_ptr<Buffer>& destination,
              std::uint64_t destination_offset, std::uint64_t bytes);
    // Ends recording and submits, signalling the device timeline's next value
    // and, when given, `event` at `event_value`.
    VkResult submit(VkSemaphore event = VK_NULL_HANDLE, std::uint64_t event_value = 0);
    // Waits up to `timeout_ns` for the submission; VK_TIMEOUT when it has not finished.
    VkResult wait(std::uint64_t timeout_ns);
    bool submitted() const { return signal_value_ != 0; }
    // Device time from the first to the last command of a timed buffer that
    // has completed, in seconds; nullopt otherwise.
    std::optional<double> gpu_seconds() const;
    std::size_t dispatch_count() const { return dispatches_; }

private:
    CommandBuffer(Device& device, const Layouts& layouts) : device_(device), layouts_(layouts) {}
    void barrier();
    // Keeps `buffer` alive until completion (once per buffer and binding index in a row).
    void hold(std::uint32_t index, const std::shared_ptr<Buffer>& buffer);
    struct Bound {
        const Buffer* buffer = nullptr;
        std::uint64_t offset = 0;
    };
    Device& device_;
    const Layouts& layouts_;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer buffer_ = VK_NULL_HANDLE;
    VkQueryPool timestamps_ = VK_NULL_HANDLE;
    std::array<Bound, max_bindings> bound_{};
    std::uint32_t bound_mask_ = 0;  // one bit per index bound since the last dispatch
    std::array<const Buffer*, max_bindings> last_held_{};
    std::vector<std::shared_ptr<Buffer>> held_;
    std::vector<std::shared_ptr<const void>> retained_;
    std::shared_ptr<Buffer> arena_;
    std::uint64_t arena_used_ = 0;
    std::uint64_t signal_value_ = 0;
    std::size_t dispatches_ = 0;
};

}  // namespace gpu
