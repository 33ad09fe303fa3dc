/*
 * Encodes flash attention of new tokens over a layer's cached rows, for one token or a batch. Each
 * public entry packs its arguments into a Shape and ends in run, which checks shape, buffer sizes
 * and the sink range before encode adds any dispatch. encode then builds an F16 mask, stages the
 * visible rows as contiguous F16 with raw rows before compressed ones, and dispatches the
 * attention kernel over them. Mask columns and staged rows share that order, so a change to one
 * needs the same change to the other. The staging, pad and block buffers are named scratch, while
 * the mask's source depends on the path taken.
 */
#include "keel/gpu/keel_gpu_decode_attention.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/switches.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_attention_masks.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_copy.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_flash_attn.h"
#include "keel/gpu/keel_gpu_flash_attn_kv_stage.h"
#include "keel/gpu/keel_gpu_row_ops.h"

namespace {

// Bytes of one row of keel_flash_attn_dim values, as F32 in the ring, queries and outputs, and as
// F16 once staged. With a dimension of 512 that is 2048 and 1024 bytes.
constexpr std::uint64_t raw_row_bytes = 4ull * keel_flash_attn_dim;
constexpr std::uint64_t staged_row_bytes = 2ull * keel_flash_attn_dim;

// One decode call's shape.
struct Shape {
    // The entries fill these fields by position in a braced list, so reordering them or inserting
    // one in the middle shifts values silently between fields of the same type.
    std::uint32_t n_tokens, pos0, n_raw, raw_cap, raw_start, n_comp, window, ratio, n_head;
    bool comp_is_f16, has_comp_mask, single;
    bool noncausal = false;  // every staged row visible to every token
};

// The sum is 32-bit; shape_ok has already bounded it, so call this only after that check.
std::uint32_t n_keys(const Shape& s) { return s.n_raw + s.n_comp; }

// Rejects bad arguments without reading any tensor. It must pass before sizes_ok, which relies on
// the required tensors being non-null.
bool shape_ok(const Shape& s, keel_gpu_tensor q, keel_gpu_tensor raw_kv, keel_gpu_tensor out, const void* model_map,
              keel_gpu_tensor comp_kv, keel_gpu_tensor comp_mask, std::uint32_t head_dim) {
    if (q == nullptr || raw_kv == nullptr || out == nullptr || model_map == nullptr) return false;
    if (s.n_tokens == 0 || s.n_raw == 0 || s.n_raw > s.raw_cap || s.raw_start >= s.raw_cap || s.n_head == 0) return false;
    if (head_dim != keel_flash_attn_dim) return false;
    // Widened before adding: two large 32-bit counts could otherwise wrap to a small sum and pass
    // the limit.
    if (std::uint64_t(s.n_raw) + s.n_comp > keel_decode_attention_max_keys) return false;
    if (s.n_comp > 0 && comp_kv == nullptr) return false;
    // The flag decides, not the pointer: a comp_mask passed without has_comp_mask is ignored, and
    // the flag without compressed rows is an error.
    if (s.has_comp_mask && (comp_mask == nullptr || s.n_comp == 0)) return false;
    // The ratio matters only for the mask of a batch with compressed rows, so the single-token and
    // raw entries can pass 0.
    return s.single || s.n_comp == 0 || s.ratio >= 1;
}

// The ring is checked for all raw_cap rows, not just n_raw, since the visible rows may wrap. With
// raw_cap 8, raw_start 6 and n_raw 4, rows 6, 7, 0 and 1 are read.
bool sizes_ok(const Shape& s, keel_gpu_tensor q, keel_gpu_tensor raw_kv, keel_gpu_tensor out, keel_gpu_tensor comp_kv,
              keel_gpu_tensor comp_mask) {
    const std::uint64_t rows = std::uint64_t(s.n_tokens) * s.n_head;
    if (!keel_gpu_tensors_hold({{q, {rows, raw_row_bytes}}, {out, {rows, raw_row_bytes}}, {raw_kv, {s.raw_cap, raw_row_bytes}}})) {
        return false;
    }
    if (s.n_comp > 0 && !keel_gpu_tensor_holds(comp_kv, std::uint64_t(s.n_comp) * keel_flash_attn_dim * (s.comp_is_f16 ? 2 : 4))) {
        return false;
    }
    // One F32 per compressed row per token; for a single token, n_tokens is 1 and this is one row.
    return !s.has_comp_mask || keel_gpu_tensor_holds(comp_mask, 4ull * s.n_comp * s.n_tokens);
}

// The host-filled mask rows: all zero for a single token over raw rows or a
// non-causal batch (every staged row visible), else the batch's causal,
// window and ratio rules.
std::shared_ptr<gpu::Buffer> fill_mask(const Shape& s) {
    // Two bytes per key per token: 100 keys and 4 tokens take 800 bytes.
    const std::uint64_t bytes = 2ull * n_keys(s) * s.n_tokens;
    std::shared_ptr<gpu::Buffer> mask = keel_gpu_new_transient_buffer(bytes, "keel_flash_attn_mask");
    if (mask == nullptr) return nullptr;
    auto* rows = static_cast<std::uint16_t*>(mask->mapped);
    // The mask is additive and an all-zero F16 is 0.0, so clearing the bytes makes every key
    // visible.
    if (s.single || s.noncausal) {
        std::memset(rows, 0, bytes);
    } else {
        keel_gpu_fill_mixed_decode_batch_mask(rows, s.n_tokens, s.n_raw, s.n_comp, s.pos0, s.window, s.ratio);
    }
    return mask;
}

// Whether one token's final partial chunk reads its values from the key pad.
bool shared_pad() {
    // The disabling switch wins over the enabling one; with neither set, the device name decides.
    const base::Switches& sw = base::switches();
    if (sw.keel_gpu_no_m3_shared_kv_pad) return false;
    return sw.keel_gpu_shared_kv_pad || std::string(keel_gpu_device_name()).find("M3") != std::string::npos;
}

// The mask row of one token over raw and compressed rows: the persistent
// zero mask without a row mask (on M3 devices or by switch), else the mask
// scratch zeroed on the GPU.
std::shared_ptr<gpu::Buffer> gathered_mask(gpu::CommandBuffer& cb, const Shape& s) {
    // A row mask rules out the persistent buffer, because encode writes the compressed columns
    // into whatever this returns, and those values would stay in a buffer that other calls expect
    // to be zero.
    const base::Switches& sw = base::switches();
    const bool persistent = !s.has_comp_mask && !sw.keel_gpu_no_m3_persistent_zero_attn_mask &&
                            (sw.keel_gpu_persistent_zero_attn_mask || std::string(keel_gpu_device_name()).find("M3") != std::string::npos);
    if (persistent) return keel_gpu_ensure_zero_attention_mask(2ull * n_keys(s)) != 0 ? keel_gpu_zero_attention_mask() : nullptr;
    // Scratch may still hold an earlier call's values, so it is cleared by a dispatch that
    // precedes the compressed-mask conversion.
    std::shared_ptr<gpu::Buffer> mask = keel_gpu_named_scratch("keel_flash_attn_mask", 2ull * n_keys(s));
    if (mask == nullptr || !keel_gpu_encode_fill_f16_1d(&cb, mask, n_keys(s))) return nullptr;
    return mask;
}

// The order of the dispatches matters: mask and staged rows must be written before the attention
// that reads them. A false return can come after some dispatches were already added.
bool encode(gpu::CommandBuffer& cb, const Shape& s, const keel_gpu_window& sinks, keel_gpu_tensor q, keel_gpu_tensor raw_kv,
            keel_gpu_tensor comp_kv, keel_gpu_tensor comp_mask, keel_gpu_tensor out) {
    const std::uint32_t keys = n_keys(s);
    // One token with compressed rows takes the combined staging path; one token over raw rows
    // alone falls through to the separate copies below.
    const bool gathered = s.single && s.n_comp > 0;
    const std::shared_ptr<gpu::Buffer> mask = gathered ? gathered_mask(cb, s) : fill_mask(s);
    const std::shared_ptr<gpu::Buffer> staged = keel_gpu_named_scratch("keel_flash_attn_kv_f16", keys * staged_row_bytes);
    if (mask == nullptr || staged == nullptr) return false;
    // The compressed-row mask replaces the compressed columns of every row
    // (the generic strided conversion: those columns need not be aligned).
    const keel_gpu_strides strides{4ull * s.n_comp, 4ull * s.n_comp * s.n_tokens, 2ull * keys, 2ull * keys * s.n_tokens};
    // Runs after the mask was filled, so it overrides those columns. With n_raw 6, n_comp 2 and 3
    // tokens, each 8-byte source row becomes 4 bytes written at byte 12 of a 16-byte mask row,
    // which is columns 6 and 7.
    if (s.has_comp_mask && !keel_gpu_encode_cpy_f32_f16_3d(&cb, comp_mask->buffer, comp_mask->offset, mask, 2ull * s.n_raw, s.n_comp,
                                                           s.n_tokens, 1, strides)) {
        return false;
    }
    keel_flash_attn_call call;
    call.q = {q->buffer, q->offset};
    call.kv = {staged, 0};
    call.mask = {mask, 0};
    call.sinks = {sinks.buffer, sinks.offset};
    call.out = {out->buffer, out->offset};
    call.n_rows = s.n_tokens;
    call.n_head = s.n_head;
    call.n_keys = keys;
    call.mask_row_bytes = 2ull * keys;
    gpu::CommandBuffer* slot = &cb;
    if (gathered) {
        // One token over raw and compressed rows: the staging may write the pad too.
        const bool kvpad = keys % 32 != 0;
        // The pad is needed when the key count is not a multiple of 32: 70 keys leave 6 over, 64
        // leave none. Without it, a one-byte scratch still gives the staging a buffer to bind.
        call.shared_pad = kvpad && shared_pad();
        const std::shared_ptr<gpu::Buffer> pad = keel_gpu_named_scratch("keel_flash_attn_pad", kvpad ? keel_flash_attn_vec_pad_bytes(1) : 1);
        if (pad == nullptr) return false;
        // The && keeps the staging ahead of the attention, so call.pad_done is filled in before
        // the attention encoder receives call.
        return keel_gpu_encode_flash_kv_stage_f16(&cb, raw_kv->buffer, raw_kv->offset, s.raw_cap, s.raw_start, s.n_raw, comp_kv->buffer,
                                                  comp_kv->offset, s.comp_is_f16, s.n_comp, staged, 0, mask, pad, kvpad, call.shared_pad,
                                                  &call.pad_done) != 0 &&
               keel_gpu_encode_flash_attn_vec(&slot, call);
    }
    // Unrolls the ring oldest first from staged row 0, matching the mask's raw columns.
    if (!keel_gpu_encode_copy_raw_ring_to_f16(&cb, raw_kv->buffer, raw_kv->offset, s.raw_cap, s.raw_start, s.n_raw, staged, 0)) return false;
    // Compressed rows follow directly after the raw ones: with n_raw 4 and 1024-byte staged rows
    // they start at byte 4096.
    if (s.n_comp > 0 && !keel_gpu_encode_copy_to_f16_1d(&cb, comp_kv->buffer, comp_kv->offset, s.comp_is_f16, staged,
                                                        s.n_raw * staged_row_bytes, std::uint64_t(s.n_comp) * keel_flash_attn_dim)) {
        return false;
    }
    // Only a single token without compressed rows gets here, and the pad fields of call keep their
    // defaults.
    if (s.single) return keel_gpu_encode_flash_attn_vec(&slot, call);
    const std::shared_ptr<gpu::Buffer> blk = keel_gpu_named_scratch("keel_flash_attn_blk", keel_flash_attn_blk_bytes(s.n_tokens, keys));
    return blk != nullptr && keel_gpu_encode_flash_attn_tiled(&slot, call, {blk, 0}, true);
}

// The checks run from cheapest to most specific, and nothing is encoded until all pass. The two
// name strings tell the size and sink-range failures of the entries apart.
int run(const char* label, const char* undersized, const char* sinks_range, const Shape& s, const void* model_map,
        std::uint64_t model_size, std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor raw_kv, keel_gpu_tensor comp_kv,
        keel_gpu_tensor comp_mask, keel_gpu_tensor out, std::uint32_t head_dim) {
    if (!keel_gpu_encode_ready()) return 0;
    if (!shape_ok(s, q, raw_kv, out, model_map, comp_kv, comp_mask, head_dim)) return 0;
    if (!sizes_ok(s, q, raw_kv, out, comp_kv, comp_mask)) return keel_gpu_undersized(undersized);
    keel_gpu_window sinks;
    // One F32 sink per head must lie inside the mapped model: 64 heads need 256 bytes from
    // sinks_offset.
    if (!keel_gpu_model_window(model_map, model_size, sinks_offset, 4ull * s.n_head, sinks_range, &sinks)) return 0;
    return keel_gpu_encode_on_current(label, [&](gpu::CommandBuffer& cb) { return encode(cb, s, sinks, q, raw_kv, comp_kv, comp_mask, out); });
}

}  // namespace

