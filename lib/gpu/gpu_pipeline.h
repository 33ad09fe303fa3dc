#pragma once
// Compute pipelines over a kernel's SPIR-V. Every pipeline has the same
// layout: one push-descriptor set of storage buffers (binding i is the
// kernel's buffer i) and 32 words of push constants, which carry each
// binding's offset below its aligned start. Specialization constants fix a
// pipeline's variant.
//
// 32 bindings is the most one push-descriptor set is sure to hold
// (maxPushDescriptors is at least 32) and what 128 bytes of push constants,
// every device's least, give one word each; the routed-expert kernels over
// 24 windows of experts bind 28. A dispatch writes only the bindings it
// uses, so the count costs nothing per dispatch.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "base/error.h"
#include "gpu/gpu_device.h"

namespace gpu {

inline constexpr std::uint32_t max_bindings = 32;
inline constexpr std::uint32_t push_words = 32;
// Each binding has its push-constant word and its bit in a dispatch's 32-bit mask of bound indices.
static_assert(max_bindings <= push_words && max_bindings <= 32);

// A 16-bit integer or boolean specialization constant.
struct Constant {
    std::uint32_t id;
    bool is_bool;
    std::int32_t value;
};

struct Pipeline {
    std::string kernel;  // the kernel's name, for the dispatch trace
    VkShaderModule module = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::vector<Constant> constants;
    // The kernel's fixed work-group size (its LocalSize execution mode); 1s
    // when the kernel does not declare one.
    std::array<std::uint32_t, 3> local_size{1, 1, 1};
};

// The shared set and pipeline layouts of one device.
struct Layouts {
    VkDescriptorSetLayout set = VK_NULL_HANDLE;
    VkPipelineLayout pipeline = VK_NULL_HANDLE;
};

// Fails (GpuUnavailable) on a device that cannot bind max_bindings storage
// buffers in one kernel.
base::Result<Layouts> create_layouts(const Device& device);
void destroy_layouts(const Device& device, Layouts& layouts);
// Builds the kernel's pipeline with the given constants through `cache`.
base::Result<Pipeline*> create_pipeline(const Device& device, const Layouts& layouts, VkPipelineCache cache,
                                        const std::string& kernel, std::span<const std::uint32_t> spirv,
                                        std::span<const Constant> constants);
void destroy_pipeline(const Device& device, Pipeline* pipeline);
// A pipeline cache primed from `path` (when it holds one) and written back by save_pipeline_cache.
VkPipelineCache load_pipeline_cache(const Device& device, const std::string& path);
void save_pipeline_cache(const Device& device, VkPipelineCache cache, const std::string& path);

}  // namespace gpu
