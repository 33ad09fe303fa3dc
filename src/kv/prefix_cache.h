#pragma once
// The hot prefix cache of one loaded text model: the prompt states of
// finished requests, kept in memory so that a later request whose prompt
// starts with the same tokens restores them instead of prefilling again.
// Entries share their arrays with the caches they came from (no copies);
// the byte budget counts each entry's whole buffers. An optional disk tier
// (kv/kv_disk_cache.h) rides along.
//
//   prefix_cache::HotPrefixCache hot(32, 2ull << 30);
//   hot.commitWithState(cache, tokens, /*has_tools=*/false, checkpoints, nullptr);
//   if (auto hit = hot.lookup(prompt, false, cache.kv_opts)) { ... }
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kv/kv_cache.h"
#include "kv/kv_disk_cache.h"
#include "kv/ssm_checkpoint.h"
#include "models/model.h"

namespace prefix_cache {

struct Entry {
    std::vector<std::uint32_t> tokens;
    kv::KVCacheSnapshot kv;
    std::uint64_t last_use = 0;
    std::uint64_t bytes = 0;  // KV + DFlash + SSM bytes
    std::vector<kv::SSMCheckpoint> ssm_checkpoints;  // ascending pos
    std::uint64_t ssm_bytes = 0;
    std::optional<kv::KVCacheSnapshot> dflash_kv;  // the drafter's context cache
    std::uint64_t dflash_base = 0;                 // target position where that context starts
    std::uint64_t dflash_bytes = 0;
    kv_quant::Options kv_opts;
    bool has_tools = false;

    // Positions the KV snapshot holds (a token list may run past them).
    std::uint64_t kvLength() const;
};

// A drafter's context cache handed to a commit, and its base position.
struct DflashContext {
    const kv::KVCache* cache = nullptr;
    std::uint64_t base = 0;
};

// Where a restore puts a drafter's context: its cache and its base position.
struct DflashTarget {
    kv::KVCache* cache = nullptr;
    std::uint64_t* base = nullptr;
};

// The winner of a lookup: the entry's index and the usable match length.
struct Match {
    std::size_t index = 0;
    std::uint64_t length = 0;
};

class HotPrefixCache {
public:
    // max_entries is at least 1; byte_budget 0 means unlimited.
    HotPrefixCache(std::uint32_t max_entries, std::uint64_t byte_budget);

    // Whether a model may have a hot cache: never DeepSeek-V4; models with
    // recurrent layers only while checkpoint capture is on.
    static bool shouldUse(const model::ModelConfig& config, bool checkpoint_capture_on);

    // Stores the sequence's state under `tokens`, replacing an entry whose
    // tokens are a prefix of them, else inserting (evicting by count and by
    // bytes first). The checkpoints move into the cache on success and stay
    // with the caller on error. Errors: those of the snapshot.
    base::Result<void> commitWithState(const kv::KVCache& cache, std::span<const std::uint32_t> tokens,
                                       bool has_tools, std::vector<kv::SSMCheckpoint>& checkpoints,
                                       const DflashContext* dflash);

    // The candidate with the longest common prefix with `prompt` (capped at
    // the positions its snapshot holds) among entries of the same tools flag
    // and options, the earliest on ties; none for a match of 0. A hit
    // stamps the entry with the next use tick.
    std::optional<Match> lookup(std::span<const std::uint32_t> prompt, bool has_tools, const kv_quant::Options& opts);

    // Removes the entry used longest ago (the first on ties) by moving the
    // last entry into its place.
    void evictOneLru(std::string_view reason);

    // Restores the entry's drafter context into the target for `restored`
    // target tokens; the base position, or none when nothing fits.
    static std::optional<std::uint64_t> restoreDflash(const Entry& entry, const DflashTarget& target,
                                                      std::uint64_t restored);

    void logResident() const;

    // Bytes of every allocated layer's whole buffers (scales and biases too
    // when quantized).
    static std::uint64_t snapshotBytes(const kv::KVCacheSnapshot& snap);
    static std::uint64_t checkpointBytes(const std::vector<kv::SSMCheckpoint>& checkpoints);

    std::vector<Entry> entries;
    std::uint64_t byte_budget = 0;
    std::uint64_t resident_bytes = 0;
    std::uint64_t use_counter = 0;
    std::optional<kv_disk_cache::DiskTier> disk;
    std::uint32_t max_entries = 1;
    bool disk_pending = false;
    bool enabled = true;

private:
    void dropBytes(std::uint64_t bytes);
};

}  // namespace prefix_cache
