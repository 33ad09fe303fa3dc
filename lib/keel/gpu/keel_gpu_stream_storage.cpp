/*
 * Finds storage for an expert about to be read, trying the slot's own stale copy first, then a
 * victim's buffers, a slab slot and finally a fresh buffer. A result is three buffer references
 * with offsets, which may name three objects or one shared by gate, up and down. Slabs, the stack
 * of free slots, the slot size and the statistics sit in the shared cache, and slot numbers run on
 * from one slab to the next. Storage taken from an entry leaves that entry cleared, so from then
 * on the returned record is what holds it.
 */
#include "keel/gpu/keel_gpu_stream_storage.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_stream_timing.h"
#include "keel/gpu/keel_gpu_switches.h"

namespace {

bool complete(const keel_gpu_stream_expert_buffers& b) { return b.gate != nullptr && b.up != nullptr && b.down != nullptr; }

std::uint64_t page_bytes() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// A scan of the victim rule, timed as a reuse scan.
keel_gpu_stream_victims timed_scan(const keel_gpu_stream_victim_query& q, std::uint32_t wanted) {
    const bool timing = keel_gpu_stream_expert_timing_summary_enabled();
    const double start = timing ? keel_gpu_now_ms() : 0;
    keel_gpu_stream_victims v = keel_gpu_stream_find_victims(q, wanted);
    if (timing) {
        keel_gpu_stream_expert_timing& t = keel_gpu_stream_timing();
        ++t.reuse_scan_calls;
        t.reuse_scan_entries += v.looked_at;
        t.reuse_scan += keel_gpu_now_ms() - start;
    }
    return v;
}

// Scans; when only in-flight candidates were found, a thread other than the
// service thread waits for the batch and scans once more.
keel_gpu_stream_victims scan_with_retry(const keel_gpu_stream_victim_query& q, std::uint32_t wanted, const char* reason) {
    keel_gpu_stream_victims v = timed_scan(q, wanted);
    // The first scan stands if it found a victim, if nothing was skipped as in flight, or on the
    // service thread, which must not wait for the batch. Otherwise the wait can free the skipped
    // candidates, and one more scan may find them.
    if (v.count != 0 || !v.skipped_in_flight || keel_gpu_stream_on_service_thread()) return v;
    if (!keel_gpu_stream_flush_and_wait(reason)) return v;
    return timed_scan(q, wanted);
}

// Drops a victim counting an eviction and takes its storage.
bool take_victim(std::uint32_t layer, std::uint32_t expert, keel_gpu_stream_expert_buffers* out) {
    const bool timing = keel_gpu_stream_expert_timing_summary_enabled();
    const double start = timing ? keel_gpu_now_ms() : 0;
    keel_gpu_stream_expert_cache_clear_entry_internal(layer, expert, true, out);
    if (timing) keel_gpu_stream_timing().reuse_clear += keel_gpu_now_ms() - start;
    // The entry is gone by now even if one of its buffers was absent; the output is then emptied
    // so that no partial record is used.
    if (!complete(*out)) {
        *out = {};
        return false;
    }
    keel_gpu_stream_cache().stats.buffer_reuses += keel_gpu_stream_distinct_buffers(*out);
    return true;
}

// Step 1: the slot's own stale copy.
enum class Stale { none, reused, failed };
// Drops a valid entry in the requested slot and keeps its storage if the sizes still fit. With
// other sizes the copy is dropped all the same and the search goes on.
Stale reuse_stale(std::uint32_t layer, std::uint32_t expert, std::uint64_t gate_bytes, std::uint64_t down_bytes,
                  keel_gpu_stream_expert_buffers* out) {
    keel_gpu_stream_expert_entry& e = keel_gpu_stream_cache().entries[layer][expert];
    if (e.valid == 0) return Stale::none;
    // Buffers the GPU may still be reading cannot be overwritten. The service thread may not wait,
    // so for it the whole request fails.
    if (keel_gpu_stream_entry_in_flight(e)) {
        if (keel_gpu_stream_on_service_thread()) return Stale::failed;
        if (!keel_gpu_stream_flush_and_wait("streaming expert cache replacement")) return Stale::failed;
    }
    // Worked out after the wait, which may have changed the entry, and before the clear, which
    // takes away the buffers tested here.
    const bool same = e.valid != 0 && e.gate != nullptr && e.up != nullptr && e.down != nullptr && e.gate_bytes == gate_bytes &&
                      e.down_bytes == down_bytes;
    keel_gpu_stream_expert_buffers taken;
    keel_gpu_stream_expert_cache_clear_entry_internal(layer, expert, false, &taken);
    if (!same || !complete(taken)) return Stale::none;
    *out = taken;
    keel_gpu_stream_cache().stats.buffer_reuses += keel_gpu_stream_distinct_buffers(taken);
    return Stale::reused;
}

bool separate_buffers(std::uint64_t gate_bytes, std::uint64_t down_bytes, keel_gpu_stream_expert_buffers* out) {
    keel_gpu_stream_expert_buffers b{keel_gpu_stream_expert_alloc_buffer(gate_bytes, "keel_stream_expert_gate"),
                                     keel_gpu_stream_expert_alloc_buffer(gate_bytes, "keel_stream_expert_up"),
                                     keel_gpu_stream_expert_alloc_buffer(down_bytes, "keel_stream_expert_down"), 0, 0, 0};
    if (!complete(b)) return false;
    *out = b;
    return true;
}

// One buffer holds all three parts: sizes 100 and 60 give 260 bytes, with gate at 0, up at 100 and
// down at 200.
bool combined_buffer(std::uint64_t gate_bytes, std::uint64_t down_bytes, keel_gpu_stream_expert_buffers* out) {
    keel_gpu_buffer_ref b = keel_gpu_stream_expert_alloc_buffer(2 * gate_bytes + down_bytes, "keel_stream_expert_combined");
    if (b == nullptr) return false;
    *out = {b, b, b, 0, gate_bytes, 2 * gate_bytes};
    return true;
}

// A new slab after the existing ones; its first slot is handed out. False
// when no slab may be made or every size down to one slot failed.
bool new_slab(std::uint32_t* slot) {
    keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    const std::uint32_t budget = keel_gpu_modes().stream_cache_budget;
    if (c.slab_count >= keel_stream_max_slabs || (budget != 0 && c.total_slots >= budget)) return false;
    // Slots per slab, at least one and small enough for a 32-bit count: a 4 GiB target with 10 MiB
    // slots gives 409.
    std::uint64_t q = std::min<std::uint64_t>(std::max<std::uint64_t>(keel_gpu_stream_expert_slab_target_bytes() / c.slot_bytes, 1),
                                              UINT32_MAX);
    // Slabs together never hold more slots than the budget: with 1000 allowed and 800 made, q is
    // at most 200. The early return above keeps this difference from being 0.
    if (budget != 0) q = std::min<std::uint64_t>(q, budget - c.total_slots);
    keel_gpu_buffer_ref buffer;
    // Each failed size is halved, so 409 is followed by 204, 102 and so on down to 1, after which
    // the caller falls back to a combined buffer.
    for (;;) {
        buffer = keel_gpu_stream_new_buffer(q * c.slot_bytes, "keel_stream_expert_slab");
        if (buffer != nullptr) break;
        std::fprintf(stderr, "keel: Metal streaming expert slab allocation failed (%.2f MiB)\n", mib(q * c.slot_bytes));
        if (q == 1) return false;
        q /= 2;
    }
    // The slab starts at the running slot total, and used starts at 1 because its first slot is
    // handed out right here.
    c.slabs[c.slab_count++] = {buffer, c.total_slots, static_cast<std::uint32_t>(q), 1};
    *slot = c.total_slots;
    c.total_slots += static_cast<std::uint32_t>(q);
    ++c.stats.buffer_allocs;
    return true;
}

// Step 4: a slab slot; false sends the request to the combined buffer.
bool slab_slot(std::uint64_t gate_bytes, std::uint64_t down_bytes, keel_gpu_stream_expert_buffers* out) {
    keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    const std::uint64_t page = page_bytes();
    // Rounds up to whole pages: gate 6000 and down 5000 need 17000 bytes, which makes 20480 with
    // 4096-byte pages.
    const std::uint64_t slot_bytes = (2 * gate_bytes + down_bytes + page - 1) / page * page;
    // The first request fixes the slot size for every slab. Experts of another rounded size get
    // combined buffers until a cache reset sets the size back to 0.
    if (c.slot_bytes == 0) c.slot_bytes = slot_bytes;
    if (c.slot_bytes != slot_bytes) return false;
    // Returned slots are popped from the stack before an untouched slot is used or a slab is made.
    if (c.free_top != 0) return keel_gpu_stream_expert_slab_slot_buffers(c.free_slots[--c.free_top], gate_bytes, down_bytes, out) != 0;
    std::uint32_t slot = 0;
    // Only the newest slab can have untouched slots, since another one is made only when it is
    // full.
    if (c.slab_count != 0 && c.slabs[c.slab_count - 1].used < c.slabs[c.slab_count - 1].slot_count) {
        keel_gpu_stream_slab& newest = c.slabs[c.slab_count - 1];
        slot = newest.first_slot + newest.used++;
    } else if (!new_slab(&slot)) {
        return false;
    }
    return keel_gpu_stream_expert_slab_slot_buffers(slot, gate_bytes, down_bytes, out) != 0;
}

// Steps 3 to 5: new storage.
bool new_storage(std::uint64_t gate_bytes, std::uint64_t down_bytes, keel_gpu_stream_expert_buffers* out) {
    const base::Switches& s = base::switches();
    if (keel_gpu_modes().ssd_streaming == 0 || s.keel_stream_no_combined_buffer) {
        return separate_buffers(gate_bytes, down_bytes, out);
    }
    if (!s.keel_stream_no_slabs && slab_slot(gate_bytes, down_bytes, out)) return true;
    return combined_buffer(gate_bytes, down_bytes, out);
}

}  // namespace

