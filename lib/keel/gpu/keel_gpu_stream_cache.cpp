/*
 * Caches streamed expert weights as one entry per (layer, expert), each holding gate, up and down
 * buffers, and publishes their GPU addresses in per-layer tables. Peek answers a lookup and counts
 * a hit; after a miss, install fills the entry and counts the miss, and clear empties it again,
 * optionally handing its buffers to the caller. Victims are picked by a rank built from hotness
 * and use sequence, which hits, installs, clears and ageing change. Entries used by a GPU batch
 * carry that batch's serial and can't be cleared until it completes. All of this works on one
 * process-wide cache object.
 */
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/keel_conventions.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/switches.h"
#include "gpu/gpu_buffer.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_stream_testing.h"

namespace {

constexpr const char* table_labels[3] = {"keel_stream_expert_gate_addresses", "keel_stream_expert_up_addresses",
                                         "keel_stream_expert_down_addresses"};
// One 8-byte GPU address for each expert.
constexpr std::uint64_t table_bytes = keel_stream_experts * 8;

// Allocations the tests make fail: the next `count` with this label.
std::string failing_label;
std::uint32_t failing_count = 0;

bool streaming() { return keel_gpu_modes().ssd_streaming != 0; }

// Exclusion ids protect experts of the exclusion layer only; the same expert number in another
// layer can still be a victim.
bool excluded(const keel_gpu_stream_victim_query& q, std::uint32_t layer, std::uint32_t expert) {
    if (layer != q.exclusion_layer || q.exclusion_ids == nullptr) return false;
    for (std::uint32_t i = 0; i < q.exclusion_count; ++i) {
        if (q.exclusion_ids[i] == expert) return true;
    }
    return false;
}

// The address for expert 5 goes to byte 40 of the table. The expert isn't checked here, so callers
// must keep it below `keel_stream_experts`.
void write_slot(const keel_gpu_buffer_ref& table, std::uint32_t expert, std::uint64_t address) {
    std::memcpy(static_cast<std::uint8_t*>(table->mapped) + std::uint64_t{expert} * 8, &address, 8);
}

// A slot number packs layer and expert as layer * keel_stream_experts + expert; division and
// remainder take it apart again.
keel_gpu_stream_rank rank_of(const keel_gpu_stream_expert_cache& c, std::uint32_t slot) {
    const std::uint32_t layer = slot / keel_stream_experts, expert = slot % keel_stream_experts;
    return {c.hotness[layer][expert], c.use_sequences[layer][expert], slot};
}

// Gives (layer, expert) a new hotness and use sequence; its place in victim
// order follows at the next update_ranks.
void rerank(keel_gpu_stream_expert_cache& c, std::uint32_t layer, std::uint32_t expert, std::uint32_t hotness, std::uint64_t sequence) {
    c.hotness[layer][expert] = hotness;
    c.use_sequences[layer][expert] = sequence;
    const std::uint32_t slot = layer * keel_stream_experts + expert;
    // A slot already queued isn't queued twice, so `stale_slots` needs at most one place per slot
    // however often an expert is used between updates.
    if (c.rank_stale[slot] != 0) return;
    c.rank_stale[slot] = 1;
    c.stale_slots[c.stale_count++] = slot;
}

// Brings the victim order up to date: each stale slot leaves the set under
// the rank it was held by and comes back under its present one (while it
// has a use sequence); after an ageing every rank is recomputed and the
// set's nodes are sorted again.
void update_ranks(keel_gpu_stream_expert_cache& c) {
    for (std::uint32_t k = 0; k < c.stale_count; ++k) {
        const std::uint32_t slot = c.stale_slots[k];
        c.rank_stale[slot] = 0;
        const keel_gpu_stream_rank now = rank_of(c, slot);
        if (c.ranked_as[slot].sequence != 0) {
            // The set must be searched with the rank it was given, kept in `ranked_as`, because
            // the hotness and sequence arrays already hold newer values.
            auto node = c.ranked.extract(c.ranked_as[slot]);
            // A sequence of zero means the entry was cleared: the extracted node is then dropped,
            // and the slot leaves the victim order.
            if (now.sequence != 0) {
                node.value() = now;
                c.ranked.insert(std::move(node));
            }
        } else if (now.sequence != 0) {
            c.ranked.insert(now);
        }
        c.ranked_as[slot] = now;
    }
    c.stale_count = 0;
    // Ageing changes hotness across the cache without queuing slots as stale, so the pass above
    // would miss those changes.
    if (!c.ranks_aged) return;
    c.ranks_aged = false;
    std::vector<std::set<keel_gpu_stream_rank>::node_type> nodes;
    nodes.reserve(c.ranked.size());
    // A key may not change while its node is inside a set, so every node is taken out before its
    // rank is rewritten.
    while (!c.ranked.empty()) {
        nodes.push_back(c.ranked.extract(c.ranked.begin()));
        const std::uint32_t slot = nodes.back().value().slot;
        nodes.back().value() = c.ranked_as[slot] = rank_of(c, slot);
    }
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.value() < b.value(); });
    // The nodes arrive in sorted order, so the end hint is right each time and saves a tree search
    // for each insertion.
    for (auto& node : nodes) c.ranked.insert(c.ranked.end(), std::move(node));
}

