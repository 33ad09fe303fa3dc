/*
 * Records the GPU work that keeps a compressor's rolling window of key/value and score rows and
 * reduces each full window to one compressed row. Storing a token adds a position-dependent row of
 * the model's APE table to its scores and writes both rows into the state tensors. When the token
 * closes a window, the update pools the state with a softmax over the scores, then normalises and
 * rotates the result in place in the cache. Ratio 4 differs from the others: its state is twice as
 * wide and holds two windows, so it pools across both and shifts the state afterwards. The encode
 * functions append to a command buffer they are given, while the tensor functions check their
 * input and record into the current one.
 */
#include "keel/gpu/keel_gpu_compressor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_norms.h"
#include "keel/gpu/keel_gpu_row_ops.h"
#include "keel/gpu/keel_gpu_rope.h"
#include "keel/gpu/keel_gpu_set_rows.h"

namespace {

// Element counts are passed on as 32-bit values, so counts from here up are refused.
constexpr std::uint64_t two_to_32 = std::uint64_t{1} << 32;

// For ratio 4 a state row holds two halves of head_dim values, which the pool reads separately. A
// head_dim of 512 gives width 1024 and 8 rows for ratio 4, but width 512 and 16 rows for ratio 16.
std::uint32_t state_width(std::uint32_t head_dim, std::uint32_t ratio) { return ratio == 4 ? 2 * head_dim : head_dim; }
// Ratio 4 keeps two windows of four rows: 0 to 3 for the previous window and 4 to 7 for the
// current one.
std::uint32_t state_rows(std::uint32_t ratio) { return ratio == 4 ? 8 : ratio; }
// One APE row per position in a window. Ratio 4 and width 1024 in F16 take 4 * 1024 * 2 = 8192
// bytes. Any type other than F16 counts as four bytes, so callers must have refused types from 2
// up.
std::uint64_t ape_bytes(std::uint32_t ratio, std::uint32_t width, std::uint32_t ape_type) {
    return std::uint64_t{ratio} * width * (ape_type == keel_gguf_f16 ? 2 : 4);
}

// The APE table's window, or false after the range's line.
bool ape_window(const void* model_map, std::uint64_t model_size, std::uint64_t ape_offset, std::uint32_t ratio, std::uint32_t width,
                std::uint32_t ape_type, const char* range, keel_gpu_window* window) {
    return keel_gpu_model_window(model_map, model_size, ape_offset, ape_bytes(ratio, width, ape_type), range, window);
}

// "keel_compressor_store_ape" row t = APE row (pos0 + t) mod ratio, widened
// to F32: a first run from row pos0 mod ratio, then whole tables from row 0.
bool gather_ape_rows(gpu::CommandBuffer* cb, const keel_gpu_buffer& ape_view, std::uint64_t ape_off, std::uint32_t ape_type,
                     std::uint32_t width, std::uint32_t ratio, std::uint32_t pos0, std::uint32_t n_tokens, keel_gpu_buffer* gathered) {
    *gathered = keel_gpu_named_scratch("keel_compressor_store_ape", 4ull * width * n_tokens);
    if (*gathered == nullptr) return false;
    const std::uint64_t element = ape_type == keel_gguf_f16 ? 2 : 4;
    // With pos0 6, ratio 4 and 5 tokens, first is 2: the first run copies rows 2 and 3, the second
    // rows 0, 1 and 2. Only the first run can start inside the table.
    std::uint32_t first = pos0 % ratio, done = 0;
    while (done < n_tokens) {
        const std::uint32_t rows = std::min(ratio - first, n_tokens - done);
        const std::uint64_t n = std::uint64_t{rows} * width;
        // The source steps in the table's own element size and the destination in F32, so the two
        // offsets differ for an F16 table.
        const std::uint64_t from = ape_off + std::uint64_t{first} * width * element, to = 4ull * width * done;
        const bool copied = ape_type == keel_gguf_f16 ? keel_gpu_encode_cpy_f16_f32_1d(cb, ape_view, from, *gathered, to, n)
                                                      : keel_gpu_encode_cpy_f32_f32_1d(cb, ape_view, from, *gathered, to, n);
        if (!copied) return false;
        done += rows;
        first = 0;
    }
    return true;
}

// dst = score + the gathered APE rows.
bool score_with_gathered_ape(gpu::CommandBuffer* cb, const keel_gpu_buffer& score, std::uint64_t score_off, const keel_gpu_buffer& dst,
                             const keel_gpu_buffer& ape_view, std::uint64_t ape_off, std::uint32_t ape_type, std::uint32_t width,
                             std::uint32_t ratio, std::uint32_t pos0, std::uint32_t n_tokens) {
    keel_gpu_buffer gathered;
    // The product width * n_tokens is taken in 32 bits, so callers must first have checked that it
    // stays below two_to_32.
    return gather_ape_rows(cb, ape_view, ape_off, ape_type, width, ratio, pos0, n_tokens, &gathered) &&
           keel_gpu_encode_add_f32_1d(cb, score, score_off, gathered, dst, width * n_tokens);
}

// The two switches can turn the fused kernel off or force it; keel_gpu_device_variant decides from
// them and the device.
keel_gpu_variant fused_ape_variant() {
    const base::Switches& s = base::switches();
    return keel_gpu_device_variant(s.keel_gpu_no_m3_compressor_ape_add, s.keel_gpu_compressor_ape_add, false);
}

}  // namespace

