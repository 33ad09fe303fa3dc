#pragma once
// The expert locality profiler's record and the two files the engine close
// writes from it: a JSON profile (per-layer routing counts, the top experts
// and the hit rates of simulated expert caches) and a text hotlist of every
// (layer, expert) pair by hits. The open starts the profiler; the GPU graph
// driver fills it while it routes tokens, one record per layer and token.
// The record is touched on the inference thread only.
#include <cstdint>

// Simulated cache sizes: 1, 2, 4, ..., 256, 384, those not above n_expert.
constexpr std::uint32_t KEEL_PROFILE_CACHE_SIZES = 10;
// The most experts a token may use for its records to count.
constexpr std::uint32_t KEEL_PROFILE_MAX_USED = 8;

struct keel_expert_profile_layer {
    bool hash_router;
    std::uint64_t records;  // routing records (tokens) of the layer
    std::uint64_t* counts;  // selections of each expert
    double* weights;        // summed routing weight of each expert
    double overlap_sum;     // experts shared by adjacent records, summed
    double jaccard_sum;     // their Jaccard index, summed
    std::uint64_t adjacent_pairs;
    std::uint64_t cache_hits[KEEL_PROFILE_CACHE_SIZES];
    double cache_weighted_hits[KEEL_PROFILE_CACHE_SIZES];
    // The previous record, for the adjacent overlap.
    bool has_previous;
    std::int32_t previous_position;
    std::int32_t previous_ids[KEEL_PROFILE_MAX_USED];
    // One least-recently-used list per cache size, most recent first: list
    // c holds lru_len[c] ids from lru[c].
    std::uint32_t* lru[KEEL_PROFILE_CACHE_SIZES];
    std::uint32_t lru_len[KEEL_PROFILE_CACHE_SIZES];
};

struct keel_expert_profiler {
    bool active;
    char* profile_path;  // null: no profile
    char* hotlist_path;  // null: no hotlist
    const char* model_name;
    std::uint32_t n_layer;
    std::uint32_t n_expert;
    std::uint32_t n_expert_used;
    std::uint64_t layer_records;
    std::uint64_t selections;
    std::uint32_t cache_ns[KEEL_PROFILE_CACHE_SIZES];
    std::uint32_t n_cache_ns;
    keel_expert_profile_layer* layers;  // n_layer entries
};

// Starts an empty profile of the active variant that will be written to the
// given paths (either may be null).
void keel_expert_profiler_start(keel_expert_profiler* profiler, const char* profile_path, const char* hotlist_path);
// Frees every table and path and clears the record.
void keel_expert_profiler_free(keel_expert_profiler* profiler);
// The profiler started last, while it is active; null otherwise. The GPU
// graph driver records into it.
keel_expert_profiler* keel_expert_profiler_current();

// Records one token's routing of one layer: `ids` and `weights` hold the
// token's n_expert_used picks. Nothing for an inactive profiler, a layer
// past its count or more than 8 picks. A record right after the layer's
// record of position - 1 adds to the adjacent overlap and Jaccard sums; ids
// outside 0..n_expert-1 are remembered for that but neither counted nor
// cached.
void keel_expert_profile_record(keel_expert_profiler* profiler, std::uint32_t layer, std::int32_t position, const std::int32_t* ids,
                                const float* weights, bool hash_router);

// Write the files and print what they hold, or why they could not be
// written; neither ever fails the caller.
void keel_expert_profile_write(const keel_expert_profiler* profiler, const char* path);
void keel_expert_hotlist_write(const keel_expert_profiler* profiler, const char* path);