bool dontneed_wanted() {
    const base::Switches& s = base::switches();
    return s.keel_stream_evict_dontneed && !s.keel_stream_no_evict_dontneed;
}

}  // namespace

// Allocated once and never destroyed, so the cache stays usable by other threads while the process
// exits.
keel_gpu_stream_expert_cache& keel_gpu_stream_cache() {
    static auto* cache = new keel_gpu_stream_expert_cache{};
    return *cache;
}

keel_gpu_buffer_ref keel_gpu_stream_new_buffer(std::uint64_t bytes, const char* label) {
    gpu::Device* device = keel_gpu_device();
    if (device == nullptr) return nullptr;
    if (failing_count != 0 && failing_label == label) {
        --failing_count;
        return nullptr;
    }
    auto made = gpu::create_shared_buffer(*device, bytes);
    if (!made) return nullptr;
    (*made)->label = label;
    return std::move(*made);
}

// A null buffer gives 0, which the address table code treats as having no address.
std::uint64_t keel_gpu_stream_address(const keel_gpu_buffer_ref& buffer, std::uint64_t offset) {
    return buffer == nullptr ? 0 : gpu::device_address(*buffer) + offset;
}

bool keel_gpu_stream_on_service_thread() {
    const keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    return c.service_registered && c.service_thread == std::this_thread::get_id();
}

bool keel_gpu_stream_flush_and_wait(const char* reason) {
    // The batch still being recorded has to be submitted first, or the wait wouldn't cover it. A
    // failed flush returns without waiting.
    if (keel_gpu_commands_active() && keel_gpu_flush_commands() == 0) return false;
    return keel_gpu_wait_pending_command_buffers(reason) != 0;
}

bool keel_gpu_stream_entry_in_flight(const keel_gpu_stream_expert_entry& entry) {
    // A stamp of 0 can't be above the completed serial, so an entry that was never stamped counts
    // as idle.
    return entry.batch_stamp > keel_gpu_completed_serial();
}

// The first non-zero size that doesn't overflow fixes the expert size in the shared modes; later
// calls succeed only with the same total. Gate and up are taken to be equally large, so 100 gate
// bytes and 120 down bytes make 2 * 100 + 120 = 320.
int keel_gpu_stream_expert_size_rule(std::uint64_t gate_bytes, std::uint64_t down_bytes) {
    if (gate_bytes == 0 || down_bytes == 0) return 0;
    // Rearranged so the check itself can't overflow: it holds exactly when 2 * gate_bytes +
    // down_bytes would exceed 64 bits.
    if (gate_bytes > (UINT64_MAX - down_bytes) / 2) {
        std::fputs("keel: Metal streaming expert cache byte size overflow\n", stderr);
        return 0;
    }
    std::uint64_t& bytes = keel_gpu_modes().stream_expert_bytes;
    const std::uint64_t total = 2 * gate_bytes + down_bytes;
    if (bytes == 0) bytes = total;
    return bytes == total;
}

// Halves hotness once for every 16 decode tokens since the mark. The first call with a non-zero
// token count only sets the mark: marked at 1, the cache ages when the count reaches 17 and the
// mark moves to 17. Further calls at the same token count change nothing, so several callers may
// trigger it.
void keel_gpu_stream_expert_cache_age() {
    keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    if (c.decode_tokens == 0) return;
    if (c.ageing_mark == 0) {
        c.ageing_mark = c.decode_tokens;
        return;
    }
    while (c.decode_tokens - c.ageing_mark >= 16) {
        for (auto& layer : c.hotness) {
            for (std::uint32_t& h : layer) h >>= 1;
        }
        c.ageing_mark += 16;
        // One flag is enough for any number of halvings, since the next rank update recomputes
        // every held rank from the current values.
        c.ranks_aged = true;
    }
}