// Writes score plus APE to `dst` from its first byte, whatever score_off is. One fused kernel does
// it where that variant is on; otherwise the APE rows are gathered into scratch first and then
// added. Both paths take token t's row from position pos0 + t.
bool keel_gpu_encode_compressor_score_with_ape(gpu::CommandBuffer* cb, const keel_gpu_buffer& score, std::uint64_t score_off,
                                               const keel_gpu_buffer& dst, const keel_gpu_buffer& ape_view, std::uint64_t ape_off,
                                               std::uint32_t ape_type, std::uint32_t width, std::uint32_t ratio, std::uint32_t pos0,
                                               std::uint32_t n_tokens) {
    if (cb == nullptr || ape_type >= 2 || score == nullptr || dst == nullptr || ape_view == nullptr || width == 0 || n_tokens == 0 ||
        ratio == 0) {
        return false;
    }
    const std::uint64_t n = std::uint64_t{width} * n_tokens;
    if (n >= two_to_32) {
        std::fputs("keel: Metal compressor APE add received too many elements\n", stderr);
        return false;
    }
    const keel_gpu_variant variant = fused_ape_variant();
    if (variant != keel_gpu_variant::off) {
        const char* name = ape_type == keel_gguf_f16 ? "kernel_dsv4_compressor_score_ape_f16" : "kernel_dsv4_compressor_score_ape_f32";
        const gpu::Pipeline* pipeline = keel_gpu_get_pipeline(name);
        // A forced variant fails when its kernel is missing, so that a forced run cannot quietly
        // measure the other path. An unforced one falls through to the gathered add.
        if (pipeline == nullptr && variant == keel_gpu_variant::forced) return false;
        if (pipeline != nullptr) {
            const keel_metal_args_dsv4_compressor_score_ape args{width, ratio, pos0, n_tokens};
            if (!cb->set_bytes(0, &args, sizeof args)) return false;
            cb->bind_buffer(1, score, score_off);
            cb->bind_buffer(2, ape_view, ape_off);
            cb->bind_buffer(3, dst, 0);
            // One threadgroup per 256 values, rounded up: 1000 values need (1000 + 255) / 256 = 4
            // groups. The count is folded because it can exceed what one grid dimension takes.
            cb->dispatch(*pipeline, keel_gpu_fold_grid((n + 255) / 256), "compressor score APE add");
            return true;
        }
    }
    return score_with_gathered_ape(cb, score, score_off, dst, ape_view, ape_off, ape_type, width, ratio, pos0, n_tokens);
}

