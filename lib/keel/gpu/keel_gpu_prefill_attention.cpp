/*
 * Encodes the attention of one prompt chunk on the GPU. The four public entries only fill a Chunk
 * and hand it to run, which checks the arguments, gets a command buffer, calls encode and finishes
 * the buffer. encode stages raw and compressed keys as one F16 block, obtains the mask and block
 * map, and picks the split or the tiled kernel. Cached masks and their ready flags outlive a call,
 * so a repeated chunk shape can skip the fill and the block-map build.
 */
#include "keel/gpu/keel_gpu_prefill_attention.h"

#include "gpu/gpu_buffer.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu_attention_masks.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_copy.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_flash_attn.h"
#include "keel/gpu/keel_gpu_flash_attn_profile.h"
#include "keel/gpu/keel_gpu_mask_cache.h"

namespace {

constexpr std::uint64_t raw_row_bytes = 4ull * keel_flash_attn_dim;
constexpr std::uint64_t staged_row_bytes = 2ull * keel_flash_attn_dim;
constexpr std::uint32_t split_below = 20;

// The shape of one call. n_raw counts key rows, not queries, so it can exceed n_tokens when
// q_start is above 0; ratio matters only when n_comp is above 0.
struct Chunk {
    std::uint32_t q_start, n_tokens, n_raw, n_comp, window, ratio, n_head;
    bool comp_is_f16;
    bool mixed;  // the static mixed entry (else the raw one)
};

// The cache slot of a chunk from position 0 over exactly its own raw rows:
// 1 raw, 2 mixed at ratio 4, 3 mixed at ratio 128; 0 for none.
std::uint32_t cache_slot(const Chunk& c) {
    // The cache lookup is not given q_start, so only chunks at position 0 with as many raw rows as
    // queries may use it; another chunk could otherwise pick up a mask filled for other positions.
    if (c.q_start != 0 || c.n_raw != c.n_tokens) return 0;
    if (c.n_comp == 0) return 1;
    return c.ratio == 4 ? 2 : c.ratio == 128 ? 3 : 0;
}

// The chunk's mask and block map: a cache slot's when its slot is on (the
// block map built once), else a transient mask and the block-map scratch.
struct ChunkMask {
    std::shared_ptr<gpu::Buffer> mask, blk;
    keel_prefill_mask_ready* ready = nullptr;  // the slot's flags, null without one
};

// Returns an empty mask when the transient buffer cannot be made, and blk may be null by itself
// when the scratch fails, so the caller checks both.
ChunkMask chunk_mask(const Chunk& c) {
    const std::uint32_t keys = c.n_raw + c.n_comp;
    // One F16 value per query and key: 32 queries over 32 raw and 8 compressed rows take 2 * 40 *
    // 32 = 2560 bytes.
    const std::uint64_t bytes = 2ull * keys * c.n_tokens;
    const std::uint64_t blk_bytes = keel_flash_attn_blk_bytes(c.n_tokens, keys);
    auto fill = [&](gpu::Buffer& b) {
        keel_gpu_fill_static_mixed_prefill_mask(static_cast<std::uint16_t*>(b.mapped), c.q_start, c.n_tokens, c.n_raw, c.n_comp, c.window,
                                                c.n_comp == 0 ? 0 : c.ratio);
    };
    if (const std::uint32_t slot = cache_slot(c); slot != 0) {
        bool created = false;
        // The ratio is passed as 0 when there are no compressed rows, so a mixed call without them
        // matches the same slot 1 entry as a raw call. The two remainder tests tell the cache
        // whether keys fill whole blocks of 64 and queries whole blocks of 8.
        keel_prefill_mask_cache_entry* e = keel_gpu_get_zero_prefix_prefill_mask_cache(
            slot, c.n_tokens, c.n_comp, keys, c.window, c.n_comp == 0 ? 0 : c.ratio, keys % 64 != 0, c.n_tokens % 8 != 0, bytes, blk_bytes,
            &created);
        // A null entry is not an error: the chunk falls through to the transient mask below.
        if (e != nullptr) {
            keel_prefill_mask_ready& ready = keel_prefill_mask_cache_ready[slot - 1];
            // Only a newly created entry is filled; a reused one already holds the mask for this
            // shape.
            if (created) {
                fill(*e->mask);
                ready.mask_filled = 1;
            }
            return {e->mask, e->blk, &ready};
        }
    }
    ChunkMask m;
    // The CPU writes this mask while encoding, before the GPU runs the commands that read it. A
    // buffer of its own keeps a later chunk from overwriting a mask that is still to be read.
    m.mask = keel_gpu_new_transient_buffer(bytes, "keel_flash_attn_mask");
    if (m.mask == nullptr) return {};
    fill(*m.mask);
    m.blk = keel_gpu_named_scratch("keel_flash_attn_blk", blk_bytes);
    return m;
}

// The stage profiler of one call: off, or the boundary after each step.
struct Profile {
    bool on = false;
    const char* mode = nullptr;
    double last_ms = 0;
};

// Takes the address of the command buffer pointer because a profiler boundary may replace or clear
// the buffer; each encoder therefore reads *slot again instead of keeping a copy. The first
// failing step ends the encoding with false.
bool encode(gpu::CommandBuffer** slot, const Chunk& c, const keel_gpu_window& sinks, keel_gpu_tensor q, keel_gpu_tensor raw_kv,
            keel_gpu_tensor comp_kv, keel_gpu_tensor out, Profile& profile) {
    const std::uint32_t keys = c.n_raw + c.n_comp;
    // With profiling off every step succeeds at once, so the kernels can call it unconditionally.
    const keel_flash_attn_step step = [&](const char* name) {
        return !profile.on || keel_gpu_flash_attn_stage_profile_boundary(slot, profile.mode, name, c.n_tokens, c.n_comp, keys, c.n_head,
                                                                         c.window, c.ratio, &profile.last_ms) != 0;
    };
    // Raw rows come first and compressed rows follow directly, matching the key order of the mask.
    // At 1,024 bytes a row, 32 raw rows put the first compressed row at byte 32,768.
    const std::shared_ptr<gpu::Buffer> staged = keel_gpu_named_scratch("keel_flash_attn_kv_f16", keys * staged_row_bytes);
    if (staged == nullptr) return false;
    if (!keel_gpu_encode_cpy_f32_f16_1d(*slot, raw_kv->buffer, raw_kv->offset, staged, 0, std::uint64_t(c.n_raw) * keel_flash_attn_dim) ||
        !step("copy_raw")) {
        return false;
    }
    if (c.n_comp > 0 && (!keel_gpu_encode_copy_to_f16_1d(*slot, comp_kv->buffer, comp_kv->offset, c.comp_is_f16, staged,
                                                         c.n_raw * staged_row_bytes, std::uint64_t(c.n_comp) * keel_flash_attn_dim) ||
                         !step("copy_comp"))) {
        return false;
    }
    const ChunkMask m = chunk_mask(c);
    // A mask from a cache slot reports no "mask_fill" stage, even on the call that fills it.
    if (m.mask == nullptr || m.blk == nullptr || (m.ready == nullptr && !step("mask_fill"))) return false;
    keel_flash_attn_call call;
    call.q = {q->buffer, q->offset};
    call.kv = {staged, 0};
    call.mask = {m.mask, 0};
    call.sinks = {sinks.buffer, sinks.offset};
    call.out = {out->buffer, out->offset};
    call.n_rows = c.n_tokens;
    call.n_head = c.n_head;
    call.n_keys = keys;
    call.mask_row_bytes = 2ull * keys;
    // The split kernel is given no block map, so this path returns before blk_built is read or
    // set.
    if (keel_gpu_prefill_attention_split(c.q_start, c.n_tokens, c.n_raw)) return keel_gpu_encode_flash_attn_vec(slot, call, step);
    // A transient chunk builds its block map on every call, because the named scratch is shared
    // between shapes; a cached one builds it until the flag is set.
    const bool build_blk = m.ready == nullptr || m.ready->blk_built == 0;
    if (!keel_gpu_encode_flash_attn_tiled(slot, call, {m.blk, 0}, build_blk, step)) return false;
    // Set only after the tiled encoding succeeds, so a failed attempt leaves the next call to
    // build the map again.
    if (m.ready != nullptr) m.ready->blk_built = 1;
    return true;
}

// Returns 1 only when both the encoding and the finish succeed, and 0 for every rejected argument.
// All checks come before a command buffer is taken, so a rejected call has nothing to finish.
int run(const char* label, const Chunk& c, const void* model_map, std::uint64_t model_size, std::uint64_t sinks_offset, keel_gpu_tensor q,
        keel_gpu_tensor raw_kv, keel_gpu_tensor comp_kv, keel_gpu_tensor out, std::uint32_t head_dim) {
    if (!keel_gpu_encode_ready()) return 0;
    if (q == nullptr || raw_kv == nullptr || out == nullptr || model_map == nullptr || head_dim != keel_flash_attn_dim) return 0;
    // comp_kv may be null as long as n_comp is 0; with compressed rows both it and a nonzero ratio
    // are required.
    if (c.n_tokens == 0 || c.n_raw == 0 || c.n_head == 0 || (c.n_comp > 0 && (comp_kv == nullptr || c.ratio == 0))) return 0;
    // Queries and output have one row per token and head, keys one row per position shared by all
    // heads. 32 tokens with 64 heads need 2048 rows of 2,048 bytes, 4 MiB, in q and again in out.
    const std::uint64_t rows = std::uint64_t(c.n_tokens) * c.n_head;
    if (!keel_gpu_tensors_hold({{q, {rows, raw_row_bytes}}, {out, {rows, raw_row_bytes}}, {raw_kv, {c.n_raw, raw_row_bytes}}}) ||
        (c.n_comp > 0 && !keel_gpu_tensor_holds(comp_kv, std::uint64_t(c.n_comp) * (c.comp_is_f16 ? staged_row_bytes : raw_row_bytes)))) {
        return keel_gpu_undersized("prefill FlashAttention");
    }
    keel_gpu_window sinks;
    // The sinks are one F32 per head, read from the mapped model.
    if (!keel_gpu_model_window(model_map, model_size, sinks_offset, 4ull * c.n_head, "attention sinks range", &sinks)) return 0;
    Profile profile;
    gpu::CommandBuffer* cb = nullptr;
    int must_commit = 0;
    if (keel_gpu_flash_attn_stage_profile_on()) {
        const bool split = keel_gpu_prefill_attention_split(c.q_start, c.n_tokens, c.n_raw);
        profile.on = true;
        profile.mode = c.mixed ? (split ? "static_mixed_vec" : "static_mixed_nonvec") : (split ? "raw_vec" : "raw_nonvec");
        if (keel_gpu_flash_attn_stage_profile_start(&cb, &profile.last_ms) == 0) return 0;
    } else {
        cb = keel_gpu_command_buffer(&must_commit);
        if (cb == nullptr) return 0;
    }
    // The buffer is finished even when encoding failed, as long as one is left, so that work
    // already encoded is not left open.
    const bool encoded = encode(&cb, c, sinks, q, raw_kv, comp_kv, out, profile);
    // A failed profiler boundary leaves no buffer to finish.
    const int finished = cb != nullptr ? keel_gpu_finish_command_buffer(cb, must_commit, label) : 0;
    return encoded && finished != 0;
}

}  // namespace

