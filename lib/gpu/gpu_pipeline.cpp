/*
 * Builds the Vulkan objects that compute kernels run with. create_layouts makes one descriptor and
 * push-constant layout, which create_pipeline then uses for each kernel, so pipelines made from
 * the same Layouts bind their buffers alike. create_pipeline also reads the work-group size
 * straight from the SPIR-V words and packs the specialization constants. The pipeline cache is
 * loaded from a file and saved back to it, so that later runs can skip driver compilation.
 */
#include "gpu/gpu_pipeline.h"

#include <cstdio>
#include <map>

#include "gpu/gpu_cache_file.h"

namespace gpu {

namespace {

// The work-group size a SPIR-V module declares: the LocalSize execution
// mode's literals, or the constants LocalSizeId names; 1s when it has none.
std::array<std::uint32_t, 3> local_size_of(std::span<const std::uint32_t> spirv) {
    constexpr std::uint32_t op_constant = 43;
    constexpr std::uint32_t op_execution_mode = 16;
    constexpr std::uint32_t op_execution_mode_id = 331;
    constexpr std::uint32_t mode_local_size = 17;
    constexpr std::uint32_t mode_local_size_id = 38;
    std::map<std::uint32_t, std::uint32_t> constant_values;
    std::array<std::uint32_t, 3> size{1, 1, 1};
    std::array<std::uint32_t, 3> size_ids{};
    bool by_id = false;
    // A SPIR-V module starts with a five-word header; the instructions follow it.
    for (std::size_t at = 5; at < spirv.size();) {
        // An instruction's first word holds its length in words in the high half and its opcode in
        // the low half: 0x0004002b is opcode 43 with 4 words.
        const std::uint32_t words = spirv[at] >> 16;
        const std::uint32_t opcode = spirv[at] & 0xffffu;
        // A length of 0 would loop forever, and one past the end would read outside the span;
        // either ends the walk with what was found so far.
        if (words == 0 || at + words > spirv.size()) break;
        // Four words are the opcode, the type, the result id and one literal word, so wider
        // constants are passed over.
        if (opcode == op_constant && words == 4) constant_values[spirv[at + 2]] = spirv[at + 3];
        if (words >= 6 && opcode == op_execution_mode && spirv[at + 2] == mode_local_size) size = {spirv[at + 3], spirv[at + 4], spirv[at + 5]};
        if (words >= 6 && opcode == op_execution_mode_id && spirv[at + 2] == mode_local_size_id) {
            // The ids can't be resolved yet: SPIR-V places execution modes before the constants,
            // so the lookup waits until the walk is done.
            size_ids = {spirv[at + 3], spirv[at + 4], spirv[at + 5]};
            by_id = true;
        }
        at += words;
    }
    if (!by_id) return size;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto value = constant_values.find(size_ids[i]);
        // An id that no one-word OpConstant defines counts as 1, and that includes specialization
        // constants.
        size[i] = value == constant_values.end() ? 1 : value->second;
    }
    return size;
}

}  // namespace

// The limits are checked before anything is made, so a device that falls short is refused here and
// not at the first pipeline or dispatch. The caller releases the result with destroy_layouts.
base::Result<Layouts> create_layouts(const Device& device) {
    VkPhysicalDevicePushDescriptorPropertiesKHR push{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR};
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    properties.pNext = &push;
    vkGetPhysicalDeviceProperties2(device.physical, &properties);
    const VkPhysicalDeviceLimits& limits = properties.properties.limits;
    if (push.maxPushDescriptors < max_bindings || limits.maxPerStageDescriptorStorageBuffers < max_bindings ||
        limits.maxDescriptorSetStorageBuffers < max_bindings || limits.maxPushConstantsSize < push_words * 4) {
        return base::fail("GpuUnavailable", "the device binds fewer than " + std::to_string(max_bindings) + " storage buffers in one kernel");
    }
    VkDescriptorSetLayoutBinding bindings[max_bindings];
    for (std::uint32_t i = 0; i < max_bindings; ++i) {
        // Every binding is a single storage buffer visible to compute, and its number equals its
        // array position.
        bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // With this flag the buffers are written into the command buffer at record time, so no
    // descriptor pool or set has to be allocated.
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = max_bindings;
    set_info.pBindings = bindings;
    Layouts layouts;
    if (vkCreateDescriptorSetLayout(device.device, &set_info, nullptr, &layouts.set) != VK_SUCCESS) {
        return base::fail("GpuPipelineFailed", "descriptor set layout");
    }
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_words * 4};
    VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = 1;
    info.pSetLayouts = &layouts.set;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &range;
    if (vkCreatePipelineLayout(device.device, &info, nullptr, &layouts.pipeline) != VK_SUCCESS) {
        // Only the set layout exists at this point; destroy_layouts skips the null pipeline
        // layout.
        destroy_layouts(device, layouts);
        return base::fail("GpuPipelineFailed", "pipeline layout");
    }
    return layouts;
}

