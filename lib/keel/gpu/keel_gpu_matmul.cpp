/*
 * Multiplies Q8_0 weights from the mapped model by F32 activations on the GPU. The token count
 * picks the route: one token takes a matrix-vector kernel, a small batch with an input width
 * divisible by 128 takes the mul_mv_ext kernels, and the rest goes to tiled matrix-matrix kernels.
 * An entry point checks shapes, buffer sizes and the weight range, wraps that range as a buffer
 * window, then fills an argument block and encodes one dispatch. Kernel, argument block and grid
 * must agree on how many rows a threadgroup handles, so these values travel together. A wrapper
 * can time a larger product by isolating it in its own batch, and a paired form applies two weight
 * matrices to one vector.
 */
#include "keel/gpu/keel_gpu_matmul.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_stream_timing.h"
#include "keel/gpu/keel_gpu_switches.h"
#include "keel/gpu/keel_gpu_tp_gates.h"

namespace {

constexpr std::uint64_t u32_limit = 0xffffffffull;
// A Q8_0 block packs 32 signed bytes with a 16-bit scale, so a row of 4096 inputs is 128 blocks,
// or 4352 bytes.
constexpr std::uint64_t q8_block_bytes = 34;
// Stays false unless the testing setter below turns it on.
bool tensor_ops_forced = false;

// Rounds up so that a partial last group still gets dispatched: 70 rows in groups of 64 need 2
// groups. b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
bool quality() { return keel_gpu_modes().quality_mode != 0; }

// The small-batch row limit of Q8_0 products.
std::uint64_t ext_max_tokens() { return keel_gpu_text_u64(base::textOf(base::switches().keel_gpu_q8_mv_ext_max_tokens), 16, 2, 128); }

// The simdgroups of a Q8_0 matrix-vector product of `out_dim` rows.
int q8_nsg(std::uint64_t out_dim, const keel_gpu_mv_dispatch& d) { return out_dim > 65536 ? 8 : d.nsg; }

// The four-row output-head kernel: outputs a multiple of 4, not in quality
// mode, not disabled, and forced or the 4096 x 129,280 head on an M3.
bool output_nr4(std::uint64_t in, std::uint64_t out_dim) {
    const base::Switches& s = base::switches();
    // These vetoes come before the forcing switch, so quality mode, the disabling switch or an
    // output count that four-row groups cannot divide wins over it.
    if (out_dim % 4 != 0 || quality() || s.keel_gpu_no_m3_output_q8_nr4) return false;
    if (s.keel_gpu_output_q8_nr4) return true;
    return in == 4096 && out_dim == 129280 && std::string(keel_gpu_device_name()).find("M3") != std::string::npos;
}

bool encode_tiles(gpu::CommandBuffer& cb, const char* kernel, const keel_gpu_window& w, keel_gpu_tensor x, keel_gpu_tensor out,
                  std::uint64_t in, std::uint64_t out_dim, std::uint64_t n_tok, std::uint64_t row_bytes, bool bc_inp, const char* label) {
    // A tile covers 32 tokens by 64 outputs, and bc_out asks for the pipeline variant for a grid
    // whose last tile is partly filled. With 40 tokens and 128 outputs the grid is 2 by 2, and
    // bc_out is true because 40 leaves a remainder of 8.
    const bool bc_out = n_tok % 32 != 0 || out_dim % 64 != 0;
    const gpu::Pipeline* pipeline = keel_gpu_get_mul_mm_pipeline(kernel, bc_inp, bc_out);
    if (pipeline == nullptr) return false;
    const keel_gpu_args_mul_mm args = keel_gpu_mul_mm_args(in, out_dim, n_tok, row_bytes);
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    cb.bind_buffer(1, w.buffer, w.offset);
    keel_gpu_bind_tensor(cb, 2, x);
    keel_gpu_bind_tensor(cb, 3, out);
    cb.dispatch(*pipeline, {static_cast<std::uint32_t>(ceil_div(n_tok, 32)), static_cast<std::uint32_t>(ceil_div(out_dim, 64)), 1}, label);
    return true;
}

}  // namespace

