#pragma once
// Storage buffers in host-visible coherent memory, mapped once for their
// whole life. A buffer is shared: every holder (a tensor, its views, a
// command buffer that binds it) keeps it alive.
#include <cstdint>
#include <memory>
#include <string>

#include <vulkan/vulkan.h>

#include "base/error.h"
#include "gpu/gpu_device.h"

namespace gpu {

struct Buffer {
    const Device* device = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    std::uint64_t size = 0;
    std::string label;  // what the buffer holds, for reports and tests
    // The bytes [huge_from, huge_to) of the mapping asked onto transparent
    // huge pages (empty when none were).
    std::uint64_t huge_from = 0, huge_to = 0;
    ~Buffer();
    // Destroys the Vulkan objects now; the buffer is empty afterwards.
    void release();
};

// A buffer of `bytes` (at least 1) usable as storage, copy source and
// destination, with a device address; where the system hands out
// transparent huge pages on request, the 2 MiB-aligned interior of its
// mapping asks for them.
base::Result<std::shared_ptr<Buffer>> create_shared_buffer(const Device& device, std::uint64_t bytes);
// Whether bytes [offset, offset + length) of the buffer lie where it asked
// for transparent huge pages: memory that is physically unbroken for 2 MiB
// at a time, which a direct read of a device may fill in large requests.
bool on_huge_pages(const Buffer& buffer, std::uint64_t offset, std::uint64_t length);
// A buffer over `bytes` of existing host memory at `pointer` (both aligned
// to the device's host-pointer alignment), read in place by kernels; the
// memory stays the caller's.
base::Result<std::shared_ptr<Buffer>> import_host_range(const Device& device, const void* pointer, std::uint64_t bytes);
// The buffer's GPU address (vkGetBufferDeviceAddress): where kernels reach
// its first byte through a buffer reference.
std::uint64_t device_address(const Buffer& buffer);
// Releases every buffer of the device still alive (at device close).
void release_device_buffers(const Device& device);

}  // namespace gpu
