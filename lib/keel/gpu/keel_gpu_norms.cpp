/*
 * Encodes RMS normalisation kernels onto the current command buffer, in plain, weighted,
 * add-then-norm, paired q/kv, per-head and norm-then-project forms. The entry points follow one
 * path: reject unusable shapes, check that the tensors and the model's weight range are large
 * enough, fill an argument record, then bind and dispatch. Weights are read straight from the
 * mapped model through a buffer window. The final function can fuse the norm with a matrix
 * product, and falls back to the separate plain norm and product when the fused kernels do not
 * apply.
 */
#include "keel/gpu/keel_gpu_norms.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/switches.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_matmul.h"
#include "keel/gpu/keel_gpu_matmul_variants.h"

namespace {

// The norm kernels' record.
struct NormArgs {
    std::int32_t ne00, ne00_t;
    std::uint64_t nb1, nb2, nb3;
    float eps;
    std::int32_t nef1[3], nef2[3], nef3[3];
    std::uint64_t nbf1[3], nbf2[3], nbf3[3];
};
// The record is passed to the kernel as raw bytes, so its layout is fixed: 8 bytes of counts, 24
// of strides, 4 of eps and 36 of factor counts put nbf1 at 72, and nine 8-byte strides end it at
// 144. Reordering or resizing a field breaks that match.
static_assert(sizeof(NormArgs) == 144 && offsetof(NormArgs, nbf1) == 72);

struct QkvArgs {
    std::int32_t q_n, q_n4, kv_n, kv_n4;
    std::uint64_t q_row_stride, kv_row_stride;
    float eps;
    // Fills the last 4 bytes explicitly, so the 40 bytes sent to the kernel hold no uninitialised
    // padding.
    std::int32_t pad;
};
static_assert(sizeof(QkvArgs) == 40);

// The one output width the fused projection accepts; hc_fused_wanted turns other widths away,
// which lets the fused path size its buffers with this constant.
constexpr std::uint32_t hc_outputs = 24;

// The record of `rows` contiguous rows of n values.
NormArgs rows_args(std::uint32_t n, std::uint32_t rows, float eps) {
    // The 4ull factor makes the byte arithmetic 64-bit, so large n and row counts do not wrap. For
    // n = 4096 and 4 rows, row is 16384 and nb2 and nb3 are 65536.
    const std::uint64_t row = 4ull * n;
    NormArgs a{};
    a.ne00 = static_cast<std::int32_t>(n);
    // The width in groups of four values; callers reject an n that is not a multiple of 4,
    // otherwise the remainder would be lost here.
    a.ne00_t = static_cast<std::int32_t>(n / 4);
    a.nb1 = row;
    a.nb2 = a.nb3 = row * rows;
    a.eps = eps;
    // Entry 0 carries the row count, while entries 1 and 2 describe a single row, which matches a
    // weight window holding just n values for all the rows.
    a.nef1[0] = static_cast<std::int32_t>(rows), a.nef1[1] = a.nef1[2] = 1;
    for (int i = 0; i < 3; ++i) a.nef2[i] = a.nef3[i] = 1, a.nbf1[i] = row;
    a.nbf2[0] = a.nbf3[0] = row * rows;
    a.nbf2[1] = a.nbf2[2] = a.nbf3[1] = a.nbf3[2] = row;
    return a;
}

void say(const char* operation, const char* what) { std::fprintf(stderr, "keel: Metal %s %s\n", operation, what); }

// The weight window of n F32 values: exact for one row of at most 262,144
// values when asked for; false after the range line.
bool norm_weight(const void* model_map, std::uint64_t model_size, std::uint64_t offset, std::uint32_t n, std::uint32_t rows,
                 const char* operation, const char* range_what, keel_gpu_window* w) {
    const std::uint64_t bytes = 4ull * n;
    // The range is checked before any window is made, so a bad offset is reported under the
    // operation's name and never reaches the window calls.
    if (!keel_gpu_model_range_fits(model_size, offset, bytes)) {
        say(operation, range_what);
        return false;
    }
    // The exact window needs the enabling switch on and the disabling switch off, so the disabling
    // one wins when both are set. The size limit of 0x40000 values equals 1 MiB of F32 data.
    const base::Switches& s = base::switches();
    const std::string range = std::string(operation) + " range";
    if (rows == 1 && n <= 0x40000 && s.keel_gpu_decode_norm_exact_views && !s.keel_gpu_no_decode_norm_exact_views) {
        return keel_gpu_model_exact_window(model_map, model_size, offset, bytes, range.c_str(), w);
    }
    return keel_gpu_model_window(model_map, model_size, offset, bytes, range.c_str(), w);
}

// Binds in at 1, the factor at 2, in again at 3, out at 4 and dispatches a row per group.
bool encode_rows(gpu::CommandBuffer& cb, const char* kernel, const NormArgs& args, keel_gpu_tensor in, const keel_gpu_window* weight,
                 keel_gpu_tensor out, std::array<std::uint32_t, 3> grid, const char* label) {
    // A missing pipeline or rejected argument bytes return false before any tensor is bound or any
    // work dispatched.
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline(kernel);
    if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
    keel_gpu_bind_tensor(cb, 1, in);
    if (weight != nullptr) {
        cb.bind_buffer(2, weight->buffer, weight->offset);
    } else {
        // The plain kernel has no factor, so the input fills slot 2 and the slot numbering stays
        // the same for both kernels.
        keel_gpu_bind_tensor(cb, 2, in);
    }
    keel_gpu_bind_tensor(cb, 3, in);
    keel_gpu_bind_tensor(cb, 4, out);
    cb.dispatch(*pipeline, grid, label);
    return true;
}

// Whether the fused projection applies; `forced` when the enabling switch asked for it.
bool hc_fused_wanted(std::uint32_t n_in, std::uint32_t n_out, int rows, bool* forced) {
    const base::Switches& s = base::switches();
    *forced = s.keel_gpu_hc_rms_scale_proj && !s.keel_gpu_no_m3_hc_rms_scale_proj;
    // These shape limits hold even when the path is forced: 8 rows are refused, while 9 rows of
    // width 16384 with 24 outputs go on to the device test. `forced` is written before this
    // return, so the caller can read it either way.
    if (rows <= 8 || (n_in != 28672 && n_in != 16384) || n_out != hc_outputs || s.keel_gpu_no_m3_hc_rms_scale_proj) return false;
    return *forced || std::string(keel_gpu_device_name()).find("M3") != std::string::npos;
}

}  // namespace

