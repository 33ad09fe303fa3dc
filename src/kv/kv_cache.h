#pragma once
// Per-sequence key/value state of a native text model: one entry per layer,
// buffers [B, Hkv, capacity, D] grown in steps of at least 256 tokens, views
// over the attended range, and reference-only snapshots for undo.
//
//   auto cache = kv::KVCache::initWithConfigAndHeadDim(layers, {});
//   auto view = cache->update(0, keys, values, /*window=*/0);
//   // attend over view->keys / view->values
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "kv/kv_quant.h"
#include "models/model.h"
#include "mx/array.h"

namespace kv_quant {

enum class Scheme : std::uint8_t { off = 0, affine = 1, turboquant_2 = 2, turboquant_4 = 3 };

struct Options {
    std::uint32_t group_size = 0;
    Scheme scheme = Scheme::off;
    std::uint8_t bits = 0;
    bool operator==(const Options&) const = default;
};

}  // namespace kv_quant

namespace kv {

struct KVEntry {
    mx::array k, v;
    mx::array k_scales, k_biases, v_scales, v_biases;
    mx::array k_view, v_view;
    mx::array k_scales_view, k_biases_view, v_scales_view, v_biases_view;
    // Set by appendAt: k_view and v_view are the whole storage, read as the
    // last view_window positions (all when 0) before view_position + view_ahead.
    mx::array view_position;
    int view_ahead = 0;
    std::uint32_t view_window = 0;
    std::uint64_t len = 0;
    bool allocated = false;

    std::uint64_t capacity() const { return allocated ? static_cast<std::uint64_t>(k.shape(2)) : 0; }
};

// Releases the twelve arrays of one entry (it becomes not allocated, empty).
void freeKVEntry(KVEntry& entry);

// What attention reads. Dense views borrow the entry's arrays (owned false).
// With a position (an int32 scalar array, from appendAt), keys and values are
// the whole storage and attention reads the last `window` positions (all
// when 0) before position + ahead.
struct DenseKVView {
    mx::array keys, values;
    mx::array position;
    int ahead = 0;
    std::uint32_t window = 0;
    mx::array k_packed, k_scales, k_biases, v_packed, v_scales, v_biases;
    std::uint32_t group_size = 0;
    bool owned = false;
    bool quantized = false;
    std::uint8_t bits = 0;

    void deinit();
};

struct KVCacheSnapshot {
    std::vector<KVEntry> layers;
    std::uint64_t offset = 0;
    kv_quant::Options kv_opts;

    void deinit();
};

// How long a cache and each of its layers are. Rows are only ever appended,
// so this is enough to cut the cache back to that point, and unlike a
// snapshot it holds no storage: appends meanwhile still write in place
// instead of copying every layer's storage.
struct KVCacheLengths {
    std::vector<std::uint64_t> layers;
    std::uint64_t offset = 0;
};

// Capacity after growth from `capacity` to hold `needed` tokens: a quarter
// more (256..8192 tokens), or exactly `needed` with linear growth or when the
// step falls short, rounded up to a multiple of 256.
std::uint64_t grownCapacity(std::uint64_t capacity, std::uint64_t needed, bool linear);
// VANTOR_KV_GROW is exactly "linear" (read once per process).
bool linearGrowth();
// The first byte of an evaluated array (of a row-contiguous one, its bytes
// in order).
const void* bytesOf(const mx::array& a);

struct KVCache {
    std::vector<KVEntry> layers;
    std::uint64_t offset = 0;
    kv_quant::Options kv_opts;
    std::optional<kv::TurboState> turbo;  // exactly for the turbo schemes

    static base::Result<KVCache> initWithConfigAndHeadDim(std::uint32_t layer_count, kv_quant::Options opts);