int keel_gpu_attention_decode_heads_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                           std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor raw_kv, std::uint32_t n_raw,
                                           std::uint32_t raw_cap, std::uint32_t raw_start, keel_gpu_tensor comp_kv, bool comp_is_f16,
                                           std::uint32_t n_comp, keel_gpu_tensor comp_mask, bool has_comp_mask, std::uint32_t n_head,
                                           std::uint32_t head_dim) {
    // Position, window and ratio stay 0 because a single token's mask never applies those rules.
    const Shape s{1, 0, n_raw, raw_cap, raw_start, n_comp, 0, 0, n_head, comp_is_f16, has_comp_mask, true};
    const char* label = n_comp == 0 ? "graph raw attention heads" : "graph attention heads";
    return run(label, "KEEL FlashAttention", "graph attention heads sink range", s, model_map, model_size, sinks_offset, q, raw_kv,
               comp_kv, comp_mask, out, head_dim);
}

int keel_gpu_attention_decode_mixed_batch_heads_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                       std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor raw_kv,
                                                       keel_gpu_tensor comp_kv, bool comp_is_f16, keel_gpu_tensor comp_mask,
                                                       bool has_comp_mask, std::uint32_t n_tokens, std::uint32_t pos0,
                                                       std::uint32_t n_raw, std::uint32_t raw_cap, std::uint32_t raw_start,
                                                       std::uint32_t n_comp, std::uint32_t window, std::uint32_t ratio,
                                                       std::uint32_t n_head, std::uint32_t head_dim) {
    // The single flag is false even when n_tokens is 1, so such a call still gets the causal mask
    // and the tiled kernel.
    const Shape s{n_tokens, pos0, n_raw, raw_cap, raw_start, n_comp, window, ratio, n_head, comp_is_f16, has_comp_mask, false};
    const char* label = n_comp == 0 ? "graph decode raw batch attention heads" : "graph decode mixed batch attention heads";
    const char* undersized = n_comp == 0 ? "decode raw batch FlashAttention" : "decode mixed batch FlashAttention";
    return run(label, undersized, "attention sinks range", s, model_map, model_size, sinks_offset, q, raw_kv, comp_kv, comp_mask, out,
               head_dim);
}