// Slab and combined storage count as 1 and separate buffers as 3, so the reuse statistics count
// buffers, not experts.
std::uint32_t keel_gpu_stream_distinct_buffers(const keel_gpu_stream_expert_buffers& b) {
    std::uint32_t n = b.gate != nullptr;
    if (b.up != nullptr && b.up != b.gate) ++n;
    if (b.down != nullptr && b.down != b.gate && b.down != b.up) ++n;
    return n;
}

keel_gpu_buffer_ref keel_gpu_stream_expert_alloc_buffer(std::uint64_t length, const char* label) {
    keel_gpu_buffer_ref b = keel_gpu_stream_new_buffer(length, label);
    if (b == nullptr) {
        std::fprintf(stderr, "keel: Metal streaming expert explicit buffer allocation failed (%.2f MiB)\n", mib(length));
        return nullptr;
    }
    ++keel_gpu_stream_cache().stats.buffer_allocs;
    return b;
}

std::uint64_t keel_gpu_stream_expert_slab_target_bytes() {
    constexpr std::uint64_t limit = std::uint64_t{1} << 44;
    const std::uint64_t mb = keel_gpu_text_u64(base::textOf(base::switches().keel_stream_slab_mb), 0, 1, limit);
    if (mb == 0) return std::uint64_t{4} << 30;
    // 2^44 MiB is 2^64 bytes, the first value whose shift would leave 64 bits, so it saturates.
    return mb >= limit ? UINT64_MAX : mb << 20;
}