// Stores one token's row with a single kernel that adds the APE and writes both states. `width` is
// the full state width, so for ratio 4 the caller passes 2 * head_dim, unlike the batch store
// below, which takes head_dim and doubles it itself.
int keel_gpu_compressor_store_one_tensor(keel_gpu_tensor kv, keel_gpu_tensor score, keel_gpu_tensor state_kv, keel_gpu_tensor state_score,
                                         const void* model_map, std::uint64_t model_size, std::uint64_t ape_offset, std::uint32_t ape_type,
                                         std::uint32_t width, std::uint32_t ratio, std::uint32_t pos) {
    if (!keel_gpu_encode_ready()) return 0;
    if (ape_type >= 2 || kv == nullptr || score == nullptr || state_kv == nullptr || state_score == nullptr || model_map == nullptr ||
        width == 0 || ratio == 0) {
        return 0;
    }
    if (!keel_gpu_model_range_fits(model_size, ape_offset, ape_bytes(ratio, width, ape_type))) return 0;
    const std::uint32_t rows = state_rows(ratio);
    // The states must hold the whole rolling window, not just the row written now, because the
    // kernel picks the row from `pos`.
    if (!keel_gpu_tensors_hold({{kv, {4, width}}, {score, {4, width}}, {state_kv, {4, rows, width}}, {state_score, {4, rows, width}}})) {
        return 0;
    }
    keel_gpu_window ape;
    if (!ape_window(model_map, model_size, ape_offset, ratio, width, ape_type, "compressor APE range", &ape)) return 0;
    // `pos` goes in unreduced, together with the ratio and the table's type.
    const keel_metal_args_dsv4_compressor_store_one args{width, ratio, pos, ape_type};
    return keel_gpu_encode_on_current("compressor one-row store", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_hot_pipeline(keel_gpu_get_pipeline("kernel_dsv4_compressor_store_one"),
                                                              "kernel_dsv4_compressor_store_one");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, kv);
        keel_gpu_bind_tensor(cb, 2, score);
        cb.bind_buffer(3, ape.buffer, ape.offset);
        keel_gpu_bind_tensor(cb, 4, state_kv);
        keel_gpu_bind_tensor(cb, 5, state_score);
        // Each group covers up to 256 columns: width 1024 takes 4 groups, 1025 takes 5.
        cb.dispatch(*pipeline, {(width + 255) / 256, 1, 1}, "compressor one-row store");
        return true;
    });
}

