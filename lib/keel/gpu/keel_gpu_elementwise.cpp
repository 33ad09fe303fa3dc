/*
 * Encodes elementwise compute work into a command buffer: sums, SwiGLU, unary and binary row
 * kernels, and the steering projection. The tensor entries check readiness, arguments and buffer
 * sizes on the CPU, then pass a lambda to keel_gpu_encode_on_current, which supplies the command
 * buffer. The encode functions work on a buffer the caller already holds and check pointers and
 * extents but not buffer sizes, so those stay the caller's duty. For sums and SwiGLU both routes
 * meet in the local helpers add_n and swiglu. Slot 0 carries the record or count, then come the
 * sources and last the output, except in steering, which updates its first operand in place.
 */
#include "keel/gpu/keel_gpu_elementwise.h"

#include <cmath>

#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"

namespace {

// Bound as raw bytes, so field order and padding are part of the kernel's interface. Each 32-bit
// extent before a 64-bit stride leaves a 4-byte gap, which puts nb01 at 8 and i00 at 48; the
// assertion below catches a shift.
struct GluArgs {
    std::int32_t ne00;
    std::uint64_t nb01;
    std::int32_t ne10;
    std::uint64_t nb11;
    std::int32_t ne0;
    std::uint64_t nb1;
    std::int32_t i00, i10;
    float alpha, limit;
};
static_assert(sizeof(GluArgs) == 64 && offsetof(GluArgs, nb01) == 8 && offsetof(GluArgs, i00) == 48 && offsetof(GluArgs, limit) == 60);

// Five 4-byte fields with no padding, 20 bytes in all. n_threads must be the count worked out in
// the entry below, not the pipeline's raw maximum.
struct SteeringArgs {
    std::uint32_t width, rows, layer, n_threads;
    float scale;
};
static_assert(sizeof(SteeringArgs) == 20);

bool swiglu(gpu::CommandBuffer& cb, const keel_gpu_buffer& gate, std::uint64_t gate_offset, const keel_gpu_buffer& up, std::uint64_t up_offset,
            const keel_gpu_buffer& out, std::uint64_t out_offset, std::uint32_t n, float limit, float alpha) {
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_swiglu_flat_f32");
    if (pipeline == nullptr) return false;
    const auto count = static_cast<std::int32_t>(n);
    const std::uint64_t row = 4ull * n;
    // The vectors are described as one row of n floats each, with both start indices zero. The
    // record takes alpha before limit while this function's parameters come the other way round;
    // both are floats, so a swap would compile unnoticed.
    const GluArgs args{count, row, count, row, count, row, 0, 0, alpha, limit};
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    cb.bind_buffer(1, gate, gate_offset);
    cb.bind_buffer(2, up, up_offset);
    cb.bind_buffer(3, out, out_offset);
    cb.dispatch(*pipeline, keel_gpu_fold_grid(keel_gpu_linear_groups(*pipeline, n).groups), "swiglu");
    return true;
}

// The sums: the operands' buffers and offsets in order, then the output.
bool add_n(gpu::CommandBuffer& cb, const char* kernel, std::initializer_list<std::pair<const keel_gpu_buffer*, std::uint64_t>> bindings,
           std::uint32_t n) {
    // The `||` order matters: the count is bound only once a pipeline exists, and a failure of
    // either leaves nothing dispatched.
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline(kernel);
    if (pipeline == nullptr || !cb.set_bytes(0, &n, sizeof n)) return false;
    std::uint32_t index = 1;
    // Slots follow list order from 1, so two operands put the output in slot 3 and three put it in
    // slot 4. An output listed anywhere but last would be bound as an operand.
    for (const auto& [buffer, offset] : bindings) cb.bind_buffer(index++, *buffer, offset);
    cb.dispatch(*pipeline, keel_gpu_fold_grid(keel_gpu_linear_groups(*pipeline, n).groups), kernel);
    return true;
}

}  // namespace

bool keel_gpu_encode_add_f32_1d(gpu::CommandBuffer* cb, const keel_gpu_buffer& a, std::uint64_t a_offset, const keel_gpu_buffer& b,
                                const keel_gpu_buffer& out, std::uint32_t n) {
    if (cb == nullptr || a == nullptr || b == nullptr || out == nullptr || n == 0) return false;
    return add_n(*cb, "kernel_add2_f32", {{&a, a_offset}, {&b, 0}, {&out, 0}}, n);
}

