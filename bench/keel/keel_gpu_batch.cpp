// Host time per dispatch of keel's GPU runtime on Vulkan, against the same
// Vulkan calls made directly: a slot pipeline, three bindings (a 32-byte
// argument record through the argument arena, a source and a destination)
// and the barrier after the dispatch, recorded into one command buffer.
// Target: the runtime at most 1.3 times the direct calls. Runs on any
// Vulkan device (lavapipe here); the figures are recording time, not GPU time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fixtures/temp_dir.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_device.h"
#include "gpu/gpu_pipeline.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_shutdown.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/gpu/keel_gpu_testing.h"
#include "keel/gpu/keel_kernel_sources.h"

namespace {

// Also sizes the argument arena in main and divides each round's time, so one change here keeps
// the storage and the per-dispatch figures in step.
constexpr int dispatches = 4000;
constexpr int rounds = 9;

// Appended to one of the staged kernel sources in main, where the #ifdef selects it by kernel
// name. The pushed offsets are divided by 4 to index uint arrays, so a byte offset of 8 reads
// element 2.
constexpr const char* bench_kernel = R"glsl(
#ifdef KEEL_KERNEL_kernel_bench_slot
layout(local_size_x = 1) in;
layout(std430, binding = 0) readonly buffer Args { uint words[8]; } args;
layout(std430, binding = 1) readonly buffer Src { uint src[]; };
layout(std430, binding = 2) buffer Dst { uint dst[]; };
void main() { dst[keel_pc.offset[2] / 4] = src[keel_pc.offset[1] / 4] + args.words[0]; }
#endif
)glsl";

// Must keep the layout of Args in the shader: eight tightly packed 4-byte words under std430, 32
// bytes in all.
struct Record {
    std::uint32_t words[8];
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Records through the runtime: the batch's command buffer, set_bytes, two bindings, dispatch.
double runtime_round(const gpu::Pipeline& pipeline, keel_gpu_tensor src, keel_gpu_tensor dst) {
    // The batch is opened before the clock starts and ended after it is read, so neither opening
    // nor finishing it counts towards the result.
    keel_gpu_begin_commands();
    int must_commit = 0;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    const Record record{{1, 2, 3, 4, 5, 6, 7, 8}};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < dispatches; ++i) {
        // Set again on every pass although the record never changes, which matches the memcpy that
        // direct_round makes for each dispatch.
        cb->set_bytes(0, &record, sizeof record);
        cb->bind_buffer(1, src->buffer, src->offset);
        cb->bind_buffer(2, dst->buffer, dst->offset);
        cb->dispatch(pipeline, {1, 1, 1}, "bench");
    }
    const double took = seconds_since(start);
    keel_gpu_end_commands();
    return took;
}

