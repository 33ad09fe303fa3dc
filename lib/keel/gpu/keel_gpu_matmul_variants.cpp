/*
 * Checks and encodes GPU products of Q4_K, Q4_0, F16 and F32 weights with F32 activation rows, and
 * hands Q8_0 requests on to the shared Q8_0 routines. An entry that does its own work first
 * refuses bad dimensions, small tensors and weight ranges outside the model, then turns the weight
 * into a window, a buffer plus a byte offset. It next picks a kernel from the weight type, the row
 * count and the divisibility of the width. The bindings and the dispatch happen last, in a
 * callback given to keel_gpu_encode_on_current, so a refused request encodes nothing. The slices
 * reuse the one-row kernels: they shift the weight and activation offsets but keep the full row
 * stride.
 */
#include "keel/gpu/keel_gpu_matmul_variants.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_matmul.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"

namespace {

// Row counts and group counts are cast to 32 bits on their way to the lookups and dispatches, so
// wider dimensions are refused at entry.
constexpr std::uint64_t u32_limit = 0xffffffffull;
constexpr const char* q4_classic = "kernel_mul_mv_q4_K_dense_f32";

// Rounds up, so a partial block or group still counts: 33 values in blocks of 32 give (33 + 31) /
// 32 = 2. `b` must not be zero, and a + b - 1 must not wrap, which holds for the 32-bit sizes
// passed here.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
// Quality mode keeps F16 matrix-vector products at two rows per group and silences the tensor-unit
// notice. The paired product does not consult it.
bool quality() { return keel_gpu_modes().quality_mode != 0; }
// Zero fails as well, so empty products are turned away by the same test as oversized ones.
bool fits_u32(std::uint64_t v) { return v != 0 && v <= u32_limit; }

// Row bytes of `in` values of a quantised weight: Q4_K in/256 x 144, Q4_0 ceil(in/32) x 18.
std::uint64_t quant_row_bytes(std::uint32_t type, std::uint64_t in) { return type == keel_gguf_q4_k ? in / 256 * 144 : ceil_div(in, 32) * 18; }

// fputs adds no newline, so a message passed in must end with its own.
void say(const char* line) { std::fputs(line, stderr); }

// The weight's window through `wrap` after the range check; false after the range line.
template <class Wrap>
bool weight_window(std::uint64_t model_size, std::uint64_t offset, std::uint64_t bytes, const char* range_line, Wrap&& wrap,
                   keel_gpu_window* w) {
    // The range test comes before `wrap`, so the lookup is never asked for bytes beyond the model.
    // A range failure prints the caller's line, while a failed lookup prints nothing here.
    if (!keel_gpu_model_range_fits(model_size, offset, bytes)) {
        say(range_line);
        return false;
    }
    // `wrap` returns the buffer and writes the weight's byte offset within it through the pointer.
    // Both halves are needed at binding time, and the window is usable only when this function
    // returns true.
    w->buffer = wrap(&w->offset);
    return w->buffer != nullptr;
}

// The classic Q4_K rows kernel over `in` values of rows `row_bytes` long.
bool encode_q4_classic(gpu::CommandBuffer& cb, const gpu::Pipeline& pipeline, const keel_gpu_window& w, keel_gpu_tensor x,
                       std::uint64_t x_extra, keel_gpu_tensor out, std::uint64_t in, std::uint64_t out_dim, std::uint64_t n_tok,
                       std::uint64_t row_bytes, const char* label) {
    const keel_gpu_args_mul_mv args = keel_gpu_mul_mv_args(in, out_dim, n_tok, 1, row_bytes, 2);
    // The kernel's slots are 0 for the record, 1 for the weights, 2 for the activations and 3 for
    // the results. If the record cannot be set, nothing is dispatched.
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    cb.bind_buffer(1, w.buffer, w.offset);
    // `x_extra` is in bytes, not values: 0 for a whole product, x_start * 4 for a slice.
    keel_gpu_bind_tensor(cb, 2, x, x_extra);
    keel_gpu_bind_tensor(cb, 3, out);
    // The grid has one group per four output rows, rounded up, for each activation row: out_dim
    // 1026 with 3 rows gives 257 x 3 groups.
    cb.dispatch(pipeline, {static_cast<std::uint32_t>(ceil_div(out_dim, 4)), static_cast<std::uint32_t>(n_tok), 1}, label);
    return true;
}

// Binds the three buffers of a plain product and dispatches the small-batch kernels.
int run_ext(const char* prefix, std::uint32_t r, const keel_gpu_window& w, keel_gpu_tensor x, keel_gpu_tensor out, std::uint64_t in,
            std::uint64_t out_dim, std::uint64_t n_tok, std::uint64_t element, std::uint64_t row_bytes, const char* label) {
    const keel_gpu_args_mul_mv_ext args = keel_gpu_mul_mv_ext_args(in, out_dim, n_tok, element, row_bytes);
    // The callback captures the record, window and tensors by reference, so it has to run before
    // this function returns. The same holds for the other callbacks here.
    return keel_gpu_encode_on_current(label, [&](gpu::CommandBuffer& cb) {
        // Slot 0 is left alone because the record is passed on to keel_gpu_encode_mul_mv_ext.
        cb.bind_buffer(1, w.buffer, w.offset);
        keel_gpu_bind_tensor(cb, 2, x);
        keel_gpu_bind_tensor(cb, 3, out);
        // The lane count is computed from the same `in` and `n_tok` as in the quantised entry's
        // pipeline probe, so both ask for the same variant. Change the two together.
        return keel_gpu_encode_mul_mv_ext(cb, prefix, r, keel_gpu_mv_ext_nxpsg(in, n_tok), args, out_dim, n_tok, label);
    });
}

int run_tiles(const char* kernel, const keel_gpu_window& w, keel_gpu_tensor x, keel_gpu_tensor out, std::uint64_t in, std::uint64_t out_dim,
              std::uint64_t n_tok, std::uint64_t row_bytes, const char* label) {
    return keel_gpu_encode_on_current(label, [&](gpu::CommandBuffer& cb) {
        // The flag tells the tile encoder that `in` is not a multiple of 32: false for 4096, true
        // for 4100. Whether the output tiles are whole is decided from the sizes passed along.
        return keel_gpu_encode_mul_mm(cb, kernel, w, x, out, in, out_dim, n_tok, row_bytes, in % 32 != 0, label);
    });
}

// Whether the tensor-unit tiles would apply; they fall back here.
void note_tensor_tiles(std::uint64_t in, std::uint64_t out_dim, std::uint64_t n_tok, std::uint64_t in_multiple) {
    // This affects the log alone; the caller runs the ordinary tiles either way. The sizes must
    // fit whole tiles: 64 rows with out_dim 4096 qualify, 40 rows do not. `in_multiple` is 64 for
    // the Q4 types and 32 for F16.
    if (n_tok >= 32 && n_tok % 32 == 0 && out_dim % 64 == 0 && in % in_multiple == 0 && keel_gpu_has_tensor_ops() && !quality()) {
        keel_gpu_note_tensor_fallback();
    }
}

// The one-row F16 or F32 matrix-vector dispatch over `n_tok` rows.
struct RowKernel {
    const char* kernel;
    // Simdgroups per threadgroup; it is part of the pipeline lookup, not of the record.
    int nsg;
    // Output rows per threadgroup. The same value must go into the record and divide out_dim in
    // the dispatch, or rows would be skipped or computed twice.
    std::uint32_t rows;
};
RowKernel row_kernel(bool f16, std::uint64_t in, std::uint64_t out_dim) {
    // One simdgroup per started 128 values, at most 8: `in` 300 gives 3, and 4096 gives 32, capped
    // to 8.
    const int nsg = static_cast<int>(std::min<std::uint64_t>(8, ceil_div(in, 128)));
    // Very short rows ignore the count above and take one simdgroup with 32 output rows per group.
    if (in < 32) return {f16 ? "kernel_mul_mv_f16_f32_short" : "kernel_mul_mv_f32_f32_short", 1, 32};
    // The "_4" kernels are chosen only for widths divisible by 4; other widths take the plain
    // ones.
    const char* kernel = in % 4 == 0 ? (f16 ? "kernel_mul_mv_f16_f32_4" : "kernel_mul_mv_f32_f32_4")
                                     : (f16 ? "kernel_mul_mv_f16_f32" : "kernel_mul_mv_f32_f32");
    // Wide F16 rows with these two output sizes take four rows per group, which halves the group
    // count: 512 outputs need 128 groups instead of 256. F32 stays at two.
    const bool four = f16 && !quality() && (out_dim == 512 || out_dim == 1024) && in >= 4096;
    return {kernel, nsg, four ? 4u : 2u};
}

int run_rows(bool f16, const keel_gpu_window& w, keel_gpu_tensor x, keel_gpu_tensor out, std::uint64_t in, std::uint64_t out_dim,
             std::uint64_t n_tok, const char* label) {
    const RowKernel k = row_kernel(f16, in, out_dim);
    const gpu::Pipeline* pipeline = keel_gpu_get_mul_mv_pipeline(k.kernel, k.nsg);
    // A missing pipeline ends the call here, before anything is encoded.
    if (pipeline == nullptr) return 0;
    const std::uint64_t element = f16 ? 2 : 4;
    // Weight rows are packed without padding, so the stride is in * element: 4096 F16 values take
    // 8192 bytes.
    const keel_gpu_args_mul_mv args = keel_gpu_mul_mv_args(in, out_dim, n_tok, element, in * element, k.rows);
    return keel_gpu_encode_on_current(label, [&](gpu::CommandBuffer& cb) {
        if (!cb.set_bytes(0, &args, sizeof args)) return false;
        cb.bind_buffer(1, w.buffer, w.offset);
        keel_gpu_bind_tensor(cb, 2, x);
        keel_gpu_bind_tensor(cb, 3, out);
        // Activation rows form the second grid dimension, so one dispatch covers the batch: F32
        // with out_dim 1000 and 9 rows gives 500 x 9 groups.
        cb.dispatch(*pipeline, {static_cast<std::uint32_t>(ceil_div(out_dim, k.rows)), static_cast<std::uint32_t>(n_tok), 1}, label);
        return true;
    });
}

}  // namespace

