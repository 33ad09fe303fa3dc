/*
 * Gathers routing statistics per layer and writes them out as two files. The start call sizes the
 * tables from the active variant and registers the record as current; each record call then
 * updates one layer's counts, its overlap with the record before and its simulated
 * least-recently-used caches. Both write calls go through write_file and only read the tables, so
 * they belong before the free call, which clears everything. The current profiler is a single
 * global without locking, and starting another replaces it.
 */
#include "keel/keel_expert_profile.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/json_string.h"
#include "keel/keel_conventions.h"
#include "keel/keel_variant.h"

namespace {

using u64 = unsigned long long;

// Ascending from 1, so a variant with at least one expert keeps size 1 as list 0, whose pointer is
// the start of the layer's allocation.
constexpr std::uint32_t kCacheSizes[KEEL_PROFILE_CACHE_SIZES] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 384};
constexpr std::uint32_t kTopExperts = 16;

// A zero whole gives 0 rather than a NaN, which JSON cannot hold; layers without records or
// adjacent pairs reach this.
double ratio(double part, double whole) { return whole > 0.0 ? part / whole : 0.0; }

struct LayerSums {
    u64 selections = 0;
    double weight = 0.0;
    std::uint32_t unique = 0;
};

LayerSums sums_of(const keel_expert_profiler& p, const keel_expert_profile_layer& layer) {
    LayerSums s;
    for (std::uint32_t e = 0; e < p.n_expert; ++e) {
        s.selections += layer.counts[e];
        s.weight += layer.weights[e];
        s.unique += layer.counts[e] != 0 ? 1 : 0;
    }
    return s;
}

// Hits descending, then weight descending; the caller's tie order last.
struct Ranked {
    std::uint32_t layer;
    std::uint32_t expert;
    u64 hits;
    double weight;
};
// Layer and expert settle the remaining ties, so no two distinct rows compare equal and std::sort,
// which is not stable, still gives one definite order.
bool ranks_before(const Ranked& a, const Ranked& b) {
    if (a.hits != b.hits) return a.hits > b.hits;
    if (a.weight != b.weight) return a.weight > b.weight;
    if (a.layer != b.layer) return a.layer < b.layer;
    return a.expert < b.expert;
}

void write_cache_summary(FILE* f, const keel_expert_profiler& p) {
    double total_weight = 0.0;
    for (std::uint32_t l = 0; l < p.n_layer; ++l) total_weight += sums_of(p, p.layers[l]).weight;
    std::fputs("  \"cache_summary\": [\n", f);
    for (std::uint32_t c = 0; c < p.n_cache_ns; ++c) {
        u64 hits = 0;
        double weighted = 0.0;
        for (std::uint32_t l = 0; l < p.n_layer; ++l) {
            hits += p.layers[l].cache_hits[c];
            weighted += p.layers[l].cache_weighted_hits[c];
        }
        std::fprintf(
            f, "    {\"n\":%u,\"hits\":%llu,\"selections\":%llu,\"hit_rate\":%.6f,\"weighted_hit_rate\":%.6f}%s\n",
            p.cache_ns[c], hits, static_cast<u64>(p.selections),
            ratio(static_cast<double>(hits), static_cast<double>(p.selections)), ratio(weighted, total_weight),
            c + 1 < p.n_cache_ns ? "," : "");
    }
    std::fputs("  ],\n", f);
}