bool keel_gpu_encode_q8_0_matvec(gpu::CommandBuffer& cb, const keel_gpu_window& w, keel_gpu_tensor x, std::uint64_t x_extra,
                                 keel_gpu_tensor out, std::uint64_t in, std::uint64_t out_dim, std::uint64_t row_bytes, bool head_variant,
                                 const char* label) {
    keel_gpu_mv_dispatch d{};
    keel_gpu_make_q8_0_mv_dispatch(&d);
    // Taken from the default record before any kernel swap, so the four-row head kernel runs with
    // the same simdgroup count as the kernel it replaces.
    const int nsg = q8_nsg(out_dim, d);
    // The swap has to come before the pipeline lookup and the arguments, because d.rows goes into
    // both nr0 and the grid below. Were they to disagree, rows would be skipped or computed twice.
    if (head_variant && output_nr4(in, out_dim)) {
        d.kernel = "kernel_mul_mv_q8_0_f32_nr4";
        d.rows = 4;
        d.shared_bytes = 512;
    }
    const gpu::Pipeline* pipeline = keel_gpu_get_mul_mv_pipeline(d.kernel, nsg);
    if (pipeline == nullptr) return false;
    const keel_gpu_args_mul_mv args = keel_gpu_mul_mv_args(in, out_dim, 1, q8_block_bytes, row_bytes, d.rows);
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    cb.bind_buffer(1, w.buffer, w.offset);
    keel_gpu_bind_tensor(cb, 2, x, x_extra);
    keel_gpu_bind_tensor(cb, 3, out);
    // For 129,280 outputs this is 32,320 groups with the four-row kernel and 64,640 with the
    // two-row one.
    cb.dispatch(*pipeline, {static_cast<std::uint32_t>(ceil_div(out_dim, d.rows)), 1, 1}, label);
    return true;
}

// Gives other code the tiled path with a kernel and bc_inp of its own choosing. Shapes, buffer
// sizes and the weight range are not checked here, so the caller must have done that.
bool keel_gpu_encode_mul_mm(gpu::CommandBuffer& cb, const char* kernel, const keel_gpu_window& w, keel_gpu_tensor x, keel_gpu_tensor out,
                            std::uint64_t in, std::uint64_t out_dim, std::uint64_t n_tok, std::uint64_t row_bytes, bool bc_inp,
                            const char* label) {
    return encode_tiles(cb, kernel, w, x, out, in, out_dim, n_tok, row_bytes, bc_inp, label);
}

// Describes one dense matrix and one dense F32 batch. `element` is the byte size of the smallest
// stored unit of the weights, which for Q8_0 is a whole 34-byte block and not a single value.
keel_gpu_args_mul_mv keel_gpu_mul_mv_args(std::uint64_t in, std::uint64_t out_dim, std::uint64_t n_tok, std::uint64_t element,
                                          std::uint64_t row_bytes, std::uint32_t rows_per_group) {
    keel_gpu_args_mul_mv a{};
    a.ne00 = a.ne10 = static_cast<std::int32_t>(in);
    a.ne01 = a.ne0 = static_cast<std::int32_t>(out_dim);
    a.ne02 = a.ne12 = 1;
    a.nb00 = element;
    a.nb01 = row_bytes;
    // The third and fourth dimensions are 1, so both outer strides are simply the size of the
    // whole matrix; the same holds for the activations below.
    a.nb02 = a.nb03 = row_bytes * out_dim;
    a.ne11 = a.ne1 = static_cast<std::int32_t>(n_tok);
    a.nb10 = 4;
    // Activations are packed F32 rows, one per token: an input width of 4096 gives a row stride of
    // 16,384 bytes.
    a.nb11 = in * 4;
    a.nb12 = a.nb13 = in * 4 * n_tok;
    // Must equal the rows per threadgroup of the kernel that will run, and the divisor the caller
    // uses for its grid.
    a.nr0 = static_cast<std::int32_t>(rows_per_group);
    a.r2 = a.r3 = 1;
    return a;
}

