/*
 * Encodes the GPU steps that turn per-token mixing rows into split rows, sum a token's n_hc
 * streams into one row, and expand a row back into n_hc streams, some of them also in fused form.
 * A split row ties the steps together: n_hc sum weights, then n_hc post gates, then an n_hc by
 * n_hc matrix, so the weighted sums read its start and the expands read the rest. The entry points
 * check readiness and arguments, work out or fix the token count, compare the buffers with it, and
 * only then encode. A return of 0 means the request was refused or not selected, in some cases
 * without a printed line.
 */
#include "keel/gpu/keel_gpu_hc.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_elementwise.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_modes.h"

namespace {

using u64 = std::uint64_t;

constexpr u64 two_to_32 = u64{1} << 32;
// Enforced by the split step and the split expands; the weighted sums and the plain expand accept
// any nonzero stream count.
constexpr std::uint32_t max_streams = 16;
// Four streams' mixing and split rows: 24 floats.
constexpr u64 mix4_bytes = 96;
// The widest row the norm kernels keep in shared memory.
constexpr std::uint32_t max_norm_width = 7168;

// The rows of `row_bytes` that make up `out`; false after the operation's
// line when that is not a whole positive number, or 2^32 rows or more.
bool whole_rows(const KeelMetalTensor* out, u64 row_bytes, const char* op, const char* row_word, const char* count_word, u64* rows) {
    // The zero test on row_bytes comes first because the modulo would otherwise divide by zero.
    // Rejecting an empty output also guarantees at least one row, so callers can use rows - 1
    // without wrapping. An output of 49,152 bytes with 16,384-byte rows gives 3; 50,000 bytes is
    // refused.
    if (row_bytes == 0 || out->bytes == 0 || out->bytes % row_bytes != 0) {
        std::fprintf(stderr, "keel: Metal %s output size is not a whole %s\n", op, row_word);
        return false;
    }
    *rows = out->bytes / row_bytes;
    if (*rows >= two_to_32) {
        std::fprintf(stderr, "keel: Metal %s %s is outside supported range\n", op, count_word);
        return false;
    }
    return true;
}

// Groups covering `per_token` items for each of `rows` tokens: x the items,
// y the tokens, folded over z past 65,535 (the kernels' keel_hc_token).
std::array<std::uint32_t, 3> token_grid(const gpu::Pipeline& pipeline, u64 per_token, u64 rows) {
    constexpr u64 max_y = 65535;
    // For 70,000 tokens y is 65,535 and z is (70,000 + 65,534) / 65,535 = 2, so the grid has
    // 131,070 token slots, more than there are tokens. A row count of 0 would divide by zero here;
    // both callers get theirs from whole_rows, which never yields it.
    const u64 y = std::min(rows, max_y);
    return {static_cast<std::uint32_t>(keel_gpu_linear_groups(pipeline, per_token).groups), static_cast<std::uint32_t>(y),
            static_cast<std::uint32_t>((rows + y - 1) / y)};
}

// Refuses a size that overflows, since a wrapped, too small byte count could pass the later buffer
// checks.
bool product(std::initializer_list<u64> factors, u64* bytes, const char* op) {
    if (keel_gpu_checked_product(factors, bytes)) return true;
    std::fprintf(stderr, "keel: Metal %s activation size overflow\n", op);
    return false;
}

// Stops at the first tensor that is too small and prints nothing; callers add the line that names
// the operation.
bool holds_all(std::initializer_list<std::pair<const KeelMetalTensor*, u64>> needs) {
    for (const auto& [tensor, bytes] : needs) {
        if (!keel_gpu_tensor_holds(tensor, bytes)) return false;
    }
    return true;
}

void bind_window(gpu::CommandBuffer& cb, std::uint32_t index, const keel_gpu_window& window) {
    cb.bind_buffer(index, window.buffer, window.offset);
}

// The scale (3 floats) and base windows of a split, named by `range`.
struct SplitParams {
    keel_gpu_window scale, base;
};
// The base window spans one split row, shared by all tokens. When the base range fails, p may
// already hold the scale, so callers drop it on false.
bool split_params(const void* map, u64 size, u64 scale_offset, u64 base_offset, u64 base_bytes, const char* range, SplitParams* p) {
    return keel_gpu_model_window(map, size, scale_offset, 12, range, &p->scale) &&
           keel_gpu_model_window(map, size, base_offset, base_bytes, range, &p->base);
}

// Serves packed weights and split rows alike: the sum weights are the first n_hc floats of each
// row in both, and only weight_stride differs.
int weighted_sum(keel_gpu_tensor out, keel_gpu_tensor state, keel_gpu_tensor weights, u64 weight_stride, std::uint32_t n_embd,
                 std::uint32_t n_hc, const char* label) {
    constexpr const char* op = "HC weighted sum";
    if (!keel_gpu_encode_ready()) return 0;
    if (out == nullptr || state == nullptr || weights == nullptr || n_embd == 0 || n_hc == 0) return 0;
    u64 rows = 0, state_bytes = 0;
    if (!whole_rows(out, 4ull * n_embd, op, "token row", "token count", &rows)) return 0;
    if (!product({rows, n_hc, n_embd, 4}, &state_bytes, op)) return 0;
    // The last row needs only its n_hc weights, not a full stride. With n_hc = 4, a 96-byte stride
    // and 3 tokens the weights must reach 16 + 2 x 96 = 208 bytes, not 288.
    if (!holds_all({{state, state_bytes}, {weights, 4ull * n_hc + weight_stride * (rows - 1)}})) return keel_gpu_undersized(op, "activation buffers");
    // The initializer is positional: the three counts, then byte strides from the innermost out
    // for state (three), weights (two) and out (two).
    const keel_metal_args_dsv4_hc_weighted_sum args{n_embd, n_hc, static_cast<std::int64_t>(rows), 4, 4ull * n_embd, 4ull * n_embd * n_hc, 4,
                                                    weight_stride, 4, 4ull * n_embd};
    return keel_gpu_encode_on_current(label, [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_dsv4_hc_weighted_sum");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, state);
        keel_gpu_bind_tensor(cb, 2, weights);
        keel_gpu_bind_tensor(cb, 3, out);
        // Work is spread over n_embd items per token, one for each summed output value.
        cb.dispatch(*pipeline, token_grid(*pipeline, n_embd, rows), label);
        return true;
    });
}

// Where an expand takes its post gates and C from: a tensor each (or the
// split rows twice) at a byte offset into each token's row.
struct Gates {
    // Offsets and strides are in bytes, so one kernel can read packed gates or gates lying inside
    // split rows.
    keel_gpu_tensor post;
    u64 post_offset, post_stride;
    keel_gpu_tensor comb;
    u64 comb_offset, comb_stride;
};

// Common end of the four expand entry points, which check readiness and null arguments before
// calling. A null add is allowed and means there is no second block. The token count comes from
// out, whose rows hold n_hc streams of n_embd floats.
int expand(keel_gpu_tensor out, keel_gpu_tensor block, keel_gpu_tensor add, keel_gpu_tensor residual, const Gates& g, std::uint32_t n_embd,
           std::uint32_t n_hc, const char* op, const char* label) {
    u64 rows = 0, row_bytes = 0, residual_bytes = 0, block_bytes = 0;
    // Checked before anything is divided by it, as a wrapped row size would give a wrong token
    // count.
    if (!product({n_hc, n_embd, 4}, &row_bytes, op)) return 0;
    if (!whole_rows(out, row_bytes, op, "HC token row", "token count", &rows)) return 0;
    if (!product({rows, row_bytes}, &residual_bytes, op) || !product({rows, n_embd, 4}, &block_bytes, op)) return 0;
    // Measured to the end of the last token's gates, not to a full stride. For split rows with
    // n_hc = 4 and 2 tokens, post needs 16 + 96 + 16 = 128 bytes and comb 32 + 96 + 64 = 192,
    // exactly two 96-byte rows.
    const u64 post_bytes = g.post_offset + g.post_stride * (rows - 1) + 4ull * n_hc;
    const u64 comb_bytes = g.comb_offset + g.comb_stride * (rows - 1) + 4ull * n_hc * n_hc;
    if (!holds_all({{block, block_bytes}, {residual, residual_bytes}, {g.post, post_bytes}, {g.comb, comb_bytes}}) ||
        (add != nullptr && !keel_gpu_tensor_holds(add, block_bytes))) {
        return keel_gpu_undersized(op, "activation buffers");
    }
    const u64 width = 4ull * n_embd;
    // Positional again: counts, then strides for block, add, residual, post, comb and out, and
    // last the flag that says whether add takes part. Block and add have one row per token, while
    // residual and out have n_hc.
    const keel_metal_args_dsv4_hc_expand args{n_embd, n_hc, static_cast<std::int64_t>(rows), 4, width, 4, width, 4, width, row_bytes, 4,
                                              g.post_stride, 4, 4ull * n_hc, g.comb_stride, 4, width, row_bytes, add != nullptr ? 1 : 0};
    // Four streams have a kernel of their own, and the dispatch size below depends on this choice
    // too, so pipeline and grid must be switched together.
    const bool four = n_hc == 4;
    return keel_gpu_encode_on_current(label, [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = four ? keel_gpu_get_pipeline("kernel_dsv4_hc_expand4") : keel_gpu_static_pipeline("kernel_dsv4_hc_expand");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, block);
        keel_gpu_bind_tensor(cb, 2, residual);
        keel_gpu_bind_tensor(cb, 3, g.post, g.post_offset);
        keel_gpu_bind_tensor(cb, 4, g.comb, g.comb_offset);
        // Without an add tensor the block fills slot 5 so that the slot is still bound; the flag
        // in args is then 0.
        keel_gpu_bind_tensor(cb, 5, add != nullptr ? add : block);
        keel_gpu_bind_tensor(cb, 6, out);
        // The four-stream kernel gets one item per embedding position, the general one an item per
        // position and stream. With n_embd = 4096 and four streams that is 4096 items per token
        // instead of 16,384.
        cb.dispatch(*pipeline, token_grid(*pipeline, u64{n_embd} * (four ? 1 : n_hc), rows), label);
        return true;
    });
}