// Tries kernels in a fixed order: the classic one for up to 8 rows of Q4_K, then the small-batch
// kernels, then the tiles. A switched-off or missing kernel in the first two steps falls through
// to the next.
int keel_gpu_matmul_quant_impl_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                                      std::uint32_t type, std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t n_tok,
                                      std::uint32_t mode) {
    // Q8_0 leaves before any check below, so its validation belongs to the called routine. It is
    // also the only type for which `mode` matters.
    if (type == keel_gguf_q8_0) {
        return keel_gpu_matmul_q8_0_legacy_tensor(out, model_map, model_size, weight_offset, in, out_dim, x, n_tok, mode);
    }
    if (!keel_gpu_encode_ready()) return 0;
    if (!fits_u32(in) || !fits_u32(out_dim) || !fits_u32(n_tok) || model_map == nullptr || out == nullptr || x == nullptr) return 0;
    // Q4_K rows must be whole blocks of 256 values. Q4_0 accepts any width since its row size
    // rounds up: 300 values take 10 blocks, 180 bytes.
    if ((type != keel_gguf_q4_k && type != keel_gguf_q4_0) || (type == keel_gguf_q4_k && in % 256 != 0)) {
        std::fprintf(stderr, "keel: Metal quant matmul received unsupported type/dim (%u, in=%llu)\n", type, static_cast<unsigned long long>(in));
        return 0;
    }
    // The factors multiply to a byte count, 4 being the size of an F32: 4096 values by 8 rows need
    // 131072 bytes.
    if (!keel_gpu_tensors_hold({{x, {in, 4, n_tok}}, {out, {out_dim, n_tok, 4}}})) {
        return keel_gpu_undersized("quant tensor matmul", "activation buffers");
    }
    const std::uint64_t row_bytes = quant_row_bytes(type, in);
    std::uint64_t bytes = 0;
    // A product that overflows is refused, since a wrapped size could pass the range check. A Q4_K
    // weight of 4096 x 4096 has 2304 bytes per row and 9437184 in all.
    if (!keel_gpu_checked_product({row_bytes, out_dim}, &bytes)) return 0;
    keel_gpu_window w;
    if (!weight_window(model_size, weight_offset, bytes, "keel: Metal quant tensor matmul range is outside the mapped model\n",
                       [&](std::uint64_t* inner) { return keel_gpu_wrap_model_range(model_map, model_size, weight_offset, bytes, inner); }, &w)) {
        return 0;
    }
    const bool q4_k = type == keel_gguf_q4_k;
    if (q4_k && n_tok <= 8 && !base::switches().keel_gpu_no_q4_mv_classic) {
        // A null pipeline is not an error here; control goes on to the small-batch kernels. The
        // Q4_K slice looks up the same name and number.
        if (const gpu::Pipeline* classic = keel_gpu_get_mul_mv_ext_pipeline(q4_classic, 8)) {
            return keel_gpu_encode_on_current("Q4_K classic mul_mv", [&](gpu::CommandBuffer& cb) {
                return encode_q4_classic(cb, *classic, w, x, 0, out, in, out_dim, n_tok, row_bytes, "Q4_K classic mul_mv");
            });
        }
    }
    // Q4_K always meets the width test, being a multiple of 256. Q4_0 may not: with `in` 192 even
    // a single row goes to the tiles.
    if (in % 128 == 0 && n_tok <= 8) {
        // The table gives 0 for one row, so that case is set to 1 by hand. Six rows give 3 and
        // select the kernel name ending in "r1_3".
        const std::uint32_t r = n_tok == 1 ? 1 : keel_gpu_mv_ext_r1ptg(n_tok);
        const char* prefix = q4_k ? "kernel_mul_mv_ext_q4_K_f32_r1_" : "kernel_mul_mv_ext_q4_0_f32_r1_";
        const std::string name = prefix + std::to_string(r);
        // Looking the pipeline up first lets a missing variant fall back to the tiles instead of
        // failing inside the encoder.
        if (keel_gpu_get_mul_mv_ext_pipeline(name.c_str(), keel_gpu_mv_ext_nxpsg(in, n_tok)) != nullptr) {
            return run_ext(prefix, r, w, x, out, in, out_dim, n_tok, row_bytes, row_bytes, "Q4 tensor mul_mv_ext");
        }
    }
    note_tensor_tiles(in, out_dim, n_tok, 64);
    return run_tiles(q4_k ? "kernel_mul_mm_q4_K_f32" : "kernel_mul_mm_q4_0_f32", w, x, out, in, out_dim, n_tok, row_bytes, "Q4 tensor matmul");
}