// Stores up to one window's worth of tokens: the scores get their APE rows in scratch, then two
// set-rows passes scatter the key/value rows and the biased scores to the same state rows.
int keel_gpu_compressor_store_batch_tensor(keel_gpu_tensor kv, keel_gpu_tensor score, keel_gpu_tensor state_kv, keel_gpu_tensor state_score,
                                           const void* model_map, std::uint64_t model_size, std::uint64_t ape_offset, std::uint32_t ape_type,
                                           std::uint32_t head_dim, std::uint32_t ratio, std::uint32_t pos0, std::uint32_t n_tokens) {
    if (!keel_gpu_encode_ready()) return 0;
    if (ape_type >= 2 || kv == nullptr || score == nullptr || state_kv == nullptr || state_score == nullptr || model_map == nullptr ||
        head_dim == 0 || ratio == 0 || n_tokens == 0) {
        return 0;
    }
    // Tokens of one call must land in distinct state rows: at most a window.
    if (n_tokens > (ratio == 4 ? 4 : ratio)) return 0;
    const std::uint32_t width = state_width(head_dim, ratio), rows = state_rows(ratio);
    keel_gpu_window ape;
    if (!ape_window(model_map, model_size, ape_offset, ratio, width, ape_type, "compressor batch APE range", &ape)) return 0;
    if (!keel_gpu_tensors_hold({{kv, {4, width, n_tokens}}, {score, {4, width, n_tokens}}, {state_kv, {4, rows, width}},
                                {state_score, {4, rows, width}}})) {
        return keel_gpu_undersized("compressor batch store");
    }
    // Computed in 64 bits so that the limit check sees the true count before the add narrows it.
    const std::uint64_t n = std::uint64_t{width} * n_tokens;
    if (n >= two_to_32) {
        std::fputs("keel: Metal compressor batch store received too many elements\n", stderr);
        return 0;
    }
    std::vector<std::int32_t> ids;
    try {
        ids.resize(n_tokens);
    } catch (const std::bad_alloc&) {
        std::fputs("keel: failed to allocate compressor set_rows index list\n", stderr);
        return 0;
    }
    for (std::uint32_t t = 0; t < n_tokens; ++t) {
        const std::uint32_t at = pos0 + t;
        // For ratio 4 new rows go to the current window only: positions 6, 7 and 8 give rows 6, 7
        // and 4. For other ratios the state is a ring, so position 37 at ratio 16 lands in row 5.
        ids[t] = static_cast<std::int32_t>(ratio == 4 ? 4 + at % 4 : at % ratio);
    }
    return keel_gpu_encode_on_current("compressor batch KEEL store", [&](gpu::CommandBuffer& cb) {
        const keel_gpu_buffer biased = keel_gpu_named_scratch("keel_compressor_store_score", 4 * n);
        if (biased == nullptr) return false;
        // This path uses the gathered add directly, whatever the fused variant's switches say.
        if (!score_with_gathered_ape(&cb, score->buffer, score->offset, biased, ape.buffer, ape.offset, ape_type, width, ratio, pos0,
                                     n_tokens)) {
            return false;
        }
        // A tensor header over the scratch buffer, so that set-rows can take it like any other
        // tensor.
        KeelMetalTensor biased_rows{biased, 0, 4 * n, 0};
        // The key/value rows are stored as they come; only the scores carry the APE.
        return keel_gpu_encode_set_rows_f32_i32(&cb, state_kv, kv, 0, ids.data(), n_tokens, rows, width) &&
               keel_gpu_encode_set_rows_f32_i32(&cb, state_score, &biased_rows, 0, ids.data(), n_tokens, rows, width);
    });
}

// Like the batch store, but records into the caller's buffer, takes the state row of each token
// from `ids`, and may use the fused APE kernel. The parameter state_rows hides the helper function
// of that name, so the row count is the caller's here and is not derived from the ratio.
bool keel_gpu_encode_compressor_set_rows_projected(gpu::CommandBuffer* cb, keel_gpu_tensor state_kv, keel_gpu_tensor state_score,
                                                   keel_gpu_tensor kv, std::uint64_t kv_off, keel_gpu_tensor score, std::uint64_t score_off,
                                                   const keel_gpu_buffer& ape_view, std::uint64_t ape_off, std::uint32_t ape_type,
                                                   std::uint32_t width, std::uint32_t ratio, std::uint32_t pos0, const std::int32_t* ids,
                                                   std::uint32_t n_rows, std::uint32_t state_rows) {
    if (cb == nullptr || kv == nullptr || score == nullptr || n_rows == 0 || width == 0) return false;
    const std::uint64_t n = std::uint64_t{width} * n_rows;
    const keel_gpu_buffer biased = keel_gpu_named_scratch("keel_compressor_store_score", 4 * n);
    if (biased == nullptr) return false;
    // score_off is added to the tensor's own offset here because this call takes a raw buffer,
    // while set-rows below takes the tensor and kv_off separately.
    if (!keel_gpu_encode_compressor_score_with_ape(cb, score->buffer, score->offset + score_off, biased, ape_view, ape_off, ape_type, width,
                                                   ratio, pos0, n_rows)) {
        return false;
    }
    KeelMetalTensor biased_rows{biased, 0, 4 * n, 0};
    return keel_gpu_encode_set_rows_f32_i32(cb, state_kv, kv, kv_off, ids, n_rows, state_rows, width) &&
           keel_gpu_encode_set_rows_f32_i32(cb, state_score, &biased_rows, 0, ids, n_rows, state_rows, width);
}

