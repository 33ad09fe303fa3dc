/*
 * Encodes the shared expert's Q8_0 matrix products fused with the steps that follow them: gate and
 * up with the activation into `mid`, and the down projection with the expansion into four residual
 * streams. The public functions are mostly thin wrappers that choose a mode for one of two common
 * bodies, while the multi-token form has a path of its own. Each path checks arguments, tensor
 * sizes and the model range before it asks for a weight window and a pipeline, and encodes last. A
 * return of 0 means the request was refused or could not be encoded.
 */
#include "keel/gpu/keel_gpu_shared_expert.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_hc.h"
#include "keel/gpu/keel_gpu_matmul.h"
#include "keel/gpu/keel_gpu_switches.h"

namespace {

constexpr std::uint64_t u32_limit = 0xffffffffull;
// The two parts of `mode` do not overlap: the low 16 bits say whether gate and up are stored, and
// bit 32 rules out exact views, so both can be combined with a bitwise or.
constexpr std::uint64_t store_gate_up = 1, plain_views = 1ull << 32;

// A Q8_0 block packs 32 values into 34 bytes. For in = 4096 a row is 128 blocks or 4352 bytes, and
// 2048 rows take 8912896. The division comes first, so callers must have checked that `in` is a
// multiple of 32.
std::uint64_t q8_bytes(std::uint64_t in, std::uint64_t out_dim) { return in / 32 * 34 * out_dim; }
// Zero passes; NaN, infinity and negative limits do not.
bool limit_ok(float limit) { return std::isfinite(limit) && limit >= 0.0f; }
void say(const char* line) { std::fputs(line, stderr); }

// Both weights' windows: exact views when asked for and allowed, else the model views.
bool weight_windows(const void* model_map, std::uint64_t model_size, std::uint64_t gate_offset, std::uint64_t up_offset, std::uint64_t bytes,
                    bool exact, keel_gpu_window* gate, keel_gpu_window* up) {
    const char* range = "shared expert fused gate/up range";
    // Both windows have to succeed. If the second fails the whole call fails, and the callers
    // return before anything is encoded.
    if (exact) {
        return keel_gpu_model_exact_window(model_map, model_size, gate_offset, bytes, range, gate) &&
               keel_gpu_model_exact_window(model_map, model_size, up_offset, bytes, range, up);
    }
    return keel_gpu_model_window(model_map, model_size, gate_offset, bytes, range, gate) &&
           keel_gpu_model_window(model_map, model_size, up_offset, bytes, range, up);
}

// The HC record of one token, four streams of out_dim values.
keel_metal_args_dsv4_hc_expand hc_record(std::uint64_t out_dim, bool add) {
    // Fields not set below stay zero. The strides are in bytes of F32: with out_dim 4096 one
    // stream is 16384 bytes and the four streams of a token are 65536.
    keel_metal_args_dsv4_hc_expand a{};
    a.n_embd = static_cast<std::int64_t>(out_dim);
    a.n_hc = 4;
    a.n_tokens = 1;
    a.nb_block0 = a.nb_add0 = a.nb_res0 = a.nb_post0 = a.nb_comb0 = a.nb0 = 4;
    a.nb_block1 = a.nb_add1 = a.nb_res1 = a.nb1 = out_dim * 4;
    a.nb_res2 = a.nb2 = out_dim * 16;
    // These strides match the 96-byte split record: four post weights from byte 16, then from byte
    // 32 a 4 by 4 matrix whose rows are 16 bytes apart, ending at 96.
    a.nb_post1 = 96;
    a.nb_comb1 = 16;
    a.nb_comb2 = 96;
    a.has_add = add ? 1 : 0;
    return a;
}

// The fused projection + expand; `routed` null for the plain form.
int q8_hc_expand(keel_gpu_tensor dst, keel_gpu_tensor block_out, const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset,
                 std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x, keel_gpu_tensor routed, keel_gpu_tensor residual,
                 keel_gpu_tensor hc_split, std::uint32_t n_embd, std::uint32_t n_hc, bool add) {
    const char* operation = add ? "shared-down HC fusion" : "Q8 HC fusion";
    if (!keel_gpu_encode_ready()) return 0;
    if (dst == nullptr || block_out == nullptr || x == nullptr || residual == nullptr || hc_split == nullptr || model_map == nullptr) return 0;
    // The stream count is fixed at 4 because the record and the size checks below are written for
    // it. Requiring n_embd to equal out_dim also keeps out_dim within 32 bits, which the dispatch
    // cast relies on.
    if ((add && routed == nullptr) || n_embd == 0 || n_hc != 4 || in == 0 || in % 32 != 0 || in > u32_limit || n_embd != out_dim) return 0;
    const std::uint64_t bytes = q8_bytes(in, out_dim);
    if (!keel_gpu_model_range_fits(model_size, weight_offset, bytes)) {
        std::fprintf(stderr, "keel: Metal %s weight range is outside the mapped model\n", operation);
        return 0;
    }
    // The residual and the destination hold four streams, hence 16 bytes per output value where
    // the block output has 4. `routed` is checked apart, as it is null in the plain form.
    if (!keel_gpu_tensors_hold({{x, {in, 4}}, {block_out, {out_dim, 4}}, {residual, {out_dim, 16}}, {dst, {out_dim, 16}}, {hc_split, {96}}}) ||
        (add && !keel_gpu_tensor_holds(routed, out_dim * 4))) {
        return keel_gpu_undersized(operation);
    }
    keel_gpu_window w;
    if (!keel_gpu_model_window(model_map, model_size, weight_offset, bytes, add ? "shared-down HC fusion weight range" : "Q8 HC fusion weight range",
                               &w)) {
        return 0;
    }
    keel_gpu_mv_dispatch d{};
    keel_gpu_make_q8_0_mv_dispatch(&d);
    // Only the nsg value of the dispatch description is used here. The rows per threadgroup are
    // fixed at 2, in the arguments as well as in the group count, and the two must stay equal.
    const gpu::Pipeline* pipeline =
        keel_gpu_get_mul_mv_pipeline(add ? "kernel_dsv4_shared_down_hc_expand4_q8_0" : "kernel_dsv4_q8_hc_expand4_q8_0", d.nsg);
    if (pipeline == nullptr) return 0;
    const keel_gpu_args_mul_mv mv = keel_gpu_mul_mv_args(in, out_dim, 1, 34, in / 32 * 34, 2);
    const keel_metal_args_dsv4_hc_expand hc = hc_record(out_dim, add);
    const char* label = add ? "shared-down HC expand fused" : "Q8 HC expand fused";
    return keel_gpu_encode_on_current(label, [&](gpu::CommandBuffer& cb) {
        if (!cb.set_bytes(0, &mv, sizeof mv) || !cb.set_bytes(1, &hc, sizeof hc)) return false;
        cb.bind_buffer(2, w.buffer, w.offset);
        // Slots are counted rather than fixed, since `routed` shifts those after it. With it the
        // residual is at 6, the split at 7 and 8 and the destination at 9; without it each comes
        // one slot earlier.
        std::uint32_t at = 3;
        keel_gpu_bind_tensor(cb, at++, x);
        keel_gpu_bind_tensor(cb, at++, block_out);
        if (add) keel_gpu_bind_tensor(cb, at++, routed);
        keel_gpu_bind_tensor(cb, at++, residual);
        // The same split tensor is bound twice, at its post weights and at its matrix. The first
        // 16 bytes are not used by this step.
        keel_gpu_bind_tensor(cb, at++, hc_split, 16);
        keel_gpu_bind_tensor(cb, at++, hc_split, 32);
        keel_gpu_bind_tensor(cb, at, dst);
        // Rounding up covers an odd last row: out_dim 5 needs 3 groups of two.
        cb.dispatch(*pipeline, {static_cast<std::uint32_t>((out_dim + 1) / 2), 1, 1}, label);
        return true;
    });
}

}  // namespace