int keel_gpu_matmul_quant_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                                 std::uint32_t type, std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t n_tok) {
    return keel_gpu_matmul_quant_impl_tensor(out, model_map, model_size, weight_offset, type, in, out_dim, x, n_tok, 0);
}

int keel_gpu_matmul_quant_decode_mpp_model_view_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                       std::uint64_t weight_offset, std::uint32_t type, std::uint64_t in,
                                                       std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t n_tok) {
    // 0x100 is mode bit 8, and the switch adds bit 0. Q4 weights ignore both, so for them this
    // equals the plain entry.
    const std::uint32_t mode = 0x100u | (base::switches().keel_gpu_q8_decode_mpp ? 1u : 0u);
    return keel_gpu_matmul_quant_impl_tensor(out, model_map, model_size, weight_offset, type, in, out_dim, x, n_tok, mode);
}

int keel_gpu_matmul_f16_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                               std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t n_tok) {
    if (!keel_gpu_encode_ready()) return 0;
    if (!fits_u32(in) || !fits_u32(out_dim) || !fits_u32(n_tok) || out == nullptr || x == nullptr) return 0;
    if (!keel_gpu_tensors_hold({{x, {in, 4, n_tok}}, {out, {out_dim, 4, n_tok}}})) {
        return keel_gpu_undersized("F16 tensor matmul", "activation buffers");
    }
    const std::uint64_t bytes = in * 2 * out_dim;
    keel_gpu_window w;
    if (!weight_window(model_size, weight_offset, bytes, "keel: Metal F16 tensor matmul range is outside the mapped model\n",
                       [&](std::uint64_t* inner) {
                           // This lookup also takes the row count, unlike the one for quantised
                           // weights. The cast loses nothing because n_tok has passed fits_u32.
                           return keel_gpu_wrap_f32_decode_model_range(model_map, model_size, weight_offset, bytes,
                                                                       static_cast<std::uint32_t>(n_tok), inner);
                       },
                       &w)) {
        return 0;
    }
    // One row must be handled before the small-batch test, because keel_gpu_mv_ext_r1ptg reports 0
    // for it.
    if (n_tok == 1) return run_rows(true, w, x, out, in, out_dim, 1, "F16 tensor matvec");
    if (in % 128 == 0 && n_tok <= 8) {
        const std::uint32_t r = keel_gpu_mv_ext_r1ptg(n_tok);
        // For the 2 to 8 rows that get here the table gives 2 to 5, so this guards the kernel name
        // should the table change.
        if (r < 2 || r > 5) return 0;
        return run_ext("kernel_mul_mv_ext_f16_f32_r1_", r, w, x, out, in, out_dim, n_tok, 2, in * 2, "F16 tensor mul_mv_ext");
    }
    note_tensor_tiles(in, out_dim, n_tok, 32);
    // Reached with more than 8 rows, or with 2 to 8 rows whose width is not a multiple of 128.
    return run_tiles("kernel_mul_mm_f16_f32", w, x, out, in, out_dim, n_tok, in * 2, "F16 tensor matmul");
}

