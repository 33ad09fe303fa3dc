/*
 * Warms one layer of the expert cache from a list of ids, through a shared gate, offset
 * computation and lookup. The selected path takes at most six ids and reads its misses one at a
 * time; the list path walks back from the tail in groups of up to six and loads each group's
 * misses in a single call. Both raise an expert's hotness before loading it and prune once, after
 * the last load. A failure returns at once, so experts installed before it stay cached and the
 * prune is not reached.
 */
#include "keel/gpu/keel_gpu_stream_seed.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "base/switches.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_stream_load.h"

namespace {

constexpr std::uint32_t chunk = 6;

// Callers turn skip into a return of 1 and fail into 0, so having nothing to seed does not count
// as an error.
enum class Gate { go, skip, fail };

// Only a failed GPU init or a null layer is a failure; every other unmet condition is a skip. The
// checks also protect later code: the layer and expert limits keep cache indexing in range, and
// the nonzero sizes keep the divisions in offsets_of defined.
Gate seed_gate(const keel_gpu_stream_expert_layer* l, const std::uint32_t* ids, std::uint32_t n, std::uint32_t max_n) {
    if (keel_gpu_init() == 0) return Gate::fail;
    if (l == nullptr) return Gate::fail;
    const keel_gpu_mode_values& m = keel_gpu_modes();
    if (m.ssd_streaming == 0 || n == 0 || n > max_n || ids == nullptr || l->map_base == nullptr || l->layer >= keel_stream_layers ||
        l->n_expert == 0 || l->n_expert > keel_stream_experts || l->gate_bytes == 0 || l->down_bytes == 0) {
        return Gate::skip;
    }
    if (keel_gpu_stream_expert_size_rule(l->gate_bytes, l->down_bytes) == 0 || m.stream_cache_budget == 0) return Gate::skip;
    return Gate::go;
}

// The offsets of expert `id`; false on overflow.
bool offsets_of(const keel_gpu_stream_expert_layer& l, std::uint64_t id, keel_gpu_stream_expert_read& r) {
    // Unsigned products wrap silently, so each is divided back: id 3 with 2^63 bytes wraps to
    // 2^63, whose quotient 1 differs from 3.
    const std::uint64_t g = id * l.gate_bytes, d = id * l.down_bytes;
    if (g / l.gate_bytes != id || d / l.down_bytes != id || g > UINT64_MAX - l.gate_offset || g > UINT64_MAX - l.up_offset ||
        d > UINT64_MAX - l.down_offset) {
        return false;
    }
    r = {static_cast<std::uint32_t>(id), l.gate_offset + g, l.up_offset + g, l.down_offset + d, {}};
    return true;
}

// A hit on a matching entry, counted as a lookup counts it; null on a miss.
keel_gpu_stream_expert_entry* hit(const keel_gpu_stream_expert_layer& l, const keel_gpu_stream_expert_read& r) {
    keel_gpu_stream_expert_entry& e = keel_gpu_stream_cache().entries[l.layer][r.expert];
    // The slot is found by layer and id alone, so the mapping, offsets and sizes are handed over
    // for comparison; a copy that does not match is treated as a miss.
    if (keel_gpu_stream_expert_cache_entry_matches(&e, l.map_base, l.map_size, r.gate_offset, r.up_offset, r.down_offset, l.gate_bytes,
                                                   l.down_bytes) == 0) {
        return nullptr;
    }
    keel_gpu_stream_note_hit(l.layer, r.expert);
    return &e;
}

// Reads one missing expert and installs it.
bool load_one(const keel_gpu_stream_expert_layer& l, keel_gpu_stream_expert_read r) {
    std::vector<keel_gpu_stream_expert_read> reads{r};
    std::vector<keel_gpu_stream_expert_read_task> tasks;
    if (!keel_gpu_stream_prepare_reads(l.layer, &r.expert, 1, l.gate_bytes, l.down_bytes, false, reads, tasks)) return false;
    std::uint64_t bytes = 0;
    double wall = 0;
    if (keel_gpu_stream_expert_pread_tasks(tasks.data(), static_cast<std::uint32_t>(tasks.size()), &bytes, &wall) == 0) return false;
    keel_gpu_stream_note_reads(l.layer, bytes, wall);
    if (base::switches().keel_stream_pread_profile) {
        std::fprintf(stderr, "keel: Metal streaming expert parallel pread layer=%u experts=1 tensors=3 threads=%u bytes=%.2f GiB wall=%.3f ms\n",
                     l.layer, keel_gpu_stream_expert_pread_thread_count(3), static_cast<double>(bytes) / 1073741824.0, wall);
    }
    // The prepared storage is in the list element, not in the parameter r, whose buffers are still
    // empty, so the install must use reads[0].
    const keel_gpu_stream_expert_read& done = reads[0];
    return keel_gpu_stream_expert_cache_install_loaded(l.map_base, l.map_size, l.layer, done.expert, done.gate_offset, done.up_offset,
                                                       done.down_offset, l.gate_bytes, l.down_bytes, done.buffers) != nullptr;
}

void prune(const keel_gpu_stream_expert_layer& l, std::uint32_t selected, const std::uint32_t* ids, std::uint32_t n) {
    keel_gpu_stream_expert_cache_prune_layer(l.layer, l.n_expert, selected, ids, n);
    keel_gpu_stream_expert_cache_prune_global(l.layer, ids, n);
}

}  // namespace