// The common body of the single-token forms. `mode` decides whether gate and up are written beside
// `mid` and whether exact weight views may be used; missing tensors and bad dimensions return 0
// without a line.
int keel_gpu_shared_gate_up_swiglu_q8_0_impl(keel_gpu_tensor gate, keel_gpu_tensor up, keel_gpu_tensor mid, const void* model_map,
                                             std::uint64_t model_size, std::uint64_t gate_offset, std::uint64_t up_offset, std::uint64_t in,
                                             float limit, std::uint64_t out_dim, keel_gpu_tensor x, std::uint64_t mode) {
    if (!keel_gpu_encode_ready()) return 0;
    // Masking drops the view bit, so store_gate_up | plain_views still counts as storing, while
    // plain_views alone leaves 0 and selects the mid-only kernels.
    const bool stores = (mode & 0xffff) == store_gate_up;
    if (model_map == nullptr || mid == nullptr || x == nullptr || (stores && (gate == nullptr || up == nullptr))) return 0;
    if (in == 0 || in % 32 != 0 || in > u32_limit || out_dim == 0 || out_dim > u32_limit || !limit_ok(limit)) return 0;
    if (!keel_gpu_tensors_hold({{x, {in, 4}}, {mid, {out_dim, 4}}}) ||
        (stores && !keel_gpu_tensors_hold({{gate, {out_dim, 4}}, {up, {out_dim, 4}}}))) {
        return keel_gpu_undersized("shared expert fused gate/up", "activation buffers");
    }
    const std::uint64_t bytes = q8_bytes(in, out_dim);
    if (!keel_gpu_model_range_fits(model_size, gate_offset, bytes) || !keel_gpu_model_range_fits(model_size, up_offset, bytes)) {
        say("keel: Metal shared expert fused gate/up range is outside the mapped model\n");
        return 0;
    }
    const base::Switches& s = base::switches();
    // Exact views need three things: a mode that allows them, the switch that enables them, and
    // the opposing switch left off. The opposing switch wins when both are set.
    const bool exact = (mode & plain_views) == 0 && s.keel_gpu_q8_decode_exact_views && !s.keel_gpu_no_q8_decode_exact_views;
    keel_gpu_window gw, uw;
    if (!weight_windows(model_map, model_size, gate_offset, up_offset, bytes, exact, &gw, &uw)) return 0;
    keel_gpu_mv_dispatch d{};
    keel_gpu_make_q8_0_mv_dispatch(&d);
    // The kernel variant must agree with d.rows, which also goes into the arguments and the group
    // count. The _r4 kernels are taken for exactly 4 rows.
    const bool four = d.rows == 4;
    const char* kernel = stores ? (four ? "kernel_dsv4_shared_gate_up_swiglu_q8_0_r4" : "kernel_dsv4_shared_gate_up_swiglu_q8_0")
                                : (four ? "kernel_dsv4_shared_mid_swiglu_q8_0_r4" : "kernel_dsv4_shared_mid_swiglu_q8_0");
    const gpu::Pipeline* pipeline = keel_gpu_get_mul_mv_pipeline(kernel, d.nsg);
    if (pipeline == nullptr) return 0;
    const keel_gpu_args_mul_mv args = keel_gpu_mul_mv_args(in, out_dim, 1, 34, in / 32 * 34, d.rows);
    const char* label = stores ? "shared expert fused gate/up" : "shared expert fused mid";
    return keel_gpu_encode_on_current(label, [&](gpu::CommandBuffer& cb) {
        if (!cb.set_bytes(0, &args, sizeof args) || !cb.set_bytes(7, &limit, sizeof limit)) return false;
        cb.bind_buffer(1, gw.buffer, gw.offset);
        cb.bind_buffer(2, uw.buffer, uw.offset);
        keel_gpu_bind_tensor(cb, 3, x);
        // Gate and up may be null in the mid-only form, so `mid` fills their slots as well and no
        // missing tensor is bound.
        keel_gpu_bind_tensor(cb, 4, stores ? gate : mid);
        keel_gpu_bind_tensor(cb, 5, stores ? up : mid);
        keel_gpu_bind_tensor(cb, 6, mid);
        // The last group may be partly filled: 2050 outputs at 4 rows per group take 513 groups.
        cb.dispatch(*pipeline, {static_cast<std::uint32_t>((out_dim + d.rows - 1) / d.rows), 1, 1}, label);
        return true;
    });
}