keel_gpu_args_mul_mv_ext keel_gpu_mul_mv_ext_args(std::uint64_t in, std::uint64_t out_dim, std::uint64_t n_tok, std::uint64_t element,
                                                  std::uint64_t row_bytes) {
    // The row count is passed as 0 because nr0 is not among the fields copied below; the ext
    // encoder derives its rows per group from nxpsg instead.
    const keel_gpu_args_mul_mv mv = keel_gpu_mul_mv_args(in, out_dim, n_tok, element, row_bytes, 0);
    keel_gpu_args_mul_mv_ext a{};
    a.ne00 = mv.ne00, a.ne01 = mv.ne01, a.ne02 = mv.ne02;
    a.nb00 = mv.nb00, a.nb01 = mv.nb01, a.nb02 = mv.nb02, a.nb03 = mv.nb03;
    a.ne10 = mv.ne10, a.ne11 = mv.ne11, a.ne12 = mv.ne12;
    a.nb10 = mv.nb10, a.nb11 = mv.nb11, a.nb12 = mv.nb12, a.nb13 = mv.nb13;
    a.ne0 = mv.ne0, a.ne1 = mv.ne1;
    a.r2 = a.r3 = 1;
    return a;
}

// Uses the same dense layout as the matrix-vector arguments, with the output described as n_tok
// rows of out_dim values.
keel_gpu_args_mul_mm keel_gpu_mul_mm_args(std::uint64_t in, std::uint64_t out_dim, std::uint64_t n_tok, std::uint64_t row_bytes) {
    keel_gpu_args_mul_mm a{};
    a.ne00 = static_cast<std::int32_t>(in);
    a.ne02 = a.ne12 = 1;
    a.nb01 = row_bytes;
    a.nb02 = a.nb03 = row_bytes * out_dim;
    a.nb10 = 4;
    a.nb11 = in * 4;
    a.nb12 = a.nb13 = in * 4 * n_tok;
    a.ne0 = static_cast<std::int32_t>(out_dim);
    a.ne1 = static_cast<std::int32_t>(n_tok);
    a.r2 = a.r3 = 1;
    return a;
}

// Fills the record from the switches. keel_gpu_encode_q8_0_matvec uses all of it, while the paired
// product takes only the simdgroup count.
std::uint32_t keel_gpu_make_q8_0_mv_dispatch(keel_gpu_mv_dispatch* record) {
    const base::Switches& s = base::switches();
    const std::uint64_t fallback_nsg = keel_gpu_tp_expert_sharding_mode() == 2 ? 2 : 4;
    const auto nsg = keel_gpu_text_u64(base::textOf(s.keel_gpu_q8_mv_nsg), fallback_nsg, 1, 8);
    const auto rows = static_cast<std::uint32_t>(keel_gpu_text_u64(base::textOf(s.keel_gpu_q8_mv_rows), 2, 2, 4));
    // Only 4 selects the four-row kernel; a setting of 3 runs the two-row one. Grid and nr0 must
    // therefore follow record->rows, not the returned setting.
    const bool four = rows == 4;
    *record = {four ? "kernel_mul_mv_q8_0_f32_r4" : "kernel_mul_mv_q8_0_f32", static_cast<std::int16_t>(nsg), 0, four ? 4u : 2u,
               four ? 512u : 256u};
    return rows;
}

// Gives the tokens per threadgroup, which is also the number that ends the kernel's name. Batches
// of 2 to 5 fit one group, 6 splits into two groups of 3, and larger ones go by 4, so 10 tokens
// make 3 groups with 2 tokens in the last. The 0 for a single token means that this path does not
// apply.
std::uint32_t keel_gpu_mv_ext_r1ptg(std::uint64_t n_tok) {
    if (n_tok <= 1) return 0;
    if (n_tok <= 5) return static_cast<std::uint32_t>(n_tok);
    return n_tok == 6 ? 3 : 4;
}

// 16 needs both an input width divisible by 256 and at most 2 tokens: width 512 with 2 tokens
// gives 16, while width 384, or a third token, gives 8.
int keel_gpu_mv_ext_nxpsg(std::uint64_t in, std::uint64_t n_tok) { return in % 256 != 0 || n_tok > 2 ? 8 : 16; }

bool keel_gpu_has_tensor_ops() { return tensor_ops_forced; }
void keel_gpu_set_tensor_ops_for_testing(bool on) { tensor_ops_forced = on; }

void keel_gpu_note_tensor_fallback() {
    // Static, so the notice appears once per process however many products fall back.
    static bool said = false;
    if (said) return;
    said = true;
    std::fputs("keel: accelerated Metal prefill matmul unavailable; falling back to legacy kernel\n", stderr);
}

