#pragma once
// The quantized schemes of the KV cache: appends that store affine-packed
// rows (turbo schemes rotate them first) and the views read back from them.
// KVCache::update and KVCache::denseView hand every scheme but "off" here.
#include <cstdint>

#include "base/error.h"
#include "kv/kv_cache.h"

namespace kv {

// Appends keys and values [B, Hkv, T, D] to a quantized layer and returns the
// view over the last `window` positions (all when 0). Affine: dequantized
// bfloat16 keys and values (owned) beside the packed views (quantized set).
// Turbo: keys and values rotated back, owned, not quantized. Errors:
// "KVShapeMismatch", "KVHeadDimNotGrouped", "MissingTurboState",
// "NonPowerOfTwoHeadDim", "HeadDimTooLarge", "TurboShapeMismatch",
// "UnexpectedQuantizeOutput", "MlxError".
base::Result<kv::DenseKVView> updateQuantized(kv::KVCache& cache, std::uint32_t layer,
                                                       const mx::array& keys, const mx::array& values,
                                                       std::uint32_t window);
// The current view of a quantized layer without appending. A turbo layer
// whose rotations this cache never built (a snapshot restored into it) uses
// the same fixed rotations, built for the call.
base::Result<kv::DenseKVView> quantizedDenseView(const kv::KVCache& cache, std::uint32_t layer);
// The same over `entry`, a copy of the layer's entry with views of its own.
base::Result<kv::DenseKVView> quantizedEntryView(const kv::KVCache& cache, std::uint32_t layer,
                                                 const kv::KVEntry& entry);

// Rows [start, len) of axis 2 of a buffer [B, H, capacity, W]; the buffer
// itself when start is 0 and it holds exactly len rows.
mx::array sliceView(const mx::array& buffer, std::uint64_t len, std::uint64_t start);
// The entry's views over [start, len) of each buffer it holds (two dense,
// six quantized), and their release.
void buildEntryViews(kv::KVEntry& e, std::uint64_t start);
void clearEntryViews(kv::KVEntry& e);

}  // namespace kv