// Adds with saturation at UINT32_MAX and leaves the use sequence as it is. An expert that isn't
// cached has sequence 0, so it gathers hotness without entering the victim order. Layer and expert
// must be in range.
void keel_gpu_stream_hotness_add(std::uint32_t layer, std::uint32_t expert, std::uint64_t amount) {
    keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    const std::uint32_t h = c.hotness[layer][expert];
    rerank(c, layer, expert, amount >= UINT32_MAX - h ? UINT32_MAX : h + static_cast<std::uint32_t>(amount), c.use_sequences[layer][expert]);
}

void keel_gpu_stream_note_hit(std::uint32_t layer, std::uint32_t expert) {
    keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    keel_gpu_stream_expert_entry& entry = c.entries[layer][expert];
    // Each hit takes the next value of the cache-wide sequence, so a larger value means a more
    // recent use.
    rerank(c, layer, expert, c.hotness[layer][expert], ++c.use_sequence);
    entry.use_count = keel_sat_add(entry.use_count, 1);
    ++c.stats.hits;
    ++c.stats.layer_hits[layer];
}

void keel_gpu_stream_expert_cache_reset_stamps() {
    for (auto& layer : keel_gpu_stream_cache().entries) {
        // Stamps from before a wrap would compare above the small new serials and look in flight;
        // zero never does.
        for (keel_gpu_stream_expert_entry& e : layer) e.batch_stamp = 0;
    }
}

namespace {

// Whether the entry at (layer, expert) may be a victim of the query; an
// entry passed over only for being in flight sets `skipped_in_flight`.
bool candidate(const keel_gpu_stream_victim_query& q, std::uint32_t layer, std::uint32_t expert, std::uint64_t completed,
               keel_gpu_stream_victims& found) {
    const keel_gpu_stream_expert_entry& entry = keel_gpu_stream_cache().entries[layer][expert];
    ++found.looked_at;
    if (entry.valid == 0 || excluded(q, layer, expert)) return false;
    // With `same_storage` set, only entries holding all three buffers at exactly the query's sizes
    // qualify.
    if (q.same_storage && (entry.gate == nullptr || entry.up == nullptr || entry.down == nullptr || entry.gate_bytes != q.gate_bytes ||
                           entry.down_bytes != q.down_bytes)) {
        return false;
    }
    if (entry.batch_stamp > completed) {
        found.skipped_in_flight = true;
        return false;
    }
    return true;
}

// The whole cache: candidates in victim order until `wanted` are found.
void whole_cache_victims(const keel_gpu_stream_victim_query& q, std::uint32_t wanted, keel_gpu_stream_victims& found) {
    keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    // Hits and clears only queue their changes, so the order must be brought up to date before it
    // is walked.
    update_ranks(c);
    const std::uint64_t completed = keel_gpu_completed_serial();
    for (const keel_gpu_stream_rank& r : c.ranked) {
        if (found.count == wanted) return;
        const std::uint32_t layer = r.slot / keel_stream_experts, expert = r.slot % keel_stream_experts;
        if (!candidate(q, layer, expert, completed, found)) continue;
        found.layer[found.count] = layer;
        found.expert[found.count] = expert;
        ++found.count;
    }
}

// One layer's experts below the query's limit, scanned in expert order
// keeping the best `wanted` seen so far.
void one_layer_victims(const keel_gpu_stream_victim_query& q, std::uint32_t wanted, keel_gpu_stream_victims& found) {
    // Reads hotness and sequences straight from the arrays, so this path doesn't depend on the
    // ranked set being up to date.
    const keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    const std::uint64_t completed = keel_gpu_completed_serial();
    const std::uint32_t l = q.only_layer, end_expert = std::min(q.expert_limit, keel_stream_experts);
    // Eight places match the cap on `wanted` in keel_gpu_stream_find_victims, which also rules out
    // a `wanted` of zero; `wanted - 1` relies on that.
    keel_gpu_stream_rank kept[8]{};
    for (std::uint32_t e = 0; e < end_expert; ++e) {
        // No use sequence means nothing is installed there.
        if (c.use_sequences[l][e] == 0) continue;
        const keel_gpu_stream_rank r = rank_of(c, l * keel_stream_experts + e);
        // A full list keeps only what ranks before its last: the entry itself need not be read.
        if (found.count == wanted && !(r < kept[wanted - 1])) continue;
        if (!candidate(q, l, e, completed, found)) continue;
        // Keep the list best first: insert before the first kept victim it beats.
        std::uint32_t at = found.count;
        while (at > 0 && r < kept[at - 1]) --at;
        // When the list is full, its last victim falls off. With two wanted and two kept, a rank
        // between them gives at = 1 and last = 1: nothing shifts and the second is overwritten.
        // With one kept and a better one found, at = 0 and last = 1, so the first moves down.
        const std::uint32_t last = std::min(found.count, wanted - 1);
        for (std::uint32_t k = last; k > at; --k) {
            found.layer[k] = found.layer[k - 1];
            found.expert[k] = found.expert[k - 1];
            kept[k] = kept[k - 1];
        }
        found.layer[at] = l;
        found.expert[at] = e;
        kept[at] = r;
        found.count = std::min(found.count + 1, wanted);
    }
}

}  // namespace