void write_layer(FILE* f, const keel_expert_profiler& p, std::uint32_t l) {
    const keel_expert_profile_layer& layer = p.layers[l];
    const LayerSums s = sums_of(p, layer);
    const double pairs = static_cast<double>(layer.adjacent_pairs);
    std::fprintf(f,
                 "    {\"layer\":%u,\"hash_router\":%s,\"records\":%llu,\"selections\":%llu,\"unique_experts\":%u,"
                 "\"avg_adjacent_overlap\":%.6f,\"avg_adjacent_jaccard\":%.6f,\n",
                 l, layer.hash_router ? "true" : "false", static_cast<u64>(layer.records), s.selections, s.unique,
                 ratio(layer.overlap_sum, pairs), ratio(layer.jaccard_sum, pairs));

    std::vector<Ranked> top;
    for (std::uint32_t e = 0; e < p.n_expert; ++e)
        if (layer.counts[e] != 0) top.push_back({l, e, layer.counts[e], layer.weights[e]});
    std::sort(top.begin(), top.end(), ranks_before);
    top.resize(std::min<std::size_t>(top.size(), kTopExperts));
    std::fputs("      \"top_experts\": [", f);
    for (std::size_t i = 0; i < top.size(); ++i)
        std::fprintf(f, "%s{\"id\":%d,\"count\":%llu,\"pct\":%.4f,\"weight\":%.9g,\"weight_pct\":%.4f}", i ? "," : "",
                     static_cast<int>(top[i].expert), top[i].hits,
                     100.0 * ratio(static_cast<double>(top[i].hits), static_cast<double>(s.selections)), top[i].weight,
                     100.0 * ratio(top[i].weight, s.weight));
    std::fputs("],\n      \"cache\": [", f);
    for (std::uint32_t c = 0; c < p.n_cache_ns; ++c)
        std::fprintf(f, "%s{\"n\":%u,\"hits\":%llu,\"hit_rate\":%.6f,\"weighted_hit_rate\":%.6f}", c ? "," : "",
                     p.cache_ns[c], static_cast<u64>(layer.cache_hits[c]),
                     ratio(static_cast<double>(layer.cache_hits[c]), static_cast<double>(s.selections)),
                     ratio(layer.cache_weighted_hits[c], s.weight));
    std::fprintf(f, "]}%s\n", l + 1 < p.n_layer ? "," : "");
}

void write_profile(FILE* f, const keel_expert_profiler& p) {
    const std::string name =
        base::jsonString(p.model_name != nullptr ? p.model_name : "", base::JsonEscapes::every_short_form);
    std::fprintf(f, "{\n  \"source\": \"keel Metal expert locality profile\",\n  \"model\": %s,\n", name.c_str());
    std::fprintf(f, "  \"layers\": %u,\n  \"experts\": %u,\n  \"expert_used\": %u,\n", p.n_layer, p.n_expert,
                 p.n_expert_used);
    std::fprintf(f, "  \"layer_records\": %llu,\n  \"selections\": %llu,\n", static_cast<u64>(p.layer_records),
                 static_cast<u64>(p.selections));
    std::fputs("  \"cache_ns\": [", f);
    for (std::uint32_t c = 0; c < p.n_cache_ns; ++c) std::fprintf(f, "%s%u", c ? "," : "", p.cache_ns[c]);
    std::fputs("],\n", f);
    write_cache_summary(f, p);
    std::fputs("  \"layers_detail\": [\n", f);
    for (std::uint32_t l = 0; l < p.n_layer; ++l) write_layer(f, p, l);
    std::fputs("  ]\n}\n", f);
}

// Unlike the top list of the JSON profile, experts without hits get rows too, and they sink to the
// end. A model with 2 layers of 4 experts gives 8 rows whatever was recorded.
void write_hotlist(FILE* f, const keel_expert_profiler& p) {
    std::fprintf(f, "# keel expert hotlist v1\n# model %s\n# layers %u\n# experts %u\n",
                 p.model_name != nullptr ? p.model_name : "", p.n_layer, p.n_expert);
    std::fprintf(f, "# layer_records %llu\n# selections %llu\n# columns: layer expert hits weight\n",
                 static_cast<u64>(p.layer_records), static_cast<u64>(p.selections));
    std::vector<Ranked> rows;
    rows.reserve(std::size_t{p.n_layer} * p.n_expert);
    for (std::uint32_t l = 0; l < p.n_layer; ++l)
        for (std::uint32_t e = 0; e < p.n_expert; ++e)
            rows.push_back({l, e, p.layers[l].counts[e], p.layers[l].weights[e]});
    std::sort(rows.begin(), rows.end(), ranks_before);
    for (const Ranked& r : rows) std::fprintf(f, "%u %u %llu %.17g\n", r.layer, r.expert, r.hits, r.weight);
}

