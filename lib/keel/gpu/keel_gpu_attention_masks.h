#pragma once
// Attention masks over staged key rows: F16 rows, one per query row and one
// column per key, 0 visible and 0xFC00 (negative infinity) hidden; the
// kernels treat any value at or below -65504 as hidden. Keys are staged raw
// rows first (sliding-window rows, oldest first), then compressed rows in
// cache order. A query at position p sees a raw key at position k when
// k <= p and p - k < window (window 0: no limit), and compressed row c
// (positions [c·ratio, (c+1)·ratio)) when c < (p + 1) / ratio (ratio 0
// hides every compressed row).
//
// Also here: the zero-prefix prefill mask cache (three slots: raw prefill,
// mixed prefill at ratio 4, at ratio 128), which keeps a filled mask and its
// block map between same-shape prefill chunks, and the persistent zero mask.
#include <cstdint>
#include <memory>

namespace gpu {
struct Buffer;
}

inline constexpr std::uint16_t keel_mask_visible = 0x0000;
inline constexpr std::uint16_t keel_mask_hidden = 0xFC00;

// Whether a query at position p sees a raw key at position k.
bool keel_gpu_raw_key_visible(std::uint32_t p, std::uint32_t k, std::uint32_t window);
// Whether a query at position p sees compressed row c.
bool keel_gpu_comp_row_visible(std::uint32_t p, std::uint32_t c, std::uint32_t ratio);

// Prefill over raw keys 0..n_keys-1, query row i at q_start + i.
void keel_gpu_fill_raw_prefill_mask(std::uint16_t* mask, std::uint32_t q_start, std::uint32_t n_tokens, std::uint32_t n_keys,
                                    std::uint32_t window);
// Prefill over raw keys 0..n_raw-1 then n_comp compressed rows.
void keel_gpu_fill_static_mixed_prefill_mask(std::uint16_t* mask, std::uint32_t q_start, std::uint32_t n_rows, std::uint32_t n_raw,
                                             std::uint32_t n_comp, std::uint32_t window, std::uint32_t ratio);
// Decode batches: raw column j holds position pos0 + n_tokens - n_keys + j
// (the newest key is the last query's), query row i is at pos0 + i.
void keel_gpu_fill_raw_decode_batch_mask(std::uint16_t* mask, std::uint32_t n_tokens, std::uint32_t n_keys, std::uint32_t pos0,
                                         std::uint32_t window);
void keel_gpu_fill_mixed_decode_batch_mask(std::uint16_t* mask, std::uint32_t n_tokens, std::uint32_t n_raw, std::uint32_t n_comp,
                                           std::uint32_t pos0, std::uint32_t window, std::uint32_t ratio);

// One slot of the zero-prefix cache. Its mask-filled and block-map-built
// flags are keel_prefill_mask_cache_ready[slot - 1] (cleared by a failed wait).
struct keel_prefill_mask_cache_entry {
    std::shared_ptr<gpu::Buffer> mask;
    std::shared_ptr<gpu::Buffer> blk;
    std::uint64_t mask_bytes = 0;
    std::uint64_t blk_bytes = 0;
    std::uint32_t slot = 0;
    std::uint32_t n_tokens = 0, n_comp = 0, n_keys = 0, window = 0, ratio = 0;
    std::int32_t nqptg = 0, ncpsg = 0;
    std::uint8_t kvpad = 0, bcm = 0;
};

// The slot (1 raw, 2 mixed ratio 4, 3 mixed ratio 128) for these values, or
// null when the cache is off (KEEL_METAL_DISABLE_M3_ZERO_PREFIX_PREFILL_MASK_CACHE
// or the stage profiler set, or neither an "M3" device nor
// KEEL_METAL_ENABLE_ZERO_PREFIX_PREFILL_MASK_CACHE), a length is 0 or the
// buffers cannot be made. `*created` says fresh buffers were made: the
// caller fills the mask, then sets the slot's mask-filled flag.
keel_prefill_mask_cache_entry* keel_gpu_get_zero_prefix_prefill_mask_cache(std::uint32_t slot, std::uint32_t n_tokens,
                                                                           std::uint32_t n_comp, std::uint32_t n_keys,
                                                                           std::uint32_t window, std::uint32_t ratio, bool kvpad,
                                                                           bool bcm, std::uint64_t mask_bytes,
                                                                           std::uint64_t blk_bytes, bool* created);
// Frees every slot once no batch is open and nothing is pending.
void keel_gpu_release_zero_prefix_prefill_mask_cache();

// The persistent all-zero mask of 16,384 bytes (8,192 keys): 1 when it
// covers `bytes`, 0 when `bytes` is larger or it cannot be made.
inline constexpr std::uint64_t keel_zero_mask_bytes = 16384;
int keel_gpu_ensure_zero_attention_mask(std::uint64_t bytes);
std::shared_ptr<gpu::Buffer> keel_gpu_zero_attention_mask();