// An `only_layer` of `keel_stream_layers` or more selects the whole cache. At most 8 victims are
// returned, best first, and fewer when candidates run out. Nothing is evicted here; the caller
// does that.
keel_gpu_stream_victims keel_gpu_stream_find_victims(const keel_gpu_stream_victim_query& q, std::uint32_t wanted) {
    keel_gpu_stream_victims found{};
    wanted = std::min<std::uint32_t>(wanted, 8);
    if (wanted == 0) return found;
    if (q.only_layer < keel_stream_layers) {
        one_layer_victims(q, wanted, found);
    } else {
        whole_cache_victims(q, wanted, found);
    }
    return found;
}

std::uint32_t keel_gpu_stream_expert_cache_current_count() { return keel_gpu_stream_cache().count; }

std::uint32_t keel_gpu_stream_expert_cache_budget_for_expert_size(std::uint64_t gate_bytes, std::uint64_t down_bytes) {
    // Evaluated before the streaming test, so a first call records the expert size even when
    // streaming is off.
    const bool cache_size = keel_gpu_stream_expert_size_rule(gate_bytes, down_bytes) != 0;
    return streaming() && cache_size ? keel_gpu_modes().stream_cache_budget : 0;
}

int keel_gpu_stream_expert_cache_note_expert_size(std::uint64_t gate_bytes, std::uint64_t down_bytes) {
    return keel_gpu_stream_expert_size_rule(gate_bytes, down_bytes);
}

// Forgets hotness but not use sequences, so cached entries stay cached and keep their order of
// recent use.
void keel_gpu_stream_expert_cache_reset_route_hotness() {
    keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    for (auto& layer : c.hotness) std::fill(std::begin(layer), std::end(layer), 0u);
    c.ranks_aged = true;
    // Restarts the ageing interval, so hotness gathered after the reset isn't halved on account of
    // earlier tokens.
    c.ageing_mark = c.decode_tokens;
}

void keel_gpu_stream_expert_cache_note_decode_token() {
    keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    // The count stops at its maximum rather than wrapping, which would upset the difference that
    // ageing takes.
    if (!streaming() || c.decode_tokens == UINT64_MAX) return;
    ++c.decode_tokens;
    keel_gpu_stream_expert_cache_age();
}

void keel_gpu_stream_expert_cache_note_selected_hotness(std::uint32_t layer, const std::uint32_t* ids, std::uint32_t count) {
    if (!streaming() || layer >= keel_stream_layers || ids == nullptr || count == 0) return;
    // Ageing runs first, so a halving that is already due doesn't cut the hotness added below.
    keel_gpu_stream_expert_cache_age();
    for (std::uint32_t i = 0; i < count; ++i) {
        // Ids out of range are skipped one by one, and a repeated id counts each time it appears.
        if (ids[i] < keel_stream_experts) keel_gpu_stream_hotness_add(layer, ids[i], 1);
    }
}

