/*
 * Keeps the state of finished requests in a list of entries and finds the one that shares the
 * longest token prefix with a new prompt. A commit snapshots the cache first, then either
 * overwrites an entry the new tokens extend or evicts until the new one fits and appends it.
 * Lookup and commit stamp entries from one shared use counter, which eviction reads to find the
 * oldest. The resident byte total must change by exactly an entry's recorded size whenever that
 * entry is added, replaced or evicted, because the budget check relies on it. Restoring a
 * drafter's context is a separate static step that works on a chosen entry and touches none of
 * this bookkeeping.
 */
#include "kv/prefix_cache.h"

#include <algorithm>

#include "base/logger.h"
#include "models/families.h"

namespace prefix_cache {
namespace {

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// An array that was never set counts as 0 bytes, so callers can sum optional buffers without
// checking each.
std::uint64_t arrayBytes(const mx::array& a) { return a.valid() ? a.nbytes() : 0; }

bool isPrefix(std::span<const std::uint32_t> shorter, std::span<const std::uint32_t> longer) {
    return shorter.size() <= longer.size() && std::equal(shorter.begin(), shorter.end(), longer.begin());
}

// Two ascending checkpoint lists merged by position; at equal positions the
// new checkpoint wins and the old one is released.
std::vector<kv::SSMCheckpoint> mergeCheckpoints(std::vector<kv::SSMCheckpoint> old,
                                                std::vector<kv::SSMCheckpoint>& fresh) {
    std::vector<kv::SSMCheckpoint> merged;
    merged.reserve(old.size() + fresh.size());
    std::size_t i = 0, j = 0;
    while (i < old.size() || j < fresh.size()) {
        // With old positions 100, 200 and fresh 200, 300, this takes old 100, then releases old
        // 200 in favour of fresh 200, then takes 300. Both inputs must be ascending, or equal
        // positions can be missed.
        if (j == fresh.size() || (i < old.size() && old[i].pos < fresh[j].pos)) {
            merged.push_back(std::move(old[i++]));
        } else {
            if (i < old.size() && old[i].pos == fresh[j].pos) old[i++].deinit();
            merged.push_back(std::move(fresh[j++]));
        }
    }
    // The moves leave hollow elements behind; clearing them hands the caller an empty list.
    fresh.clear();
    return merged;
}

}  // namespace

std::uint64_t Entry::kvLength() const {
    // Takes the furthest of the snapshot offset and the allocated layers' lengths: offset 0 with a
    // layer of length 40 gives 40.
    std::uint64_t len = kv.offset;
    for (const kv::KVEntry& e : kv.layers)
        if (e.allocated) len = std::max(len, e.len);
    return len;
}

// A cap of 0 is raised to 1: the count loop in commitWithState runs while size >= max_entries, and
// with 0 it would spin forever on an empty list.
HotPrefixCache::HotPrefixCache(std::uint32_t max_entries, std::uint64_t byte_budget)
    : byte_budget(byte_budget), max_entries(std::max<std::uint32_t>(max_entries, 1)) {}

bool HotPrefixCache::shouldUse(const model::ModelConfig& config, bool checkpoint_capture_on) {
    if (!model::familyOf(config).prefix_cacheable) return false;
    if (model::keepsRecurrentState(config)) return checkpoint_capture_on;
    return true;
}

std::uint64_t HotPrefixCache::snapshotBytes(const kv::KVCacheSnapshot& snap) {
    const bool quantized = snap.kv_opts.scheme != kv_quant::Scheme::off;
    std::uint64_t total = 0;
    for (const kv::KVEntry& e : snap.layers) {
        if (!e.allocated) continue;
        total += arrayBytes(e.k) + arrayBytes(e.v);
        if (quantized)
            total += arrayBytes(e.k_scales) + arrayBytes(e.k_biases) + arrayBytes(e.v_scales) + arrayBytes(e.v_biases);
    }
    return total;
}

std::uint64_t HotPrefixCache::checkpointBytes(const std::vector<kv::SSMCheckpoint>& checkpoints) {
    std::uint64_t total = 0;
    for (const kv::SSMCheckpoint& cp : checkpoints)
        for (const kv::SSMSnapshot& layer : cp.layers) total += arrayBytes(layer.conv) + arrayBytes(layer.ssm);
    return total;
}

// Clamps at 0, since an unsigned wrap would leave a huge total that makes the next insertion under
// a budget evict every entry. Dropping 12 from 10 gives 0.
void HotPrefixCache::dropBytes(std::uint64_t bytes) { resident_bytes = resident_bytes > bytes ? resident_bytes - bytes : 0; }

base::Result<void> HotPrefixCache::commitWithState(const kv::KVCache& cache, std::span<const std::uint32_t> tokens,
                                                   bool has_tools, std::vector<kv::SSMCheckpoint>& checkpoints,
                                                   const DflashContext* dflash) {
    // An equal token list also counts as a prefix. Only the first match is replaced; other
    // matching entries stay until they are evicted.
    auto replaced = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
        return e.has_tools == has_tools && e.kv_opts == cache.kv_opts && isPrefix(e.tokens, tokens);
    });
    // Taken before any entry or checkpoint is touched, so an error return leaves both as they
    // were.
    auto snap = cache.snapshot();
    if (!snap) return std::unexpected(snap.error());

    Entry entry;
    // The drafter's context is optional: if its snapshot fails, the entry is still stored, with
    // dflash_kv unset and dflash_bytes 0.
    if (dflash != nullptr && dflash->cache != nullptr) {
        if (auto drafted = dflash->cache->snapshot()) {
            entry.dflash_bytes = snapshotBytes(*drafted);
            entry.dflash_kv = std::move(*drafted);
            entry.dflash_base = dflash->base;
        } else {
            base::logging::warn("  [hot-cache] dflash context snapshot failed: {}", drafted.error().name);
        }
    }
    // Measured before the snapshot is moved into the entry below.
    const std::uint64_t kv_bytes = snapshotBytes(*snap);
    entry.tokens.assign(tokens.begin(), tokens.end());
    entry.kv = std::move(*snap);
    entry.kv_opts = cache.kv_opts;
    entry.has_tools = has_tools;

    if (replaced != entries.end()) {
        // Checkpoints of the replaced entry remain usable because its tokens are a prefix of the
        // new ones, so they are carried over or merged.
        if (replaced->ssm_checkpoints.empty()) entry.ssm_checkpoints = std::move(checkpoints);
        else if (checkpoints.empty()) entry.ssm_checkpoints = std::move(replaced->ssm_checkpoints);
        else entry.ssm_checkpoints = mergeCheckpoints(std::move(replaced->ssm_checkpoints), checkpoints);
        checkpoints.clear();
        entry.ssm_bytes = checkpointBytes(entry.ssm_checkpoints);
        entry.bytes = kv_bytes + entry.dflash_bytes + entry.ssm_bytes;
        // The old size must be subtracted before the entry is overwritten. With 100 resident, an
        // old size of 30 and a new one of 50, the total becomes 120.
        dropBytes(replaced->bytes);
        entry.last_use = ++use_counter;
        resident_bytes += entry.bytes;
        *replaced = std::move(entry);
    } else {
        // Sized while still in the caller's list, because the budget loop needs the full
        // entry.bytes.
        entry.ssm_bytes = checkpointBytes(checkpoints);
        entry.bytes = kv_bytes + entry.dflash_bytes + entry.ssm_bytes;
        while (entries.size() >= max_entries) evictOneLru("count cap");
        // With a budget of 100, entries of 50 (oldest) and 30, and a new one of 40, 120 is too
        // much, so the 50 goes and 70 fits. An entry larger than the whole budget empties the list
        // and is stored anyway; the empty check ends the loop then.
        while (byte_budget != 0 && resident_bytes + entry.bytes > byte_budget && !entries.empty())
            evictOneLru("byte budget");
        entry.ssm_checkpoints = std::move(checkpoints);
        checkpoints.clear();
        entry.last_use = ++use_counter;
        resident_bytes += entry.bytes;
        entries.push_back(std::move(entry));
    }
    if (disk) disk_pending = true;
    logResident();
    return {};
}

