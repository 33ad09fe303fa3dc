/*
 * Hands out GPU tensors and views as heap handles over shared buffers, and keeps each handle's
 * address in an open-addressing hash set so that a free can be checked before the pointer is read.
 * Alloc, view, free, the statistics and teardown share that set under one mutex, with the byte
 * counters beside it; the *_locked helpers and grow_if_needed rely on the caller holding it. Host
 * fills, writes and reads go through the buffer's mapped pointer and take no lock, while tensor
 * copies are encoded into command buffers. Teardown has to come before the device goes.
 */
#include "keel/gpu/keel_gpu_tensor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/switches.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_commands.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_copy.h"

namespace {

// Marks a slot whose handle was removed. Writing 0 there instead would end a probe early and hide
// handles placed further along the same chain.
constexpr std::uintptr_t tombstone = ~std::uintptr_t{0};

struct LiveSet {
    // The length is 0 or a power of two from 1024 up, so that size - 1 works as an index mask. A
    // slot of 0 is empty.
    std::vector<std::uintptr_t> slots;
    std::uint64_t live = 0;
    // Kept because removed slots lengthen probes just as live ones do, so both count towards the
    // load limit.
    std::uint64_t tombstones = 0;
};

std::mutex tensor_mutex;
LiveSet live_set;
std::uint64_t live_bytes = 0;
std::uint64_t peak_bytes = 0;

std::shared_ptr<gpu::Buffer> new_shared(std::uint64_t bytes) {
    if (keel_gpu_init() == 0) return nullptr;
    auto made = gpu::create_shared_buffer(*keel_gpu_device(), bytes);
    return made ? *made : nullptr;
}

bool trace_allocs() {
    // Read once, so the value at the first call holds for the rest of the process.
    static const bool on = base::switches().keel_gpu_trace_allocs;
    return on;
}

std::uint64_t home_hash(std::uintptr_t p) {
    // Heap addresses are usually 16-byte aligned, so the low four bits carry little. The mixing
    // below lets high address bits reach the low bits that the mask keeps. Two addresses with the
    // same hash merely probe further, since slots hold the full address.
    std::uint64_t k = static_cast<std::uint64_t>(p) >> 4;
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return k;
}

// Used only while rebuilding: it checks for neither duplicates nor tombstones, and needs a
// power-of-two table with a free slot, or the loop would not end.
void place(std::vector<std::uintptr_t>& slots, std::uintptr_t p) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = home_hash(p) & mask;; i = (i + 1) & mask) {
        if (slots[i] == 0) {
            slots[i] = p;
            return;
        }
    }
}

void grow_if_needed() {
    const std::uint64_t capacity = live_set.slots.size();
    // Keeps used slots, tombstones included, near 70% at most, which guarantees the empty slot
    // that ends each probe. With 1024 slots the limit is 7168: 715 used gives 7160 and stays, 716
    // gives 7170 and grows to 2048. An unallocated table (10 < 0 is false) gets its first 1024
    // slots here.
    if ((live_set.live + live_set.tombstones) * 10 + 10 < capacity * 7) return;
    std::uint64_t grown = 1024;
    while (grown < 2 * capacity) grown *= 2;
    std::vector<std::uintptr_t> slots(grown, 0);
    // Positions depend on the mask, so handles are placed anew rather than copied across;
    // tombstones are left behind.
    for (std::uintptr_t p : live_set.slots) {
        if (p != 0 && p != tombstone) place(slots, p);
    }
    live_set.slots = std::move(slots);
    live_set.tombstones = 0;
}

bool insert_locked(std::uintptr_t p) {
    if (p == 0 || p == tombstone) return false;
    grow_if_needed();
    const std::size_t mask = live_set.slots.size() - 1;
    std::size_t reuse = SIZE_MAX;
    for (std::size_t i = home_hash(p) & mask;; i = (i + 1) & mask) {
        const std::uintptr_t at = live_set.slots[i];
        if (at == p) return false;
        // The first tombstone is only remembered. The probe must still reach an empty slot,
        // because the same address may sit beyond it and would otherwise be stored twice.
        if (at == tombstone && reuse == SIZE_MAX) reuse = i;
        if (at != 0) continue;
        if (reuse != SIZE_MAX) {
            live_set.slots[reuse] = p;
            --live_set.tombstones;
        } else {
            live_set.slots[i] = p;
        }
        ++live_set.live;
        return true;
    }
}

bool remove_locked(std::uintptr_t p) {
    if (live_set.slots.empty()) return false;
    const std::size_t mask = live_set.slots.size() - 1;
    // An empty slot proves the address absent. The load limit kept by grow_if_needed ensures there
    // is one.
    for (std::size_t i = home_hash(p) & mask; live_set.slots[i] != 0; i = (i + 1) & mask) {
        if (live_set.slots[i] != p) continue;
        live_set.slots[i] = tombstone;
        --live_set.live;
        ++live_set.tombstones;
        return true;
    }
    return false;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Whether [offset, offset + n) lies inside a tensor of `bytes`.
bool fits(std::uint64_t bytes, std::uint64_t offset, std::uint64_t n) { return offset <= bytes && n <= bytes - offset; }

}  // namespace