int keel_gpu_stream_expert_cache_entry_matches(const keel_gpu_stream_expert_entry* e, const void* map_base, std::uint64_t map_size,
                                               std::uint64_t gate_offset, std::uint64_t up_offset, std::uint64_t down_offset,
                                               std::uint64_t gate_bytes, std::uint64_t down_bytes) {
    // The mapping and all offsets and sizes must agree, so an entry loaded from a different
    // mapping or place is a miss even for the same layer and expert.
    return e != nullptr && e->valid != 0 && e->map_base == map_base && e->map_size == map_size && e->gate_offset == gate_offset &&
           e->up_offset == up_offset && e->down_offset == down_offset && e->gate_bytes == gate_bytes && e->down_bytes == down_bytes &&
           e->gate != nullptr && e->up != nullptr && e->down != nullptr;
}

// More than a lookup: success counts as a use and moves the entry's place in victim order, and the
// first call may fix the expert size. A miss changes no statistics, because misses are counted
// when the expert is installed.
keel_gpu_stream_expert_entry* keel_gpu_stream_expert_cache_peek(const void* map_base, std::uint64_t map_size, std::uint32_t layer,
                                                                std::uint32_t expert, std::uint32_t n_expert,
                                                                std::uint64_t gate_offset, std::uint64_t up_offset,
                                                                std::uint64_t down_offset, std::uint64_t gate_bytes,
                                                                std::uint64_t down_bytes) {
    if (expert >= n_expert || expert >= keel_stream_experts || layer >= keel_stream_layers || !streaming()) return nullptr;
    if (keel_gpu_stream_expert_size_rule(gate_bytes, down_bytes) == 0 || keel_gpu_modes().stream_cache_budget == 0) return nullptr;
    keel_gpu_stream_expert_entry& e = keel_gpu_stream_cache().entries[layer][expert];
    if (keel_gpu_stream_expert_cache_entry_matches(&e, map_base, map_size, gate_offset, up_offset, down_offset, gate_bytes, down_bytes) == 0) {
        return nullptr;
    }
    keel_gpu_stream_note_hit(layer, expert);
    return &e;
}

// Takes over buffers that already hold the expert. An old entry in the same place is cleared
// first, then the address is published, and only then are the entry and the counters filled in. On
// null the new buffers weren't taken over, though the old entry may already be gone.
keel_gpu_stream_expert_entry* keel_gpu_stream_expert_cache_install_loaded(
    const void* map_base, std::uint64_t map_size, std::uint32_t layer, std::uint32_t expert, std::uint64_t gate_offset,
    std::uint64_t up_offset, std::uint64_t down_offset, std::uint64_t gate_bytes, std::uint64_t down_bytes,
    const keel_gpu_stream_expert_buffers& b) {
    if (expert >= keel_stream_experts || layer >= keel_stream_layers || b.gate == nullptr || b.up == nullptr || b.down == nullptr) {
        return nullptr;
    }
    if (gate_bytes > (UINT64_MAX - down_bytes) / 2) {
        std::fputs("keel: Metal streaming expert cache byte size overflow\n", stderr);
        return nullptr;
    }
    keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    keel_gpu_stream_expert_entry& e = c.entries[layer][expert];
    if (e.valid != 0) {
        if (keel_gpu_stream_entry_in_flight(e)) {
            // The service thread must not flush or wait for batches, so it gives up and leaves the
            // old entry in place.
            if (keel_gpu_stream_on_service_thread()) return nullptr;
            if (!keel_gpu_stream_flush_and_wait("streaming expert cache install") || keel_gpu_stream_entry_in_flight(e)) return nullptr;
        }
        keel_gpu_stream_expert_cache_clear_entry_internal(layer, expert, false, nullptr);
        // Clear returns nothing, so `valid` is the way to see whether it refused.
        if (e.valid != 0) return nullptr;
    }
    // Comes before any field is set, so a failure here leaves the entry empty and the counts
    // right.
    if (keel_gpu_stream_expert_cache_set_addr_slot(layer, expert, b) == 0) return nullptr;
    e = keel_gpu_stream_expert_entry{};
    e.gate = b.gate;
    e.up = b.up;
    e.down = b.down;
    e.map_base = map_base;
    e.map_size = map_size;
    e.gate_offset = gate_offset;
    e.up_offset = up_offset;
    e.down_offset = down_offset;
    e.gate_bytes = gate_bytes;
    e.down_bytes = down_bytes;
    e.total_bytes = 2 * gate_bytes + down_bytes;
    // The new sequence brings the entry into victim order; hotness gathered before it was cached
    // still counts.
    rerank(c, layer, expert, c.hotness[layer][expert], ++c.use_sequence);
    e.use_count = 1;
    e.gate_in = b.gate_in;
    e.up_in = b.up_in;
    e.down_in = b.down_in;
    // Three parts in one buffer, with the gate on a slot boundary, mark a possible slab slot. With
    // 1000-byte slots, a gate offset of 3000 is index 3, and in a slab whose first slot is 16 that
    // is slot 19. Recording it lets clear put the slot back on the free list; an entry that
    // matches no slab owns no slot.
    if (c.slot_bytes != 0 && b.gate == b.up && b.gate == b.down && b.gate_in % c.slot_bytes == 0) {
        for (std::uint32_t s = 0; s < c.slab_count; ++s) {
            const keel_gpu_stream_slab& slab = c.slabs[s];
            const std::uint64_t index = b.gate_in / c.slot_bytes;
            if (slab.buffer != b.gate || index >= slab.slot_count) continue;
            const std::uint64_t slot = slab.first_slot + index;
            if (slot <= UINT32_MAX) {
                e.slab_slot = static_cast<std::uint32_t>(slot);
                e.owns_slab_slot = 1;
            }
            break;
        }
    }
    e.valid = 1;
    // A valid entry can be stamped: a wrap of the serials must reach it.
    keel_gpu_on_serial_wrap(keel_gpu_stream_expert_cache_reset_stamps);
    ++c.layer_count[layer];
    if (c.count != UINT32_MAX) ++c.count;
    c.live_bytes = keel_sat_add(c.live_bytes, e.total_bytes);
    ++c.stats.misses;
    ++c.stats.layer_misses[layer];
    c.stats.wraps += 3;
    return &e;
}