// Creates the file, writes it and reports; `what` names it in the messages.
template <class Write>
void write_file(const keel_expert_profiler& p, const char* path, const char* what, const char* written, Write write) {
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) {
        std::fprintf(stderr, "keel: failed to open %s output %s: %s\n", what, path, std::strerror(errno));
        return;
    }
    write(f, p);
    // fclose flushes the buffer, so a full disk may show only here, and the success line waits for
    // it. The stream is gone even on failure and must not be closed again.
    if (std::fclose(f) != 0) {
        std::fprintf(stderr, "keel: failed to close %s output %s: %s\n", what, path, std::strerror(errno));
        return;
    }
    std::fprintf(stderr, "keel: wrote Metal %s to %s (%llu layer records, %llu selections)\n", written, path,
                 static_cast<u64>(p.layer_records), static_cast<u64>(p.selections));
}

// The experts of `ids` (n of them) found among `previous` (n of them).
std::uint32_t shared_ids(const std::int32_t* previous, const std::int32_t* ids, std::uint32_t n) {
    // A linear search per id is enough because the recorder caps n at KEEL_PROFILE_MAX_USED. Ids
    // are compared raw, so out-of-range ones count when both records hold them.
    std::uint32_t c = 0;
    for (std::uint32_t i = 0; i < n; ++i) c += std::find(ids, ids + n, previous[i]) != ids + n ? 1 : 0;
    return c;
}

// One access of `id` to a least-recently-used list of capacity `size`; true
// on a hit. The id ends at the front either way.
bool lru_access(std::uint32_t* list, std::uint32_t& len, std::uint32_t size, std::uint32_t id) {
    std::uint32_t* end = list + len;
    std::uint32_t* at = std::find(list, end, id);
    const bool hit = at != end;
    if (!hit) {
        if (len < size) ++len;
        at = list + len - 1;  // the new slot, or the least recent entry dropped
    }
    // Entries ahead of the slot move back by one, copied from the end so that none is overwritten
    // before it is read. With [5,3,9] at capacity 3, a hit on 9 gives [9,5,3]; a miss on 7 also
    // takes the last slot and gives [7,5,3], dropping 9.
    std::copy_backward(list, at, at + 1);
    list[0] = id;
    return hit;
}

// Points at the caller's record, not a copy, so that record must stay at its address until it is
// freed.
keel_expert_profiler* current_profiler = nullptr;

}  // namespace

// Resets the record without releasing what it held, so one already in use needs
// keel_expert_profiler_free first. The paths are duplicated and owned by the record, while
// model_name borrows the variant's string and is not freed.
void keel_expert_profiler_start(keel_expert_profiler* profiler, const char* profile_path, const char* hotlist_path) {
    const keel_model_variant& v = keel_active_variant;
    *profiler = {};
    profiler->active = true;
    profiler->profile_path = profile_path != nullptr && profile_path[0] != '\0' ? keel_strdup(profile_path) : nullptr;
    profiler->hotlist_path = hotlist_path != nullptr && hotlist_path[0] != '\0' ? keel_strdup(hotlist_path) : nullptr;
    profiler->model_name = v.name;
    profiler->n_layer = v.n_layer;
    profiler->n_expert = v.n_expert;
    profiler->n_expert_used = v.n_expert_used;
    // Counts the slots of all lists of one layer together. With 60 experts the sizes 1 to 32 are
    // kept, which makes 6 lists and 1+2+4+8+16+32 = 63 slots.
    std::uint32_t lru_slots = 0;
    for (std::uint32_t size : kCacheSizes) {
        if (size > v.n_expert) continue;
        profiler->cache_ns[profiler->n_cache_ns++] = size;
        lru_slots += size;
    }
    profiler->layers = static_cast<keel_expert_profile_layer*>(xcalloc(v.n_layer, sizeof(keel_expert_profile_layer)));
    for (std::uint32_t l = 0; l < v.n_layer; ++l) {
        keel_expert_profile_layer& layer = profiler->layers[l];
        layer.hash_router = l < v.n_hash_layer;
        layer.counts = static_cast<std::uint64_t*>(xcalloc(v.n_expert, sizeof(std::uint64_t)));
        layer.weights = static_cast<double*>(xcalloc(v.n_expert, sizeof(double)));
        // One block per layer; list c starts after the lists before it.
        std::uint32_t* block = static_cast<std::uint32_t*>(xcalloc(lru_slots, sizeof(std::uint32_t)));
        // The step adds the current size before c advances, so the lists begin at slots 0, 1, 3, 7
        // and so on. lru[0] is the block itself, which the free call depends on.
        for (std::uint32_t c = 0; c < profiler->n_cache_ns; block += profiler->cache_ns[c], ++c) layer.lru[c] = block;
    }
    current_profiler = profiler;
}

