/*
 * Records flash attention over F16 keys and values on a command buffer, in a vector form and a
 * tiled form. Both first fill a scratch pad for a key count that is not a whole number of chunks,
 * then run the attention kernel with the pad bound beside the full buffers. The vector form writes
 * partial results to scratch and merges them in a second dispatch, while the tiled form writes its
 * output directly and also takes a block map of the mask. A step callback may run after each
 * dispatch and stops the encoding by returning false. The command buffer is reached through a slot
 * and read again after a step, so a step can put another one there.
 */
#include "keel/gpu/keel_gpu_flash_attn.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "gpu/gpu_buffer.h"
#include "gpu/gpu_commands.h"
#include "gpu/gpu_pipeline.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_encode.h"

namespace {

// The attention kernels' record (both kernels declare the same fields).
struct FlashAttnArgs {
    std::int32_t ne01, ne02, ne03;
    std::uint64_t nb01, nb02, nb03;
    std::int32_t ne11, ne_12_2, ne_12_3, ns10;
    std::uint64_t nb11, nb12, nb13;
    std::int32_t ns20;
    std::uint64_t nb21, nb22, nb23;
    std::int32_t ne31, ne32, ne33;
    std::uint64_t nb31, nb32, nb33;
    std::int32_t ne1, ne2, ne3;
    float scale, max_bias, m0, m1;
    std::int32_t n_head_log2;
    float logit_softcap;
};
// The record is copied to the kernel as raw bytes, so field order and padding are part of the
// contract. The three leading int32 fields take 12 bytes and 4 of padding follow, which puts
// `nb01` at 16.
static_assert(sizeof(FlashAttnArgs) == 192 && offsetof(FlashAttnArgs, nb11) == 56 && offsetof(FlashAttnArgs, nb21) == 88 &&
              offsetof(FlashAttnArgs, nb31) == 128 && offsetof(FlashAttnArgs, ne1) == 152);

// Fills the record for both attention forms. Queries are F32, laid out [row][head][dim], and keys
// and values are F16, laid out [KV head][key][dim]. For dim 512, 64 heads and 100 keys, `nb02` is
// 2048, `nb01` is 131,072, `row` is 1024 and `nb12` is 102,400.
FlashAttnArgs vec_args(const keel_flash_attn_call& c) {
    const std::uint64_t row = c.dim * 2ull;
    // Zeroing matters: the bias fields, `n_head_log2` and `logit_softcap` are not assigned below
    // and must reach the kernel as 0.
    FlashAttnArgs a{};
    a.ne01 = static_cast<std::int32_t>(c.n_rows);
    a.ne02 = static_cast<std::int32_t>(c.n_head);
    a.ne03 = 1;
    a.nb02 = 4ull * c.dim;
    a.nb01 = a.nb02 * c.n_head;
    a.nb03 = a.nb01 * c.n_rows;
    a.ne11 = static_cast<std::int32_t>(c.n_keys);
    a.ne_12_2 = static_cast<std::int32_t>(c.n_kv_head);
    a.ne_12_3 = 1;
    a.ns10 = a.ns20 = static_cast<std::int32_t>(c.dim);
    a.nb11 = a.nb21 = row;
    a.nb12 = a.nb22 = row * c.n_keys;
    a.nb13 = a.nb23 = a.nb12 * c.n_kv_head;
    // A mask row size of 0 means one mask row shared by all query rows. The strides below become 0
    // as well, so each row index lands on the same bytes.
    a.ne31 = static_cast<std::int32_t>(c.mask_row_bytes == 0 ? 1 : c.n_rows);
    a.ne32 = a.ne33 = 1;
    a.nb31 = c.mask_row_bytes;
    a.nb32 = a.nb33 = c.mask_row_bytes * c.n_rows;
    a.ne1 = static_cast<std::int32_t>(c.n_head);
    a.ne2 = static_cast<std::int32_t>(c.n_rows);
    a.ne3 = 1;
    // The usual 1 / sqrt(dim) scaling of the dot products, about 0.0442 for dim 512.
    a.scale = 1.0f / std::sqrt(static_cast<float>(c.dim));
    return a;
}

}  // namespace

const gpu::Pipeline* keel_gpu_get_flash_attn_vec_pipeline(bool has_kvpad, bool shared_kvpad) {
    const char* name = "kernel_flash_attn_ext_vec_f16_dk512_dv512";
    const std::array<gpu::Constant, 3> constants{
        {{404, true, has_kvpad}, {405, true, shared_kvpad}, {423, false, static_cast<std::int32_t>(keel_flash_attn_nwg)}}};
    // The key spells out the constants so that variants of one kernel stay apart. Its "nwg=32" is
    // literal text while the constant comes from `keel_flash_attn_nwg`, so the two must change
    // together.
    const std::string key = std::string(name) + "_mask=1_sinks=1_bias=0_scap=0_kvpad=" + std::to_string(has_kvpad) +
                            "_sharedpad=" + std::to_string(shared_kvpad) + "_ns10=512_ns20=512_nsg=4_nwg=32";
    return keel_gpu_get_pipeline_with(key, name, constants);
}