int keel_gpu_stream_expert_slab_slot_buffers(std::uint32_t slot, std::uint64_t gate_bytes, std::uint64_t down_bytes,
                                             keel_gpu_stream_expert_buffers* out) {
    // The bound guarantees that 2 * gate_bytes + down_bytes fits in 64 bits.
    if (out == nullptr || gate_bytes > (UINT64_MAX - down_bytes) / 2) return 0;
    const keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    for (std::uint32_t s = 0; s < c.slab_count; ++s) {
        const keel_gpu_stream_slab& slab = c.slabs[s];
        // The lower bound is tested first so that the subtraction cannot wrap. With slabs of 200
        // and 100 slots, slot 230 is index 30 of the second.
        if (slot < slab.first_slot || slot - slab.first_slot >= slab.slot_count) continue;
        const std::uint64_t index = slot - slab.first_slot;
        if (index > UINT64_MAX / c.slot_bytes) return 0;
        const std::uint64_t base = index * c.slot_bytes;
        if (base > UINT64_MAX - 2 * gate_bytes) return 0;
        *out = {slab.buffer, slab.buffer, slab.buffer, base, base + gate_bytes, base + 2 * gate_bytes};
        return 1;
    }
    return 0;
}

int keel_gpu_stream_expert_cache_prepare_load_buffers(std::uint32_t layer, std::uint32_t expert, std::uint32_t exclusion_layer,
                                                      const std::uint32_t* exclusion_ids, std::uint32_t exclusion_count,
                                                      std::uint64_t gate_bytes, std::uint64_t down_bytes, bool make_room,
                                                      keel_gpu_stream_expert_buffers* out) {
    if (layer >= keel_stream_layers || expert >= keel_stream_experts || out == nullptr) return 0;
    *out = {};
    // The expert's own copy is dealt with before any victim scan, because its slot must be empty
    // for the new copy whichever storage is used.
    const Stale stale = reuse_stale(layer, expert, gate_bytes, down_bytes, out);
    if (stale == Stale::failed) return 0;
    if (stale == Stale::reused) return 1;
    const keel_gpu_mode_values& modes = keel_gpu_modes();
    const std::uint32_t budget = modes.stream_cache_budget;
    if (modes.ssd_streaming != 0 && budget != 0 && (make_room || keel_gpu_stream_cache().count >= budget)) {
        const keel_gpu_stream_victim_query q{exclusion_layer, exclusion_ids, exclusion_count, true, gate_bytes, down_bytes,
                                             keel_stream_layers, 0};
        const keel_gpu_stream_victims v = scan_with_retry(q, 1, "streaming expert cache reuse");
        // Finding no victim does not fail the request: it goes on to new storage, where a budget
        // already used up by slabs leads to a combined buffer.
        if (v.count != 0 && take_victim(v.layer[0], v.expert[0], out)) return 1;
    }
    return new_storage(gate_bytes, down_bytes, out) ? 1 : 0;
}