int keel_gpu_rms_norm_plain_rows_tensor(keel_gpu_tensor out, keel_gpu_tensor in, std::uint32_t n, std::uint32_t rows, float eps) {
    if (!keel_gpu_encode_ready()) return 0;
    if (out == nullptr || in == nullptr || n == 0 || n % 4 != 0 || rows == 0) return 0;
    // Each list multiplies out to a byte count: 4 bytes per value times n times rows, so 4 rows of
    // 4096 values need 65536 bytes in each tensor.
    if (!keel_gpu_tensors_hold({{out, {4, n, rows}}, {in, {4, n, rows}}})) return keel_gpu_undersized("plain RMS norm", "activation buffers");
    const NormArgs args = rows_args(n, rows, eps);
    return keel_gpu_encode_on_current("plain RMS norm", [&](gpu::CommandBuffer& cb) {
        return encode_rows(cb, "kernel_rms_norm_f32_4", args, in, nullptr, out, {rows, 1, 1}, "plain RMS norm");
    });
}

int keel_gpu_rms_norm_plain_tensor(keel_gpu_tensor out, keel_gpu_tensor in, std::uint32_t n, float eps) {
    // One row through the rows version, which keeps the checks in one place.
    return keel_gpu_rms_norm_plain_rows_tensor(out, in, n, 1, eps);
}