// The same work with Vulkan calls written out: records bump through one arena.
double direct_round(const gpu::Device& d, const gpu::Layouts& layouts, const gpu::Pipeline& pipeline, const gpu::Buffer& arena,
                    const gpu::Buffer& src, const gpu::Buffer& dst) {
    // A fresh pool each round, created outside the timed span. Destroying it at the end also frees
    // the command buffer allocated from it.
    VkCommandPool pool;
    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.queueFamilyIndex = d.queue_family;
    vkCreateCommandPool(d.device, &pool_info, nullptr, &pool);
    VkCommandBuffer cb;
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    vkAllocateCommandBuffers(d.device, &allocate, &cb);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &begin);
    const Record record{{1, 2, 3, 4, 5, 6, 7, 8}};
    // A storage buffer descriptor's offset must be a multiple of this device limit, so records
    // cannot simply be packed back to back.
    const std::uint64_t align = d.properties.limits.minStorageBufferOffsetAlignment;
    // All zero because src and dst are bound from their start below; the shader therefore reads
    // src[0] and writes dst[0].
    const std::uint32_t push[gpu::push_words] = {};
    const auto start = std::chrono::steady_clock::now();
    // Each round starts again at the front of the arena. That is sound only because the previous
    // round waited for the queue to go idle before returning.
    std::uint64_t used = 0;
    for (int i = 0; i < dispatches; ++i) {
        // Rounds the end of the last record up to the alignment. With align 64 the first record
        // lands at 0 and leaves used at 32, then (32 + 63) / 64 * 64 puts the second at 64.
        const std::uint64_t at = (used + align - 1) / align * align;
        std::memcpy(static_cast<char*>(arena.mapped) + at, &record, sizeof record);
        used = at + sizeof record;
        const VkDescriptorBufferInfo infos[3] = {{arena.buffer, at, arena.size - at}, {src.buffer, 0, src.size}, {dst.buffer, 0, dst.size}};
        VkWriteDescriptorSet writes[3];
        for (std::uint32_t b = 0; b < 3; ++b) {
            // Zeroes the remaining fields as well. dstSet can stay null, since a push descriptor
            // write ignores it.
            writes[b] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            writes[b].dstBinding = b;
            writes[b].descriptorCount = 1;
            writes[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[b].pBufferInfo = &infos[b];
        }
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
        d.push_descriptor_set(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layouts.pipeline, 0, 3, writes);
        vkCmdPushConstants(cb, layouts.pipeline, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, push);
        vkCmdDispatch(cb, 1, 1, 1);
        // Every dispatch writes the same word of dst, so each one's write has to be made available
        // before the next dispatch runs.
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
    }
    // Read before the command buffer is ended and submitted, leaving only the recording loop in
    // the figure.
    const double took = seconds_since(start);
    vkEndCommandBuffer(cb);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    vkQueueSubmit(d.queue, 1, &submit, VK_NULL_HANDLE);
    // No fence is passed to the submit, so this wait is what guarantees the GPU has finished with
    // the command buffer before its pool is destroyed, and with the arena before the next round
    // overwrites it.
    vkQueueWaitIdle(d.queue);
    vkDestroyCommandPool(d.device, pool, nullptr);
    return took;
}

}  // namespace

int main() {
    fixtures::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    std::filesystem::create_directories(home / "metal");
    // The sources are written out before keel_gpu_init runs, with the bench kernel added to
    // dense.metal alone so that it is defined once.
    for (const keel_kernel_source& s : keel_kernel_sources) {
        std::ofstream(home / "metal" / s.file_name) << s.text << (std::string(s.file_name) == "dense.metal" ? bench_kernel : "");
    }
    std::filesystem::current_path(home.path());
    keel_gpu_set_required_kernels_for_testing({});
    if (keel_gpu_init() == 0) return 1;
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_bench_slot");
    keel_gpu_tensor src = keel_gpu_tensor_alloc(64);
    keel_gpu_tensor dst = keel_gpu_tensor_alloc(64);
    // 256 bytes for each dispatch, 1,024,000 in total. Vulkan caps the storage buffer offset
    // alignment at 256, so a 32-byte record per aligned slot fits on any device.
    auto arena = gpu::create_shared_buffer(*keel_gpu_device(), 64ull * dispatches * 4);
    if (pipeline == nullptr || src == nullptr || dst == nullptr || !arena) return 1;
    // A starting value far above any real round, in seconds, so the first measurement replaces it.
    double runtime = 1e9;
    double direct = 1e9;
    // The two paths alternate, so a slow spell on the machine tends to touch both. Taking the
    // minimum discards rounds that were interrupted.
    for (int r = 0; r < rounds; ++r) {
        runtime = std::min(runtime, runtime_round(*pipeline, src, dst));
        direct = std::min(direct, direct_round(*keel_gpu_device(), keel_gpu_layouts(), *pipeline, **arena, *src->buffer, *dst->buffer));
    }
    // Seconds per round to nanoseconds per dispatch: a round of 0.004 s over 4000 dispatches gives
    // 1000 ns.
    const double runtime_ns = runtime / dispatches * 1e9;
    const double direct_ns = direct / dispatches * 1e9;
    std::printf("keel_gpu_batch: %s, %d dispatches per round, best of %d\n", keel_gpu_device()->name.c_str(), dispatches, rounds);
    std::printf("  runtime  %8.1f ns per dispatch\n", runtime_ns);
    std::printf("  direct   %8.1f ns per dispatch\n", direct_ns);
    std::printf("  ratio    %8.2f (target <= 1.30)\n", runtime_ns / direct_ns);
    // Released by hand because the arena's own destructor would run only when main returns, after
    // keel_gpu_cleanup.
    arena->reset();
    keel_gpu_tensor_free(src);
    keel_gpu_tensor_free(dst);
    keel_gpu_cleanup();
    return 0;
}