const gpu::Pipeline* keel_gpu_get_flash_attn_reduce_pipeline() {
    const std::array<gpu::Constant, 1> constants{{{501, false, static_cast<std::int32_t>(keel_flash_attn_nwg)}}};
    return keel_gpu_get_pipeline_with("kernel_flash_attn_ext_vec_reduce_dv=512_nwg=32", "kernel_flash_attn_ext_vec_reduce", constants);
}

const gpu::Pipeline* keel_gpu_get_flash_attn_blk_pipeline() {
    // The 8 rows and 64 keys named in the key are the block size that the map's byte count and
    // dispatch grid also use.
    return keel_gpu_get_pipeline_with("kernel_flash_attn_ext_blk_nqptg=8_ncpsg=64", "kernel_flash_attn_ext_blk", {});
}

const gpu::Pipeline* keel_gpu_get_flash_attn_pad_pipeline(int ncpsg) {
    const std::array<gpu::Constant, 2> constants{{{100, true, 1}, {125, false, ncpsg}}};
    // The chunk size is part of the key because the vector form pads to 32 keys and the tiled form
    // to 64.
    const std::string key = "kernel_flash_attn_ext_pad_mask=1_ncpsg=" + std::to_string(ncpsg);
    return keel_gpu_get_pipeline_with(key, "kernel_flash_attn_ext_pad", constants);
}

const gpu::Pipeline* keel_gpu_get_flash_attn_pipeline(const char* name, bool has_sinks, bool has_kvpad, bool bc_mask, std::uint32_t dim) {
    const std::array<gpu::Constant, 3> constants{{{301, true, has_sinks}, {304, true, has_kvpad}, {310, true, bc_mask}}};
    const std::string d = std::to_string(dim);
    // Every flag and the width go into the key, since the same kernel name is built with different
    // constants. The last part is dim / 64: 8 for 512 and 4 for 256.
    const std::string key = std::string(name) + "_mask=1_sinks=" + std::to_string(has_sinks) + "_bias=0_scap=0_kvpad=" +
                            std::to_string(has_kvpad) + "_bcm=" + std::to_string(bc_mask) + "_ns10=" + d + "_ns20=" + d +
                            "_nsg=" + std::to_string(dim / 64);
    return keel_gpu_get_pipeline_with(key, name, constants);
}

namespace {

// The pad dispatch of the last partial chunk of `chunk` keys, a threadgroup
// row per KV head.
bool encode_pad(gpu::CommandBuffer& cb, const keel_flash_attn_call& c, std::uint32_t chunk, const std::shared_ptr<gpu::Buffer>& pad) {
    struct PadArgs {
        std::int32_t ne11, ne_12_2, ne_12_3;
        std::uint64_t nb11, nb12, nb13, nb21, nb22, nb23;
        std::int32_t ne31, ne32, ne33;
        std::uint64_t nb31, nb32, nb33;
    };
    static_assert(sizeof(PadArgs) == 104 && offsetof(PadArgs, nb11) == 16 && offsetof(PadArgs, ne31) == 64 && offsetof(PadArgs, nb31) == 80);
    const gpu::Pipeline* pipeline = keel_gpu_get_flash_attn_pad_pipeline(static_cast<int>(chunk));
    if (pipeline == nullptr) return false;
    const std::uint64_t row = 2ull * c.dim, rows = row * c.n_keys, all = rows * c.n_kv_head;
    // A shared mask has one row to pad, otherwise each query row has its own. This must agree with
    // the row count used to size `pad`.
    const std::uint32_t mask_rows = c.mask_row_bytes == 0 ? 1 : c.n_rows;
    const std::uint64_t mask_bytes = c.mask_row_bytes * mask_rows;
    const PadArgs args{static_cast<std::int32_t>(c.n_keys), static_cast<std::int32_t>(c.n_kv_head), 1, row, rows, all, row, rows, all,
                       static_cast<std::int32_t>(mask_rows), 1, 1, c.mask_row_bytes, mask_bytes, mask_bytes};
    // Without a separate value operand, values are read from the key buffer.
    const keel_flash_attn_operand& v = c.v.buffer == nullptr ? c.kv : c.v;
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    cb.bind_buffer(1, c.kv.buffer, c.kv.offset);
    cb.bind_buffer(2, v.buffer, v.offset);
    cb.bind_buffer(3, c.mask.buffer, c.mask.offset);
    cb.bind_buffer(4, pad, 0);
    // One group per key slot of the chunk and per KV head: 32 or 64 across, `n_kv_head` down.
    cb.dispatch(*pipeline, {chunk, c.n_kv_head, 1}, "flash attention pad");
    return true;
}

}  // namespace

