/*
 * Opens and closes a Vulkan 1.3 compute device. open_device makes an instance, picks a physical
 * device, reads its limits and then makes the logical device, its queue and the timeline
 * semaphore, filling one Device struct as it goes. Handles not made yet are still null and
 * close_device skips those, so one teardown serves both a half-opened device and a complete one.
 * The validation callback adds to a process-wide counter and prints with the prefix string held in
 * the Device, so that string has to outlive the instance.
 */
#include "gpu/gpu_device.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "gpu/gpu_buffer.h"

namespace gpu {
namespace {

// Atomic because the validation layer runs the callback on whichever thread made the Vulkan call.
// It is shared by all devices of the process and is not reset here.
std::atomic<int> validation_errors{0};

// `prefix` is the device's log prefix.
VKAPI_ATTR VkBool32 VKAPI_CALL on_validation(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
                                             const VkDebugUtilsMessengerCallbackDataEXT* data, void* prefix) {
    // Severity arrives as a bit, so it is tested with a mask. Warnings are printed below but leave
    // the counter alone.
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) ++validation_errors;
    std::fprintf(stderr, "%sVulkan validation: %s\n", static_cast<const std::string*>(prefix)->c_str(), data->pMessage);
    // VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would make it fail.
    return VK_FALSE;
}

VkDebugUtilsMessengerCreateInfoEXT messenger_info(const std::string& log_prefix) {
    VkDebugUtilsMessengerCreateInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    info.pfnUserCallback = on_validation;
    // Only the address of the string is stored, so it must stay valid and unmoved for as long as
    // messages can arrive. The cast is needed because pUserData is a non-const pointer; the
    // callback only reads through it.
    info.pUserData = const_cast<std::string*>(&log_prefix);
    return info;
}

base::Result<VkInstance> create_instance(bool validation, const std::string& log_prefix) {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "vantor";
    app.apiVersion = VK_API_VERSION_1_3;
    const char* layer = "VK_LAYER_KHRONOS_validation";
    const char* extension = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    VkDebugUtilsMessengerCreateInfoEXT messenger = messenger_info(log_prefix);
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    if (validation) {
        // Chaining the messenger here covers messages raised inside vkCreateInstance and
        // vkDestroyInstance, when a separately created messenger does not exist. If the layer is
        // not installed, vkCreateInstance fails, so asking for validation then gives
        // GpuUnavailable and not an unvalidated device.
        info.pNext = &messenger;
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = &layer;
        info.enabledExtensionCount = 1;
        info.ppEnabledExtensionNames = &extension;
    }
    VkInstance instance = VK_NULL_HANDLE;
    const VkResult result = vkCreateInstance(&info, nullptr, &instance);
    if (result != VK_SUCCESS) return base::fail("GpuUnavailable", "vkCreateInstance failed: " + std::to_string(result));
    return instance;
}

// The lowest rank wins in pick. Types not listed get 3, which still puts them ahead of a CPU
// implementation at 4.
int type_rank(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 4;
        default: return 3;
    }
}

// Empty text is not a number: without that test all_of would be true for it, and an empty selector
// would be taken for index 0.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The device the selector names, or the best-ranked one; null for "none"
// or a selector that names no device.
VkPhysicalDevice pick(VkInstance instance, const char* selector) {
    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());
    const std::string_view wanted = selector == nullptr ? "" : selector;
    if (wanted == "none" || devices.empty()) return VK_NULL_HANDLE;
    // A selector made only of digits is an index and is not tried as part of a name: "770" asks
    // for device 770 and gives null on a machine with two devices. A number too large for strtoul
    // becomes ULONG_MAX, which is out of range too.
    if (all_digits(wanted)) {
        const unsigned long index = std::strtoul(selector, nullptr, 10);
        return index < devices.size() ? devices[index] : VK_NULL_HANDLE;
    }
    VkPhysicalDevice best = VK_NULL_HANDLE;
    // Any value above the highest rank, 4, works as the start. The strict comparison below keeps
    // the first device listed among equals: ranks 1, 0, 0 pick the second device.
    int best_rank = 99;
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(device, &properties);
        // The name test is a case-sensitive substring match. When several devices match, the type
        // rank still decides between them.
        if (!wanted.empty() && std::string_view(properties.deviceName).find(wanted) == std::string_view::npos) continue;
        if (type_rank(properties.deviceType) < best_rank) {
            best = device;
            best_rank = type_rank(properties.deviceType);
        }
    }
    return best;
}