int expand_split(keel_gpu_tensor out, keel_gpu_tensor block, keel_gpu_tensor add, keel_gpu_tensor residual, keel_gpu_tensor split,
                 std::uint32_t n_embd, std::uint32_t n_hc, const char* op, const char* label) {
    if (!keel_gpu_encode_ready()) return 0;
    if (out == nullptr || block == nullptr || residual == nullptr || split == nullptr || n_embd == 0 || n_hc == 0 || n_hc > max_streams) return 0;
    // Bytes in one split row: n_hc weights, n_hc gates and n_hc x n_hc matrix values, so 4 x 4 x 6
    // = 96 for four streams.
    const u64 stride = 4ull * n_hc * (n_hc + 2);
    // The split tensor is passed as both gate sources. For four streams the post gates start at
    // byte 16 and the matrix at byte 32 of each 96-byte row.
    return expand(out, block, add, residual, {split, 4ull * n_hc, stride, split, 8ull * n_hc, stride}, n_embd, n_hc, op, label);
}

// Quality mode, a missing pipeline and the disabling switch each win over everything else. Past
// those, the enabling switch turns fusion on for any device, and device_prefers is only the
// default.
bool fusion_allowed(bool disabled, bool enabled, bool device_prefers, const gpu::Pipeline* pipeline) {
    if (keel_gpu_modes().quality_mode != 0 || pipeline == nullptr || disabled) return false;
    return enabled || device_prefers;
}