void keel_gpu_stream_expert_evict_dontneed_range(const void* map_base, std::uint64_t map_size, std::uint64_t offset,
                                                 std::uint64_t length) {
    // The offset is tested against the map size first, so the subtraction can't wrap and offset +
    // length is never computed.
    if (map_base == nullptr || map_size == 0 || length == 0 || offset >= map_size || length > map_size - offset) return;
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // The range grows outward to whole pages: with 4096-byte pages, offset 5000 and length 100
    // give start 4096 and span 4096. Neighbouring data on those pages is covered by the advice
    // too. Start is counted from the map base, so it is a page boundary only if the base is one.
    const std::uint64_t start = offset / page * page;
    std::uint64_t span = (offset - start + length + page - 1) / page * page;
    // Rounding up may pass the end of a mapping whose size isn't a multiple of the page.
    span = std::min(span, map_size - start);
    void* at = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(map_base) + start);
    // posix_madvise returns its error number instead of setting errno, which is why the message
    // below formats `r`.
    const int r = ::posix_madvise(at, span, POSIX_MADV_DONTNEED);
    keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    if (r == 0) {
        c.stats.evict_dontneed = keel_sat_add(c.stats.evict_dontneed, span);
    } else if (base::switches().keel_stream_evict_dontneed_profile) {
        std::fprintf(stderr, "keel: Metal streaming expert evict DONTNEED failed offset=%.2f GiB len=%.2f MiB: %s\n",
                     static_cast<double>(start) / 1073741824.0, static_cast<double>(span) / 1048576.0, std::strerror(r));
    }
}