int keel_gpu_stream_expert_cache_seed_selected(const keel_gpu_stream_expert_layer* l, const std::uint32_t* ids, std::uint32_t n) {
    // Seven or more ids are a skip, so such a call returns 1 without loading or ageing anything.
    const Gate gate = seed_gate(l, ids, n, chunk);
    if (gate != Gate::go) return gate == Gate::skip;
    keel_gpu_stream_expert_cache_age();
    // All ids gain hotness before the first load, so the counts are complete while storage is
    // being found. The bound here is the size of the hotness table; the layer's own limit is
    // tested in the next loop.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (ids[i] < keel_stream_experts) keel_gpu_stream_hotness_add(l->layer, ids[i], 1);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        // The id is printed as signed, so 4294967295 appears as -1.
        if (ids[i] >= l->n_expert) {
            std::fprintf(stderr, "keel: Metal prefill expert-cache seed selected expert id %d is outside 0..%u\n",
                         static_cast<std::int32_t>(ids[i]), l->n_expert - 1);
            return 0;
        }
        keel_gpu_stream_expert_read r;
        if (!offsets_of(*l, ids[i], r)) {
            std::fputs("keel: Metal prefill expert-cache seed offset overflow\n", stderr);
            return 0;
        }
        if (hit(*l, r) == nullptr && !load_one(*l, r)) return 0;
    }
    prune(*l, n, ids, n);
    return 1;
}

// With n = 8 the first pass handles indexes 2..7 and the second 0..1, so the front of the list is
// loaded last. The loop ends when begin reaches 0.
int keel_gpu_stream_expert_cache_seed_experts(const keel_gpu_stream_expert_layer* l, const std::uint32_t* ids, const std::uint32_t* weights,
                                              std::uint32_t n) {
    const Gate gate = seed_gate(l, ids, n, UINT32_MAX);
    if (gate != Gate::go) return gate == Gate::skip;
    for (std::uint32_t end = n; end > 0;) {
        const std::uint32_t begin = end > chunk ? end - chunk : 0;
        const std::uint32_t m = end - begin;
        std::array<std::uint32_t, chunk> chunk_ids{};
        std::array<std::uint64_t, chunk> gate_offsets{}, up_offsets{}, down_offsets{};
        std::array<keel_gpu_stream_expert_entry*, chunk> entries{};
        std::uint32_t missing = 0;
        for (std::uint32_t k = 0; k < m; ++k) {
            const std::uint32_t id = ids[begin + k];
            if (id >= l->n_expert) {
                std::fprintf(stderr, "keel: Metal streaming hotlist seed expert id %d is outside 0..%u\n", static_cast<std::int32_t>(id),
                             l->n_expert - 1);
                return 0;
            }
            keel_gpu_stream_expert_read r;
            if (!offsets_of(*l, id, r)) {
                std::fputs("keel: Metal streaming hotlist seed offset overflow\n", stderr);
                return 0;
            }
            // Ageing runs once per id here, where the selected path ages once per call.
            keel_gpu_stream_expert_cache_age();
            const std::uint32_t weight = weights != nullptr && weights[begin + k] != 0 ? weights[begin + k] : 1;
            keel_gpu_stream_hotness_add(l->layer, id, weight);
            chunk_ids[k] = id;
            gate_offsets[k] = r.gate_offset;
            up_offsets[k] = r.up_offset;
            down_offsets[k] = r.down_offset;
            entries[k] = hit(*l, r);
            // Bit k stands for position k in this group, not for the expert id: misses at
            // positions 1 and 4 give 18.
            if (entries[k] == nullptr) missing |= 1u << k;
        }
        // The load call gets the whole group, with hits already in entries and null at the missing
        // positions. A group made only of hits skips it.
        if (missing != 0 &&
            keel_gpu_stream_expert_cache_load_selected_missing(l->map_base, l->map_size, l->layer, chunk_ids.data(), l->n_expert, m,
                                                               gate_offsets.data(), up_offsets.data(), down_offsets.data(), l->gate_bytes,
                                                               l->down_bytes, missing, entries.data()) == 0) {
            return 0;
        }
        end = begin;
    }
    // At most the first six ids are passed on: a list of 40 hands over ids[0..5], which were among
    // the last to be handled.
    prune(*l, 1, ids, std::min(n, chunk));
    return 1;
}