keel_gpu_tensor keel_gpu_tensor_alloc(std::uint64_t bytes) {
    if (bytes == 0 || keel_gpu_init() == 0) return nullptr;
    auto buffer = gpu::create_shared_buffer(*keel_gpu_device(), bytes);
    if (!buffer) return nullptr;
    auto* t = new KeelMetalTensor{*buffer, 0, bytes, 1};
    std::uint64_t live = 0;
    std::uint64_t peak = 0;
    {
        std::lock_guard lock(tensor_mutex);
        if (!insert_locked(reinterpret_cast<std::uintptr_t>(t))) {
            delete t;
            std::fputs("keel: failed to track Metal tensor allocation\n", stderr);
            return nullptr;
        }
        // Counted only once the handle is tracked. The copies are taken under the lock so that the
        // trace line, printed after it is released, shows figures that belong together.
        live = live_bytes += bytes;
        peak = peak_bytes = std::max(peak_bytes, live_bytes);
    }
    if (trace_allocs()) std::fprintf(stderr, "keel: Metal tensor alloc %.3f MiB live %.3f MiB peak %.3f MiB\n", mib(bytes), mib(live), mib(peak));
    return t;
}

keel_gpu_tensor keel_gpu_tensor_view(keel_gpu_tensor parent, std::uint64_t offset, std::uint64_t bytes) {
    // The last test refuses an offset sum that wraps past 64 bits. Offsets are stored relative to
    // the buffer, not the parent: a view at 64 of a view at 256 starts at 320. A zero-byte view is
    // accepted, even right at the parent's end.
    if (parent == nullptr || !fits(parent->bytes, offset, bytes) || parent->offset + offset < parent->offset) return nullptr;
    auto* t = new KeelMetalTensor{parent->buffer, parent->offset + offset, bytes, 0};
    std::lock_guard lock(tensor_mutex);
    if (!insert_locked(reinterpret_cast<std::uintptr_t>(t))) {
        delete t;
        std::fputs("keel: failed to track Metal tensor view\n", stderr);
        return nullptr;
    }
    return t;
}

void keel_gpu_tensor_free(keel_gpu_tensor t) {
    if (t == nullptr) return;
    std::uint64_t live = 0;
    std::uint64_t peak = 0;
    {
        std::lock_guard lock(tensor_mutex);
        // The address is looked up before anything is read through it, so a handle already freed
        // is not dereferenced. Removal under the lock also means that of two racing frees only one
        // reaches the delete.
        if (!remove_locked(reinterpret_cast<std::uintptr_t>(t))) {
            std::fprintf(stderr, "keel: Metal tensor free ignored for unknown handle %p\n", static_cast<void*>(t));
            return;
        }
        // Clamped so the unsigned counter stops at 0 instead of wrapping. Views leave it alone, as
        // they were not added.
        if (t->owner == 1) live_bytes -= std::min(live_bytes, t->bytes);
        live = live_bytes;
        peak = peak_bytes;
    }
    if (t->owner == 1 && trace_allocs()) {
        std::fprintf(stderr, "keel: Metal tensor free %.3f MiB live %.3f MiB peak %.3f MiB\n", mib(t->bytes), mib(live), mib(peak));
    }
    delete t;
}

std::uint64_t keel_gpu_tensor_bytes(keel_gpu_tensor t) { return t == nullptr ? 0 : t->bytes; }

int keel_gpu_tensor_fill_f32(keel_gpu_tensor t, std::uint64_t count, float value) {
    // Dividing the size avoids overflow in 4 * count. A tensor of 10 bytes takes at most 2 floats.
    if (t == nullptr || count > t->bytes / 4) return 0;
    if (count == 0) return 1;
    auto* floats = reinterpret_cast<float*>(static_cast<char*>(t->buffer->mapped) + t->offset);
    std::fill(floats, floats + count, value);
    return 1;
}

int keel_gpu_tensor_write(keel_gpu_tensor t, std::uint64_t offset, const void* source, std::uint64_t bytes) {
    if (t == nullptr || (source == nullptr && bytes > 0) || !fits(t->bytes, offset, bytes)) return 0;
    if (bytes > 0) std::memcpy(static_cast<char*>(t->buffer->mapped) + t->offset + offset, source, bytes);
    return 1;
}

