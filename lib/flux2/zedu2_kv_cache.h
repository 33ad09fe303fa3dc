#pragma once
// The reference key/value cache of the FLUX.2 transformer: the reference
// tokens' keys (normalised and rotated) and values of every block, taken in
// one extraction pass and attended to by the cached passes of the later
// denoising steps. Copies share the arrays, which are never changed in place.
#include <map>
#include <optional>

#include "mx/array.h"

namespace zedu2_kv_cache {

struct LayerKVCacheEntry {
    mx::array keys;    // [B, H, R, Dh]
    mx::array values;  // [B, H, R, Dh]
};

class TransformerKVCache {
public:
    explicit TransformerKVCache(int referenceTokenCount) : referenceTokenCount_(referenceTokenCount) {}

    int referenceTokenCount() const { return referenceTokenCount_; }
    // Double-stream entries plus single-stream entries.
    int layerCount() const { return static_cast<int>(doubleStream_.size() + singleStream_.size()); }

    // Insert or replace the entry of a block index.
    void setDoubleStream(int blockIndex, LayerKVCacheEntry entry);
    void setSingleStream(int blockIndex, LayerKVCacheEntry entry);
    std::optional<LayerKVCacheEntry> doubleStreamEntry(int blockIndex) const;
    std::optional<LayerKVCacheEntry> singleStreamEntry(int blockIndex) const;
    std::map<int, LayerKVCacheEntry>& singleStreamEntries() { return singleStream_; }

    // Both maps emptied; the reference token count stays.
    void clear();

private:
    std::map<int, LayerKVCacheEntry> doubleStream_;
    std::map<int, LayerKVCacheEntry> singleStream_;
    int referenceTokenCount_;
};

}  // namespace zedu2_kv_cache