// The output weights of `rows` rows of n values as the four elementwise
// steps, each staging its values in `out`: x scale, + base, sigmoid,
// 1 x value + eps.
bool encode_output_weights_steps(gpu::CommandBuffer& cb, keel_gpu_tensor out, keel_gpu_tensor pre, const keel_gpu_window& scale,
                                 const keel_gpu_window& base, std::uint32_t n, u64 rows, float eps) {
    // All four pipelines are fetched before the first step is encoded, so a missing one fails with
    // none of the steps recorded.
    const gpu::Pipeline* mul = keel_gpu_static_pipeline("kernel_bin_fuse_f32_f32_f32", "mul-scalar");
    const gpu::Pipeline* add = keel_gpu_static_pipeline("kernel_bin_fuse_f32_f32_f32", "add");
    const gpu::Pipeline* sigmoid = keel_gpu_static_pipeline("kernel_unary_f32_f32_4", "sigmoid");
    const gpu::Pipeline* affine = keel_gpu_static_pipeline("kernel_unary_f32_f32_4", "scale");
    if (mul == nullptr || add == nullptr || sigmoid == nullptr || affine == nullptr) return false;
    const u64 row = 4ull * n, all = row * rows;
    const auto ne = static_cast<std::int32_t>(n), nr = static_cast<std::int32_t>(rows);
    // The second operand is described as a single float, extent 1 in each dimension, so the one
    // scale value is applied to all n x rows inputs.
    keel_gpu_bin_args bin{ne, nr, 1, 1, 4, row, all, all, 1, 1, 1, 1, 4, 4, 4, 4, ne, nr, 1, 1, 4, row, all, all, 0, {}};
    if (!keel_gpu_encode_bin_f32_rows(&cb, mul, bin, pre->buffer, pre->offset, scale.buffer, scale.offset, out->buffer, out->offset)) return false;
    // The same arguments are reused with the second operand widened to a row of n floats. Its row
    // count stays 1, so every token gets the same base row.
    bin.ne10 = ne;
    bin.nb11 = bin.nb12 = bin.nb13 = row;
    // From here on out is both source and destination: each step reads what the one before it
    // wrote, so their order cannot change.
    if (!keel_gpu_encode_bin_f32_rows(&cb, add, bin, out->buffer, out->offset, base.buffer, base.offset, out->buffer, out->offset)) return false;
    if (!keel_gpu_encode_unary_f32_rows(&cb, sigmoid, out->buffer, out->offset, out->buffer, out->offset, n, static_cast<std::uint32_t>(rows), 0, 0,
                                        true)) {
        return false;
    }
    // The kernel handles four floats at a time, so the extent counts vectors. This is exact only
    // because the caller has refused widths that are not a multiple of 4.
    const std::int32_t q = ne / 4;
    const keel_gpu_unary_args plus_eps{q, nr, 1, 1, 4, row, all, all, q, nr, 1, 1, 4, row, all, all, 0, 1.0f, eps, 0, 0, 0};
    if (!cb.set_bytes(0, &plus_eps, sizeof plus_eps)) return false;
    keel_gpu_bind_tensor(cb, 1, out);
    keel_gpu_bind_tensor(cb, 2, out);
    // Groups are worked out for one row of q vectors, multiplied by the row count and then folded
    // into a grid.
    cb.dispatch(*affine, keel_gpu_fold_grid(keel_gpu_linear_groups(*affine, static_cast<u64>(q)).groups * rows), "output HC weights");
    return true;
}

}  // namespace