    // Appends keys and values [B, Hkv, T, D] to layer `layer` and returns the
    // view attention reads: the last `window` positions, or all when 0.
    // Quantized schemes: see kv/kv_quant_cache.h.
    // Errors: "LayerOutOfRange", "KVShapeMismatch", "MlxError", and those of
    // the quantized append.
    base::Result<DenseKVView> update(std::uint32_t layer, const mx::array& keys, const mx::array& values,
                                     std::uint32_t window);
    // The two halves of a dense update(): the append built as pending
    // writes (storage grown, the layer's views dropped; nothing evaluated),
    // then, once those are evaluated, the length, offset and views advanced
    // by `tokens`.
    base::Result<void> stageAppend(std::uint32_t layer, const mx::array& keys, const mx::array& values);
    base::Result<DenseKVView> finishAppend(std::uint32_t layer, std::uint64_t tokens, std::uint32_t window);
    // The layer's current view without appending.
    base::Result<DenseKVView> denseView(std::uint32_t layer) const;
    // Room for n positions in every allocated layer, grown as update grows it
    // (dense storage only).
    base::Result<void> reserve(std::uint64_t n);
    // update() for a graph that is recorded once and run at every position
    // (mx::CompiledFunction): keys and values [B, Hkv, T, D] are written at
    // position `at` (an int32 scalar array holding the layer's length) of
    // storage that already has room, nothing is evaluated, and the view is
    // the whole storage read as the last `window` positions (all when 0)
    // before at + T. Dense storage of the keys' layout only. Errors:
    // "LayerOutOfRange", "KVShapeMismatch", "KVNoRoom", "MlxError".
    base::Result<DenseKVView> appendAt(std::uint32_t layer, const mx::array& keys, const mx::array& values,
                                       std::uint32_t window, const mx::array& at);
    // The layer's positions [start, len) whatever its current view covers;
    // the cache is unchanged. Errors: "LayerOutOfRange" and those of the
    // quantized views.
    base::Result<DenseKVView> denseViewFrom(std::uint32_t layer, std::uint64_t start) const;
    // Cuts every layer back to n tokens (n 0 releases the buffers).
    base::Result<void> truncate(std::uint64_t n);
    KVCacheLengths lengths() const;
    // Cuts every layer back to its length in `saved` (a layer empty then is
    // released) and the offset to saved's. "SnapshotMismatch" when the
    // lengths come from a cache of another layer count.
    base::Result<void> cutBack(const KVCacheLengths& saved);
    base::Result<KVCacheSnapshot> snapshot() const;
    // Installs a snapshot taken from a cache with the same layer count and
    // options ("SnapshotMismatch" otherwise, the cache unchanged).
    base::Result<void> restore(const KVCacheSnapshot& snap);
    void deinit();
};

// update() of layer `layer` of every cache, cache i taking row i of keys
// and values [B, Hkv, T, D] (B the cache count): dense caches written in
// place where nothing else reads their storage (otherwise their writes are
// evaluated together), quantized caches appended one by one. Views as
// update() leaves them. Errors: those of update().
base::Result<void> appendEach(std::span<KVCache* const> caches, std::uint32_t layer, const mx::array& keys,
                              const mx::array& values, std::uint32_t window);

// Whether a head of `head_dim` values is whole groups of a quantized scheme
// ("KVHeadDimNotGrouped" otherwise, its detail "the model's head size <n> is
// not a multiple of the group <g>"); any head size suits the scheme "off".
base::Result<void> checkHeadGrouped(const kv_quant::Options& opts, std::uint32_t head_dim);
// The same for every head size of a model: its head size and, where its
// global layers have their own, theirs.
base::Result<void> checkModelHeadsGrouped(const kv_quant::Options& opts, const model::ModelConfig& config);

struct SlidingView {
    std::uint32_t window = 0;
    std::uint32_t kv_len = 0;
    bool fused256 = false;
};

// How much of the cache a sliding-window layer reads for a query of q_len
// tokens against kv_len cached keys. VANTOR_FUSED_256 and
// VANTOR_SLIDING_BLOCK_TRIM are read once per process (on unless "0").
SlidingView slidingViewFor(const model::ModelConfig& config, std::uint32_t kv_len, std::uint32_t q_len);
// The same rule with the switches given (for callers that decide themselves).
SlidingView slidingViewWith(const model::ModelConfig& config, std::uint32_t kv_len, std::uint32_t q_len,
                            bool fused_256_on, bool block_trim_on);

}  // namespace kv