void destroy_layouts(const Device& device, Layouts& layouts) {
    if (layouts.pipeline != VK_NULL_HANDLE) vkDestroyPipelineLayout(device.device, layouts.pipeline, nullptr);
    if (layouts.set != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device.device, layouts.set, nullptr);
    // Clearing the handles makes a second call on the same Layouts harmless.
    layouts = {};
}

// The caller owns the returned Pipeline and releases it with destroy_pipeline. The constants are
// copied into it, so the caller's span need not outlive the call, and `cache` may be null.
base::Result<Pipeline*> create_pipeline(const Device& device, const Layouts& layouts, VkPipelineCache cache,
                                        const std::string& kernel, std::span<const std::uint32_t> spirv,
                                        std::span<const Constant> constants) {
    auto* p = new Pipeline;
    p->kernel = kernel;
    p->constants.assign(constants.begin(), constants.end());
    p->local_size = local_size_of(spirv);
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module_info.codeSize = spirv.size() * 4;
    module_info.pCode = spirv.data();
    if (VkResult r = vkCreateShaderModule(device.device, &module_info, nullptr, &p->module); r != VK_SUCCESS) {
        delete p;
        return base::fail("GpuPipelineFailed", "vkCreateShaderModule failed: " + std::to_string(r));
    }
    // Booleans take a 32-bit VkBool32, 16-bit integers two bytes.
    std::vector<VkSpecializationMapEntry> entries;
    std::vector<unsigned char> data;
    for (const Constant& c : constants) {
        // Entries are packed without padding, each offset being the bytes stored so far: an
        // integer, a boolean and an integer land at 0, 2 and 6, for 8 bytes in all.
        const std::size_t size = c.is_bool ? 4 : 2;
        entries.push_back({c.id, static_cast<std::uint32_t>(data.size()), size});
        const std::uint32_t bool_value = c.value != 0 ? VK_TRUE : VK_FALSE;
        // Only 16 bits are kept, so an integer constant holds its value only from -32768 to 32767.
        const auto short_value = static_cast<std::int16_t>(c.value);
        const auto* bytes = c.is_bool ? reinterpret_cast<const unsigned char*>(&bool_value) : reinterpret_cast<const unsigned char*>(&short_value);
        data.insert(data.end(), bytes, bytes + size);
    }
    // The pointers are taken after the loop because both vectors may move their storage while they
    // grow.
    const VkSpecializationInfo specialization{static_cast<std::uint32_t>(entries.size()), entries.data(), data.size(), data.data()};
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = p->module;
    info.stage.pName = "main";
    info.stage.pSpecializationInfo = entries.empty() ? nullptr : &specialization;
    info.layout = layouts.pipeline;
    if (VkResult r = vkCreateComputePipelines(device.device, cache, 1, &info, nullptr, &p->pipeline); r != VK_SUCCESS) {
        // The shader module exists by now, so a plain delete would leak it; destroy_pipeline frees
        // it and skips the null pipeline.
        destroy_pipeline(device, p);
        return base::fail("GpuPipelineFailed", "vkCreateComputePipelines failed: " + std::to_string(r));
    }
    return p;
}

// Accepts null and a half-built Pipeline. The device must have finished the work that uses the
// pipeline, as Vulkan requires, and nothing here waits for it.
void destroy_pipeline(const Device& device, Pipeline* p) {
    if (p == nullptr) return;
    if (p->pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device.device, p->pipeline, nullptr);
    if (p->module != VK_NULL_HANDLE) vkDestroyShaderModule(device.device, p->module, nullptr);
    delete p;
}

VkPipelineCache load_pipeline_cache(const Device& device, const std::string& path) {
    const std::string bytes = read_cache_file(path);
    VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    info.initialDataSize = bytes.size();
    info.pInitialData = bytes.data();
    VkPipelineCache cache = VK_NULL_HANDLE;
    if (vkCreatePipelineCache(device.device, &info, nullptr, &cache) != VK_SUCCESS) {
        // If the driver refuses the stored data, the cache is made again empty, which costs only
        // compile time. Should that fail as well, the result is null, which pipeline creation
        // accepts and save_pipeline_cache ignores.
        info.initialDataSize = 0;
        vkCreatePipelineCache(device.device, &info, nullptr, &cache);
    }
    return cache;
}

// The first query asks only for the size and the second fetches the data. On failure the function
// returns without writing, so an existing file stays as it is.
void save_pipeline_cache(const Device& device, VkPipelineCache cache, const std::string& path) {
    std::size_t size = 0;
    if (cache == VK_NULL_HANDLE || vkGetPipelineCacheData(device.device, cache, &size, nullptr) != VK_SUCCESS) return;
    std::string bytes(size, '\0');
    // If the cache has grown since the size was read, this gives VK_INCOMPLETE, which counts as a
    // failure, so a cut cache is not stored.
    if (vkGetPipelineCacheData(device.device, cache, &size, bytes.data()) != VK_SUCCESS) return;
    // The second call sets `size` to the bytes really written, which may be fewer than were asked
    // for.
    bytes.resize(size);
    write_cache_file(path, bytes);
}

}  // namespace gpu