namespace {

// The row softmax of `rows` rows of n values (offset 0 both).
bool encode_row_softmax(gpu::CommandBuffer* cb, const keel_gpu_buffer& src, const keel_gpu_buffer& dst, std::uint32_t n, std::uint32_t rows) {
    // The variant ending in _4 is used only for row lengths that divide by four: 8 rows per window
    // take it, 6 would not.
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline(n % 4 == 0 ? "kernel_soft_max_f32_4" : "kernel_soft_max_f32");
    if (pipeline == nullptr) return false;
    // Source and destination are both packed, so one row size and one total describe every stride.
    const std::uint64_t row = 4ull * n, all = row * rows;
    const auto ne = static_cast<std::int32_t>(n), nr = static_cast<std::int32_t>(rows);
    const keel_metal_args_soft_max args{ne, nr, 1, row, all, all, ne, nr, 1, row, all, all, row, all, all, 1.0f, 0.0f, 0.0f, 0.0f, 1};
    if (!cb->set_bytes(0, &args, sizeof args)) return false;
    // The mask and sink slots hold the input: the kernel reads them as absent.
    cb->bind_buffer(1, src, 0);
    cb->bind_buffer(2, src, 0);
    cb->bind_buffer(3, src, 0);
    cb->bind_buffer(4, dst, 0);
    // One threadgroup per row, so each softmax is computed within a single group.
    cb->dispatch(*pipeline, {rows, 1, 1}, "compressor KEEL row softmax");
    return true;
}

// One window's pool as the reference graph reduces it: the key/value and
// score planes transposed to D rows of n_rows values, the row softmax of the
// scores, their product, and the row sums into dst.
bool encode_single_row_pool(gpu::CommandBuffer* cb, keel_gpu_tensor dst, const keel_gpu_buffer& kv, std::uint64_t kv_off,
                            std::uint64_t kv_row_stride, const keel_gpu_buffer& score, std::uint64_t score_off, std::uint64_t score_row_stride,
                            std::uint32_t head_dim, std::uint32_t n_rows) {
    // Sizes after the transpose: 8 window rows and head_dim 512 give 32 bytes per row and 16384
    // bytes in all.
    const std::uint64_t row = 4ull * n_rows, all = row * head_dim;
    const keel_gpu_buffer product = keel_gpu_named_scratch("keel_compressor_pool_product", all);
    const keel_gpu_buffer scores = keel_gpu_named_scratch("keel_compressor_pool_score_cont", all);
    const keel_gpu_buffer weights = keel_gpu_named_scratch("keel_compressor_pool_softmax", all);
    const gpu::Pipeline* mul = keel_gpu_static_pipeline("kernel_bin_fuse_f32_f32_f32", "mul");
    if (product == nullptr || scores == nullptr || weights == nullptr || mul == nullptr) return false;
    // The transpose is done by strides alone: value r of output row d is read at r * kv_row_stride
    // + 4 * d. With a stride of 2048, r = 2 and d = 3 come from byte 4108.
    const keel_gpu_strides transposed{4, 4ull * head_dim, row, all};
    const auto ne = static_cast<std::int32_t>(n_rows), nd = static_cast<std::int32_t>(head_dim);
    // All three operands have the same shape, so nothing is broadcast.
    const keel_gpu_bin_args bin{ne, nd, 1, 1, 4, row, all, all, ne, nd, 1, 1, 4, row, all, all, ne, nd, 1, 1, 4, row, all, all, 0, {}};
    return keel_gpu_encode_cpy_f32_f32_3d_src_strided(cb, kv, kv_off, product, 0, n_rows, head_dim, 1, kv_row_stride, transposed) &&
           keel_gpu_encode_cpy_f32_f32_3d_src_strided(cb, score, score_off, scores, 0, n_rows, head_dim, 1, score_row_stride, transposed) &&
           encode_row_softmax(cb, scores, weights, n_rows, head_dim) &&
           keel_gpu_encode_bin_f32_rows(cb, mul, bin, product, 0, weights, 0, product, 0) &&
           keel_gpu_encode_sum_rows_f32(cb, product, 0, dst->buffer, dst->offset, n_rows, head_dim);
}

}  // namespace

