#pragma once
// One Vulkan compute device and its queue. The device is picked by a
// selector (an index, part of a device name, or "none"); without one the
// discrete devices come first and CPU devices last.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include <vulkan/vulkan.h>

#include "base/error.h"

namespace gpu {

struct Buffer;

struct Device {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory{};
    bool memory_budget = false;       // VK_EXT_memory_budget is enabled
    bool external_host_memory = false;  // VK_EXT_external_memory_host is enabled
    std::string name;
    std::string driver;      // the driver's name and version text
    std::string log_prefix;  // what the validation lines begin with
    // The largest buffer one binding can reach: the least of the storage
    // buffer range, maxBufferSize and maxMemoryAllocationSize.
    std::uint64_t max_buffer_length = 0;
    std::uint64_t host_pointer_alignment = 0;  // imported host memory's alignment; 0 without the extension
    // Every submission signals the next value of this timeline semaphore.
    VkSemaphore timeline = VK_NULL_HANDLE;
    std::uint64_t timeline_value = 0;
    PFN_vkCmdPushDescriptorSetKHR push_descriptor_set = nullptr;
    // Every live buffer made on the device: closing the device destroys
    // those still held elsewhere first (they become empty).
    mutable std::mutex buffers_mutex;
    mutable std::unordered_set<Buffer*> buffers;
};

// Opens the selected device with the features compute kernels use. With
// `validation` the Khronos validation layer runs and every message it sends
// is printed as "<log_prefix>Vulkan validation: ..." (the caller's prefix,
// as "name: ") and counted.
base::Result<Device*> open_device(const char* selector, bool validation, const std::string& log_prefix);
// The type of the device open_device would pick for the selector, found
// without opening it; GpuUnavailable when it would pick none.
base::Result<VkPhysicalDeviceType> selected_device_type(const char* selector);
// Destroys the buffers still alive, then the device.
void close_device(Device* device);
// The budget of the largest device-local heap (its size without the budget
// extension); 0 when the device has none.
std::uint64_t largest_local_heap_budget(const Device& device);
// Validation messages of error severity since the process started.
int validation_error_count();

}  // namespace gpu

namespace gpu {
// The enumerator name of a VkResult ("VK_ERROR_DEVICE_LOST"), or its number.
std::string result_name(VkResult result);
}  // namespace gpu