int keel_gpu_matmul_f32_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                               std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t n_tok) {
    if (!keel_gpu_encode_ready()) return 0;
    if (!fits_u32(in) || !fits_u32(out_dim) || !fits_u32(n_tok) || out == nullptr || x == nullptr) return 0;
    std::uint64_t x_bytes = 0, out_bytes = 0;
    // Overflow is tested apart from tensor size: an overflowing product returns 0 without a
    // message, while a tensor too small for a valid size goes through keel_gpu_undersized.
    if (!keel_gpu_checked_product({in, 4, n_tok}, &x_bytes) || !keel_gpu_checked_product({out_dim, 4, n_tok}, &out_bytes)) return 0;
    if (!keel_gpu_tensor_holds(x, x_bytes) || !keel_gpu_tensor_holds(out, out_bytes)) {
        return keel_gpu_undersized("F32 tensor matmul", "activation buffers");
    }
    const std::uint64_t bytes = in * 4 * out_dim;
    keel_gpu_window w;
    if (!weight_window(model_size, weight_offset, bytes, "keel: Metal F32 tensor matmul range is outside the mapped model\n",
                       [&](std::uint64_t* inner) {
                           return keel_gpu_wrap_f32_decode_model_range(model_map, model_size, weight_offset, bytes,
                                                                       static_cast<std::uint32_t>(n_tok), inner);
                       },
                       &w)) {
        return 0;
    }
    if (n_tok == 1) return run_rows(false, w, x, out, in, out_dim, 1, "F32 tensor matvec");
    if (in % 128 == 0 && n_tok <= 8) {
        const std::uint32_t r = keel_gpu_mv_ext_r1ptg(n_tok);
        if (r < 2 || r > 5) return 0;
        return run_ext("kernel_mul_mv_ext_f32_f32_r1_", r, w, x, out, in, out_dim, n_tok, 4, in * 4, "F32 tensor mul_mv_ext");
    }
    // F32 weights have no tile path here, so larger batches and widths that are not multiples of
    // 128 run the matrix-vector kernel once per activation row, in one dispatch.
    return run_rows(false, w, x, out, in, out_dim, n_tok, "F32 tensor matmul");
}