// Reduces n_comp windows of n_rows rows to n_comp packed rows of head_dim values. Each column has
// its own softmax over the window's rows, and the weights then sum that column's key/values.
bool keel_gpu_encode_dsv4_softmax_pool(gpu::CommandBuffer* cb, keel_gpu_tensor dst, const keel_gpu_buffer& kv, std::uint64_t kv_off,
                                       std::uint64_t kv_row_stride, std::uint64_t kv_plane_stride, const keel_gpu_buffer& score,
                                       std::uint64_t score_off, std::uint64_t score_row_stride, std::uint64_t score_plane_stride,
                                       std::uint32_t head_dim, std::uint32_t n_rows, std::uint32_t n_comp) {
    if (cb == nullptr || n_comp == 0 || head_dim == 0 || n_rows == 0 || kv == nullptr || score == nullptr) return false;
    if (!keel_gpu_tensors_hold({{dst, {4, n_comp, head_dim}}})) return false;
    // A single window takes the step-by-step reduction, which has no use for the plane strides;
    // several windows go through one kernel that steps from window to window by them.
    if (n_comp == 1) {
        return encode_single_row_pool(cb, dst, kv, kv_off, kv_row_stride, score, score_off, score_row_stride, head_dim, n_rows);
    }
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_dsv4_softmax_pool");
    if (pipeline == nullptr) return false;
    const std::int64_t d = head_dim, c = n_comp;
    const keel_metal_args_dsv4_softmax_pool args{n_rows, d, c, kv_row_stride, 4, kv_plane_stride, score_row_stride, 4, score_plane_stride,
                                                 d, c, 4, 4ull * head_dim};
    if (!cb->set_bytes(0, &args, sizeof args)) return false;
    cb->bind_buffer(1, kv, kv_off);
    cb->bind_buffer(2, score, score_off);
    keel_gpu_bind_tensor(*cb, 3, dst);
    // Work is split over output values: 3 windows of 512 make 1536 values and so 6 groups.
    cb->dispatch(*pipeline, keel_gpu_fold_grid((std::uint64_t{n_comp} * head_dim + 255) / 256), "compressor KEEL softmax pool");
    return true;
}