// Empties an entry unless it is invalid or in flight; those are left untouched and no status is
// returned. With a `record`, the buffers go to the caller for reuse; without one, the entry's
// references are dropped and its slab slot is freed.
void keel_gpu_stream_expert_cache_clear_entry_internal(std::uint32_t layer, std::uint32_t expert, bool count_eviction,
                                                       keel_gpu_stream_expert_buffers* record) {
    if (layer >= keel_stream_layers || expert >= keel_stream_experts) return;
    // Emptied before the early return below, so null buffers tell the caller that nothing was
    // cleared.
    if (record != nullptr) *record = {};
    keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    keel_gpu_stream_expert_entry& e = c.entries[layer][expert];
    if (e.valid == 0 || keel_gpu_stream_entry_in_flight(e)) return;
    if (dontneed_wanted() && streaming()) {
        keel_gpu_stream_expert_evict_dontneed_range(e.map_base, e.map_size, e.gate_offset, e.gate_bytes);
        keel_gpu_stream_expert_evict_dontneed_range(e.map_base, e.map_size, e.up_offset, e.gate_bytes);
        keel_gpu_stream_expert_evict_dontneed_range(e.map_base, e.map_size, e.down_offset, e.down_bytes);
    }
    for (const keel_gpu_buffer_ref& table : c.addr_tables[layer]) {
        // Zero marks the expert as absent, the same value a new table starts with.
        if (table != nullptr) write_slot(table, expert, 0);
    }
    // A recorded entry's slab slot goes with its buffers and stays off the free list; listing it
    // as well would let two experts share the same storage.
    if (record != nullptr) {
        *record = {e.gate, e.up, e.down, e.gate_in, e.up_in, e.down_in};
    } else if (e.owns_slab_slot != 0 && e.slab_slot < keel_stream_max_budget && c.free_top < keel_stream_max_budget) {
        c.free_slots[c.free_top++] = e.slab_slot;
    }
    // Saved now, because the reset on the next line wipes it and the live byte count still needs
    // it.
    const std::uint64_t total = e.total_bytes;
    e = keel_gpu_stream_expert_entry{};
    // Sequence 0 takes the slot out of victim order at the next update. Hotness survives, so an
    // expert that returns keeps its standing.
    rerank(c, layer, expert, c.hotness[layer][expert], 0);
    if (c.layer_count[layer] != 0) --c.layer_count[layer];
    if (c.count != 0) --c.count;
    c.live_bytes = total > c.live_bytes ? 0 : c.live_bytes - total;
    if (count_eviction) {
        ++c.stats.evictions;
        ++c.stats.layer_evictions[layer];
    }
}

void keel_gpu_stream_expert_cache_clear_layer(std::uint32_t layer) {
    if (layer >= keel_stream_layers) return;
    for (std::uint32_t e = 0; e < keel_stream_experts; ++e) keel_gpu_stream_expert_cache_clear_entry_internal(layer, e, false, nullptr);
    keel_gpu_stream_cache().layer_count[layer] = 0;
}

void keel_gpu_stream_expert_cache_prune_layer(std::uint32_t layer, std::uint32_t n_expert, std::uint32_t selected,
                                              const std::uint32_t* exclusion_ids, std::uint32_t exclusion_count) {
    if (layer >= keel_stream_layers || !streaming() || keel_gpu_modes().stream_cache_budget == 0 || n_expert == 0) return;
    keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    // With 64 experts and 8 selected the limit is 64; the result never exceeds the table width.
    const std::uint32_t limit = std::min(std::max(n_expert, selected), keel_stream_experts);
    const keel_gpu_stream_victim_query q{layer, exclusion_ids, exclusion_count, false, 0, 0, layer, n_expert};
    while (c.layer_count[layer] > limit) {
        const keel_gpu_stream_victims v = keel_gpu_stream_find_victims(q, 1);
        // What remains is excluded, in flight or otherwise unfit, so the layer may stay above its
        // limit. Stopping here also keeps the loop from spinning.
        if (v.count == 0) return;
        keel_gpu_stream_expert_cache_clear_entry_internal(v.layer[0], v.expert[0], true, nullptr);
    }
}

// Evicts across all layers until the count fits the budget or no victim is left. The exclusion ids
// protect experts of `layer` alone.
void keel_gpu_stream_expert_cache_prune_global(std::uint32_t layer, const std::uint32_t* exclusion_ids, std::uint32_t exclusion_count) {
    keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    const keel_gpu_stream_victim_query q{layer, exclusion_ids, exclusion_count, false, 0, 0, keel_stream_layers, 0};
    while (streaming() && keel_gpu_modes().stream_cache_budget != 0 && keel_gpu_modes().stream_cache_budget < c.count) {
        const keel_gpu_stream_victims v = keel_gpu_stream_find_victims(q, 1);
        if (v.count == 0) return;
        keel_gpu_stream_expert_cache_clear_entry_internal(v.layer[0], v.expert[0], true, nullptr);
    }
}