// Sets only the argument block in slot 0. Weights, activations and output must already be bound to
// slots 1, 2 and 3 when this is called, since it ends with the dispatch.
bool keel_gpu_encode_mul_mv_ext(gpu::CommandBuffer& cb, const char* name_prefix, std::uint32_t r, int nxpsg,
                                const keel_gpu_args_mul_mv_ext& args, std::uint64_t out_dim, std::uint64_t n_tok, const char* label) {
    const std::string name = std::string(name_prefix) + std::to_string(r);
    const gpu::Pipeline* pipeline = keel_gpu_get_mul_mv_ext_pipeline(name.c_str(), nxpsg);
    if (pipeline == nullptr) return false;
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    // The row grouping follows nxpsg and must match the specialised pipeline. With 1000 outputs, 7
    // tokens, r 4 and nxpsg 8 the grid is 125 by 2.
    const std::uint64_t rows_per_group = nxpsg == 16 ? 4 : 8;
    cb.dispatch(*pipeline, {static_cast<std::uint32_t>(ceil_div(out_dim, rows_per_group)), static_cast<std::uint32_t>(ceil_div(n_tok, r)), 1},
                label);
    return true;
}

int keel_gpu_matmul_q8_0_legacy_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                                       std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t n_tok, std::uint32_t mode) {
    if (!keel_gpu_encode_ready()) return 0;
    // Rows consist of whole 32-value blocks, so other widths have no row size. Zero passes this
    // remainder test and is refused on the next line.
    if (in % 32 != 0 || in > u32_limit || out_dim > u32_limit || n_tok > u32_limit) return 0;
    if (in == 0 || out_dim == 0 || n_tok == 0 || out == nullptr || x == nullptr) return 0;
    if (!keel_gpu_tensors_hold({{x, {in, 4, n_tok}}, {out, {out_dim, n_tok, 4}}})) {
        return keel_gpu_undersized("Q8_0 tensor matmul", "activation buffers");
    }
    const std::uint64_t row_bytes = in / 32 * q8_block_bytes;
    std::uint64_t weight_bytes = 0;
    // The byte count is multiplied with an overflow check first, since a wrapped product could
    // look small enough to pass the range test.
    if (!keel_gpu_checked_product({row_bytes, out_dim}, &weight_bytes) || !keel_gpu_model_range_fits(model_size, weight_offset, weight_bytes)) {
        std::fputs("keel: Metal Q8_0 tensor matmul range is outside the mapped model\n", stderr);
        return 0;
    }
    keel_gpu_window w;
    // Bit 0x100 of mode picks the general model wrapper; without it the decode wrapper is used,
    // which is also given the token count.
    if ((mode & 0x100u) != 0) {
        w.buffer = keel_gpu_wrap_model_range(model_map, model_size, weight_offset, weight_bytes, &w.offset);
    } else {
        w.buffer = keel_gpu_wrap_q8_decode_model_range(model_map, model_size, weight_offset, weight_bytes, static_cast<std::uint32_t>(n_tok),
                                                       &w.offset);
    }
    if (w.buffer == nullptr) return 0;
    const base::Switches& s = base::switches();
    if (n_tok == 1) {
        // This test decides only whether the fallback notice is printed; the matrix-vector kernel
        // below runs either way. Bit 0 of mode or the switch makes the request, and the opposing
        // switch overrides both.
        const bool decode_tensor = keel_gpu_has_tensor_ops() && !quality() && ((mode & 1u) != 0 || s.keel_gpu_q8_decode_mpp) &&
                                   !s.keel_gpu_no_q8_decode_mpp && in % 64 == 0 && out_dim % 64 == 0;
        // This backend has no tensor-unit kernels: the request falls back.
        if (decode_tensor) keel_gpu_note_tensor_fallback();
        return keel_gpu_encode_on_current("Q8_0 tensor matvec", [&](gpu::CommandBuffer& cb) {
            return keel_gpu_encode_q8_0_matvec(cb, w, x, 0, out, in, out_dim, row_bytes, true, "Q8_0 tensor matvec");
        });
    }
    // Small batches whose width is not a multiple of 128 skip this branch and use the tiles.
    if (in % 128 == 0 && n_tok <= ext_max_tokens()) {
        const std::uint32_t r = keel_gpu_mv_ext_r1ptg(n_tok);
        // n_tok is at least 2 here, for which the helper gives 2 to 5; anything else would name no
        // kernel of this family.
        if (r < 2 || r > 5) return 0;
        const keel_gpu_args_mul_mv_ext args = keel_gpu_mul_mv_ext_args(in, out_dim, n_tok, q8_block_bytes, row_bytes);
        return keel_gpu_encode_on_current("Q8_0 tensor mul_mv_ext", [&](gpu::CommandBuffer& cb) {
            // Bound first because the call below dispatches as soon as it has set the arguments.
            cb.bind_buffer(1, w.buffer, w.offset);
            keel_gpu_bind_tensor(cb, 2, x);
            keel_gpu_bind_tensor(cb, 3, out);
            return keel_gpu_encode_mul_mv_ext(cb, "kernel_mul_mv_ext_q8_0_f32_r1_", r, keel_gpu_mv_ext_nxpsg(in, n_tok), args, out_dim, n_tok,
                                              "Q8_0 tensor mul_mv_ext");
        });
    }
    // As with one token, this only prints the notice, and the same tiled kernel follows.
    if (out_dim % 64 == 0 && in % 64 == 0 && n_tok % 32 == 0 && keel_gpu_has_tensor_ops() && !quality()) keel_gpu_note_tensor_fallback();
    return keel_gpu_encode_on_current("Q8_0 tensor matmul", [&](gpu::CommandBuffer& cb) {
        return encode_tiles(cb, "kernel_mul_mm_q8_0_f32", w, x, out, in, out_dim, n_tok, row_bytes, false, "Q8_0 tensor matmul");
    });
}