// Takes the token count from out and chooses between one fused kernel, possible only for a single
// token with four streams, and the four-step route, which handles any number of tokens and any
// width divisible by 4. Both apply the same scale, base and eps windows and values.
int keel_gpu_output_hc_weights_tensor(keel_gpu_tensor out, keel_gpu_tensor pre, const void* model_map, std::uint64_t model_size,
                                      std::uint64_t scale_offset, std::uint64_t base_offset, std::uint32_t n_hc, float eps) {
    if (!keel_gpu_encode_ready()) return 0;
    if (out == nullptr || pre == nullptr || n_hc == 0) return 0;
    if (n_hc % 4 != 0) {
        std::fputs("keel: Metal output HC weights requires a multiple-of-4 HC width\n", stderr);
        return 0;
    }
    const u64 row = 4ull * n_hc;
    if (out->bytes == 0 || out->bytes % row != 0) {
        std::fputs("keel: Metal output HC weights size is not a whole token row\n", stderr);
        return 0;
    }
    const u64 rows = out->bytes / row;
    if (rows >= two_to_32) {
        std::fputs("keel: Metal output HC weights token count is outside supported range\n", stderr);
        return 0;
    }
    // The row count was derived from out's own size, so only its buffer pointer needs a check; pre
    // must hold as many bytes.
    if (out->buffer == nullptr || !keel_gpu_tensor_holds(pre, rows * row)) return keel_gpu_undersized("output HC weights", "buffers");
    keel_gpu_window scale, base;
    constexpr const char* range = "output HC weights parameter range";
    // The scale here is a single float, unlike the three floats of the split step; the base is one
    // row of n_hc floats.
    if (!keel_gpu_model_window(model_map, model_size, scale_offset, 4, range, &scale) ||
        !keel_gpu_model_window(model_map, model_size, base_offset, row, range, &base)) {
        return 0;
    }
    const base::Switches& s = base::switches();
    const bool one_row4 = n_hc == 4 && rows == 1;
    // A substring match on the device name, which makes the fused kernel the default there;
    // elsewhere it needs the enabling switch.
    const bool m3 = std::string_view(keel_gpu_device_name()).find("M3") != std::string_view::npos;
    const gpu::Pipeline* four = one_row4 ? keel_gpu_static_pipeline("kernel_dsv4_output_hc_weights4") : nullptr;
    // The null test must come before the thread limit is read through the pipeline. A pipeline
    // limited to one thread falls back to the four steps.
    const bool single = one_row4 && four != nullptr && keel_gpu_max_threads(*four) > 1 &&
                        fusion_allowed(s.keel_gpu_no_m3_output_hc_weights4, s.keel_gpu_output_hc_weights4, m3, four);
    // The require switch turns the quiet fallback into a failure, but only for the shape the fused
    // kernel covers. Other shapes still take the four steps.
    if (one_row4 && !single && s.keel_gpu_require_output_hc_weights4) {
        std::fputs("keel: required Metal output HC weights4 kernel was not selected\n", stderr);
        return 0;
    }
    if (!single) {
        return keel_gpu_encode_on_current("output HC weights", [&](gpu::CommandBuffer& cb) {
            return encode_output_weights_steps(cb, out, pre, scale, base, n_hc, rows, eps);
        });
    }
    // The 1.0 and eps are the same pair the last elementwise step uses: 1 x value + eps.
    const keel_metal_args_dsv4_output_hc_weights4 args{1.0f, eps};
    return keel_gpu_encode_on_current("output HC weights4", [&](gpu::CommandBuffer& cb) {
        if (!cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, pre);
        bind_window(cb, 2, scale);
        bind_window(cb, 3, base);
        keel_gpu_bind_tensor(cb, 4, out);
        // One group is enough, since the selection above admits only one token of four values.
        cb.dispatch(*four, {1, 1, 1}, "output HC weights4");
        return true;
    });
}

