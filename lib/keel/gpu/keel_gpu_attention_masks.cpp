/*
 * Writes F16 visibility masks and keeps two kinds of mask buffer alive between calls. The public
 * fill functions differ in the position of their first column and in whether compressed columns
 * follow; they share one row loop, which asks the two visibility tests. The prefill cache pairs
 * each entry by index with its flags in keel_prefill_mask_cache_ready, and a caller that gets
 * fresh buffers must fill the mask and set its flag, or the next lookup makes new ones. The zero
 * mask has to be ensured before it is fetched.
 */
#include "keel/gpu/keel_gpu_attention_masks.h"

#include <array>
#include <cstring>
#include <string>

#include "base/switches.h"
#include "gpu/gpu_buffer.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_encode.h"
#include "keel/gpu/keel_gpu_mask_cache.h"

namespace {

std::array<keel_prefill_mask_cache_entry, 3> slots;

constexpr const char* zero_mask_name = "keel_flash_attn_zero_mask";

// The two switches that turn the cache off are tested first, so they win over both the enabling
// switch and the M3 name. The device name is empty before start-up, so the name test works only
// after keel_gpu_init.
bool cache_enabled() {
    const base::Switches& s = base::switches();
    if (s.keel_gpu_no_m3_zero_prefix_mask_cache || s.keel_gpu_flash_attn_stage_profile) return false;
    return s.keel_gpu_zero_prefix_mask_cache || std::string(keel_gpu_device_name()).find("M3") != std::string::npos;
}

std::shared_ptr<gpu::Buffer> new_buffer(std::uint64_t bytes, const std::string& label) {
    auto made = gpu::create_shared_buffer(*keel_gpu_device(), bytes);
    if (!made) return nullptr;
    (*made)->label = label;
    return *made;
}

// Compares every field except the two buffers. A new field that affects the mask's contents must
// be added here, or an outdated mask would count as a hit.
bool same_key(const keel_prefill_mask_cache_entry& e, const keel_prefill_mask_cache_entry& k) {
    return e.mask_bytes == k.mask_bytes && e.blk_bytes == k.blk_bytes && e.slot == k.slot && e.n_tokens == k.n_tokens &&
           e.n_comp == k.n_comp && e.n_keys == k.n_keys && e.window == k.window && e.ratio == k.ratio && e.nqptg == k.nqptg &&
           e.ncpsg == k.ncpsg && e.kvpad == k.kvpad && e.bcm == k.bcm;
}

// Rows are packed without padding. With n_raw 3 and n_comp 2, row 1 starts at value 5 and its
// compressed columns are values 8 and 9.
void fill_rows(std::uint16_t* mask, std::uint32_t n_rows, std::uint32_t n_raw, std::uint32_t n_comp, std::uint32_t q_first,
               std::uint32_t k_first, std::uint32_t window, std::uint32_t ratio) {
    const std::uint64_t cols = std::uint64_t(n_raw) + n_comp;
    for (std::uint32_t i = 0; i < n_rows; ++i) {
        const std::uint32_t p = q_first + i;
        std::uint16_t* row = mask + i * cols;
        for (std::uint32_t j = 0; j < n_raw; ++j) row[j] = keel_gpu_raw_key_visible(p, k_first + j, window) ? keel_mask_visible : keel_mask_hidden;
        for (std::uint32_t c = 0; c < n_comp; ++c) row[n_raw + c] = keel_gpu_comp_row_visible(p, c, ratio) ? keel_mask_visible : keel_mask_hidden;
    }
}

}  // namespace

// Testing k <= p first keeps p - k from wrapping. With window 4 a query at 10 sees keys 7 to 10:
// 10 - 7 = 3 passes, 10 - 6 = 4 does not.
bool keel_gpu_raw_key_visible(std::uint32_t p, std::uint32_t k, std::uint32_t window) {
    // Unsigned on purpose: with window 0 the bound wraps to the largest value.
    return k <= p && p - k <= window - 1u;
}

bool keel_gpu_comp_row_visible(std::uint32_t p, std::uint32_t c, std::uint32_t ratio) {
    // The ratio test guards the division, and the widening keeps p + 1 from wrapping at the
    // largest p. With ratio 4, p = 6 gives 7 / 4 = 1 visible row and p = 7 gives 2.
    return ratio != 0 && c < (std::uint64_t(p) + 1) / ratio;
}

void keel_gpu_fill_raw_prefill_mask(std::uint16_t* mask, std::uint32_t q_start, std::uint32_t n_tokens, std::uint32_t n_keys,
                                    std::uint32_t window) {
    fill_rows(mask, n_tokens, n_keys, 0, q_start, 0, window, 0);
}

void keel_gpu_fill_static_mixed_prefill_mask(std::uint16_t* mask, std::uint32_t q_start, std::uint32_t n_rows, std::uint32_t n_raw,
                                             std::uint32_t n_comp, std::uint32_t window, std::uint32_t ratio) {
    fill_rows(mask, n_rows, n_raw, n_comp, q_start, 0, window, ratio);
}