bool has_extension(VkPhysicalDevice device, const char* name) {
    std::uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data());
    return std::any_of(extensions.begin(), extensions.end(), [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

// Gives the first queue family that can run compute work, or UINT32_MAX when there is none;
// create_logical checks for that value before using it as an index.
std::uint32_t compute_family(VkPhysicalDevice device) {
    std::uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
    for (std::uint32_t i = 0; i < count; ++i) {
        if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) return i;
    }
    return UINT32_MAX;
}

// Expects d.physical to be set. On failure it leaves in d whatever it has made so far and frees
// nothing, because open_device then calls close_device.
base::Result<void> create_logical(Device& d) {
    d.queue_family = compute_family(d.physical);
    if (d.queue_family == UINT32_MAX) return base::fail("GpuUnavailable", "no compute queue");
    if (!has_extension(d.physical, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME)) return base::fail("GpuUnavailable", "no push descriptors");
    std::vector<const char*> extensions{VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME};
    // The two optional extensions are enabled when the device offers them, and the flags record
    // that for later code. Push descriptors, checked above, are required.
    d.memory_budget = has_extension(d.physical, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    if (d.memory_budget) extensions.push_back(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    d.external_host_memory = has_extension(d.physical, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
    if (d.external_host_memory) extensions.push_back(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = d.queue_family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    // SPIR-V for Vulkan 1.3 declares workgroup sizes with LocalSizeId, which needs maintenance4.
    VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    v13.maintenance4 = VK_TRUE;
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    v12.pNext = &v13;
    v12.storageBuffer8BitAccess = VK_TRUE;
    v12.shaderInt8 = VK_TRUE;
    v12.shaderFloat16 = VK_TRUE;
    v12.timelineSemaphore = VK_TRUE;
    v12.bufferDeviceAddress = VK_TRUE;
    VkPhysicalDeviceVulkan11Features v11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    v11.pNext = &v12;
    v11.storageBuffer16BitAccess = VK_TRUE;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    // The features form one chain: features, then v11, v12 and v13. None is queried beforehand; a
    // device that lacks one makes vkCreateDevice fail, which is reported as GpuUnavailable.
    features.pNext = &v11;
    features.features.shaderInt64 = VK_TRUE;
    features.features.shaderInt16 = VK_TRUE;
    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    info.pNext = &features;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    const VkResult result = vkCreateDevice(d.physical, &info, nullptr, &d.device);
    if (result != VK_SUCCESS) return base::fail("GpuUnavailable", "vkCreateDevice failed: " + std::to_string(result));
    vkGetDeviceQueue(d.device, d.queue_family, 0, &d.queue);
    // The push descriptor call belongs to an extension, so its address is fetched from the device.
    // The pointer is valid only for this device and only while it exists.
    d.push_descriptor_set = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(vkGetDeviceProcAddr(d.device, "vkCmdPushDescriptorSetKHR"));
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    // The initial value is left at 0, matching Device::timeline_value, so the first submission
    // signals 1. CommandBuffer::submitted relies on this by reading 0 as not submitted.
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    semaphore.pNext = &type;
    if (vkCreateSemaphore(d.device, &semaphore, nullptr, &d.timeline) != VK_SUCCESS) return base::fail("GpuUnavailable", "no timeline semaphore");
    return {};
}

// Needs only the physical device, so it can run before the logical device exists.
void describe(Device& d) {
    vkGetPhysicalDeviceProperties(d.physical, &d.properties);
    vkGetPhysicalDeviceMemoryProperties(d.physical, &d.memory);
    d.name = d.properties.deviceName;
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
    VkPhysicalDeviceMaintenance3Properties maintenance3{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES};
    maintenance3.pNext = &host;
    VkPhysicalDeviceMaintenance4Properties maintenance4{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES};
    maintenance4.pNext = &maintenance3;
    VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    driver.pNext = &maintenance4;
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    properties.pNext = &driver;
    vkGetPhysicalDeviceProperties2(d.physical, &properties);
    d.driver = std::string(driver.driverName) + " " + driver.driverInfo;
    // The type is spelled out because maxStorageBufferRange is 32-bit and the other two limits are
    // 64-bit. That first limit keeps the result below 4 GiB: with a range of 4294967295, a buffer
    // limit of 1 TiB and an allocation limit of 2 GiB, the result is 2 GiB.
    d.max_buffer_length = std::min<std::uint64_t>({d.properties.limits.maxStorageBufferRange, maintenance4.maxBufferSize,
                                                   maintenance3.maxMemoryAllocationSize});
    if (has_extension(d.physical, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME)) d.host_pointer_alignment = host.minImportedHostPointerAlignment;
}

}  // namespace

// The caller owns the returned Device and releases it with close_device. On an error everything
// made so far has been released already.
base::Result<Device*> open_device(const char* selector, bool validation, const std::string& log_prefix) {
    auto* d = new Device;
    // The prefix is copied into the Device before the instance is made, because the messenger
    // keeps the address of this copy and not of the caller's string.
    d->log_prefix = log_prefix;
    auto instance = create_instance(validation, d->log_prefix);
    if (!instance) {
        // No Vulkan object exists yet, so deleting the struct is enough; the later failures go
        // through close_device.
        delete d;
        return std::unexpected(instance.error());
    }
    d->instance = *instance;
    if (validation) {
        const auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(vkGetInstanceProcAddr(d->instance, "vkCreateDebugUtilsMessengerEXT"));
        const VkDebugUtilsMessengerCreateInfoEXT info = messenger_info(d->log_prefix);
        // If the function is not found, the messenger stays null and close_device skips it.
        if (create != nullptr) create(d->instance, &info, nullptr, &d->messenger);
    }
    d->physical = pick(d->instance, selector);
    if (d->physical == VK_NULL_HANDLE) {
        close_device(d);
        return base::fail("GpuUnavailable", "no device selected");
    }
    describe(*d);
    if (auto made = create_logical(*d); !made) {
        close_device(d);
        return std::unexpected(made.error());
    }
    return d;
}

base::Result<VkPhysicalDeviceType> selected_device_type(const char* selector) {
    // Validation is off, so the messenger is not chained and the temporary empty prefix is not
    // kept past the call.
    auto instance = create_instance(false, "");
    if (!instance) return std::unexpected(instance.error());
    const VkPhysicalDevice physical = pick(*instance, selector);
    VkPhysicalDeviceProperties properties{};
    if (physical != VK_NULL_HANDLE) vkGetPhysicalDeviceProperties(physical, &properties);
    // A physical device handle dies with its instance, so the properties are copied out before
    // this. Afterwards the handle is only compared with null.
    vkDestroyInstance(*instance, nullptr);
    if (physical == VK_NULL_HANDLE) return base::fail("GpuUnavailable", "no device selected");
    return properties.deviceType;
}

// Accepts null and a partly opened device. Pipelines, layouts and command pools are not destroyed
// here; Vulkan requires them to be gone before the device is, so their owners release them first.
void close_device(Device* d) {
    if (d == nullptr) return;
    if (d->device != VK_NULL_HANDLE) {
        // Work still running may use the buffers and the semaphore, so the queue has to drain
        // before either is destroyed.
        vkDeviceWaitIdle(d->device);
        release_device_buffers(*d);
        if (d->timeline != VK_NULL_HANDLE) vkDestroySemaphore(d->device, d->timeline, nullptr);
        vkDestroyDevice(d->device, nullptr);
    }
    // The messenger belongs to the instance, so it goes after the device, whose destruction can
    // still raise messages, and before the instance.
    if (d->messenger != VK_NULL_HANDLE) {
        const auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(vkGetInstanceProcAddr(d->instance, "vkDestroyDebugUtilsMessengerEXT"));
        destroy(d->instance, d->messenger, nullptr);
    }
    vkDestroyInstance(d->instance, nullptr);
    // The struct goes last: the messenger chained at instance creation can still print during
    // vkDestroyInstance, and it reads log_prefix from here.
    delete d;
}

std::uint64_t largest_local_heap_budget(const Device& d) {
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
    VkPhysicalDeviceMemoryProperties2 memory{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
    // The driver fills the budget struct only when it is chained. The query is made anew on each
    // call, so the result can change as memory is used.
    if (d.memory_budget) memory.pNext = &budget;
    vkGetPhysicalDeviceMemoryProperties2(d.physical, &memory);
    std::uint64_t best = 0;
    std::uint64_t best_size = 0;
    for (std::uint32_t i = 0; i < memory.memoryProperties.memoryHeapCount; ++i) {
        const VkMemoryHeap& heap = memory.memoryProperties.memoryHeaps[i];
        // Heaps are compared by size, not by budget, and the first of equal size is kept. With a
        // local heap of 8 GiB and budget 6 GiB, a local one of 256 MiB and a 32 GiB heap that is
        // not local, the result is 6 GiB.
        if (!(heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) || heap.size <= best_size) continue;
        best_size = heap.size;
        best = d.memory_budget ? budget.heapBudget[i] : heap.size;
    }
    return best;
}

int validation_error_count() { return validation_errors.load(); }

}  // namespace gpu

namespace gpu {

std::string result_name(VkResult result) {
    switch (result) {
        case VK_SUCCESS: return "VK_SUCCESS";
        case VK_NOT_READY: return "VK_NOT_READY";
        case VK_TIMEOUT: return "VK_TIMEOUT";
        case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
        case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
        case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
        case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
        case VK_ERROR_INVALID_EXTERNAL_HANDLE: return "VK_ERROR_INVALID_EXTERNAL_HANDLE";
        // Codes without a case keep their number, so VK_ERROR_TOO_MANY_OBJECTS gives "VkResult
        // -10".
        default: return "VkResult " + std::to_string(result);
    }
}

}  // namespace gpu