bool keel_gpu_encode_swiglu_flat(gpu::CommandBuffer* cb, const keel_gpu_buffer& gate, std::uint64_t gate_offset, const keel_gpu_buffer& up,
                                 std::uint64_t up_offset, const keel_gpu_buffer& out, std::uint64_t out_offset, std::uint32_t n) {
    if (cb == nullptr || gate == nullptr || up == nullptr || out == nullptr || n == 0) return false;
    // The limit of 0 turns the clamp off rather than clamping to zero, since clamping applies only
    // above 1e-6.
    return swiglu(*cb, gate, gate_offset, up, up_offset, out, out_offset, n, 0.0f, 1.0f);
}

bool keel_gpu_encode_unary_f32_rows(gpu::CommandBuffer* cb, const gpu::Pipeline* pipeline, const keel_gpu_buffer& src, std::uint64_t src_offset,
                                    const keel_gpu_buffer& dst, std::uint64_t dst_offset, std::uint32_t width, std::uint32_t rows, float min,
                                    float max, bool vec4) {
    if (cb == nullptr || pipeline == nullptr || src == nullptr || dst == nullptr || width == 0 || rows == 0) return false;
    // A 4-wide pipeline handles whole groups of four floats, so a width such as 10 is refused
    // instead of losing its last two values.
    if (vec4 && width % 4 != 0) return false;
    // Extents count vec4 elements but row strides stay in bytes of floats. With width 1024 and
    // vec4, ne00 is 256 while the row stride is still 4096.
    const std::uint32_t elements = vec4 ? width / 4 : width;
    const auto e = static_cast<std::int32_t>(elements);
    const auto r = static_cast<std::int32_t>(rows);
    const std::uint64_t row = 4ull * width;
    // slope, scale, bias and val are passed as zero; only min and max reach the kernel from the
    // caller.
    const keel_gpu_unary_args args{e, r, 1, 1, 4, row, row, row, e, r, 1, 1, 4, row, row, row, 0, 0, 0, 0, min, max};
    if (!cb->set_bytes(0, &args, sizeof args)) return false;
    cb->bind_buffer(1, src, src_offset);
    cb->bind_buffer(2, dst, dst_offset);
    // Groups are counted for one row and multiplied by the rows, so a row never shares a group
    // with the next.
    cb->dispatch(*pipeline, keel_gpu_fold_grid(keel_gpu_linear_groups(*pipeline, elements).groups * rows), "unary rows");
    return true;
}

bool keel_gpu_encode_bin_f32_rows(gpu::CommandBuffer* cb, const gpu::Pipeline* pipeline, const keel_gpu_bin_args& args, const keel_gpu_buffer& src0,
                                  std::uint64_t src0_offset, const keel_gpu_buffer& src1, std::uint64_t src1_offset, const keel_gpu_buffer& dst,
                                  std::uint64_t dst_offset) {
    if (cb == nullptr || pipeline == nullptr || src0 == nullptr || src1 == nullptr || dst == nullptr || args.ne0 < 1 || args.ne1 < 1) return false;
    // Broadcasting lets the second source be smaller than the destination, but an extent of zero
    // is refused in each dimension.
    if (args.ne2 < 1 || args.ne3 < 1 || args.ne10 < 1 || args.ne11 < 1 || args.ne12 < 1 || args.ne13 < 1) return false;
    constexpr std::int32_t max_groups = 65535;
    // With ne3 above 1 the three grid axes are all taken, so ne1 cannot be folded and must fit one
    // axis. An ne1 of 70000 is refused with ne3 = 2, but with ne3 = 1 it goes on to
    // keel_gpu_fold_grid_z.
    if (args.ne3 > 1 && args.ne1 > max_groups) return false;
    if (!cb->set_bytes(0, &args, sizeof args)) return false;
    cb->bind_buffer(1, src0, src0_offset);
    cb->bind_buffer(2, src1, src1_offset);
    cb->bind_buffer(3, dst, dst_offset);
    const auto ne1 = static_cast<std::uint32_t>(args.ne1);
    const auto ne2 = static_cast<std::uint32_t>(args.ne2);
    const std::array<std::uint32_t, 3> grid =
        args.ne3 == 1 ? keel_gpu_fold_grid_z(ne1, ne2) : std::array<std::uint32_t, 3>{ne1, ne2, static_cast<std::uint32_t>(args.ne3)};
    cb->dispatch(*pipeline, grid, "bin rows");
    return true;
}