// Stamps entries with the serial of the batch being recorded, which keeps them from being cleared
// until it completes. A zero mask means all `count` entries; otherwise bit i selects entry i, so
// mask 5 with count 3 stamps entries 0 and 2. A missing or invalid entry returns 0, and entries
// stamped before it keep their stamps.
int keel_gpu_stream_expert_cache_mark_entries_inflight(keel_gpu_stream_expert_entry* const* entries, std::uint32_t count,
                                                       std::uint32_t mask) {
    if (count == 0 || entries == nullptr) return 0;
    const std::uint64_t stamp = keel_gpu_recording_serial();
    // Shifting a 32-bit mask by 32 or more is undefined, so a non-zero mask reaches the first 32
    // entries only.
    const std::uint32_t bits = std::min<std::uint32_t>(count, 32);
    if (mask == 0) {
        if (stamp == 0) return 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (entries[i] == nullptr || entries[i]->valid == 0) return 0;
            entries[i]->batch_stamp = stamp;
        }
        return 1;
    }
    bool any = false;
    for (std::uint32_t i = 0; i < bits; ++i) {
        if ((mask >> i & 1u) == 0) continue;
        any = true;
        if (entries[i] == nullptr || entries[i]->valid == 0) return 0;
        if (stamp != 0) entries[i]->batch_stamp = stamp;
    }
    // With no batch being recorded, this succeeds only if the mask selected nothing below `count`.
    return stamp != 0 || !any;
}

// Only one thread is registered at a time; a later caller replaces the earlier one.
void keel_gpu_stream_expert_cache_note_service_thread() {
    keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    c.service_thread = std::this_thread::get_id();
    c.service_registered = true;
}

int keel_gpu_stream_expert_cache_ensure_addr_buffers(std::uint32_t layer) {
    if (layer >= keel_stream_layers || keel_gpu_device() == nullptr) return 0;
    keel_gpu_buffer_ref* tables = keel_gpu_stream_cache().addr_tables[layer];
    for (int k = 0; k < 3; ++k) {
        // Tables are made once and kept. If a later one fails, those already made stay, and the
        // next call tries only the missing ones.
        if (tables[k] != nullptr) continue;
        tables[k] = keel_gpu_stream_new_buffer(table_bytes, table_labels[k]);
        if (tables[k] == nullptr) {
            std::fputs("keel: Metal streaming expert address table allocation failed\n", stderr);
            return 0;
        }
        // Until an expert is installed, its address must read as 0.
        std::memset(tables[k]->mapped, 0, table_bytes);
    }
    return 1;
}

// Creates nothing: it hands out whatever tables exist and returns 1 only when all three do, so the
// outputs may be null on 0.
int keel_gpu_stream_expert_cache_addr_buffers(std::uint32_t layer, keel_gpu_buffer_ref* gate, keel_gpu_buffer_ref* up,
                                              keel_gpu_buffer_ref* down) {
    if (layer >= keel_stream_layers || gate == nullptr || up == nullptr || down == nullptr) return 0;
    const keel_gpu_buffer_ref* tables = keel_gpu_stream_cache().addr_tables[layer];
    *gate = tables[0];
    *up = tables[1];
    *down = tables[2];
    return *gate != nullptr && *up != nullptr && *down != nullptr;
}

int keel_gpu_stream_expert_cache_set_addr_slot(std::uint32_t layer, std::uint32_t expert, const keel_gpu_stream_expert_buffers& b) {
    // Without streaming or with the table switched off, reports success so that an install can go
    // on without a table.
    if (!streaming() || base::switches().keel_stream_no_addr_table) return 1;
    return keel_gpu_stream_expert_cache_set_addr_slot_raw(layer, expert, b);
}

int keel_gpu_stream_expert_cache_set_addr_slot_raw(std::uint32_t layer, std::uint32_t expert, const keel_gpu_stream_expert_buffers& b) {
    if (keel_gpu_stream_expert_cache_ensure_addr_buffers(layer) == 0) return 0;
    const std::uint64_t addresses[3] = {keel_gpu_stream_address(b.gate, b.gate_in), keel_gpu_stream_address(b.up, b.up_in),
                                        keel_gpu_stream_address(b.down, b.down_in)};
    // All three addresses are checked before any is written, so a failure can't leave the tables
    // with a mix of old and new parts.
    if (addresses[0] == 0 || addresses[1] == 0 || addresses[2] == 0) {
        std::fputs("keel: Metal streaming expert address table requires GPU addresses\n", stderr);
        return 0;
    }
    for (int k = 0; k < 3; ++k) write_slot(keel_gpu_stream_cache().addr_tables[layer][k], expert, addresses[k]);
    return 1;
}

// The label is copied and must not be null. Each matching allocation uses up one failure, and a
// count of 0 turns the failures off.
void keel_gpu_stream_fail_allocations_for_testing(const char* label, std::uint32_t count) {
    failing_label = label;
    failing_count = count;
}