void keel_gpu_fill_raw_decode_batch_mask(std::uint16_t* mask, std::uint32_t n_tokens, std::uint32_t n_keys, std::uint32_t pos0,
                                         std::uint32_t window) {
    // With pos0 10, 2 tokens and 5 keys the columns are positions 7 to 11. With pos0 0 the start
    // wraps, and the first three columns become huge positions that fail k <= p and stay hidden.
    fill_rows(mask, n_tokens, n_keys, 0, pos0, pos0 + n_tokens - n_keys, window, 0);
}

void keel_gpu_fill_mixed_decode_batch_mask(std::uint16_t* mask, std::uint32_t n_tokens, std::uint32_t n_raw, std::uint32_t n_comp,
                                           std::uint32_t pos0, std::uint32_t window, std::uint32_t ratio) {
    fill_rows(mask, n_tokens, n_raw, n_comp, pos0, pos0 + n_tokens - n_raw, window, ratio);
}

keel_prefill_mask_cache_entry* keel_gpu_get_zero_prefix_prefill_mask_cache(std::uint32_t slot, std::uint32_t n_tokens,
                                                                           std::uint32_t n_comp, std::uint32_t n_keys,
                                                                           std::uint32_t window, std::uint32_t ratio, bool kvpad,
                                                                           bool bcm, std::uint64_t mask_bytes,
                                                                           std::uint64_t blk_bytes, bool* created) {
    *created = false;
    if (slot < 1 || slot > 3 || mask_bytes == 0 || blk_bytes == 0 || keel_gpu_init() == 0 || !cache_enabled()) return nullptr;
    keel_prefill_mask_cache_entry key;
    key.mask_bytes = mask_bytes, key.blk_bytes = blk_bytes, key.slot = slot;
    key.n_tokens = n_tokens, key.n_comp = n_comp, key.n_keys = n_keys, key.window = window, key.ratio = ratio;
    key.nqptg = 8, key.ncpsg = 64, key.kvpad = kvpad, key.bcm = bcm;
    keel_prefill_mask_cache_entry& entry = slots[slot - 1];
    keel_prefill_mask_ready& ready = keel_prefill_mask_cache_ready[slot - 1];
    // A hit needs the mask-filled flag as well as an equal key, so an entry whose flag was never
    // set or was cleared is rebuilt. The block-map flag is not tested, so the caller must look at
    // it even on a hit.
    if (ready.mask_filled && entry.mask != nullptr && entry.blk != nullptr && same_key(entry, key)) return &entry;
    auto mask = new_buffer(mask_bytes, "keel_prefill_mask_cache_" + std::to_string(slot));
    auto blk = new_buffer(blk_bytes, "keel_prefill_blk_cache_" + std::to_string(slot));
    // Both buffers are made before the entry is touched, so a failure here leaves the old entry
    // and its flags as they were.
    if (mask == nullptr || blk == nullptr) return nullptr;
    // The old buffers are handed over before the assignment below drops the entry's own references
    // to them.
    if (entry.mask != nullptr) keel_gpu_keep_transient(entry.mask);
    if (entry.blk != nullptr) keel_gpu_keep_transient(entry.blk);
    key.mask = std::move(mask);
    key.blk = std::move(blk);
    entry = std::move(key);
    ready = {0, 0};
    *created = true;
    return &entry;
}

void keel_gpu_release_zero_prefix_prefill_mask_cache() {
    // With a batch open or work pending this returns without freeing anything and does not try
    // again later.
    if (keel_gpu_device() == nullptr || keel_gpu_commands_active() || keel_gpu_pending_count() != 0) return;
    for (keel_prefill_mask_cache_entry& entry : slots) entry = {};
    keel_gpu_prefill_mask_cache_clear_ready();
}

int keel_gpu_ensure_zero_attention_mask(std::uint64_t bytes) {
    if (bytes > keel_zero_mask_bytes) return 0;
    if (keel_gpu_init() == 0) return 0;
    if (keel_gpu_named_scratch_held(zero_mask_name, keel_zero_mask_bytes) != nullptr) return 1;
    const std::shared_ptr<gpu::Buffer> made = keel_gpu_named_scratch(zero_mask_name, keel_zero_mask_bytes);
    if (made == nullptr) return 0;
    // Zero bytes are keel_mask_visible, so every key is visible. Clearing happens once, when the
    // buffer is made; nothing may write to it afterwards, because the held check above skips this
    // step.
    std::memset(made->mapped, 0, made->size);
    return 1;
}

std::shared_ptr<gpu::Buffer> keel_gpu_zero_attention_mask() { return keel_gpu_named_scratch_held(zero_mask_name, keel_zero_mask_bytes); }