int keel_gpu_rms_norm_weight_rows_tensor(keel_gpu_tensor out, keel_gpu_tensor in, const void* model_map, std::uint64_t model_size,
                                         std::uint64_t weight_offset, std::uint32_t n, std::uint32_t rows, float eps) {
    if (!keel_gpu_encode_ready()) return 0;
    if (out == nullptr || in == nullptr || n == 0 || n % 4 != 0 || rows == 0) return 0;
    if (!keel_gpu_tensors_hold({{out, {4, n, rows}}, {in, {4, n, rows}}})) return keel_gpu_undersized("weighted RMS norm", "activation buffers");
    keel_gpu_window w;
    // The weight is n values long whatever the row count, so every row is scaled by the same
    // vector.
    if (!norm_weight(model_map, model_size, weight_offset, n, rows, "weighted RMS norm", "range is outside the mapped model", &w)) return 0;
    const NormArgs args = rows_args(n, rows, eps);
    return keel_gpu_encode_on_current("weighted RMS norm", [&](gpu::CommandBuffer& cb) {
        return encode_rows(cb, "kernel_rms_norm_mul_f32_4", args, in, &w, out, {rows, 1, 1}, "weighted RMS norm");
    });
}

int keel_gpu_rms_norm_weight_tensor(keel_gpu_tensor out, keel_gpu_tensor in, const void* model_map, std::uint64_t model_size,
                                    std::uint64_t weight_offset, std::uint32_t n, float eps) {
    // Passing a row count of 1 is also what makes the exact weight window possible in norm_weight.
    return keel_gpu_rms_norm_weight_rows_tensor(out, in, model_map, model_size, weight_offset, n, 1, eps);
}

int keel_gpu_add_rms_norm_weight_tensor(keel_gpu_tensor norm_out, keel_gpu_tensor sum_out, keel_gpu_tensor a, keel_gpu_tensor b,
                                        const void* model_map, std::uint64_t model_size, std::uint64_t weight_offset, std::uint32_t n,
                                        float eps) {
    if (!keel_gpu_encode_ready()) return 0;
    // Both outputs are required: one dispatch produces the sum as well as its weighted norm.
    if (norm_out == nullptr || sum_out == nullptr || a == nullptr || b == nullptr || n == 0 || n % 4 != 0) return 0;
    if (!keel_gpu_tensors_hold({{norm_out, {4, n}}, {sum_out, {4, n}}, {a, {4, n}}, {b, {4, n}}})) {
        return keel_gpu_undersized("add+RMS norm", "activation buffers");
    }
    keel_gpu_window w;
    if (!norm_weight(model_map, model_size, weight_offset, n, 1, "add+RMS norm", "range is outside the mapped model", &w)) return 0;
    NormArgs args = rows_args(n, 1, eps);
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_add_rms_norm_mul_f32_4");
    if (pipeline == nullptr) return 0;
    return keel_gpu_encode_on_current("add+RMS norm", [&](gpu::CommandBuffer& cb) {
        if (!cb.set_bytes(0, &args, sizeof args)) return false;
        // This kernel has its own slot order, with two inputs, the weight, the sum and then the
        // norm, so encode_rows cannot bind it.
        keel_gpu_bind_tensor(cb, 1, a);
        keel_gpu_bind_tensor(cb, 2, b);
        cb.bind_buffer(3, w.buffer, w.offset);
        keel_gpu_bind_tensor(cb, 4, sum_out);
        keel_gpu_bind_tensor(cb, 5, norm_out);
        cb.dispatch(*pipeline, {1, 1, 1}, "add+RMS norm");
        return true;
    });
}