keel_expert_profiler* keel_expert_profiler_current() {
    return current_profiler != nullptr && current_profiler->active ? current_profiler : nullptr;
}

void keel_expert_profile_record(keel_expert_profiler* p, std::uint32_t il, std::int32_t position, const std::int32_t* ids,
                                const float* weights, bool hash_router) {
    const std::uint32_t n = p->n_expert_used;
    // The upper bound on n protects previous_ids, which has room for KEEL_PROFILE_MAX_USED
    // entries.
    if (!p->active || il >= p->n_layer || n == 0 || n > KEEL_PROFILE_MAX_USED) return;
    keel_expert_profile_layer& layer = p->layers[il];
    ++layer.records;
    ++p->layer_records;
    if (hash_router) layer.hash_router = true;
    // INT32_MIN is ruled out before position - 1 is formed, which would overflow. A gap, a repeat
    // or a jump back in position adds no pair.
    if (layer.has_previous && position != INT32_MIN && layer.previous_position == position - 1) {
        const std::uint32_t c = shared_ids(layer.previous_ids, ids, n);
        ++layer.adjacent_pairs;
        // With 8 picks of which 6 are shared, the overlap sum grows by 6/8 = 0.75; the union holds
        // 16 - 6 = 10 experts, so the Jaccard sum grows by 0.6.
        layer.overlap_sum += static_cast<double>(c) / n;
        if (2 * n != c) layer.jaccard_sum += static_cast<double>(c) / (2 * n - c);
    }
    // Stored whether or not a pair was counted, so the next position can pair with this one, and
    // only after the comparison, which needs the old values.
    layer.previous_position = position;
    layer.has_previous = true;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::int32_t id = ids[i];
        layer.previous_ids[i] = id;
        if (id < 0 || static_cast<std::uint32_t>(id) >= p->n_expert) continue;
        const double w = weights[i];
        ++layer.counts[id];
        layer.weights[id] += w;
        ++p->selections;
        // Every list sees the same sequence of accesses, so by the nature of least-recently-used
        // caches a larger size never has fewer hits than a smaller one.
        for (std::uint32_t c = 0; c < p->n_cache_ns; ++c) {
            if (!lru_access(layer.lru[c], layer.lru_len[c], p->cache_ns[c], static_cast<std::uint32_t>(id))) continue;
            ++layer.cache_hits[c];
            layer.cache_weighted_hits[c] += w;
        }
    }
}

// Works on a cleared record too: layers is null, the loop ends at once and the frees get null
// pointers, so a second call does nothing.
void keel_expert_profiler_free(keel_expert_profiler* profiler) {
    for (std::uint32_t l = 0; profiler->layers != nullptr && l < profiler->n_layer; ++l) {
        std::free(profiler->layers[l].counts);
        std::free(profiler->layers[l].weights);
        // lru[0] is the start of the one block behind all the lists, so the other list pointers
        // must not be freed.
        std::free(profiler->layers[l].lru[0]);
    }
    if (current_profiler == profiler) current_profiler = nullptr;
    std::free(profiler->layers);
    std::free(profiler->profile_path);
    std::free(profiler->hotlist_path);
    *profiler = {};
}

void keel_expert_profile_write(const keel_expert_profiler* profiler, const char* path) {
    write_file(*profiler, path, "expert profile", "expert locality profile", write_profile);
}

void keel_expert_hotlist_write(const keel_expert_profiler* profiler, const char* path) {
    write_file(*profiler, path, "expert hotlist", "expert hotlist", write_hotlist);
}
