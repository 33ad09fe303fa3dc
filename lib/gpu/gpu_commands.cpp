/*
 * Records compute work into a one-time Vulkan command buffer and follows it until the GPU is done.
 * create starts the recording; bind_buffer and set_bytes collect bindings for the next dispatch,
 * which consumes them, so each dispatch needs its bindings set again. submit ends the recording
 * and signals the device's timeline semaphore with a new value, and wait blocks on that value.
 * Buffers and retained objects stay referenced until a wait succeeds, and a nonzero signal_value_
 * marks work that is still pending.
 */
#include "gpu/gpu_commands.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace gpu {

// Tracing is off while this is null; otherwise each dispatch of any command buffer appends one
// record to the list it points to.
std::vector<TracedDispatch>* dispatch_trace = nullptr;

namespace {

// The first argument arena; each further one of a command buffer doubles, up to the cap.
constexpr std::uint64_t arena_bytes = 64 * 1024;
constexpr std::uint64_t arena_cap = 16 << 20;

// Zero valid bits means the queue family cannot write timestamps. The properties call runs twice:
// first for the count, then to fill the list.
bool queue_has_timestamps(const Device& device) {
    std::uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device.physical, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(device.physical, &count, families.data());
    return device.queue_family < count && families[device.queue_family].timestampValidBits != 0;
}

}  // namespace

// On failure the unique_ptr destroys the half-built object, whose destructor skips the handles
// still null. Asking for timing on a queue without timestamps is no error: the pool stays null and
// gpu_seconds returns nothing.
base::Result<std::unique_ptr<CommandBuffer>> CommandBuffer::create(Device& device, const Layouts& layouts, bool timed) {
    std::unique_ptr<CommandBuffer> cb(new CommandBuffer(device, layouts));
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool.queueFamilyIndex = device.queue_family;
    if (VkResult r = vkCreateCommandPool(device.device, &pool, nullptr, &cb->pool_); r != VK_SUCCESS) {
        return base::fail("GpuCommandFailed", "vkCreateCommandPool failed: " + std::to_string(r));
    }
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = cb->pool_;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    if (VkResult r = vkAllocateCommandBuffers(device.device, &allocate, &cb->buffer_); r != VK_SUCCESS) {
        return base::fail("GpuCommandFailed", "vkAllocateCommandBuffers failed: " + std::to_string(r));
    }
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb->buffer_, &begin);
    if (timed && queue_has_timestamps(device)) {
        VkQueryPoolCreateInfo query{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        query.queryType = VK_QUERY_TYPE_TIMESTAMP;
        query.queryCount = 2;
        if (VkResult r = vkCreateQueryPool(device.device, &query, nullptr, &cb->timestamps_); r != VK_SUCCESS) {
            return base::fail("GpuCommandFailed", "vkCreateQueryPool failed: " + std::to_string(r));
        }
        // A query must be reset before it is written. Query 0 is written here ahead of all work,
        // query 1 by submit after it.
        vkCmdResetQueryPool(cb->buffer_, cb->timestamps_, 0, 2);
        vkCmdWriteTimestamp(cb->buffer_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, cb->timestamps_, 0);
    }
    return cb;
}

CommandBuffer::~CommandBuffer() {
    // Vulkan forbids destroying a pool whose commands are still executing, so pending work is
    // waited for without a time limit. Destroying the pool frees the command buffer with it.
    if (signal_value_ != 0) wait(UINT64_MAX);
    if (timestamps_ != VK_NULL_HANDLE) vkDestroyQueryPool(device_.device, timestamps_, nullptr);
    if (pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_.device, pool_, nullptr);
}