int keel_gpu_dsv4_qkv_rms_norm_rows_tensor(keel_gpu_tensor q_out, keel_gpu_tensor q_in, const void* model_map, std::uint64_t model_size,
                                           std::uint64_t q_weight_offset, std::uint32_t q_n, keel_gpu_tensor kv_out, keel_gpu_tensor kv_in,
                                           float eps, std::uint64_t kv_weight_offset, std::uint32_t kv_n, std::uint32_t rows) {
    constexpr const char* operation = "fused q/kv RMS norm";
    if (!keel_gpu_encode_ready()) return 0;
    if (q_out == nullptr || q_in == nullptr || kv_out == nullptr || kv_in == nullptr || rows == 0) return 0;
    // The two sides may differ in width, but each must be a multiple of 4 because the record
    // stores width / 4 for both. The row count is shared.
    if (q_n == 0 || kv_n == 0 || q_n % 4 != 0 || kv_n % 4 != 0) return 0;
    if (!keel_gpu_tensors_hold({{q_out, {4, q_n, rows}}, {q_in, {4, q_n, rows}}, {kv_out, {4, kv_n, rows}}, {kv_in, {4, kv_n, rows}}})) {
        return keel_gpu_undersized(operation, "activation buffers");
    }
    // Both weight ranges are checked before either window is made, so one bad offset rejects the
    // whole pair.
    if (!keel_gpu_model_range_fits(model_size, q_weight_offset, 4ull * q_n) || !keel_gpu_model_range_fits(model_size, kv_weight_offset, 4ull * kv_n)) {
        say(operation, "weight range is outside the mapped model");
        return 0;
    }
    keel_gpu_window qw, kvw;
    if (!keel_gpu_model_window(model_map, model_size, q_weight_offset, 4ull * q_n, "fused q/kv RMS norm weight range", &qw) ||
        !keel_gpu_model_window(model_map, model_size, kv_weight_offset, 4ull * kv_n, "fused q/kv RMS norm weight range", &kvw)) {
        return 0;
    }
    // Strides are in bytes: widths of 1024 and 512 give row strides of 4096 and 2048.
    const QkvArgs args{static_cast<std::int32_t>(q_n), static_cast<std::int32_t>(q_n / 4), static_cast<std::int32_t>(kv_n),
                       static_cast<std::int32_t>(kv_n / 4), 4ull * q_n, 4ull * kv_n, eps, 0};
    const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_dsv4_qkv_rms_norm_f32_4");
    if (pipeline == nullptr) return 0;
    return keel_gpu_encode_on_current(operation, [&](gpu::CommandBuffer& cb) {
        if (!cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, q_in);
        cb.bind_buffer(2, qw.buffer, qw.offset);
        keel_gpu_bind_tensor(cb, 3, q_out);
        keel_gpu_bind_tensor(cb, 4, kv_in);
        cb.bind_buffer(5, kvw.buffer, kvw.offset);
        keel_gpu_bind_tensor(cb, 6, kv_out);
        // The grid is rows by 2, giving two groups per row, one for each of the two norms.
        cb.dispatch(*pipeline, {rows, 2, 1}, operation);
        return true;
    });
}

// Normalises each head's vector of each token in place: x is bound as both input and output, so
// the values before the norm are not kept.
int keel_gpu_head_rms_norm_tensor(keel_gpu_tensor x, std::uint32_t n_tokens, std::uint32_t n_head, std::uint32_t head_dim, float eps) {
    if (!keel_gpu_encode_ready()) return 0;
    if (x == nullptr || n_tokens == 0 || n_head == 0 || head_dim == 0 || head_dim % 4 != 0) return 0;
    if (!keel_gpu_tensors_hold({{x, {4, n_tokens, n_head, head_dim}}})) return keel_gpu_undersized("head RMS norm", "activation buffer");
    const std::uint64_t head = 4ull * head_dim;
    // rows_args describes the heads of one token, and the lines below extend the record over all
    // tokens. With head_dim 128, 64 heads and 2 tokens, a head is 512 bytes, a token 32768 and the
    // whole tensor 65536.
    NormArgs a = rows_args(head_dim, n_head, eps);
    a.nb2 = head * n_head;
    a.nb3 = head * n_head * n_tokens;
    a.nef2[0] = static_cast<std::int32_t>(n_tokens);
    a.nbf2[0] = head * n_head;
    a.nbf3[0] = head * n_head * n_tokens;
    return keel_gpu_encode_on_current("head RMS norm", [&](gpu::CommandBuffer& cb) {
        // One group per head and token pair, with heads along the first axis to match nb1 stepping
        // by one head.
        return encode_rows(cb, "kernel_rms_norm_f32_4", a, x, nullptr, x, {n_head, n_tokens, 1}, "head RMS norm");
    });
}

