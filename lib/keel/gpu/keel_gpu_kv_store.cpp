/*
 * Rounds key/value rows to narrow number formats on the GPU and stores them in the raw ring. Each
 * entry point returns 0 until the encoder is ready and for arguments out of range, checks buffer
 * sizes in bytes, and only then hands a lambda to keel_gpu_encode_on_current, which records the
 * dispatch. The single-row and batch raw stores differ only in how they build their ring row ids:
 * both go through store_rows, which rounds the source into named scratch buffers and then scatters
 * it. The source rows of those two stores are left unrounded, while the FP8 and Hadamard routines
 * rewrite their input in place.
 */
#include "keel/gpu/keel_gpu_kv_store.h"

#include <cstdio>
#include <memory>
#include <new>

#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_copy.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_set_rows.h"

namespace {

// Ring capacities stay below this bound, so every row index below the capacity fits the signed
// 32-bit ids and arguments the kernels take.
constexpr std::uint64_t two_to_31 = std::uint64_t{1} << 31;

}  // namespace

int keel_gpu_dsv4_fp8_kv_quantize_tensor(keel_gpu_tensor x, std::uint32_t n_rows, std::uint32_t head_dim, std::uint32_t n_rot) {
    if (!keel_gpu_encode_ready()) return 0;
    if (x == nullptr || n_rows == 0 || head_dim == 0 || n_rot > head_dim) return 0;
    // The prefix to quantize is empty here, so success is reported before the size check and
    // without encoding anything.
    if (n_rot == head_dim) return 1;
    if (!keel_gpu_tensors_hold({{x, {4, n_rows, head_dim}}})) return keel_gpu_undersized("DSV4 FP8 KV quantize", "activation buffer");
    const std::uint64_t row = 4ull * head_dim, all = row * n_rows;
    // Source and destination strides are the same because the kernel works in place. With head_dim
    // 512 and 3 rows, row is 2048 bytes and all is 6144; the two outer dimensions are 1, so their
    // strides are both the whole block.
    const keel_metal_args_dsv4_fp8_kv_quantize args{head_dim, n_rows, 1, 1, 4, row, all, all, 4, row, all, all, static_cast<std::int32_t>(n_rot)};
    return keel_gpu_encode_on_current("DSV4 FP8 KV quantize", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_dsv4_fp8_kv_quantize_f32");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, x);
        // The same tensor is bound as input and as output.
        keel_gpu_bind_tensor(cb, 2, x);
        cb.dispatch(*pipeline, keel_gpu_fold_grid(n_rows), "DSV4 FP8 KV quantize");
        return true;
    });
}

int keel_gpu_kv_fp8_store_raw_tensor(keel_gpu_tensor kv, keel_gpu_tensor raw, std::uint32_t raw_cap, std::uint32_t raw_row,
                                     std::uint32_t head_dim, std::uint32_t n_rot) {
    if (!keel_gpu_encode_ready()) return 0;
    // n_rot equal to head_dim is let through and has no early return here, unlike in the plain
    // quantizer: the quantized prefix is empty, but the row must still reach the ring.
    if (kv == nullptr || raw == nullptr || raw_cap == 0 || raw_cap >= two_to_31 || raw_row >= raw_cap || head_dim == 0 || n_rot > head_dim) {
        return 0;
    }
    if (!keel_gpu_tensors_hold({{kv, {4, head_dim}}, {raw, {4, raw_cap, head_dim}}})) {
        return keel_gpu_undersized("fused KV FP8/raw-store", "buffers");
    }
    const keel_metal_args_dsv4_kv_fp8_store args{static_cast<std::int32_t>(head_dim), static_cast<std::int32_t>(n_rot),
                                                 static_cast<std::int32_t>(raw_row)};
    return keel_gpu_encode_on_current("KV FP8/raw-store fused", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_dsv4_kv_fp8_store_f32");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, kv);
        keel_gpu_bind_tensor(cb, 2, raw);
        // One threadgroup is enough, since the call handles exactly one row.
        cb.dispatch(*pipeline, {1, 1, 1}, "KV FP8/raw-store fused");
        return true;
    });
}

// Narrows to half and widens again, so the caller gets F32 values that half precision can
// represent. For n = 1024 the half scratch takes 2048 bytes and the widened result 4096.
bool keel_gpu_encode_f16_round_copy_for_raw_store(gpu::CommandBuffer* cb, keel_gpu_tensor src, std::uint64_t n,
                                                  std::shared_ptr<gpu::Buffer>* rounded) {
    if (cb == nullptr || n == 0) return false;
    // keel_gpu_undersized gives an int, compared with 0 here to make this function's bool result.
    if (!keel_gpu_tensors_hold({{src, {4, n}}})) return keel_gpu_undersized("raw KV store", "source buffer") != 0;
    const std::shared_ptr<gpu::Buffer> half = keel_gpu_named_scratch("keel_f16_round_scratch", 2 * n);
    if (half == nullptr) return false;
    *rounded = keel_gpu_named_scratch("keel_raw_store_round", 4 * n);
    // The narrowing copy has to be encoded first, because the widening copy reads the half buffer
    // it fills; a failure of the first skips the second.
    return *rounded != nullptr && keel_gpu_encode_cpy_f32_f16_1d(cb, src->buffer, src->offset, half, 0, n) &&
           keel_gpu_encode_cpy_f16_f32_1d(cb, half, 0, *rounded, 0, n);
}

