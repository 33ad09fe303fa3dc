#include "gpu/gpu_buffer.h"

#include <algorithm>
#include <string>

namespace gpu {
namespace {

std::uint32_t host_visible_type(const Device& device, std::uint32_t allowed) {
    const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (std::uint32_t i = 0; i < device.memory.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) && (device.memory.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    }
    return UINT32_MAX;
}

}  // namespace

Buffer::~Buffer() {
    if (device == nullptr) return;
    if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(device->device, buffer, nullptr);
    if (memory != VK_NULL_HANDLE) vkFreeMemory(device->device, memory, nullptr);
}

base::Result<std::shared_ptr<Buffer>> create_shared_buffer(const Device& device, std::uint64_t bytes) {
    auto b = std::make_shared<Buffer>();
    b->device = &device;
    b->size = std::max<std::uint64_t>(bytes, 1);
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = b->size;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                 VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VkResult r = vkCreateBuffer(device.device, &info, nullptr, &b->buffer); r != VK_SUCCESS) {
        return base::fail("GpuOutOfMemory", "vkCreateBuffer failed: " + std::to_string(r));
    }
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device.device, b->buffer, &needs);
    const std::uint32_t type = host_visible_type(device, needs.memoryTypeBits);
    if (type == UINT32_MAX) return base::fail("GpuOutOfMemory", "no host-visible memory");
    VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.pNext = &flags;
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = type;
    if (VkResult r = vkAllocateMemory(device.device, &allocate, nullptr, &b->memory); r != VK_SUCCESS) {
        return base::fail("GpuOutOfMemory", "vkAllocateMemory failed: " + std::to_string(r));
    }
    vkBindBufferMemory(device.device, b->buffer, b->memory, 0);
    if (VkResult r = vkMapMemory(device.device, b->memory, 0, VK_WHOLE_SIZE, 0, &b->mapped); r != VK_SUCCESS) {
        return base::fail("GpuOutOfMemory", "vkMapMemory failed: " + std::to_string(r));
    }
    return b;
}

}  // namespace gpu