// The storing form that leaves exact views to the switches.
int keel_gpu_shared_gate_up_swiglu_q8_0_tensor(keel_gpu_tensor gate, keel_gpu_tensor up, keel_gpu_tensor mid, const void* model_map,
                                               std::uint64_t model_size, std::uint64_t gate_offset, std::uint64_t up_offset,
                                               std::uint64_t in, float limit, std::uint64_t out_dim, keel_gpu_tensor x) {
    return keel_gpu_shared_gate_up_swiglu_q8_0_impl(gate, up, mid, model_map, model_size, gate_offset, up_offset, in, limit, out_dim, x,
                                                    store_gate_up);
}

// Also stores gate and up, but stays on the model views whatever the switches say.
int keel_gpu_shared_gate_up_swiglu_q8_0_model_view_tensor(keel_gpu_tensor gate, keel_gpu_tensor up, keel_gpu_tensor mid,
                                                          const void* model_map, std::uint64_t model_size, std::uint64_t gate_offset,
                                                          std::uint64_t up_offset, std::uint64_t in, float limit, std::uint64_t out_dim,
                                                          keel_gpu_tensor x) {
    return keel_gpu_shared_gate_up_swiglu_q8_0_impl(gate, up, mid, model_map, model_size, gate_offset, up_offset, in, limit, out_dim, x,
                                                    store_gate_up | plain_views);
}