namespace {

// The half-rounded rows of kv, scattered to the ring rows `ids`.
int store_rows(keel_gpu_tensor raw, keel_gpu_tensor kv, std::uint32_t raw_cap, const std::int32_t* ids, std::uint32_t n_rows,
               std::uint32_t width, const char* label) {
    // Rounding and scatter are recorded in the same command buffer, in this order, since the
    // scatter reads the scratch that the rounding writes.
    return keel_gpu_encode_on_current(label, [&](gpu::CommandBuffer& cb) {
        const std::uint64_t n = std::uint64_t{width} * n_rows;
        std::shared_ptr<gpu::Buffer> buffer;
        if (!keel_gpu_encode_f16_round_copy_for_raw_store(&cb, kv, n, &buffer)) return false;
        // The scratch rows as the scatter's source (no tensor handle of their own).
        KeelMetalTensor rounded{buffer, 0, 4 * n, 0};
        return keel_gpu_encode_set_rows_f32_i32(&cb, raw, &rounded, 0, ids, n_rows, raw_cap, width);
    });
}

}  // namespace

int keel_gpu_store_raw_kv_tensor(keel_gpu_tensor raw, keel_gpu_tensor kv, std::uint32_t raw_cap, std::uint32_t row, std::uint32_t width) {
    if (!keel_gpu_encode_ready()) return 0;
    if (raw == nullptr || kv == nullptr || raw_cap == 0 || raw_cap >= two_to_31 || row >= raw_cap || width == 0) return 0;
    if (!keel_gpu_tensors_hold({{raw, {4, raw_cap, width}}})) return keel_gpu_undersized("raw KV store", "destination buffer");
    // One row is enough for the source, whereas the destination must hold the whole ring whichever
    // row is written.
    if (!keel_gpu_tensors_hold({{kv, {4, width}}})) return keel_gpu_undersized("raw KV store", "source buffer");
    const std::int32_t id = static_cast<std::int32_t>(row);
    return store_rows(raw, kv, raw_cap, &id, 1, width, "raw KV KEEL set_rows store");
}

int keel_gpu_store_raw_kv_batch_tensor(keel_gpu_tensor raw, keel_gpu_tensor kv, std::uint32_t raw_cap, std::uint32_t pos0,
                                       std::uint32_t n_tokens, std::uint32_t width) {
    if (!keel_gpu_encode_ready()) return 0;
    // The value count is formed in 64 bits and held below 2^32. A width of 512, for example,
    // allows at most 8,388,607 tokens.
    if (raw == nullptr || kv == nullptr || raw_cap == 0 || raw_cap >= two_to_31 || n_tokens == 0 || width == 0 ||
        std::uint64_t{width} * n_tokens >= (std::uint64_t{1} << 32)) {
        return 0;
    }
    // Only the destination is measured here; a short source is caught in the rounding helper,
    // under its own "raw KV store" message.
    if (!keel_gpu_tensors_hold({{raw, {4, raw_cap, width}}})) return keel_gpu_undersized("raw KV batch store", "destination buffer");
    // The nothrow form turns a failed allocation into a null pointer, so the function can print
    // its line and return 0 instead of throwing.
    std::unique_ptr<std::int32_t[]> ids(new (std::nothrow) std::int32_t[n_tokens]);
    if (ids == nullptr) {
        std::fputs("keel: failed to allocate raw KV set_rows index list\n", stderr);
        return 0;
    }
    // Positions run past the end of the ring to its start: with raw_cap 4096, pos0 4094 and 4
    // tokens the ids are 4094, 4095, 0 and 1.
    for (std::uint32_t t = 0; t < n_tokens; ++t) ids[t] = static_cast<std::int32_t>((pos0 + t) % raw_cap);
    return store_rows(raw, kv, raw_cap, ids.get(), n_tokens, width, "raw KV batch KEEL set_rows store");
}

int keel_gpu_dsv4_indexer_qat_tensor(keel_gpu_tensor x, std::uint32_t n_rows, std::uint32_t head_dim) {
    if (!keel_gpu_encode_ready()) return 0;
    if (x == nullptr || n_rows == 0 || head_dim != 128) return 0;
    // 512 bytes is one row of 128 F32 values, the only width accepted above; the stride in the
    // arguments below relies on the same figure.
    if (!keel_gpu_tensors_hold({{x, {512, n_rows}}})) return keel_gpu_undersized("DSV4 indexer QAT", "activation buffer");
    const keel_metal_args_dsv4_indexer_qat args{n_rows, 128, 512};
    return keel_gpu_encode_on_current("DSV4 indexer Hadamard+FP4", [&](gpu::CommandBuffer& cb) {
        const gpu::Pipeline* pipeline = keel_gpu_static_pipeline("kernel_dsv4_indexer_hadamard_fp4_f32");
        if (pipeline == nullptr || !cb.set_bytes(0, &args, sizeof args)) return false;
        keel_gpu_bind_tensor(cb, 1, x);
        cb.dispatch(*pipeline, keel_gpu_fold_grid(n_rows), "DSV4 indexer Hadamard+FP4");
        return true;
    });
}