int keel_gpu_matmul_f16_pair_tensor(keel_gpu_tensor out_a, keel_gpu_tensor out_b, const void* model_map, std::uint64_t model_size,
                                    std::uint64_t offset_a, std::uint64_t offset_b, std::uint64_t in, std::uint64_t out_dim,
                                    keel_gpu_tensor x, std::uint64_t n_tok) {
    if (!keel_gpu_encode_ready()) return 0;
    // The paired kernel is a "_4" one with no plain counterpart here, so widths not divisible by 4
    // are refused instead of rerouted.
    if (in % 4 != 0 || !fits_u32(in) || !fits_u32(out_dim) || n_tok != 1 || out_a == nullptr || out_b == nullptr || x == nullptr) return 0;
    if (!keel_gpu_tensors_hold({{x, {in, 4}}, {out_a, {out_dim, 4}}, {out_b, {out_dim, 4}}})) {
        return keel_gpu_undersized("F16 paired matvec", "activation buffers");
    }
    const std::uint64_t bytes = in * 2 * out_dim;
    // Both ranges are tested before either is wrapped, and one message serves both.
    if (!keel_gpu_model_range_fits(model_size, offset_a, bytes) || !keel_gpu_model_range_fits(model_size, offset_b, bytes)) {
        say("keel: Metal F16 paired matvec range is outside the mapped model\n");
        return 0;
    }
    // Each weight has its own window, since the two may lie anywhere in the model and need not
    // share a buffer.
    keel_gpu_window wa, wb;
    wa.buffer = keel_gpu_wrap_model_range(model_map, model_size, offset_a, bytes, &wa.offset);
    wb.buffer = keel_gpu_wrap_model_range(model_map, model_size, offset_b, bytes, &wb.offset);
    if (wa.buffer == nullptr || wb.buffer == nullptr) return 0;
    // Read on the first call that gets this far and kept for the life of the process; later
    // changes to the switch have no effect.
    static const bool nr4_switch = base::switches().keel_gpu_compressor_pair_nr4;
    // The same scaling as in row_kernel, but widths below 32 stay on the paired kernel with one
    // simdgroup.
    const int nsg = in < 32 ? 1 : static_cast<int>(std::min<std::uint64_t>(8, ceil_div(in, 128)));
    // Four rows per group need the switch as well as the sizes that row_kernel tests.
    const std::uint32_t rows = nr4_switch && (out_dim == 512 || out_dim == 1024) && in >= 4096 ? 4 : 2;
    const gpu::Pipeline* pipeline = keel_gpu_get_mul_mv_pipeline("kernel_mul_mv_f16_f32_pair_4", nsg);
    if (pipeline == nullptr) return 0;
    // One record describes both weights, which is why they must share `in` and out_dim.
    const keel_gpu_args_mul_mv args = keel_gpu_mul_mv_args(in, out_dim, 1, 2, in * 2, rows);
    return keel_gpu_encode_on_current("F16 paired matvec", [&](gpu::CommandBuffer& cb) {
        if (!cb.set_bytes(0, &args, sizeof args)) return false;
        // The slots differ from the single product: weights in 1 and 2, activations in 3, results
        // in 4 and 5. Swapping one pair alone would cross the two projections.
        cb.bind_buffer(1, wa.buffer, wa.offset);
        cb.bind_buffer(2, wb.buffer, wb.offset);
        keel_gpu_bind_tensor(cb, 3, x);
        keel_gpu_bind_tensor(cb, 4, out_a);
        keel_gpu_bind_tensor(cb, 5, out_b);
        cb.dispatch(*pipeline, {static_cast<std::uint32_t>(ceil_div(out_dim, rows)), 1, 1}, "F16 paired matvec");
        return true;
    });
}