std::optional<Match> HotPrefixCache::lookup(std::span<const std::uint32_t> prompt, bool has_tools,
                                            const kv_quant::Options& opts) {
    std::optional<Match> best;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.has_tools != has_tools || !(e.kv_opts == opts)) continue;
        // Positions past the snapshot's would leave a gap in the cache.
        const std::uint64_t length = std::min(kv_disk_cache::commonPrefix(e.tokens, prompt), e.kvLength());
        // The strict comparison keeps the earliest entry on ties. An entry sharing 8 tokens but
        // holding only 6 positions scores 6 and loses to one scoring 7.
        if (length > 0 && (!best || length > best->length)) best = Match{i, length};
    }
    // Stamped after the scan, so losing candidates do not look recently used.
    if (best) entries[best->index].last_use = ++use_counter;
    return best;
}

void HotPrefixCache::evictOneLru(std::string_view reason) {
    if (entries.empty()) return;
    std::size_t victim = 0;
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].last_use < entries[victim].last_use) victim = i;
    Entry gone = std::move(entries[victim]);
    // Fills the hole without shifting the rest, and skips a self-move when the victim is last.
    // Entry order changes, so a Match index obtained earlier may no longer name the same entry.
    if (victim + 1 != entries.size()) entries[victim] = std::move(entries.back());
    entries.pop_back();
    dropBytes(gone.bytes);
    if (gone.ssm_checkpoints.empty()) {
        base::logging::info("  [hot-cache] evicted LRU entry ({}; was {} tokens, {:.2f} MB)", reason,
                            gone.tokens.size(), mib(gone.bytes));
    } else {
        base::logging::info("  [hot-cache] evicted LRU entry ({}; was {} tokens, {:.2f} MB; ssm {:.2f} MB)", reason,
                            gone.tokens.size(), mib(gone.bytes), mib(gone.ssm_bytes));
    }
}