// Turns each token's mixing row into a split row of the same size, n_hc x (n_hc + 2) floats. The
// iteration count and eps go to the kernel unchecked.
int keel_gpu_hc_split_sinkhorn_tensor(keel_gpu_tensor split, keel_gpu_tensor mixes, const void* model_map, std::uint64_t model_size,
                                      std::uint64_t scale_offset, std::uint64_t base_offset, std::uint32_t n_hc, std::uint32_t iterations,
                                      float eps) {
    constexpr const char* op = "HC split";
    if (!keel_gpu_encode_ready()) return 0;
    if (split == nullptr || mixes == nullptr || n_hc == 0 || n_hc > max_streams) return 0;
    const u64 mix = u64{n_hc} * (n_hc + 2), row_bytes = 4 * mix;
    // Each buffer must hold at least one row, which keeps the row count computed next above zero.
    if (!keel_gpu_tensor_holds(split, row_bytes) || !keel_gpu_tensor_holds(mixes, row_bytes)) return keel_gpu_undersized(op, "activation buffers");
    // The smaller buffer sets the token count and a trailing partial row is ignored. With 96-byte
    // rows, 960 bytes of mixes and 500 of split give 500 / 96 = 5 tokens. Sizes need not be whole
    // multiples here, unlike the outputs that go through whole_rows.
    const u64 rows = std::min(split->bytes, mixes->bytes) / row_bytes;
    if (rows >= two_to_32) {
        std::fputs("keel: Metal HC split row count is outside supported range\n", stderr);
        return 0;
    }
    SplitParams params;
    if (!split_params(model_map, model_size, scale_offset, base_offset, row_bytes, "HC split parameter range", &params)) return 0;
    const keel_metal_args_dsv4_hc_split_sinkhorn args{static_cast<std::int32_t>(n_hc), static_cast<std::int32_t>(iterations),
                                                      static_cast<std::int64_t>(rows), static_cast<std::int64_t>(mix), row_bytes, row_bytes, eps};
    return keel_gpu_encode_on_current("HC split/sinkhorn", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_dsv4_hc_split_sinkhorn");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, mixes);
        bind_window(cb, 2, params.scale);
        bind_window(cb, 3, params.base);
        keel_gpu_bind_tensor(cb, 4, split);
        // One item per token, so several tokens can share a group, whereas the fused split kernels
        // get a group for each token.
        cb.dispatch(*pipeline, keel_gpu_fold_grid(keel_gpu_linear_groups(*pipeline, rows).groups), "HC split/sinkhorn");
        return true;
    });
}