// Gate and up are passed as null, which the common body accepts only because this mode does not
// store them. `limit` comes last here, unlike in the other forms.
int keel_gpu_shared_mid_swiglu_q8_0_tensor(keel_gpu_tensor mid, const void* model_map, std::uint64_t model_size, std::uint64_t gate_offset,
                                           std::uint64_t up_offset, std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x, float limit) {
    return keel_gpu_shared_gate_up_swiglu_q8_0_impl(nullptr, nullptr, mid, model_map, model_size, gate_offset, up_offset, in, limit, out_dim,
                                                    x, plain_views);
}

// The batched form: one dispatch path handles several tokens and always stores gate, up and `mid`.
// It uses the model views throughout, except when a single token is handed on.
int keel_gpu_shared_gate_up_swiglu_q8_0_rows_tensor(keel_gpu_tensor gate, keel_gpu_tensor up, keel_gpu_tensor mid, const void* model_map,
                                                    std::uint64_t model_size, std::uint64_t gate_offset, std::uint64_t up_offset,
                                                    std::uint64_t in, float limit, std::uint64_t out_dim, keel_gpu_tensor x,
                                                    std::uint64_t n_tok) {
    // A single token takes the storing form, where `in` need only be a multiple of 32 and exact
    // views are possible. The checks below therefore see either no tokens, which they refuse, or
    // at least two.
    if (n_tok == 1) return keel_gpu_shared_gate_up_swiglu_q8_0_tensor(gate, up, mid, model_map, model_size, gate_offset, up_offset, in, limit, out_dim, x);
    if (!keel_gpu_encode_ready()) return 0;
    if (gate == nullptr || up == nullptr || mid == nullptr || x == nullptr || model_map == nullptr) return 0;
    const std::uint64_t max_tokens = keel_gpu_text_u64(base::textOf(base::switches().keel_gpu_q8_mv_ext_max_tokens), 16, 2, 128);
    // Rows must be whole groups of four Q8_0 blocks here, so in = 4096 passes and 4128 does not,
    // though the single-token form takes both. A batch above the token limit is refused without a
    // line.
    if (in == 0 || in % 128 != 0 || in > u32_limit || n_tok == 0 || out_dim == 0 || out_dim > u32_limit || n_tok > max_tokens || !limit_ok(limit)) {
        return 0;
    }
    // Each output needs out_dim floats per token: 2048 outputs for 8 tokens are 65536 bytes.
    if (!keel_gpu_tensors_hold({{x, {in, 4, n_tok}}, {gate, {out_dim, n_tok, 4}}, {up, {out_dim, n_tok, 4}}, {mid, {out_dim, n_tok, 4}}})) {
        return keel_gpu_undersized("fused Q8_0 gate/up rows", "activation buffers");
    }
    const std::uint64_t bytes = q8_bytes(in, out_dim);
    if (!keel_gpu_model_range_fits(model_size, gate_offset, bytes) || !keel_gpu_model_range_fits(model_size, up_offset, bytes)) {
        say("keel: Metal fused Q8_0 gate/up rows range is outside the mapped model\n");
        return 0;
    }
    keel_gpu_window gw, uw;
    if (!weight_windows(model_map, model_size, gate_offset, up_offset, bytes, false, &gw, &uw)) return 0;
    // This value completes the kernel name begun below, and only 2 to 5 are accepted. It is
    // checked before encoding so that no other name is asked for.
    const std::uint32_t r = keel_gpu_mv_ext_r1ptg(n_tok);
    if (r < 2 || r > 5) return 0;
    const keel_gpu_args_mul_mv_ext args = keel_gpu_mul_mv_ext_args(in, out_dim, n_tok, 34, in / 32 * 34);
    return keel_gpu_encode_on_current("fused Q8_0 gate/up rows", [&](gpu::CommandBuffer& cb) {
        // The limit sits in slot 7 as in the single-token form, and slots 1 to 6 carry the same
        // weights and tensors, `mid` included.
        if (!cb.set_bytes(7, &limit, sizeof limit)) return false;
        cb.bind_buffer(1, gw.buffer, gw.offset);
        cb.bind_buffer(2, uw.buffer, uw.offset);
        keel_gpu_bind_tensor(cb, 3, x);
        keel_gpu_bind_tensor(cb, 4, gate);
        keel_gpu_bind_tensor(cb, 5, up);
        keel_gpu_bind_tensor(cb, 6, mid);
        return keel_gpu_encode_mul_mv_ext(cb, "kernel_mul_mv_ext_q8_0_pair_swiglu_f32_r1_", r, keel_gpu_mv_ext_nxpsg(in, n_tok), args, out_dim,
                                          n_tok, "fused Q8_0 gate/up rows");
    });
}