// `aux` plays two roles. On the fused path it holds one float per row, on the separate path the
// whole normalised input, so a caller that may land on either path needs 4 * n_in * rows bytes
// there.
int keel_gpu_hc_rms_scale_project_f16_tensor(keel_gpu_tensor out, keel_gpu_tensor aux, const void* model_map, std::uint64_t model_size,
                                             std::uint64_t weight_offset, std::uint32_t n_in, std::uint32_t n_out, keel_gpu_tensor in,
                                             float eps, int rows) {
    constexpr const char* operation = "HC RMS scale projection";
    if (!keel_gpu_encode_ready()) return 0;
    // rows is signed and is tested before the cast below, which would turn a negative count into a
    // huge unsigned one.
    if (out == nullptr || aux == nullptr || in == nullptr || rows <= 0 || n_in == 0 || n_out == 0) return 0;
    const auto r = static_cast<std::uint32_t>(rows);
    bool forced = false;
    const gpu::Pipeline* scale = nullptr;
    if (hc_fused_wanted(n_in, n_out, rows, &forced)) {
        scale = keel_gpu_get_pipeline("kernel_rms_norm_scale_f32_4");
        // When a switch asked for the fused path, a missing kernel is an error; when the device
        // name selected it, the separate path takes over instead.
        if (scale == nullptr && forced) return 0;
    }
    if (scale == nullptr) {
        // The norm must be encoded first, because the product reads its rows from aux.
        return keel_gpu_rms_norm_plain_rows_tensor(aux, in, n_in, r, eps) != 0 &&
               keel_gpu_matmul_f16_tensor(out, model_map, model_size, weight_offset, n_in, n_out, aux, r) != 0;
    }
    if (!keel_gpu_tensors_hold({{in, {4, n_in, r}}, {out, {4 * hc_outputs, r}}, {aux, {4, r}}})) {
        return keel_gpu_undersized(operation, "activation buffers");
    }
    // F16 weights take 2 bytes each, so 24 outputs of 16384 inputs need 786432 bytes.
    const std::uint64_t bytes = 2ull * hc_outputs * n_in;
    if (!keel_gpu_model_range_fits(model_size, weight_offset, bytes)) {
        say(operation, "weight range is outside the mapped model");
        return 0;
    }
    // Both accepted widths are multiples of 32 (512 and 896 times), so the remainder flag is false
    // here.
    const gpu::Pipeline* tiles = keel_gpu_get_mul_mm_pipeline("kernel_mul_mm_f16_f32_scaled", n_in % 32 != 0, true);
    if (tiles == nullptr) {
        if (forced) return 0;
        return keel_gpu_rms_norm_plain_rows_tensor(aux, in, n_in, r, eps) != 0 &&
               keel_gpu_matmul_f16_tensor(out, model_map, model_size, weight_offset, n_in, n_out, aux, r) != 0;
    }
    keel_gpu_window w;
    if (!keel_gpu_model_window(model_map, model_size, weight_offset, bytes, "HC RMS scale projection weight range", &w)) return 0;
    const NormArgs norm = rows_args(n_in, r, eps);
    const keel_gpu_args_mul_mm mm = keel_gpu_mul_mm_args(n_in, hc_outputs, r, 2ull * n_in);
    return keel_gpu_encode_on_current("HC RMS scale F16 projection", [&](gpu::CommandBuffer& cb) {
        if (!cb.set_bytes(0, &norm, sizeof norm)) return false;
        keel_gpu_bind_tensor(cb, 1, in);
        keel_gpu_bind_tensor(cb, 2, aux);
        // The first pass writes each row's scale factor to aux, and the second reads the original
        // input together with those factors. No normalised copy of the input is stored, but the
        // order of the two dispatches matters.
        cb.dispatch(*scale, {r, 1, 1}, "HC RMS scale");
        // Slot 0 and the buffer slots are bound again for the second kernel, whose record and slot
        // order differ from the first's.
        if (!cb.set_bytes(0, &mm, sizeof mm)) return false;
        cb.bind_buffer(1, w.buffer, w.offset);
        keel_gpu_bind_tensor(cb, 2, in);
        keel_gpu_bind_tensor(cb, 3, out);
        keel_gpu_bind_tensor(cb, 4, aux);
        // Rounds the rows up to groups of 32, so a partly filled last group is still dispatched: 9
        // rows give 1 group and 33 give 2.
        cb.dispatch(*tiles, {(r + 31) / 32, 1, 1}, "HC RMS scale F16 projection");
        return true;
    });
}