// Reduces the current state to one row in `dst`. It only reads the state, so for ratio 4 the shift
// must be recorded separately afterwards.
bool keel_gpu_encode_compressor_pool(gpu::CommandBuffer* cb, keel_gpu_tensor dst, keel_gpu_tensor state_kv, keel_gpu_tensor state_score,
                                     std::uint32_t head_dim, std::uint32_t ratio) {
    if (cb == nullptr || head_dim == 0 || ratio == 0) return false;
    const std::uint32_t width = state_width(head_dim, ratio), rows = state_rows(ratio);
    if (!keel_gpu_tensors_hold({{state_kv, {4, rows, width}}, {state_score, {4, rows, width}}})) return false;
    const std::uint64_t row_bytes = 4ull * width;
    // Here the state holds exactly one window of `ratio` rows, so it can be pooled where it lies.
    if (ratio != 4) {
        return keel_gpu_encode_dsv4_softmax_pool(cb, dst, state_kv->buffer, state_kv->offset, row_bytes, row_bytes * rows, state_score->buffer,
                                                 state_score->offset, row_bytes, row_bytes * rows, head_dim, ratio, 1);
    }
    // Eight rows of D: the previous window's first halves, then the current
    // window's second halves.
    const std::uint64_t plane = 32ull * head_dim, second = 16ull * width + 4ull * head_dim;
    const keel_gpu_buffer pool_kv = keel_gpu_named_scratch("keel_compressor_pool_kv", plane);
    const keel_gpu_buffer pool_score = keel_gpu_named_scratch("keel_compressor_pool_score", plane);
    if (pool_kv == nullptr || pool_score == nullptr) return false;
    const std::uint64_t d_bytes = 4ull * head_dim;
    // Both planes are put together in the same row order, because the softmax pairs row i of the
    // scores with row i of the key/values. The source steps by full state rows and the result by
    // half rows.
    return keel_gpu_encode_concat_f32_dim1(cb, state_kv->buffer, state_kv->offset, row_bytes, state_kv->buffer, state_kv->offset + second,
                                           row_bytes, pool_kv, head_dim, d_bytes) &&
           keel_gpu_encode_concat_f32_dim1(cb, state_score->buffer, state_score->offset, row_bytes, state_score->buffer,
                                           state_score->offset + second, row_bytes, pool_score, head_dim, d_bytes) &&
           keel_gpu_encode_dsv4_softmax_pool(cb, dst, pool_kv, 0, d_bytes, plane, pool_score, 0, d_bytes, plane, head_dim, 8, 1);
}

// Makes the current window the previous one in both states with one dispatch. The tensor sizes are
// not checked here, so the caller must have made sure that both hold 8 rows of `width`.
bool keel_gpu_encode_compressor_shift_ratio4(gpu::CommandBuffer* cb, keel_gpu_tensor state_kv, keel_gpu_tensor state_score, std::uint32_t width) {
    if (cb == nullptr || width == 0 || state_kv == nullptr || state_score == nullptr) return false;
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_dsv4_ratio4_shift_f32");
    const keel_metal_args_dsv4_ratio4_shift args{width};
    if (pipeline == nullptr || !cb->set_bytes(0, &args, sizeof args)) return false;
    keel_gpu_bind_tensor(*cb, 1, state_kv);
    keel_gpu_bind_tensor(*cb, 2, state_score);
    // Four rows are moved, half of the state: width 1024 gives 4096 values and 16 groups.
    cb->dispatch(*pipeline, {(4 * width + 255) / 256, 1, 1}, "compressor ratio4 state shift");
    return true;
}