int keel_gpu_tensor_read(keel_gpu_tensor t, std::uint64_t offset, void* destination, std::uint64_t bytes) {
    if (t == nullptr || (destination == nullptr && bytes > 0) || !fits(t->bytes, offset, bytes)) return 0;
    if (bytes > 0) std::memcpy(destination, static_cast<const char*>(t->buffer->mapped) + t->offset + offset, bytes);
    return 1;
}

int keel_gpu_tensor_copy(keel_gpu_tensor dst, std::uint64_t dst_offset, keel_gpu_tensor src, std::uint64_t src_offset, std::uint64_t bytes) {
    if (dst == nullptr || src == nullptr || keel_gpu_init() == 0) return 0;
    if (!fits(dst->bytes, dst_offset, bytes) || !fits(src->bytes, src_offset, bytes)) return 0;
    // Comes before the batch check, so an empty copy succeeds with no batch open, though its
    // offsets must still be in range.
    if (bytes == 0) return 1;
    if (!keel_gpu_commands_active()) return 0;
    int must_commit = 0;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    // Only recorded here; this function neither commits nor waits.
    cb->copy(src->buffer, src->offset + src_offset, dst->buffer, dst->offset + dst_offset, bytes);
    return 1;
}

int keel_gpu_tensor_copy_f32_to_f16(keel_gpu_tensor dst, std::uint64_t dst_offset, keel_gpu_tensor src, std::uint64_t src_offset,
                                    std::uint64_t count) {
    if (dst == nullptr || src == nullptr || keel_gpu_init() == 0) return 0;
    if (count == 0) return 1;
    // Below 2^62 values, 4 * count cannot wrap, so the range checks see true byte sizes.
    if (count >= (std::uint64_t{1} << 62) || !fits(src->bytes, src_offset, 4 * count) || !fits(dst->bytes, dst_offset, 2 * count)) return 0;
    int must_commit = 0;
    gpu::CommandBuffer* cb = keel_gpu_command_buffer(&must_commit);
    if (cb == nullptr) return 0;
    bool ok = true;
    for (std::uint64_t first = 0; ok && first < count; first += UINT32_MAX) {
        // Each encode covers at most 4,294,967,295 values. A count of 5,000,000,000 takes two, the
        // second with 705,032,705 values, starting 17,179,869,180 bytes further in the source and
        // half that in the destination.
        const std::uint64_t n = std::min<std::uint64_t>(UINT32_MAX, count - first);
        ok = keel_gpu_encode_cpy_f32_f16_1d(cb, src->buffer, src->offset + src_offset + 4 * first, dst->buffer, dst->offset + dst_offset + 2 * first, n);
    }
    // Runs even after a failed encode, so the command buffer obtained above is still handed back.
    const int finished = keel_gpu_finish_command_buffer(cb, must_commit, "tensor f32 to f16 copy");
    return ok && finished;
}

bool keel_gpu_ensure_scratch_buffer(std::shared_ptr<gpu::Buffer>* buffer, std::uint64_t* size, std::uint64_t bytes, const char* name) {
    if (*buffer != nullptr && *size >= bytes) return true;
    // A request for 0 bytes still leaves a real buffer in the slot.
    const std::uint64_t n = std::max<std::uint64_t>(bytes, 1);
    auto made = new_shared(n);
    // On failure the old buffer stays in the slot but its recorded size becomes 0, so the next
    // non-zero request tries to allocate again.
    if (made == nullptr) {
        std::fprintf(stderr, "keel: failed to allocate Metal scratch buffer %s (%llu bytes)\n", name != nullptr ? name : "(unnamed)",
                     static_cast<unsigned long long>(bytes));
        *size = 0;
        return false;
    }
    *buffer = std::move(made);
    *size = n;
    return true;
}

keel_gpu_tensor_stats keel_gpu_tensor_stats_read() {
    std::lock_guard lock(tensor_mutex);
    return {live_set.slots.size(), live_set.live, live_bytes, peak_bytes};
}

bool keel_gpu_tensor_live_insert(keel_gpu_tensor t) {
    std::lock_guard lock(tensor_mutex);
    return insert_locked(reinterpret_cast<std::uintptr_t>(t));
}

void keel_gpu_tensor_teardown() {
    std::lock_guard lock(tensor_mutex);
    if (live_set.live != 0) {
        std::fprintf(stderr, "keel: Metal cleanup discarded %zu live tensor handles\n", static_cast<std::size_t>(live_set.live));
    }
    // Buffers must not outlive their device: surviving handles lose their storage.
    for (std::uintptr_t p : live_set.slots) {
        // A tensor and its views share one buffer, so the order of slots does not matter: the last
        // reference dropped releases it.
        if (p != 0 && p != tombstone) reinterpret_cast<keel_gpu_tensor>(p)->buffer.reset();
    }
    // The handle objects themselves are not deleted. Freeing one afterwards finds no entry and
    // only prints the unknown-handle line.
    live_set = LiveSet{};
    live_bytes = 0;
    peak_bytes = 0;
}