int keel_gpu_matmul_q8_0_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                                std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t n_tok) {
    // Mode 0 leaves both mode bits clear: the weights go through the decode wrapper, and only the
    // switch can request the tensor path.
    const auto product = [&] { return keel_gpu_matmul_q8_0_legacy_tensor(out, model_map, model_size, weight_offset, in, out_dim, x, n_tok, 0); };
    const base::Switches& s = base::switches();
    // Timing covers products of more than 8 tokens, and only with the switch on; the others go
    // straight through without touching the batch.
    if (n_tok <= 8 || keel_gpu_word_switch("KEEL_METAL_Q8_PREFILL_PROFILE", base::textOf(s.keel_gpu_q8_prefill_profile)) <= 0) return product();
    char label[128];
    std::snprintf(label, sizeof label, "q8 weight_off=%llu in=%llu out=%llu tok=%llu", static_cast<unsigned long long>(weight_offset),
                  static_cast<unsigned long long>(in), static_cast<unsigned long long>(out_dim), static_cast<unsigned long long>(n_tok));
    const char* filter = base::textOf(s.keel_gpu_q8_prefill_profile_filter);
    // The filter is a plain substring of the label, so "tok=32" also matches "tok=320". A null or
    // empty filter lets every product be timed.
    if (filter != nullptr && *filter != '\0' && std::strstr(label, filter) == nullptr) return product();
    // The product alone between two clock readings: the open batch's earlier
    // work is finished first and its own batch after, then a batch is open again.
    const bool had_batch = keel_gpu_commands_active() != 0;
    // Closing and reopening the batch keeps earlier work out of the measured interval. If either
    // step fails, the product is not run.
    if (had_batch && (keel_gpu_end_commands() == 0 || keel_gpu_begin_commands() == 0)) return 0;
    const double start = keel_gpu_now_ms();
    const int done = product();
    // The product's batch has to end before the clock is read again, or the time would cover
    // little more than its encoding.
    if (had_batch && keel_gpu_end_commands() == 0) return 0;
    std::fprintf(stderr, "keel: Metal Q8_0 prefill profile %s in=%llu out=%llu tok=%llu %.3f ms\n", label, static_cast<unsigned long long>(in),
                 static_cast<unsigned long long>(out_dim), static_cast<unsigned long long>(n_tok), keel_gpu_now_ms() - start);
    // The caller came in with an open batch and goes on encoding into it, so one is opened again
    // before returning.
    if (had_batch && keel_gpu_begin_commands() == 0) return 0;
    return done;
}