bool keel_gpu_prefill_attention_split(std::uint32_t q_start, std::uint32_t n_tokens, std::uint32_t n_raw) {
    // 19 tokens from position 0 split and 20 go to the tiled kernel. Compressed rows do not count,
    // so a mixed chunk of 16 tokens splits however many it has.
    return q_start == 0 && n_raw == n_tokens && n_raw < split_below;
}

int keel_gpu_attention_prefill_raw_heads_range_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                      std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor kv,
                                                      std::uint32_t q_start, std::uint32_t n_tokens, std::uint32_t n_keys,
                                                      std::uint32_t window, std::uint32_t n_head, std::uint32_t head_dim) {
    const Chunk c{q_start, n_tokens, n_keys, 0, window, 0, n_head, false, false};
    return run("graph prefill raw attention heads", c, model_map, model_size, sinks_offset, q, kv, nullptr, out, head_dim);
}

int keel_gpu_attention_prefill_raw_heads_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor kv, std::uint32_t n_tokens,
                                                std::uint32_t window, std::uint32_t n_head, std::uint32_t head_dim) {
    // With q_start 0 and as many keys as tokens, the chunk meets the conditions for both the mask
    // cache and the split path.
    return keel_gpu_attention_prefill_raw_heads_range_tensor(out, model_map, model_size, sinks_offset, q, kv, 0, n_tokens, n_tokens, window,
                                                             n_head, head_dim);
}

