/*
 * Keeps two independent maps keyed by block index, so a double-stream and a single-stream block
 * can use the same index without clashing. Setters take over the entry they are given, and getters
 * go through one shared lookup.
 */
#include "flux2/zedu2_kv_cache.h"

namespace zedu2_kv_cache {
namespace {

// Returns a copy of the entry, so it outlives a later clear or replacement; an unknown index gives
// none and inserts nothing.
std::optional<LayerKVCacheEntry> lookup(const std::map<int, LayerKVCacheEntry>& entries, int index) {
    const auto found = entries.find(index);
    return found == entries.end() ? std::nullopt : std::optional(found->second);
}

}  // namespace

void TransformerKVCache::setDoubleStream(int blockIndex, LayerKVCacheEntry entry) {
    doubleStream_.insert_or_assign(blockIndex, std::move(entry));
}

void TransformerKVCache::setSingleStream(int blockIndex, LayerKVCacheEntry entry) {
    singleStream_.insert_or_assign(blockIndex, std::move(entry));
}

std::optional<LayerKVCacheEntry> TransformerKVCache::doubleStreamEntry(int blockIndex) const {
    return lookup(doubleStream_, blockIndex);
}

std::optional<LayerKVCacheEntry> TransformerKVCache::singleStreamEntry(int blockIndex) const {
    return lookup(singleStream_, blockIndex);
}

void TransformerKVCache::clear() {
    doubleStream_.clear();
    singleStream_.clear();
}

}  // namespace zedu2_kv_cache