int keel_gpu_hc_weighted_sum_tensor(keel_gpu_tensor out, keel_gpu_tensor state, keel_gpu_tensor weights, std::uint32_t n_embd,
                                    std::uint32_t n_hc) {
    // Packed weights: each token's n_hc floats directly follow the previous token's.
    return weighted_sum(out, state, weights, 4ull * n_hc, n_embd, n_hc, "HC weighted sum");
}

int keel_gpu_hc_weighted_sum_split_tensor(keel_gpu_tensor out, keel_gpu_tensor state, keel_gpu_tensor split, std::uint32_t n_embd,
                                          std::uint32_t n_hc) {
    // Steps over whole split rows and uses the n_hc floats at the start of each; for four streams
    // the stride is 96 bytes.
    return weighted_sum(out, state, split, 4ull * n_hc * (n_hc + 2), n_embd, n_hc, "HC weighted sum split");
}

// Optional fusion of the sum and the normalisation for exactly one token. It returns 0 both when
// the fusion is not selected and when it fails, and there is no fallback in here, so on 0 neither
// out nor norm_out has been encoded.
int keel_gpu_hc_weighted_sum_norm_tensor(keel_gpu_tensor out, keel_gpu_tensor norm_out, keel_gpu_tensor state, keel_gpu_tensor weights,
                                         const void* model_map, std::uint64_t model_size, std::uint64_t norm_offset, std::uint32_t n_embd,
                                         float norm_eps, std::uint32_t n_hc) {
    if (!keel_gpu_encode_ready()) return 0;
    if (out == nullptr || norm_out == nullptr || state == nullptr || weights == nullptr || n_embd == 0 || n_hc == 0) return 0;
    const base::Switches& s = base::switches();
    // Only these two widths with four streams qualify, and the pipeline is not even requested for
    // others.
    const bool shape = n_hc == 4 && (n_embd == 4096 || n_embd == 7168);
    const bool m3 = std::string_view(keel_gpu_device_name()).find("M3") != std::string_view::npos;
    const gpu::Pipeline* pipeline = shape ? keel_gpu_static_pipeline("kernel_dsv4_hc_weighted_sum_norm4") : nullptr;
    // The device default applies to width 4096 only; width 7168 always needs the enabling switch.
    if (!shape || !fusion_allowed(s.keel_gpu_no_m3_output_hc_sum_norm, s.keel_gpu_output_hc_sum_norm, n_embd == 4096 && m3, pipeline)) {
        // A shape that does not fit returns 0 silently even when the fusion is required; the line
        // is printed only when a fitting shape was turned down.
        if (shape && s.keel_gpu_require_output_hc_sum_norm) std::fputs("keel: required Metal output HC sum/RMSNorm fusion was not selected\n", stderr);
        return 0;
    }
    // The exact size test on out pins the call to one token. For n_embd = 4096 out must be 16,384
    // bytes, while state needs at least 65,536 for its four streams.
    if (!holds_all({{state, 16ull * n_embd}, {weights, 16}, {norm_out, 4ull * n_embd}}) || out->buffer == nullptr || out->bytes != 4ull * n_embd) {
        std::fputs("keel: Metal output HC sum/RMSNorm fusion received invalid activation buffers\n", stderr);
        return 0;
    }
    keel_gpu_window norm;
    if (!keel_gpu_model_window(model_map, model_size, norm_offset, 4ull * n_embd, "output HC sum/RMSNorm weight range", &norm)) return 0;
    const u64 width = 4ull * n_embd;
    // The counts are fixed at 4 streams and 1 row, matching the single group dispatched below.
    const keel_metal_args_dsv4_hc_weighted_sum_norm args{n_embd, 4, 1, 4, width, 4 * width, 4, 16, 4, width, width, norm_eps};
    return keel_gpu_encode_on_current("output HC sum/RMSNorm fused", [&](gpu::CommandBuffer& cb) {
        if (!cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, state);
        keel_gpu_bind_tensor(cb, 2, weights);
        keel_gpu_bind_tensor(cb, 3, out);
        bind_window(cb, 4, norm);
        keel_gpu_bind_tensor(cb, 5, norm_out);
        cb.dispatch(*pipeline, {1, 1, 1}, "output HC sum/RMSNorm fused");
        return true;
    });
}