int keel_gpu_matmul_q8_0_kslice_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                                       std::uint64_t row_width, std::uint64_t k_start, std::uint64_t k_len, std::uint64_t out_dim,
                                       keel_gpu_tensor x, std::uint64_t x_start) {
    if (!keel_gpu_encode_ready()) return 0;
    // Q8_0 packs 32 values into a 34-byte block, so a slice can begin and end only on block
    // borders. A slice of 64 values from 32 fits a 96-wide row; from 64 it does not.
    if (row_width % 32 != 0 || k_start % 32 != 0 || k_len == 0 || k_len % 32 != 0 || row_width < k_start + k_len) return 0;
    if (!fits_u32(row_width) || !fits_u32(out_dim) || out == nullptr || x == nullptr) return 0;
    // The activation tensor must reach the end of its window, x_start + k_len values, not just the
    // slice length.
    if (!keel_gpu_tensors_hold({{x, {k_len + x_start, 4}}, {out, {out_dim, 4}}})) return keel_gpu_undersized("Q8_0 kslice matmul");
    const std::uint64_t row_bytes = row_width / 32 * 34;
    std::uint64_t bytes = 0;
    keel_gpu_window w;
    // The whole weight is wrapped even for a narrow slice, because the slice's columns are spread
    // over all the rows.
    if (!keel_gpu_checked_product({row_bytes, out_dim}, &bytes) ||
        !weight_window(model_size, weight_offset, bytes, "keel: Metal Q8_0 kslice weights are outside the mapped model\n",
                       [&](std::uint64_t* inner) { return keel_gpu_wrap_model_range(model_map, model_size, weight_offset, bytes, inner); }, &w)) {
        return 0;
    }
    // Moves the window to the first wanted block, so k_start 64 adds 68 bytes. The stride stays a
    // full row, which makes each later row start at the same column.
    w.offset += k_start / 32 * 34;
    return keel_gpu_encode_on_current("Q8_0 kslice matvec", [&](gpu::CommandBuffer& cb) {
        // k_len stands in for the width while row_bytes still spans the whole row. x_start becomes
        // bytes, and `false` rules out the four-row head kernel.
        return keel_gpu_encode_q8_0_matvec(cb, w, x, x_start * 4, out, k_len, out_dim, row_bytes, false, "Q8_0 kslice matvec");
    });
}