// Takes in one token and, if it closes a window, writes the compressed row comp_row. Returns 1
// when the token was stored without closing a window as well as when a row was produced, so the
// result does not tell whether comp_cache changed.
int keel_gpu_compressor_update_tensor(keel_gpu_tensor kv, keel_gpu_tensor score, keel_gpu_tensor state_kv, keel_gpu_tensor state_score,
                                      keel_gpu_tensor comp_cache, const void* model_map, std::uint64_t model_size, std::uint64_t ape_offset,
                                      float freq_base, float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                      float beta_slow, float norm_eps, std::uint32_t ape_type, std::uint64_t norm_offset,
                                      std::uint32_t norm_type, std::uint32_t head_dim, std::uint32_t ratio, std::uint32_t pos,
                                      std::uint32_t comp_row, std::uint32_t n_rot, std::uint32_t n_ctx_orig, int row_stored) {
    if (!keel_gpu_encode_ready()) return 0;
    // n_rot must be even because rotation works on pairs of values, and may not exceed the row.
    // The norm weights are read as F32 only, which the range check below relies on with its 4
    // bytes per value.
    if (kv == nullptr || score == nullptr || state_kv == nullptr || state_score == nullptr || comp_cache == nullptr || model_map == nullptr ||
        head_dim == 0 || ratio == 0 || n_rot > head_dim || n_rot % 2 != 0 || ape_type >= 2 || norm_type != keel_gguf_f32) {
        return 0;
    }
    const std::uint32_t width = state_width(head_dim, ratio), rows = state_rows(ratio);
    if (!keel_gpu_model_range_fits(model_size, ape_offset, ape_bytes(ratio, width, ape_type)) ||
        !keel_gpu_model_range_fits(model_size, norm_offset, 4ull * head_dim)) {
        std::fputs("keel: Metal compressor tensor range is outside the mapped model\n", stderr);
        return 0;
    }
    // Positions count from 0, so at ratio 4 position 7 closes a window and position 6 does not.
    const bool closes = (pos + 1) % ratio == 0;
    // comp_cache is checked only when a row will be written, so calls inside a window may pass a
    // comp_row beyond its end. The row count is widened before adding 1 so that it cannot wrap.
    if (!keel_gpu_tensors_hold({{kv, {4, width}}, {score, {4, width}}, {state_kv, {4, rows, width}}, {state_score, {4, rows, width}}}) ||
        (closes && !keel_gpu_tensors_hold({{comp_cache, {4, head_dim, std::uint64_t{comp_row} + 1}}}))) {
        return keel_gpu_undersized("compressor update");
    }
    // With the row already in the state and the window still open, there is nothing left to
    // record.
    if (row_stored != 0 && !closes) return 1;
    // The two stores take different sizes: the batch store gets head_dim and works out the width,
    // the one-row store gets the width itself.
    if (row_stored == 0) {
        const int stored = base::switches().keel_gpu_no_compressor_store_one
                               ? keel_gpu_compressor_store_batch_tensor(kv, score, state_kv, state_score, model_map, model_size, ape_offset,
                                                                        ape_type, head_dim, ratio, pos, 1)
                               : keel_gpu_compressor_store_one_tensor(kv, score, state_kv, state_score, model_map, model_size, ape_offset,
                                                                      ape_type, width, ratio, pos);
        if (stored == 0 || !closes) return stored;
    }
    // A view of the one output row: the pool, the norm and the rotation all work on it in place.
    // It has to be freed below, so the later steps carry their failure in `ok` and do not return
    // early.
    keel_gpu_tensor row = keel_gpu_tensor_view(comp_cache, 4ull * head_dim * comp_row, 4ull * head_dim);
    if (row == nullptr) return 0;
    int ok = keel_gpu_encode_on_current("compressor KEEL softmax pool", [&](gpu::CommandBuffer& cb) {
        return keel_gpu_encode_compressor_pool(&cb, row, state_kv, state_score, head_dim, ratio);
    });
    // Source and destination are the same row, so this must be recorded after the pool has filled
    // it.
    ok = ok && keel_gpu_rms_norm_weight_rows_tensor(row, row, model_map, model_size, norm_offset, head_dim, 1, norm_eps) != 0;
    // The compressed row takes the position of its window's first token: pos 7 at ratio 4 gives 7
    // - 4 + 1 = 4. The subtraction cannot go below zero, since a closing pos is at least ratio -
    // 1.
    ok = ok && keel_gpu_rope_tail_tensor(row, 1, 1, head_dim, n_rot, pos - ratio + 1, n_ctx_orig, 0, freq_base, freq_scale, ext_factor,
                                         attn_factor, beta_fast, beta_slow) != 0;
    // The shift comes after the pool because the pool still needs the previous window's rows,
    // which the shift replaces. It is skipped if an earlier step failed.
    if (ok && ratio == 4) {
        ok = keel_gpu_encode_on_current("compressor ratio4 state shift", [&](gpu::CommandBuffer& cb) {
            return keel_gpu_encode_compressor_shift_ratio4(&cb, state_kv, state_score, width);
        }) != 0;
    }
    keel_gpu_tensor_free(row);
    return ok ? 1 : 0;
}
