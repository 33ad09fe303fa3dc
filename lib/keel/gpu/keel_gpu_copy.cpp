#include "keel/gpu/keel_gpu_copy.h"

#include <array>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_switches.h"

namespace {

// The record of the generic copy kernel.
struct CopyArgs {
    std::int64_t nk0, ne00, ne01, ne02, ne03;
    std::uint64_t nb00, nb01, nb02, nb03;
    std::int64_t ne0, ne1, ne2, ne3;
    std::uint64_t nb0, nb1, nb2, nb3;
};

}  // namespace

bool keel_gpu_encode_cpy_f32_f16_1d(gpu::CommandBuffer* cb, const std::shared_ptr<gpu::Buffer>& src, std::uint64_t src_offset,
                                    const std::shared_ptr<gpu::Buffer>& dst, std::uint64_t dst_offset, std::uint64_t n) {
    if (cb == nullptr || n == 0) return cb != nullptr;
    const bool generic =
        keel_gpu_word_switch("KEEL_METAL_DISABLE_CONTIG_F32_F16_COPY", base::textOf(base::switches().keel_gpu_no_contig_f16_copy)) > 0;
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline(generic ? "kernel_cpy_f32_f16" : "kernel_cpy_contig_f32_f16_4");
    if (pipeline == nullptr) return false;
    const auto count = static_cast<std::int64_t>(n);
    const CopyArgs generic_args{count, count, 1, 1, 1, 4, 4 * n, 4 * n, 4 * n, count, 1, 1, 1, 2, 2 * n, 2 * n, 2 * n};
    const std::uint64_t contig_args = n;
    const bool bound = generic ? cb->set_bytes(0, &generic_args, sizeof generic_args) : cb->set_bytes(0, &contig_args, sizeof contig_args);
    if (!bound) return false;
    cb->bind_buffer(1, src, src_offset);
    cb->bind_buffer(2, dst, dst_offset);
    cb->dispatch(*pipeline, keel_gpu_fold_grid(keel_gpu_full_groups(*pipeline, generic ? n : (n + 3) / 4).groups), "cpy f32 to f16");
    return true;
}