// Does the split and the weighted sum in one dispatch, writing both the split rows and the summed
// rows, so a later split expand can still read its gates from split.
int keel_gpu_hc_split_weighted_sum_tensor(keel_gpu_tensor out, keel_gpu_tensor split, keel_gpu_tensor mixes, keel_gpu_tensor state,
                                          const void* model_map, std::uint64_t model_size, std::uint64_t scale_offset,
                                          std::uint64_t base_offset, float eps, std::uint32_t n_embd, std::uint32_t n_hc,
                                          std::uint32_t iterations) {
    constexpr const char* op = "fused HC split/sum";
    if (!keel_gpu_encode_ready()) return 0;
    if (out == nullptr || split == nullptr || mixes == nullptr || state == nullptr || n_embd == 0 || n_hc == 0) return 0;
    if (n_hc != 4) {
        std::fputs("keel: Metal fused HC split/sum is specialized for HC=4\n", stderr);
        return 0;
    }
    u64 rows = 0;
    if (!whole_rows(out, 4ull * n_embd, op, "token row", "row count", &rows)) return 0;
    // State holds four rows of n_embd for each row of out, so it must be four times out's size;
    // mixes and split need 96 bytes per token.
    if (!holds_all({{mixes, rows * mix4_bytes}, {split, rows * mix4_bytes}, {state, rows * 16ull * n_embd}})) {
        return keel_gpu_undersized(op, "activation buffers");
    }
    SplitParams params;
    if (!split_params(model_map, model_size, scale_offset, base_offset, mix4_bytes, "fused HC split/sum parameter range", &params)) return 0;
    const u64 width = 4ull * n_embd;
    // The 24 is the number of floats in a split row and mix4_bytes the same row in bytes, given
    // once for mixes and once for split.
    const keel_metal_args_dsv4_hc_split_weighted_sum args{n_embd, 4, static_cast<std::int32_t>(iterations), static_cast<std::int64_t>(rows), 24,
                                                          mix4_bytes, mix4_bytes, 4, width, 4 * width, 4, width, eps};
    return keel_gpu_encode_on_current("HC split/sum fused", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_dsv4_hc_split_weighted_sum");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, mixes);
        bind_window(cb, 2, params.scale);
        bind_window(cb, 3, params.base);
        keel_gpu_bind_tensor(cb, 4, state);
        keel_gpu_bind_tensor(cb, 5, split);
        keel_gpu_bind_tensor(cb, 6, out);
        // Dispatches one group per token, folded into a grid; the threads within a group share
        // that token's work.
        cb.dispatch(*pipeline, keel_gpu_fold_grid(rows), "HC split/sum fused");
        return true;
    });
}

// The fused split and sum with a normalised copy of each summed row in norm_out. Both floats stand
// between scale_offset and base_offset, unlike in the version without the norm, and implicit
// number conversions would hide swapped arguments from the compiler.
int keel_gpu_hc_split_weighted_sum_norm_tensor(keel_gpu_tensor out, keel_gpu_tensor norm_out, keel_gpu_tensor split, keel_gpu_tensor mixes,
                                               keel_gpu_tensor state, const void* model_map, std::uint64_t model_size,
                                               std::uint64_t scale_offset, float eps, float norm_eps, std::uint64_t base_offset,
                                               std::uint64_t norm_offset, std::uint32_t n_embd, std::uint32_t n_hc, std::uint32_t iterations) {
    constexpr const char* op = "fused HC split/sum/norm";
    if (!keel_gpu_encode_ready()) return 0;
    if (out == nullptr || norm_out == nullptr || split == nullptr || mixes == nullptr || state == nullptr || n_embd == 0) return 0;
    // These shapes are refused without a line, whereas the version without the norm prints one for
    // a stream count other than 4.
    if (n_hc != 4 || n_embd % 4 != 0) return 0;
    // The kernel keeps one summed row plus 144 bytes in threadgroup memory. A width of 8192 would
    // need 32,912 bytes against the 28,816 that the limit of 7168 allows.
    if (n_embd > max_norm_width) {
        std::fprintf(stderr, "keel: Metal fused HC split/sum/norm requires %lu bytes of threadgroup memory but device supports %lu\n",
                     static_cast<unsigned long>(4ull * n_embd + 144), static_cast<unsigned long>(4ull * max_norm_width + 144));
        return 0;
    }
    u64 rows = 0;
    if (!whole_rows(out, 4ull * n_embd, op, "token row", "row count", &rows)) return 0;
    if (!holds_all({{mixes, rows * mix4_bytes}, {split, rows * mix4_bytes}, {state, rows * 16ull * n_embd}, {norm_out, rows * 4ull * n_embd}})) {
        return keel_gpu_undersized(op, "activation buffers");
    }
    SplitParams params;
    keel_gpu_window norm;
    constexpr const char* range = "fused HC split/sum/norm parameter range";
    // The norm weights are one row of n_embd floats used for all tokens, so their range does not
    // grow with the token count.
    if (!split_params(model_map, model_size, scale_offset, base_offset, mix4_bytes, range, &params) ||
        !keel_gpu_model_window(model_map, model_size, norm_offset, 4ull * n_embd, range, &norm)) {
        return 0;
    }
    const u64 width = 4ull * n_embd;
    const keel_metal_args_dsv4_hc_split_weighted_sum_norm args{n_embd, 4, static_cast<std::int32_t>(iterations), static_cast<std::int64_t>(rows),
                                                               24, mix4_bytes, mix4_bytes, 4, width, 4 * width, 4, width, width, eps, norm_eps};
    return keel_gpu_encode_on_current("HC split/sum/norm fused", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_dsv4_hc_split_weighted_sum_norm4");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, mixes);
        bind_window(cb, 2, params.scale);
        bind_window(cb, 3, params.base);
        keel_gpu_bind_tensor(cb, 4, state);
        keel_gpu_bind_tensor(cb, 5, split);
        keel_gpu_bind_tensor(cb, 6, out);
        // Slots 1 to 6 match the version without the norm; the norm weights and the normalised
        // output are added after them.
        bind_window(cb, 7, norm);
        keel_gpu_bind_tensor(cb, 8, norm_out);
        cb.dispatch(*pipeline, keel_gpu_fold_grid(rows), "HC split/sum/norm fused");
        return true;
    });
}