int keel_gpu_attention_decode_raw_batch_heads_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                     std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor raw_kv,
                                                     std::uint32_t n_tokens, std::uint32_t pos0, std::uint32_t n_raw,
                                                     std::uint32_t raw_cap, std::uint32_t raw_start, std::uint32_t window,
                                                     std::uint32_t n_head, std::uint32_t head_dim) {
    // Ratio 0 is accepted here because there are no compressed rows.
    return keel_gpu_attention_decode_mixed_batch_heads_tensor(out, model_map, model_size, sinks_offset, q, raw_kv, nullptr, false, nullptr,
                                                              false, n_tokens, pos0, n_raw, raw_cap, raw_start, 0, window, 0, n_head,
                                                              head_dim);
}

int keel_gpu_attention_noncausal_raw_batch_heads_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                        std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor raw_kv,
                                                        std::uint32_t n_tokens, std::uint32_t n_raw, std::uint32_t raw_cap,
                                                        std::uint32_t raw_start, std::uint32_t n_head, std::uint32_t head_dim) {
    // Position and window are placeholders: with noncausal set, fill_mask clears the mask without
    // reading them.
    Shape s{n_tokens, 0, n_raw, raw_cap, raw_start, 0, 0, 0, n_head, false, false, false};
    s.noncausal = true;
    return run("graph noncausal raw batch attention heads", "decode raw batch FlashAttention", "noncausal attention sinks range", s,
               model_map, model_size, sinks_offset, q, raw_kv, nullptr, nullptr, out, head_dim);
}