// Has a value only after a successful wait on a timed command buffer. Ticks convert through the
// device's period in nanoseconds: 1,000,000 ticks of 10 ns give 0.01 seconds.
std::optional<double> CommandBuffer::gpu_seconds() const {
    if (timestamps_ == VK_NULL_HANDLE || signal_value_ != 0) return std::nullopt;
    std::uint64_t ticks[2] = {};
    if (vkGetQueryPoolResults(device_.device, timestamps_, 0, 2, sizeof ticks, ticks, sizeof ticks[0], VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
        return std::nullopt;
    }
    const double period_ns = device_.properties.limits.timestampPeriod;
    return static_cast<double>(ticks[1] - ticks[0]) * period_ns * 1e-9;
}

// Remembers the last buffer held per index, so rebinding the same one for many dispatches adds a
// single reference. Comparing raw pointers works because held_ keeps that buffer alive, so its
// address cannot pass to another one.
void CommandBuffer::hold(std::uint32_t index, const std::shared_ptr<Buffer>& buffer) {
    if (last_held_[index] == buffer.get()) return;
    held_.push_back(buffer);
    last_held_[index] = buffer.get();
}

// The shared pointer to void still carries the original deleter, so objects of any type can be
// kept here and are destroyed properly.
void CommandBuffer::retain(std::shared_ptr<const void> object) { retained_.push_back(std::move(object)); }

void CommandBuffer::bind_buffer(std::uint32_t index, const std::shared_ptr<Buffer>& buffer, std::uint64_t offset) {
    hold(index, buffer);
    bound_[index] = {buffer.get(), offset};
    bound_mask_ |= 1u << index;
}

// Copies the data, so the caller's memory may go once this returns. Several small arguments share
// one arena, each at an aligned offset: with 100 bytes used and an alignment of 64, the next
// starts at 128. On a failed allocation it returns false and leaves the bindings as they were.
bool CommandBuffer::set_bytes(std::uint32_t index, const void* data, std::size_t bytes) {
    const std::uint64_t align = device_.properties.limits.minStorageBufferOffsetAlignment;
    std::uint64_t at = (arena_used_ + align - 1) / align * align;
    if (arena_ == nullptr || at + bytes > arena_->size) {
        const std::uint64_t next = arena_ == nullptr ? arena_bytes : std::min(2 * arena_->size, arena_cap);
        // The payload size overrides the cap: 20 MiB of data gets an arena of 20 MiB, and the next
        // arena is back at 16 MiB. A replaced arena lives on in held_, since earlier dispatches
        // still read from it.
        auto made = create_shared_buffer(device_, std::max<std::uint64_t>(next, bytes));
        if (!made) return false;
        arena_ = *made;
        at = 0;
    }
    std::memcpy(static_cast<char*>(arena_->mapped) + at, data, bytes);
    arena_used_ = at + bytes;
    bind_buffer(index, arena_, at);
    return true;
}

// A global barrier over all memory: what comes before is finished and visible to later shaders and
// copies, and to the host once it has waited. Since dispatch and copy each end with one, commands
// run in recorded order and callers need not track dependencies.
void CommandBuffer::barrier() {
    VkMemoryBarrier memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    memory.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    memory.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT |
                           VK_ACCESS_HOST_READ_BIT;
    const VkPipelineStageFlags stages = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
    vkCmdPipelineBarrier(buffer_, stages, stages | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &memory, 0, nullptr, 0, nullptr);
}

void CommandBuffer::dispatch(const Pipeline& pipeline, std::array<std::uint32_t, 3> groups, const char* label) {
    const std::uint64_t align = device_.properties.limits.minStorageBufferOffsetAlignment;
    const std::uint64_t range_limit = device_.properties.limits.maxStorageBufferRange;
    // Only the bound indices are written (left uninitialised otherwise).
    std::array<VkDescriptorBufferInfo, max_bindings> infos;
    std::array<VkWriteDescriptorSet, max_bindings> writes;
    std::array<std::uint32_t, push_words> remainders{};
    std::uint32_t count = 0;
    // Visits the set bits from the lowest up, as left & (left - 1) clears the lowest one: mask
    // 0b1010 gives indices 1 and 3.
    for (std::uint32_t left = bound_mask_; left != 0; left &= left - 1) {
        const auto i = static_cast<std::uint32_t>(std::countr_zero(left));
        Bound& b = bound_[i];
        // Descriptor offsets must be multiples of the device's alignment, so the offset is split.
        // With an alignment of 256, offset 300 binds at 256 and passes the remaining 44 bytes to
        // the kernel as the push constant of that index.
        const std::uint64_t start = b.offset / align * align;
        remainders[i] = static_cast<std::uint32_t>(b.offset - start);
        infos[count] = {b.buffer->buffer, start, std::min(b.buffer->size - start, range_limit)};
        writes[count] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[count].dstBinding = i;
        writes[count].descriptorCount = 1;
        writes[count].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[count].pBufferInfo = &infos[count];
        ++count;
        b = {};
    }
    vkCmdBindPipeline(buffer_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
    if (count > 0) device_.push_descriptor_set(buffer_, VK_PIPELINE_BIND_POINT_COMPUTE, layouts_.pipeline, 0, count, writes.data());
    vkCmdPushConstants(buffer_, layouts_.pipeline, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_words * 4, remainders.data());
    vkCmdDispatch(buffer_, groups[0], groups[1], groups[2]);
    barrier();
    ++dispatches_;
    if (dispatch_trace != nullptr) {
        std::vector<std::uint32_t> indices;
        // bound_ is already cleared at this point, so the indices come from the mask, which must
        // not be reset before this loop.
        for (std::uint32_t i = 0; i < max_bindings; ++i) {
            if (bound_mask_ & (1u << i)) indices.push_back(i);
        }
        dispatch_trace->push_back({pipeline.kernel, pipeline.constants, groups, indices, label});
    }
    bound_mask_ = 0;
}

void CommandBuffer::copy(const std::shared_ptr<Buffer>& source, std::uint64_t source_offset, const std::shared_ptr<Buffer>& destination,
                         std::uint64_t destination_offset, std::uint64_t bytes) {
    const VkBufferCopy region{source_offset, destination_offset, bytes};
    vkCmdCopyBuffer(buffer_, source->buffer, destination->buffer, 1, &region);
    barrier();
    held_.push_back(source);
    held_.push_back(destination);
    last_held_ = {};
}

// No more commands can be recorded after this. A null event signals the timeline alone, and the
// second entry of both arrays is ignored.
VkResult CommandBuffer::submit(VkSemaphore event, std::uint64_t event_value) {
    if (timestamps_ != VK_NULL_HANDLE) vkCmdWriteTimestamp(buffer_, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestamps_, 1);
    if (VkResult r = vkEndCommandBuffer(buffer_); r != VK_SUCCESS) return r;
    const std::uint64_t value = device_.timeline_value + 1;
    const VkSemaphore semaphores[] = {device_.timeline, event};
    const std::uint64_t values[] = {value, event_value};
    const std::uint32_t signals = event == VK_NULL_HANDLE ? 1 : 2;
    VkTimelineSemaphoreSubmitInfo timeline{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
    timeline.signalSemaphoreValueCount = signals;
    timeline.pSignalSemaphoreValues = values;
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.pNext = &timeline;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &buffer_;
    submit.signalSemaphoreCount = signals;
    submit.pSignalSemaphores = semaphores;
    const VkResult r = vkQueueSubmit(device_.queue, 1, &submit, VK_NULL_HANDLE);
    if (r == VK_SUCCESS) {
        // The device's counter moves only on success. Advancing it after a failed submit would
        // leave a value that no work ever signals.
        device_.timeline_value = value;
        signal_value_ = value;
    }
    return r;
}

// Returns at once if nothing is pending. On a timeout everything stays held, since the GPU may
// still be using it, and the call can be repeated.
VkResult CommandBuffer::wait(std::uint64_t timeout_ns) {
    if (signal_value_ == 0) return VK_SUCCESS;
    VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    info.semaphoreCount = 1;
    info.pSemaphores = &device_.timeline;
    info.pValues = &signal_value_;
    const VkResult r = vkWaitSemaphores(device_.device, &info, timeout_ns);
    if (r == VK_SUCCESS) {
        signal_value_ = 0;
        held_.clear();
        retained_.clear();
        arena_.reset();
    }
    return r;
}

}  // namespace gpu