// Expand with the gates in two packed tensors: n_hc floats per token in post and n_hc x n_hc in
// comb, both from offset 0.
int keel_gpu_hc_expand_tensor(keel_gpu_tensor out, keel_gpu_tensor block, keel_gpu_tensor residual, keel_gpu_tensor post,
                              keel_gpu_tensor comb, std::uint32_t n_embd, std::uint32_t n_hc) {
    if (!keel_gpu_encode_ready()) return 0;
    if (out == nullptr || block == nullptr || residual == nullptr || post == nullptr || comb == nullptr || n_embd == 0 || n_hc == 0) return 0;
    return expand(out, block, nullptr, residual, {post, 0, 4ull * n_hc, comb, 0, 4ull * n_hc * n_hc}, n_embd, n_hc, "HC expand", "HC expand");
}

int keel_gpu_hc_expand_add_tensor(keel_gpu_tensor out, keel_gpu_tensor block, keel_gpu_tensor add, keel_gpu_tensor residual,
                                  keel_gpu_tensor post, keel_gpu_tensor comb, std::uint32_t n_embd, std::uint32_t n_hc) {
    if (!keel_gpu_encode_ready()) return 0;
    if (out == nullptr || block == nullptr || add == nullptr || residual == nullptr || post == nullptr || comb == nullptr || n_embd == 0 ||
        n_hc != 4) {
        return 0;
    }
    // The strides are constants because only four streams get this far: 4 x 4 = 16 bytes of gates
    // and 4 x 16 = 64 bytes of matrix per token.
    return expand(out, block, add, residual, {post, 0, 16, comb, 0, 64}, n_embd, n_hc, "HC expand", "HC expand add");
}

int keel_gpu_hc_expand_split_tensor(keel_gpu_tensor out, keel_gpu_tensor block, keel_gpu_tensor residual, keel_gpu_tensor split,
                                    std::uint32_t n_embd, std::uint32_t n_hc) {
    return expand_split(out, block, nullptr, residual, split, n_embd, n_hc, "HC expand split", "HC expand split");
}

int keel_gpu_hc_expand_add_split_tensor(keel_gpu_tensor out, keel_gpu_tensor block, keel_gpu_tensor add, keel_gpu_tensor residual,
                                        keel_gpu_tensor split, std::uint32_t n_embd, std::uint32_t n_hc) {
    // Refused here because the shared expand code reads a null add as a request without one and
    // would quietly leave it out.
    if (add == nullptr) return 0;
    return expand_split(out, block, add, residual, split, n_embd, n_hc, "HC expand add split", "HC expand add split");
}