// Room for 32 keys and 32 values of one KV head at 2 bytes a number, then 32 F16 mask entries per
// mask row. With dim 512 and 4 mask rows that is 65,536 + 256 = 65,792 bytes.
std::uint64_t keel_flash_attn_vec_pad_bytes(std::uint32_t n_mask_rows) { return 2ull * 32 * keel_flash_attn_dim * 2 + 64ull * n_mask_rows; }

bool keel_gpu_encode_flash_attn_vec(gpu::CommandBuffer** slot, const keel_flash_attn_call& call, const keel_flash_attn_step& step) {
    const bool kvpad = call.n_keys % 32 != 0;
    // Sharing the pad has meaning only when there is one, so the second flag is masked by the
    // first.
    const gpu::Pipeline* vec = keel_gpu_get_flash_attn_vec_pipeline(kvpad, kvpad && call.shared_pad);
    const gpu::Pipeline* reduce = keel_gpu_get_flash_attn_reduce_pipeline();
    if (vec == nullptr || reduce == nullptr) return false;
    const std::uint32_t mask_rows = call.mask_row_bytes == 0 ? 1 : call.n_rows;
    // Whole chunks still get a 1-byte buffer, because the kernel's pad binding is filled either
    // way.
    const std::shared_ptr<gpu::Buffer> pad = keel_gpu_named_scratch("keel_flash_attn_pad", kvpad ? keel_flash_attn_vec_pad_bytes(mask_rows) : 1);
    if (pad == nullptr) return false;
    // The pad must be recorded before the attention that reads it. `pad_done` skips this and
    // relies on the named scratch still holding an earlier pad, so nothing may have grown or
    // overwritten it in between.
    if (kvpad && !call.pad_done && (!encode_pad(**slot, call, 32, pad) || (step && !step("pad")))) return false;
    gpu::CommandBuffer* cb = *slot;
    // Widened before multiplying, so the scratch size is computed in 64 bits.
    const std::uint64_t out_rows = std::uint64_t(call.n_rows) * call.n_head;
    const std::shared_ptr<gpu::Buffer> partials = keel_gpu_named_scratch("keel_flash_attn_tmp", out_rows * keel_flash_attn_partial_bytes);
    if (partials == nullptr) return false;
    const FlashAttnArgs args = vec_args(call);
    if (!cb->set_bytes(0, &args, sizeof args)) return false;
    cb->bind_buffer(1, call.q.buffer, call.q.offset);
    cb->bind_buffer(2, call.kv.buffer, call.kv.offset);
    cb->bind_buffer(3, call.kv.buffer, call.kv.offset);
    cb->bind_buffer(4, call.mask.buffer, call.mask.offset);
    cb->bind_buffer(5, call.sinks.buffer, call.sinks.offset);
    cb->bind_buffer(6, pad, 0);
    cb->bind_buffer(7, partials, 0);
    // Each row and head pair is handled by `keel_flash_attn_nwg` groups, each contributing a
    // partial result that the reduce dispatch below combines.
    cb->dispatch(*vec, {call.n_rows, call.n_head, keel_flash_attn_nwg}, "flash attention vec");
    if (step && !step("attention_vec")) return false;
    // The step may have replaced the command buffer, so the old pointer must not be used past this
    // point.
    cb = *slot;
    const std::int32_t nrows = static_cast<std::int32_t>(out_rows);
    if (!cb->set_bytes(0, &nrows, sizeof nrows)) return false;
    cb->bind_buffer(1, partials, 0);
    cb->bind_buffer(2, call.out.buffer, call.out.offset);
    // One group per output row: 2 query rows with 64 heads give 128.
    cb->dispatch(*reduce, {static_cast<std::uint32_t>(out_rows), 1, 1}, "flash attention reduce");
    return !step || step("attention_reduce");
}

std::uint64_t keel_flash_attn_blk_bytes(std::uint32_t n_tokens, std::uint32_t n_keys) {
    // Counts one byte per block of 8 rows by 64 keys and rounds up to a multiple of 32. For 20
    // tokens and 100 keys, 3 * 2 = 6 blocks take 32 bytes.
    return ((n_tokens + 7ull) / 8 * ((n_keys + 63ull) / 64) + 31) / 32 * 32;
}