std::optional<std::uint64_t> HotPrefixCache::restoreDflash(const Entry& entry, const DflashTarget& target,
                                                           std::uint64_t restored) {
    // The base check also keeps the subtraction below from wrapping.
    if (target.cache == nullptr || !entry.dflash_kv || entry.dflash_base > restored) return std::nullopt;
    // The drafter's cache counts from its own base: with base 100 and 160 restored tokens, 60
    // positions are kept, and the snapshot must hold at least that many.
    const std::uint64_t keep = restored - entry.dflash_base;
    if (keep > entry.dflash_kv->offset) return std::nullopt;
    if (auto ok = target.cache->restore(*entry.dflash_kv); !ok) {
        base::logging::warn("  [hot-cache] dflash context restore failed: {} \u2014 assistant starts blind",
                            ok.error().name);
        return std::nullopt;
    }
    if (auto ok = target.cache->truncate(keep); !ok) {
        base::logging::warn("  [hot-cache] dflash context clamp failed: {} \u2014 assistant starts blind",
                            ok.error().name);
        return std::nullopt;
    }
    // Written only once restore and truncate have both succeeded, so a failure leaves the caller's
    // base unchanged.
    if (target.base != nullptr) *target.base = entry.dflash_base;
    base::logging::debug("  [hot-cache] dflash context restored: {} tokens from base {}", keep, entry.dflash_base);
    return entry.dflash_base;
}

void HotPrefixCache::logResident() const {
    // A budget of 0 means unlimited, so there is no limit to print.
    if (byte_budget == 0) {
        base::logging::info("  [hot-cache] resident={:.2f} MB ({}/{} entries)", mib(resident_bytes), entries.size(),
                            max_entries);
    } else {
        base::logging::info("  [hot-cache] resident={:.2f} / {:.2f} MB ({}/{} entries)", mib(resident_bytes),
                            mib(byte_budget), entries.size(), max_entries);
    }
}

}  // namespace prefix_cache
