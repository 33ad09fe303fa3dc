/*
 * Creates, tracks and destroys Vulkan storage buffers, either on freshly allocated memory or over
 * host memory the caller owns. Each new Buffer gets its device and enters that device's registry
 * before any Vulkan call, so a failed creation cleans up by dropping its shared pointer. The
 * registry holds raw pointers and keeps nothing alive. A buffer leaves it in one of two ways: its
 * destructor erases it, or release_device_buffers empties all of them and clears the set, after
 * which their destructors do nothing.
 */
#include "gpu/gpu_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

namespace gpu {
namespace {

// Bit i of `allowed` stands for memory type i. The first allowed type that is both visible and
// coherent wins, so the mapping needs no explicit flush or invalidate. With allowed 0b1010 and
// type 1 lacking coherence, type 3 is tried next. UINT32_MAX means none fits.
std::uint32_t host_visible_type(const Device& device, std::uint32_t allowed) {
    const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (std::uint32_t i = 0; i < device.memory.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) && (device.memory.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    }
    return UINT32_MAX;
}

// Whether the kernel hands out transparent huge pages to memory that asks
// (its setting is "always" or "madvise", not "never").
bool huge_pages_on_request() {
    // Read once per process, so a later change of the setting goes unnoticed. The kernel brackets
    // the active choice: "always [madvise] never" gives true, "always madvise [never]" false. An
    // unreadable file leaves the text empty and gives false.
    static const bool on = [] {
        std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
        std::string text;
        std::getline(setting, text);
        return text.find("[always]") != std::string::npos || text.find("[madvise]") != std::string::npos;
    }();
    return on;
}

// Asks for transparent huge pages over the 2 MiB-aligned interior of the
// buffer's fresh mapping, before anything touches it: large buffers (the
// streaming expert slabs) then sit on few, physically unbroken pages, so a
// direct read into them reaches the device as requests as large as it takes.
void advise_huge_pages(Buffer& b) {
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    if (!huge_pages_on_request()) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(b.mapped);
    // The start rounds up and the end down, keeping the advice inside the mapping. A mapping that
    // starts at 3 MiB and is 8 MiB long yields 4 to 10 MiB, stored below as offsets 1 MiB and 7
    // MiB. With no whole 2 MiB page inside, or when madvise refuses, the range stays empty and the
    // buffer still works.
    const std::uintptr_t lo = (begin + huge - 1) / huge * huge, hi = (begin + b.size) / huge * huge;
    if (lo >= hi || ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE) != 0) return;
    b.huge_from = lo - begin;
    b.huge_to = hi - begin;
}

void register_buffer(const std::shared_ptr<Buffer>& b) {
    std::lock_guard lock(b->device->buffers_mutex);
    b->device->buffers.insert(b.get());
}

}  // namespace

// Takes no lock, because release_device_buffers calls it with buffers_mutex held, and leaves the
// registry alone, because that caller is iterating over it. The null device marks the buffer as
// released and makes a second call a no-op. Freeing the memory also ends its mapping.
void Buffer::release() {
    if (device == nullptr) return;
    if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(device->device, buffer, nullptr);
    if (memory != VK_NULL_HANDLE) vkFreeMemory(device->device, memory, nullptr);
    buffer = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    mapped = nullptr;
    device = nullptr;
}

Buffer::~Buffer() {
    // A null device means release already ran, and the device may be gone by now, so neither its
    // mutex nor its handles may be touched.
    if (device == nullptr) return;
    {
        std::lock_guard lock(device->buffers_mutex);
        device->buffers.erase(this);
    }
    release();
}

// Holders may keep their shared pointers past this call, but they then see null handles and a null
// mapping.
void release_device_buffers(const Device& device) {
    std::lock_guard lock(device.buffers_mutex);
    for (Buffer* b : device.buffers) b->release();
    device.buffers.clear();
}