// The down projection of `shared_mid` with `routed_out` as the extra addend. `shared_out` is the
// block output and must be present too, even though the expanded streams go to `dst`.
int keel_gpu_shared_down_hc_expand_q8_0_tensor(keel_gpu_tensor dst, keel_gpu_tensor shared_out, const void* model_map,
                                               std::uint64_t model_size, std::uint64_t weight_offset, std::uint64_t in,
                                               std::uint64_t out_dim, keel_gpu_tensor shared_mid, keel_gpu_tensor routed_out,
                                               keel_gpu_tensor residual, keel_gpu_tensor hc_split, std::uint32_t n_embd, std::uint32_t n_hc) {
    return q8_hc_expand(dst, shared_out, model_map, model_size, weight_offset, in, out_dim, shared_mid, routed_out, residual, hc_split, n_embd,
                        n_hc, true);
}

// Takes the same path without a routed tensor: the null and the false go together, giving has_add
// 0 and the kernel with one slot fewer.
int keel_gpu_matmul_q8_0_hc_expand_tensor(keel_gpu_tensor dst, keel_gpu_tensor block_out, const void* model_map, std::uint64_t model_size,
                                          std::uint64_t weight_offset, std::uint64_t in, std::uint64_t out_dim, keel_gpu_tensor x,
                                          keel_gpu_tensor residual, keel_gpu_tensor hc_split, std::uint32_t n_embd, std::uint32_t n_hc) {
    return q8_hc_expand(dst, block_out, model_map, model_size, weight_offset, in, out_dim, x, nullptr, residual, hc_split, n_embd, n_hc, false);
}