int keel_gpu_attention_prefill_static_mixed_heads_range_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                               std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor raw_kv,
                                                               keel_gpu_tensor comp_kv, bool comp_is_f16, std::uint32_t q_start,
                                                               std::uint32_t n_tokens, std::uint32_t n_raw, std::uint32_t n_comp,
                                                               std::uint32_t window, std::uint32_t ratio, std::uint32_t n_head,
                                                               std::uint32_t head_dim) {
    // The last field only selects the profiler's mode name; n_comp decides whether compressed rows
    // are staged.
    const Chunk c{q_start, n_tokens, n_raw, n_comp, window, ratio, n_head, comp_is_f16, true};
    return run("graph prefill static mixed attention heads", c, model_map, model_size, sinks_offset, q, raw_kv, comp_kv, out, head_dim);
}

int keel_gpu_attention_prefill_static_mixed_heads_tensor(keel_gpu_tensor out, const void* model_map, std::uint64_t model_size,
                                                         std::uint64_t sinks_offset, keel_gpu_tensor q, keel_gpu_tensor raw_kv,
                                                         keel_gpu_tensor comp_kv, bool comp_is_f16, std::uint32_t n_tokens,
                                                         std::uint32_t n_comp, std::uint32_t window, std::uint32_t ratio,
                                                         std::uint32_t n_head, std::uint32_t head_dim) {
    return keel_gpu_attention_prefill_static_mixed_heads_range_tensor(out, model_map, model_size, sinks_offset, q, raw_kv, comp_kv,
                                                                      comp_is_f16, 0, n_tokens, n_tokens, n_comp, window, ratio, n_head,
                                                                      head_dim);
}
