/*
 * Runs a compressor's decode projection and its state store as one GPU dispatch when the switches,
 * the device and the shape allow it. The entry point passes a series of gates, and the first
 * refusal sets the result: 0 sends the caller to the separate steps, -1 reports a failure. Once
 * the arguments, model ranges and tensor sizes have passed, the two weight matrices and the APE
 * table are wrapped as buffers and the kernel is encoded.
 */
#include "keel/gpu/keel_gpu_compressor_pair.h"

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_matmul.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"

namespace {

constexpr std::uint64_t fused_in = 4096;

// Whether the device and switches let the fused path run.
bool fused_path_on() {
    const base::Switches& s = base::switches();
    // Turning off the one-row store also rules out this path, because the fused dispatch contains
    // that store.
    if (s.keel_gpu_no_compressor_pair_proj || s.keel_gpu_no_compressor_store_one) return false;
    return keel_gpu_device_variant(s.keel_gpu_no_m3_compressor_pair_store, s.keel_gpu_compressor_pair_store, true) != keel_gpu_variant::off;
}

bool fused_shape(std::uint64_t in, std::uint32_t width, std::uint32_t ratio) {
    return in == fused_in && (width == 256 || width == 512 || width == 1024) && (ratio == 4 || ratio == 128);
}

}  // namespace

int keel_gpu_matmul_f16_pair_compressor_store_tensor(keel_gpu_tensor out_kv, keel_gpu_tensor out_score, keel_gpu_tensor state_kv,
                                                     keel_gpu_tensor state_score, const void* model_map, std::uint64_t model_size,
                                                     std::uint64_t offset_kv, std::uint64_t offset_score, std::uint64_t offset_ape,
                                                     std::uint32_t ape_type, std::uint64_t in, std::uint32_t width, keel_gpu_tensor x,
                                                     std::uint32_t ratio, std::uint32_t pos) {
    if (!keel_gpu_encode_ready()) return -1;
    // Tested before the pointers and sizes, so with the path turned off even arguments that would
    // give -1 are answered with 0.
    if (keel_gpu_modes().quality_mode != 0 || !fused_path_on()) return 0;
    if (ape_type > 1 || ratio == 0 || width == 0 || in == 0 || out_kv == nullptr || out_score == nullptr || state_kv == nullptr ||
        state_score == nullptr || x == nullptr || model_map == nullptr) {
        return -1;
    }
    if (!fused_shape(in, width, ratio)) return 0;
    const std::uint32_t rows = ratio == 4 ? 8 : ratio;
    // F16 takes two bytes a weight: 512 outputs of 4,096 inputs make 4,194,304 bytes for each
    // matrix. The first factor is widened so that the product is formed in 64 bits.
    const std::uint64_t weight_bytes = std::uint64_t{width} * in * 2;
    const std::uint64_t ape_bytes = std::uint64_t{ratio} * width * (ape_type == 1 ? 2 : 4);
    if (!keel_gpu_model_range_fits(model_size, offset_kv, weight_bytes) || !keel_gpu_model_range_fits(model_size, offset_score, weight_bytes) ||
        !keel_gpu_model_range_fits(model_size, offset_ape, ape_bytes)) {
        return -1;
    }
    if (!keel_gpu_tensors_hold({{x, {4, in}}, {out_kv, {4, width}}, {out_score, {4, width}}, {state_kv, {4, rows, width}},
                                {state_score, {4, rows, width}}})) {
        return -1;
    }
    keel_gpu_window wkv, wscore, ape;
    wkv.buffer = keel_gpu_wrap_model_range(model_map, model_size, offset_kv, weight_bytes, &wkv.offset);
    wscore.buffer = keel_gpu_wrap_model_range(model_map, model_size, offset_score, weight_bytes, &wscore.offset);
    ape.buffer = keel_gpu_wrap_model_range(model_map, model_size, offset_ape, ape_bytes, &ape.offset);
    if (wkv.buffer == nullptr || wscore.buffer == nullptr || ape.buffer == nullptr) return -1;
    // Read once, at the first call that gets this far; a later change of the switch has no effect
    // here, unlike the switches in fused_path_on.
    static const bool nr4_switch = base::switches().keel_gpu_compressor_pair_nr4;
    const std::uint32_t per_group = nr4_switch && (width == 512 || width == 1024) ? 4 : 2;
    const keel_gpu_args_mul_mv args = keel_gpu_mul_mv_args(in, width, 1, 2, in * 2, per_group);
    const keel_metal_args_compressor_pair_store store{width, ratio, pos, ape_type};
    const int done = keel_gpu_encode_on_current("F16 paired matvec compressor state store", [&](gpu::CommandBuffer& cb) {
        // A kernel that cannot be built makes the step fail, so the caller gets -1 and not the 0
        // that asks for the separate steps.
        const gpu::Pipeline* pipeline = keel_gpu_get_mul_mv_pipeline("kernel_mul_mv_f16_f32_pair_compressor_store_4", 8);
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args) || !cb.set_bytes(1, &store, sizeof store)) return false;
        cb.bind_buffer(2, wkv.buffer, wkv.offset);
        cb.bind_buffer(3, wscore.buffer, wscore.offset);
        keel_gpu_bind_tensor(cb, 4, x);
        keel_gpu_bind_tensor(cb, 5, out_kv);
        keel_gpu_bind_tensor(cb, 6, out_score);
        cb.bind_buffer(7, ape.buffer, ape.offset);
        keel_gpu_bind_tensor(cb, 8, state_kv);
        keel_gpu_bind_tensor(cb, 9, state_score);
        // One threadgroup covers per_group output rows, rounded up: width 512 takes 128 groups at
        // 4 rows each, or 256 at 2.
        cb.dispatch(*pipeline, {(width + per_group - 1) / per_group, 1, 1}, "F16 paired matvec compressor state store");
        return true;
    });
    return done != 0 ? 1 : -1;
}