std::uint32_t keel_gpu_stream_expert_cache_take_reusable_batch(std::uint32_t wanted, std::uint32_t exclusion_layer,
                                                               const std::uint32_t* exclusion_ids, std::uint32_t exclusion_count,
                                                               std::uint64_t gate_bytes, std::uint64_t down_bytes,
                                                               keel_gpu_stream_expert_buffers records[8]) {
    const std::uint32_t n = std::min<std::uint32_t>(wanted, 8);
    for (std::uint32_t i = 0; i < n; ++i) records[i] = {};
    const keel_gpu_mode_values& modes = keel_gpu_modes();
    // Below the budget nothing is evicted, and 0 tells the caller that it has to get storage
    // elsewhere.
    if (n == 0 || modes.ssd_streaming == 0 || modes.stream_cache_budget == 0 || keel_gpu_stream_cache().count < modes.stream_cache_budget) {
        return 0;
    }
    const keel_gpu_stream_victim_query q{exclusion_layer, exclusion_ids, exclusion_count, true, gate_bytes, down_bytes,
                                         keel_stream_layers, 0};
    const keel_gpu_stream_victims v = scan_with_retry(q, n, "streaming expert cache batch reuse");
    std::uint32_t filled = 0;
    for (std::uint32_t k = 0; k < v.count; ++k) {
        // The index moves on only after a complete record, so an incomplete victim's place is
        // filled by the next one and the records have no gaps.
        if (take_victim(v.layer[k], v.expert[k], &records[filled])) ++filled;
    }
    return filled;
}