base::Result<std::shared_ptr<Buffer>> create_shared_buffer(const Device& device, std::uint64_t bytes) {
    auto b = std::make_shared<Buffer>();
    b->device = &device;
    register_buffer(b);
    // Vulkan forbids buffers of size zero, so a request for 0 bytes becomes 1.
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
    // An address can be queried only if the memory has this flag and the buffer has the matching
    // usage bit set above.
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate.pNext = &flags;
    // The driver's size, which alignment may make larger than the buffer's own size.
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = type;
    if (VkResult r = vkAllocateMemory(device.device, &allocate, nullptr, &b->memory); r != VK_SUCCESS) {
        return base::fail("GpuOutOfMemory", "vkAllocateMemory failed: " + std::to_string(r));
    }
    vkBindBufferMemory(device.device, b->buffer, b->memory, 0);
    if (VkResult r = vkMapMemory(device.device, b->memory, 0, VK_WHOLE_SIZE, 0, &b->mapped); r != VK_SUCCESS) {
        return base::fail("GpuOutOfMemory", "vkMapMemory failed: " + std::to_string(r));
    }
    advise_huge_pages(*b);
    return b;
}

// `mapped` is the caller's pointer itself, so nothing is mapped here, and release frees the Vulkan
// objects but not the host range. The caller must keep that range alive as long as the buffer.
// Without transfer-destination usage, Vulkan copies may read from it but not write to it.
base::Result<std::shared_ptr<Buffer>> import_host_range(const Device& device, const void* pointer, std::uint64_t bytes) {
    if (device.host_pointer_alignment == 0) return base::fail("GpuImportFailed", "no host memory import");
    const auto get_properties =
        reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(vkGetDeviceProcAddr(device.device, "vkGetMemoryHostPointerPropertiesEXT"));
    auto b = std::make_shared<Buffer>();
    b->device = &device;
    register_buffer(b);
    b->size = bytes;
    b->mapped = const_cast<void*>(pointer);
    VkExternalMemoryBufferCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.pNext = &external;
    info.size = bytes;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VkResult r = vkCreateBuffer(device.device, &info, nullptr, &b->buffer); r != VK_SUCCESS) {
        return base::fail("GpuImportFailed", "vkCreateBuffer failed: " + result_name(r));
    }
    VkMemoryHostPointerPropertiesEXT host{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
    if (VkResult r = get_properties(device.device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, pointer, &host); r != VK_SUCCESS) {
        return base::fail("GpuImportFailed", "vkGetMemoryHostPointerPropertiesEXT failed: " + result_name(r));
    }
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device.device, b->buffer, &needs);
    // The type must suit both the buffer and this particular host pointer, hence the intersection
    // of the two masks.
    const std::uint32_t type = host_visible_type(device, needs.memoryTypeBits & host.memoryTypeBits);
    if (type == UINT32_MAX) return base::fail("GpuImportFailed", "no memory type for the host range");
    VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkImportMemoryHostPointerInfoEXT import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
    import.pNext = &flags;
    import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    import.pHostPointer = const_cast<void*>(pointer);
    VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The chain runs from the allocation to the import and on to the flags; dropping either link
    // loses the host pointer or the device address.
    allocate.pNext = &import;
    allocate.allocationSize = bytes;
    allocate.memoryTypeIndex = type;
    if (VkResult r = vkAllocateMemory(device.device, &allocate, nullptr, &b->memory); r != VK_SUCCESS) {
        return base::fail("GpuImportFailed", "vkAllocateMemory failed: " + result_name(r));
    }
    vkBindBufferMemory(device.device, b->buffer, b->memory, 0);
    return b;
}

bool on_huge_pages(const Buffer& buffer, std::uint64_t offset, std::uint64_t length) {
    // Comparing length with the space left avoids offset + length, which could wrap around. A
    // buffer without a huge range has both bounds at 0, so the answer is false for every offset.
    return offset >= buffer.huge_from && offset < buffer.huge_to && length <= buffer.huge_to - offset;
}

std::uint64_t device_address(const Buffer& buffer) {
    VkBufferDeviceAddressInfo info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    info.buffer = buffer.buffer;
    return vkGetBufferDeviceAddress(buffer.device->device, &info);
}

}  // namespace gpu