int keel_gpu_add_tensor(keel_gpu_tensor out, keel_gpu_tensor a, keel_gpu_tensor b, std::uint32_t n) {
    if (!keel_gpu_encode_ready()) return 0;
    if (out == nullptr || a == nullptr || b == nullptr || n == 0) return 0;
    // Sizes are products in bytes counted from each tensor: n = 1000 asks for 4000 bytes of each
    // of the three.
    if (!keel_gpu_tensors_hold({{out, {4, n}}, {a, {4, n}}, {b, {4, n}}})) return keel_gpu_undersized("tensor add");
    return keel_gpu_encode_on_current("tensor add", [&](gpu::CommandBuffer& cb) {
        return add_n(cb, "kernel_add2_f32", {{&a->buffer, a->offset}, {&b->buffer, b->offset}, {&out->buffer, out->offset}}, n);
    });
}

int keel_gpu_add3_tensor(keel_gpu_tensor out, keel_gpu_tensor a, keel_gpu_tensor b, keel_gpu_tensor c, std::uint32_t n) {
    if (!keel_gpu_encode_ready()) return 0;
    if (out == nullptr || a == nullptr || b == nullptr || c == nullptr || n == 0) return 0;
    if (!keel_gpu_tensors_hold({{out, {4, n}}, {a, {4, n}}, {b, {4, n}}, {c, {4, n}}})) return keel_gpu_undersized("tensor add3");
    return keel_gpu_encode_on_current("tensor add3", [&](gpu::CommandBuffer& cb) {
        return add_n(cb, "kernel_add3_f32",
                     {{&a->buffer, a->offset}, {&b->buffer, b->offset}, {&c->buffer, c->offset}, {&out->buffer, out->offset}}, n);
    });
}

int keel_gpu_swiglu_tensor(keel_gpu_tensor out, keel_gpu_tensor gate, keel_gpu_tensor up, std::uint32_t n, float limit, float alpha) {
    if (!keel_gpu_encode_ready()) return 0;
    // Finiteness is tested before the sign because a NaN limit would pass `limit < 0` as false.
    if (out == nullptr || gate == nullptr || up == nullptr || n == 0 || !std::isfinite(limit) || limit < 0 || !std::isfinite(alpha)) return 0;
    if (!keel_gpu_tensors_hold({{out, {4, n}}, {gate, {4, n}}, {up, {4, n}}})) return keel_gpu_undersized("SwiGLU");
    return keel_gpu_encode_on_current("SwiGLU", [&](gpu::CommandBuffer& cb) {
        return swiglu(cb, gate->buffer, gate->offset, up->buffer, up->offset, out->buffer, out->offset, n, limit, alpha);
    });
}

int keel_gpu_directional_steering_project_tensor(keel_gpu_tensor x, keel_gpu_tensor directions, std::uint32_t layer, std::uint32_t width,
                                                 std::uint32_t rows, float scale) {
    if (!keel_gpu_encode_ready()) return 0;
    // A zero scale returns 0 like the other rejected arguments, not success, so a caller with
    // steering switched off must skip the call.
    if (x == nullptr || directions == nullptr || width == 0 || rows == 0 || scale == 0.0f) return 0;
    // The directions must reach to the end of row `layer`: layer 3 with width 4096 needs 4 * 4096
    // * 4 = 65536 bytes. Widening before the + 1 keeps the largest layer number from wrapping to
    // zero rows.
    if (!keel_gpu_tensors_hold({{x, {4, width, rows}}, {directions, {4, width, std::uint64_t{layer} + 1}}})) {
        return keel_gpu_undersized("directional steering");
    }
    const gpu::Pipeline* pipeline = keel_gpu_get_pipeline("kernel_dsv4_directional_steering_project_f32");
    if (pipeline == nullptr) return 0;
    // Starts from the pipeline's limit, held between 1 and 256, then halves until it is no more
    // than the width: 256 with width 100 goes to 128 and then 64. Width 1 ends at one thread.
    std::uint32_t threads = std::max<std::uint32_t>(1, std::min<std::uint32_t>(keel_gpu_max_threads(*pipeline), 256));
    while (threads > width && threads > 1) threads /= 2;
    const SteeringArgs args{width, rows, layer, threads, scale};
    return keel_gpu_encode_on_current("directional steering", [&](gpu::CommandBuffer& cb) {
        if (!cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, x);
        keel_gpu_bind_tensor(cb, 2, directions);
        // One group per row; the thread count travels only in the record.
        cb.dispatch(*pipeline, keel_gpu_fold_grid(rows), "directional steering");
        return true;
    });
}