int keel_gpu_matmul_quant_kslice_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                                        std::uint32_t type, std::uint64_t row_width, std::uint64_t k_start, std::uint64_t k_len,
                                        std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t x_start) {
    if (type == keel_gguf_q8_0) {
        return keel_gpu_matmul_q8_0_kslice_tensor(out, model_map, model_size, weight_offset, row_width, k_start, k_len, out_dim, x, x_start);
    }
    if (!keel_gpu_encode_ready()) return 0;
    if (out_dim == 0 || k_len == 0 || row_width == 0 || out == nullptr || x == nullptr || model_map == nullptr) return 0;
    if (row_width < k_start + k_len || row_width > u32_limit || out_dim > u32_limit || k_start + k_len > u32_limit) return 0;
    if (type != keel_gguf_q4_k && type != keel_gguf_q4_0) {
        std::fprintf(stderr, "keel: Metal quant kslice received unsupported type %u\n", type);
        return 0;
    }
    const std::uint64_t block = type == keel_gguf_q4_k ? 256 : 32;
    // The border depends on the type: k_start 128 is accepted for Q4_0 but refused for Q4_K, whose
    // blocks hold 256 values.
    if (row_width % block != 0 || k_start % block != 0 || k_len % block != 0) {
        say("keel: Metal quant kslice dimensions are not block aligned\n");
        return 0;
    }
    if (!keel_gpu_tensors_hold({{x, {k_len + x_start, 4}}, {out, {out_dim, 4}}})) return keel_gpu_undersized("quant kslice matmul");
    const std::uint64_t row_bytes = quant_row_bytes(type, row_width);
    std::uint64_t bytes = 0;
    keel_gpu_window w;
    if (!keel_gpu_checked_product({row_bytes, out_dim}, &bytes) ||
        !weight_window(model_size, weight_offset, bytes, "keel: Metal quant kslice weights are outside the mapped model\n",
                       [&](std::uint64_t* inner) { return keel_gpu_wrap_model_range(model_map, model_size, weight_offset, bytes, inner); }, &w)) {
        return 0;
    }
    const gpu::Pipeline* classic = nullptr;
    if (type == keel_gguf_q4_k && !base::switches().keel_gpu_no_q4_mv_classic) classic = keel_gpu_get_mul_mv_ext_pipeline(q4_classic, 8);
    // There is no fallback for slices: Q4_0, and Q4_K with the classic kernel switched off or
    // missing, end with this message and 0.
    if (classic == nullptr) {
        std::fprintf(stderr, "keel: Metal quant kslice has no kernel for type %u\n", type);
        return 0;
    }
    // The Q4_K block sizes can be fixed here because no other type gets past the kernel test.
    // k_start 512 skips two blocks, 288 bytes.
    w.offset += k_start / 256 * 144;
    return keel_gpu_encode_on_current("Q4_K kslice matvec", [&](gpu::CommandBuffer& cb) {
        return encode_q4_classic(cb, *classic, w, x, x_start * 4, out, k_len, out_dim, 1, row_bytes, "Q4_K kslice matvec");
    });
}
