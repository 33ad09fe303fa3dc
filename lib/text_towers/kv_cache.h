#pragma once
// The keys and values of one attention layer across the steps of
// incremental decoding, held plain or, past a length threshold, affine
// quantized (dequantized again on the next update).
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "mx/array.h"

namespace kv_cache {

struct KVCacheQuantizationConfig {
    int bits = 0;  // 0: never quantize
    int groupSize = 0;
    std::int64_t quantizeThreshold = std::numeric_limits<std::int64_t>::max();

    static const KVCacheQuantizationConfig bits8;  // 8, 64, 1024
    static const KVCacheQuantizationConfig bits4;  // 4, 64, 2048
    static const KVCacheQuantizationConfig none;   // 0, 0, the largest int64
};

class KVCache {
public:
    explicit KVCache(KVCacheQuantizationConfig config = KVCacheQuantizationConfig::none);

    // Appends keys and values [B, kvHeads, n, headDim] (sequence on axis 2)
    // and returns every cached position, [B, kvHeads, length, headDim]. The
    // update that reaches the threshold quantizes what it holds and still
    // returns the plain arrays.
    std::pair<mx::array, mx::array> update(const mx::array& keys, const mx::array& values);
    // Moves the plain buffers into the quantized state when the
    // configuration and the head width allow (a multiple of the group size
    // and of 32); otherwise nothing changes.
    void quantizeCache();
    // Drops buffer positions beyond length; an empty cache is cleared.
    void trim();
    // Empties the cache; the configuration stays.
    void clear();

    std::int64_t offset() const { return length_; }
    std::int64_t length() const { return length_; }
    std::int64_t capacity() const { return capacity_; }
    bool quantized() const { return quantized_.has_value(); }
    // Quantized: length × (kvHeads of the stored codes, or 128) × bits ÷ 8 × 2;
    // plain: the keys' elements × 4 × 2; empty: 0.
    std::int64_t estimatedMemoryBytes() const;

    KVCacheQuantizationConfig quantizationConfig;

private:
    struct Quantized {
        mx::array keys, keyScales, keyBiases;
        mx::array values, valueScales, valueBiases;
        mx::Shape shape;  // [B, H, L, D] of the plain layout
    };
    void dequantize();

    std::optional<mx::array> keys_, values_;
    std::optional<Quantized> quantized_;
    std::int64_t length_ = 0;
    std::int64_t capacity_ = 0;
};

}  // namespace kv_cache