int keel_gpu_matmul_q8_0_pair_tensor(keel_gpu_tensor out_a, keel_gpu_tensor out_b, const void* model_map, std::uint64_t model_size,
                                     std::uint64_t offset_a, std::uint64_t offset_b, std::uint64_t in, std::uint64_t out_a_dim,
                                     std::uint64_t out_b_dim, keel_gpu_tensor x, std::uint64_t n_tok) {
    if (!keel_gpu_encode_ready()) return 0;
    // The paired kernel takes one vector, so any token count but 1 is refused and has to go
    // through the ordinary product.
    if (out_a == nullptr || out_b == nullptr || x == nullptr || out_a_dim == 0 || out_b_dim == 0 || n_tok != 1) return 0;
    if (in == 0 || in % 32 != 0 || in > u32_limit || out_a_dim > u32_limit || out_b_dim > u32_limit) return 0;
    if (!keel_gpu_tensors_hold({{x, {in, 4}}, {out_a, {out_a_dim, 4}}, {out_b, {out_b_dim, 4}}})) {
        return keel_gpu_undersized("paired Q8_0 matvec", "activation buffers");
    }
    const std::uint64_t row_bytes = in / 32 * q8_block_bytes;
    const std::uint64_t bytes_a = row_bytes * out_a_dim;
    const std::uint64_t bytes_b = row_bytes * out_b_dim;
    if (!keel_gpu_model_range_fits(model_size, offset_a, bytes_a) || !keel_gpu_model_range_fits(model_size, offset_b, bytes_b)) {
        std::fputs("keel: Metal paired Q8_0 matvec range is outside the mapped model\n", stderr);
        return 0;
    }
    keel_gpu_window wa, wb;
    wa.buffer = keel_gpu_wrap_model_range(model_map, model_size, offset_a, bytes_a, &wa.offset);
    wb.buffer = keel_gpu_wrap_model_range(model_map, model_size, offset_b, bytes_b, &wb.offset);
    if (wa.buffer == nullptr || wb.buffer == nullptr) return 0;
    keel_gpu_mv_dispatch d{};
    keel_gpu_make_q8_0_mv_dispatch(&d);
    const int nsg = q8_nsg(out_a_dim, d);
    // One pipeline serves both matrices and is specialised for one simdgroup count. Outputs of
    // 70,000 and 4096 ask for 8 and the configured count, so the pair is refused unless that count
    // is 8 too.
    if (q8_nsg(out_b_dim, d) != nsg) return 0;
    const gpu::Pipeline* pipeline = keel_gpu_get_mul_mv_pipeline("kernel_mul_mv_q8_0_f32_pair", nsg);
    if (pipeline == nullptr) return 0;
    // The row count is fixed at 2 to suit the paired kernel, whatever the row setting in the
    // record says; the grid below divides by the same 2.
    const keel_gpu_args_mul_mv args_a = keel_gpu_mul_mv_args(in, out_a_dim, 1, q8_block_bytes, row_bytes, 2);
    const keel_gpu_args_mul_mv args_b = keel_gpu_mul_mv_args(in, out_b_dim, 1, q8_block_bytes, row_bytes, 2);
    return keel_gpu_encode_on_current("paired Q8_0 matvec", [&](gpu::CommandBuffer& cb) {
        if (!cb.set_bytes(0, &args_a, sizeof args_a) || !cb.set_bytes(1, &args_b, sizeof args_b)) return false;
        cb.bind_buffer(2, wa.buffer, wa.offset);
        cb.bind_buffer(3, wb.buffer, wb.offset);
        keel_gpu_bind_tensor(cb, 4, x);
        keel_gpu_bind_tensor(cb, 5, out_a);
        keel_gpu_bind_tensor(cb, 6, out_b);
        // The grid is sized for the longer output: 4096 and 1000 rows give 2048 groups. Each
        // argument block carries its own row count, which tells the kernel where the shorter
        // output ends.
        cb.dispatch(*pipeline, {static_cast<std::uint32_t>(ceil_div(std::max(out_a_dim, out_b_dim), 2)), 1, 1}, "paired Q8_0 matvec");
        return true;
    });
}

int keel_gpu_matmul_q8_0_f16_out_tensor(keel_gpu_tensor, const void*, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                        keel_gpu_tensor, std::uint64_t) {
    return 0;
}