bool keel_gpu_encode_flash_attn_blk(gpu::CommandBuffer& cb, const keel_flash_attn_operand& mask, const keel_flash_attn_operand& blk,
                                    std::uint32_t n_tokens, std::uint32_t n_keys) {
    struct BlkArgs {
        std::int32_t ne01, ne30, ne31, ne32, ne33;
        std::uint64_t nb31, nb32, nb33;
    };
    static_assert(sizeof(BlkArgs) == 48 && offsetof(BlkArgs, nb31) == 24);
    const gpu::Pipeline* pipeline = keel_gpu_get_flash_attn_blk_pipeline();
    if (pipeline == nullptr || n_tokens == 0 || n_keys == 0) return false;
    // The mask is taken as tightly packed F16 rows of `n_keys` values; the call's `mask_row_bytes`
    // is not consulted here.
    const std::uint64_t bytes = 2ull * n_keys * n_tokens;
    const BlkArgs args{static_cast<std::int32_t>(n_tokens), static_cast<std::int32_t>(n_keys), static_cast<std::int32_t>(n_tokens), 1, 1,
                       2ull * n_keys, bytes, bytes};
    if (!cb.set_bytes(0, &args, sizeof args)) return false;
    cb.bind_buffer(1, mask.buffer, mask.offset);
    cb.bind_buffer(2, blk.buffer, blk.offset);
    // Partial blocks at either edge get a group of their own, matching the rounding in
    // `keel_flash_attn_blk_bytes`.
    cb.dispatch(*pipeline, {(n_keys + 63) / 64, (n_tokens + 7) / 8, 1}, "flash attention block map");
    return true;
}

std::uint64_t keel_flash_attn_pad_bytes(std::uint32_t n_rows, std::uint32_t n_keys, std::uint32_t dim, std::uint32_t n_kv_head) {
    if (n_keys % 64 == 0) return 1;
    // Holds 64 keys and 64 values per KV head, then 64 F16 mask entries per row. For 100 keys, dim
    // 512, one KV head and 20 rows that is 131,072 + 2560 = 133,632 bytes.
    return 2ull * 64 * dim * 2 * n_kv_head + 128ull * n_rows;
}

bool keel_gpu_encode_flash_attn_tiled(gpu::CommandBuffer** slot, const keel_flash_attn_call& call, const keel_flash_attn_operand& blk,
                                      bool build_blk, const keel_flash_attn_step& step) {
    const bool kvpad = call.n_keys % 64 != 0;
    // Set when the last group of 8 query rows is only partly filled, as with 20 rows: 8, 8 and 4.
    const bool bcm = call.n_rows % 8 != 0;
    // Any width other than 256 selects the 512 kernel, so callers must pass one of these two.
    const char* name = call.dim == 256 ? "kernel_flash_attn_ext_f16_dk256_dv256" : "kernel_flash_attn_ext_f16_dk512_dv512";
    const gpu::Pipeline* pipeline = keel_gpu_get_flash_attn_pipeline(name, call.has_sinks, kvpad, bcm, call.dim);
    if (pipeline == nullptr) return false;
    const std::shared_ptr<gpu::Buffer> pad =
        keel_gpu_named_scratch(call.pad_scratch, keel_flash_attn_pad_bytes(call.n_rows, call.n_keys, call.dim, call.n_kv_head));
    if (pad == nullptr) return false;
    if (kvpad && (!encode_pad(**slot, call, 64, pad) || (step && !step("pad")))) return false;
    // The map must be recorded ahead of the attention that binds it. With `build_blk` false, `blk`
    // is used as it stands and must already match this mask.
    if (build_blk && (!keel_gpu_encode_flash_attn_blk(**slot, call.mask, blk, call.n_rows, call.n_keys) || (step && !step("block_map")))) {
        return false;
    }
    // Read only now, after the pad and block map steps have had their chance to change the slot.
    gpu::CommandBuffer* cb = *slot;
    const FlashAttnArgs args = vec_args(call);
    if (!cb->set_bytes(0, &args, sizeof args)) return false;
    cb->bind_buffer(1, call.q.buffer, call.q.offset);
    cb->bind_buffer(2, call.kv.buffer, call.kv.offset);
    const keel_flash_attn_operand& v = call.v.buffer == nullptr ? call.kv : call.v;
    cb->bind_buffer(3, v.buffer, v.offset);
    cb->bind_buffer(4, call.mask.buffer, call.mask.offset);
    cb->bind_buffer(5, call.sinks.buffer, call.sinks.offset);
    cb->bind_buffer(6, pad, 0);
    cb->bind_buffer(7, blk.buffer, blk.offset);
    cb->bind_buffer(8, call.out.buffer, call.out.offset);
    // Query rows go in groups of 8, one grid line per head; 20 rows and 64 heads give a grid of 3
    // by 64.
    cb->dispatch(*pipeline, {(call.n_rows + 7) / 8, call.n_head, 1}, "flash attention");
    return !step || step("attention");
}
