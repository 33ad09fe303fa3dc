#pragma once
// Zedu2RoPE: the FLUX.2 rotary position embedding. Position ids [S, n]
// (int32, coordinate i in column i: reference image, grid row, grid column,
// text position) become cosine and sine tables [S, Σ axesDims] in float32:
// the axes' column blocks in axis order, frequency j of an axis of width d
// (1 / theta^(2j / d)) in its columns 2j and 2j + 1.
//
// Tables are memoised in a least-recently-used cache keyed by the id count
// and the last id row, guarded by a lock so that several threads may ask at
// once; the tables are computed outside the lock.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mx/array.h"

namespace zedu2_rope {

struct RotaryTables {
    mx::array cos;  // [S, D] float32
    mx::array sin;
};

class Zedu2RoPE {
public:
    Zedu2RoPE(std::vector<int> axesDims, float theta, int cacheMaxSize = 8);

    // The tables of ids [S, n], from the cache when an entry has the
    // same key. Evaluated.
    RotaryTables operator()(const mx::array& ids);
    void clearCache();

    // Query and key [B, H, S, D] rotated with tables [S, D]: the fused
    // kernel when it takes them, else plain array operations.
    std::pair<mx::array, mx::array> apply(const mx::array& query, const mx::array& key, const mx::array& cos,
                                          const mx::array& sin) const;

    // "rope_" + S + "_" + a + "_" + b + "x" + c for the last row (a, b, c, …);
    // missing coordinates read as 0, and no rows give "rope_0".
    static std::string cacheKey(const mx::array& ids);
    RotaryTables computeEmbeddings(const mx::array& ids) const;

    int totalDims() const { return totalDims_; }
    std::uint64_t accessCounter() const;
    // The cached keys, least recently used first.
    std::vector<std::string> cachedKeys() const;

private:
    struct Entry {
        RotaryTables tables;
        std::uint64_t lastAccess;
    };

    std::vector<int> axesDims_;
    float theta_;
    int totalDims_;
    int cacheMaxSize_;
    mutable std::mutex lock_;
    std::map<std::string, Entry> cache_;
    std::uint64_t accessCounter_ = 0;
};

// Every adjacent pair (x0, x1) of the last axis (even) becomes (−x1, x0):
// (1, 2, 3, 4) → (−2, 1, −4, 3).
mx::array rotateHalf(const mx::array& x);

// x [B, H, S, D] rotated with tables [S, D] (converted to float32): the fused
// kernel's result when it gives one, else applyRotaryReference.
mx::array applyRotary(const mx::array& x, const mx::array& cos, const mx::array& sin);
// x·cos + rotated·sin with adjacent pairs (x0, x1) rotated to (−x1, x0); the
// result follows type promotion of x with the tables.
mx::array applyRotaryReference(const mx::array& x, const mx::array& cos, const mx::array& sin);

// Row l = (0, 0, 0, l).
mx::array generateTextPositionIDs(int length);
// Row r·width + c = (0, r, c, 0) over a token grid of height × width.
mx::array generateImagePositionIDs(int height, int width);
// The text rows, then the image rows: [textLength + height·width, 4].
mx::array generateCombinedPositionIDs(int textLength, int height, int width);

}  // namespace zedu2_rope
