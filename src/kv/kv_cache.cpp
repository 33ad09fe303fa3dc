#include "kv/kv_cache.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "base/logger.h"
#include "base/switches.h"
#include "kv/kv_quant_cache.h"
#include "mx/custom_kernel.h"
#include "mx/ops.h"

namespace kv {

bool linearGrowth() { return base::switches().kv_grow_linear; }

const void* bytesOf(const mx::array& a) {
    switch (a.itemsize()) {
        case 1: return a.data<std::uint8_t>();
        case 2: return a.data<std::uint16_t>();
        case 4: return a.data<std::uint32_t>();
        default: return a.data<std::uint64_t>();
    }
}

namespace {

// Grows the entry's storage to hold `needed` positions, its first len kept,
// and (outside linear growth) one more: storage filled to its last position
// (a prompt of a multiple of 256 tokens) would be copied whole again at the
// next token's append. The positions past len are left unwritten: every
// reader stops at the length (the views, appendAt's range, snapshots and
// the disk tier), so filling them would only cost a pass over the whole new
// buffer.
void growEntry(KVEntry& e, std::uint64_t needed, int B, int H, int D, mx::Dtype dtype) {
    const bool linear = linearGrowth();
    const int cap = static_cast<int>(grownCapacity(e.capacity(), linear ? needed : needed + 1, linear));
    mx::array nk = mx::empty({B, H, cap, D}, dtype);
    mx::array nv = mx::empty({B, H, cap, D}, dtype);
    if (e.allocated && e.len > 0) {
        const int n = static_cast<int>(e.len);
        nk = mx::slice_update(nk, mx::slice(e.k, {0, 0, 0, 0}, {B, H, n, D}), {0, 0, 0, 0}, {B, H, n, D});
        nv = mx::slice_update(nv, mx::slice(e.v, {0, 0, 0, 0}, {B, H, n, D}), {0, 0, 0, 0}, {B, H, n, D});
    }
    e.k = nk;
    e.v = nv;
    e.allocated = true;
}

// Maps every page of an evaluated storage buffer not mapped yet, in one
// call. Grown storage is fresh memory that its copy writes only up to the
// length; left alone, the appends after it take a page fault every few
// positions of each head (a 4 KiB page holds 16 positions of a 128-value
// bfloat16 head), one at a time on the appending thread while the pool
// waits. Where the kernel lacks the call the pages fault as before.
void mapPages(const mx::array& storage) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(bytesOf(storage));
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + storage.nbytes()) / page * page;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

// Cuts one layer back to n tokens (n 0 releases its buffers).
base::Result<void> cutEntry(KVEntry& e, std::uint64_t n) {
    if (!e.allocated) return {};
    if (n == 0) {
        if (e.len > 0) freeKVEntry(e);
        return {};
    }
    if (e.len <= n) return {};
    kv::clearEntryViews(e);
    e.len = n;
    return mx::capture([&] { kv::buildEntryViews(e, 0); });
}

}  // namespace

void freeKVEntry(KVEntry& entry) { entry = KVEntry{}; }

void DenseKVView::deinit() {
    if (owned) {
        keys = {};
        values = {};
    }
    owned = false;
}

void KVCacheSnapshot::deinit() {
    layers.clear();
    offset = 0;
}

std::uint64_t grownCapacity(std::uint64_t capacity, std::uint64_t needed, bool linear) {
    const std::uint64_t step = std::clamp<std::uint64_t>(capacity / 4, 256, 8192);
    const std::uint64_t grown = capacity + step;
    const std::uint64_t target = (linear || grown < needed) ? needed : grown;
    return (target + 255) / 256 * 256;
}

base::Result<KVCache> KVCache::initWithConfigAndHeadDim(std::uint32_t layer_count, kv_quant::Options opts) {
    KVCache cache;
    cache.layers.resize(layer_count);
    cache.kv_opts = opts;
    if (opts.scheme == kv_quant::Scheme::turboquant_2 || opts.scheme == kv_quant::Scheme::turboquant_4)
        cache.turbo.emplace(layer_count);
    return cache;
}

base::Result<void> KVCache::stageAppend(std::uint32_t layer, const mx::array& keys, const mx::array& values) {
    if (layer >= layers.size()) return base::fail("LayerOutOfRange", "layer " + std::to_string(layer));
    if (!keys.valid() || !values.valid() || keys.ndim() != 4 || keys.shape() != values.shape())
        return base::fail("KVShapeMismatch", "keys and values must share one [B, Hkv, T, D] shape");
    KVEntry& e = layers[layer];
    const int B = keys.shape(0), H = keys.shape(1), T = keys.shape(2), D = keys.shape(3);
    if (e.allocated && (e.k.shape(0) != B || e.k.shape(1) != H || e.k.shape(3) != D || e.k.dtype() != keys.dtype()))
        return base::fail("KVShapeMismatch", "new keys differ from the cached layout");
    kv::clearEntryViews(e);
    return mx::capture([&] {
        const std::uint64_t needed = e.len + static_cast<std::uint64_t>(T);
        if (!e.allocated || e.capacity() < needed) growEntry(e, needed, B, H, D, keys.dtype());
        const int start = static_cast<int>(e.len);
        // The entry's own references are replaced before anything evaluates,
        // so the write lands in place when nothing else (a snapshot, a view)
        // shares the buffer.
        e.k = mx::slice_update(e.k, mx::astype(keys, e.k.dtype()), {0, 0, start, 0}, {B, H, start + T, D});
        e.v = mx::slice_update(e.v, mx::astype(values, e.v.dtype()), {0, 0, start, 0}, {B, H, start + T, D});
    });
}

base::Result<DenseKVView> KVCache::finishAppend(std::uint32_t layer, std::uint64_t tokens, std::uint32_t window) {
    KVEntry& e = layers[layer];
    e.len += tokens;
    if (layer == 0) offset += tokens;
    const std::uint64_t start = (window != 0 && e.len > window) ? e.len - window : 0;
    auto views = mx::capture([&] { kv::buildEntryViews(e, start); });
    if (!views) return std::unexpected(views.error());
    DenseKVView out;
    out.keys = e.k_view;
    out.values = e.v_view;
    return out;
}

base::Result<DenseKVView> KVCache::update(std::uint32_t layer, const mx::array& keys, const mx::array& values,
                                          std::uint32_t window) {
    if (layer >= layers.size()) return base::fail("LayerOutOfRange", "layer " + std::to_string(layer));
    if (kv_opts.scheme != kv_quant::Scheme::off) return kv::updateQuantized(*this, layer, keys, values, window);
    const std::uint64_t capacity = layers[layer].capacity();
    if (auto staged = stageAppend(layer, keys, values); !staged) return std::unexpected(staged.error());
    // Evaluated now, so no chain of pending updates builds up.
    KVEntry& e = layers[layer];
    if (auto stored = mx::capture([&] { mx::eval({e.k, e.v}); }); !stored) return std::unexpected(stored.error());
    if (e.capacity() != capacity) mapPages(e.k), mapPages(e.v);
    return finishAppend(layer, static_cast<std::uint64_t>(keys.shape(2)), window);
}

namespace {

// Whether a row of keys and values [B, Hkv, T, D] (evaluated, of one type)
// can be written straight into the layer's storage after its last position,
// with no graph: the storage has room, has the rows' layout and type, and
// nothing else reads its buffer, and each head's D values lie together.
bool canWriteInPlace(const KVEntry& e, const mx::array& keys, const mx::array& values) {
    const int H = keys.shape(1), T = keys.shape(2), D = keys.shape(3);
    return e.allocated && e.capacity() >= e.len + static_cast<std::uint64_t>(T) && e.k.dtype() == keys.dtype() &&
           e.v.dtype() == keys.dtype() && values.dtype() == keys.dtype() && e.k.shape(0) == 1 &&
           e.k.shape(1) == H && e.k.shape(3) == D && e.k.is_exclusive() && e.v.is_exclusive() &&
           e.k.is_row_contiguous() && e.v.is_row_contiguous() && keys.strides().back() == 1 &&
           values.strides().back() == 1;
}

// The first byte of storage this append alone holds (canWriteInPlace).
char* writable(const mx::array& storage) { return static_cast<char*>(const_cast<void*>(bytesOf(storage))); }

// A row of keys and values to write straight into its layer's storage
// (canWriteInPlace): row `row` of the step's rows, to the storage's
// positions [len, len + T).
struct InPlaceRow {
    char* keys;    // the storage [1, H, capacity, D]
    char* values;
    std::int64_t capacity, len;
    int row;
};

// Writes the rows, each head's keys and values a task over the pool: the
// writes miss the caches (a row's heads lie a whole capacity apart), and the
// pool's threads wait on their misses together. The pointers are taken
// here, on the calling thread.
void writeRowsInPlace(std::span<const InPlaceRow> rows, const mx::array& keys, const mx::array& values) {
    if (rows.empty()) return;
    const int H = keys.shape(1), T = keys.shape(2);
    const auto item = static_cast<std::int64_t>(keys.itemsize());
    const auto bytes = static_cast<std::size_t>(keys.shape(3) * item);
    const char* from[2] = {static_cast<const char*>(bytesOf(keys)), static_cast<const char*>(bytesOf(values))};
    const mx::Strides* strides[2] = {&keys.strides(), &values.strides()};
    const auto tasks = static_cast<std::int64_t>(rows.size()) * H * 2;
    mx::parallel_for(tasks, 8, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t task = begin; task < end; ++task) {
            const InPlaceRow& r = rows[static_cast<std::size_t>(task / (2 * H))];
            const auto h = task / 2 % H;
            const int which = static_cast<int>(task % 2);
            const mx::Strides& st = *strides[which];
            char* to = which == 0 ? r.keys : r.values;
            for (int t = 0; t < T; ++t)
                std::memcpy(to + (h * r.capacity + r.len + t) * static_cast<std::int64_t>(bytes),
                            from[which] + (r.row * st[0] + h * st[1] + t * st[2]) * item, bytes);
        }
    });
}

}  // namespace

base::Result<void> appendEach(std::span<KVCache* const> caches, std::uint32_t layer, const mx::array& keys,
                              const mx::array& values, std::uint32_t window) {
    if (!keys.valid() || !values.valid() || keys.ndim() != 4 || keys.shape() != values.shape() ||
        keys.shape(0) != static_cast<int>(caches.size()))
        return base::fail("KVShapeMismatch", "keys and values [B, Hkv, T, D] with one row per cache");
    const int H = keys.shape(1), T = keys.shape(2), D = keys.shape(3);
    if (auto ready = mx::capture([&] { mx::eval({keys, values}); }); !ready) return std::unexpected(ready.error());
    // Views of the evaluated rows: made at once, they cannot fail.
    auto row = [&](const mx::array& x, int b) { return mx::slice(x, {b, 0, 0, 0}, {b + 1, H, T, D}); };
    // Dense caches are written in place where they can be; the others'
    // appends are staged and then evaluated together. A refusal stops the
    // loop and leaves the caches handled so far to be finished.
    std::vector<std::size_t> dense;
    std::vector<InPlaceRow> in_place;
    std::vector<mx::array> writes;
    base::Result<void> result;
    for (std::size_t i = 0; i < caches.size() && result; ++i) {
        KVCache& cache = *caches[i];
        const int b = static_cast<int>(i);
        if (cache.kv_opts.scheme != kv_quant::Scheme::off) {
            if (auto updated = cache.update(layer, row(keys, b), row(values, b), window); !updated)
                result = std::unexpected(updated.error());
            continue;
        }
        if (layer >= cache.layers.size()) {
            result = base::fail("LayerOutOfRange", "layer " + std::to_string(layer));
            continue;
        }
        KVEntry& e = cache.layers[layer];
        kv::clearEntryViews(e);
        if (canWriteInPlace(e, keys, values)) {
            in_place.push_back({writable(e.k), writable(e.v), e.k.shape(2), static_cast<std::int64_t>(e.len), b});
        } else {
            result = cache.stageAppend(layer, row(keys, b), row(values, b));
            if (!result) continue;
            writes.push_back(e.k);
            writes.push_back(e.v);
        }
        dense.push_back(i);
    }
    writeRowsInPlace(in_place, keys, values);
    if (auto stored = mx::capture([&] { mx::eval(writes); }); !stored) return std::unexpected(stored.error());
    // Staged storage is grown or copied from a shared buffer: fresh memory.
    for (const mx::array& storage : writes) mapPages(storage);
    for (std::size_t i : dense)
        if (auto done = caches[i]->finishAppend(layer, static_cast<std::uint64_t>(T), window); !done)
            return std::unexpected(done.error());
    return result;
}

base::Result<DenseKVView> KVCache::denseView(std::uint32_t layer) const {
    if (layer >= layers.size()) return base::fail("LayerOutOfRange", "layer " + std::to_string(layer));
    if (kv_opts.scheme != kv_quant::Scheme::off) return kv::quantizedDenseView(*this, layer);
    DenseKVView out;
    out.keys = layers[layer].k_view;
    out.values = layers[layer].v_view;
    const KVEntry& e = layers[layer];
    out.position = e.view_position;
    out.ahead = e.view_ahead;
    out.window = e.view_window;
    return out;
}

base::Result<void> KVCache::reserve(std::uint64_t n) {
    if (kv_opts.scheme != kv_quant::Scheme::off) return base::fail("KVShapeMismatch", "quantized storage");
    return mx::capture([&] {
        std::vector<mx::array> grown;
        for (KVEntry& e : layers) {
            if (!e.allocated || e.capacity() >= n) continue;
            kv::clearEntryViews(e);
            growEntry(e, n, e.k.shape(0), e.k.shape(1), e.k.shape(3), e.k.dtype());
            kv::buildEntryViews(e, 0);
            grown.push_back(e.k);
            grown.push_back(e.v);
        }
        mx::eval(grown);
        for (const mx::array& storage : grown) mapPages(storage);
    });
}

base::Result<DenseKVView> KVCache::appendAt(std::uint32_t layer, const mx::array& keys, const mx::array& values,
                                            std::uint32_t window, const mx::array& at) {
    if (layer >= layers.size()) return base::fail("LayerOutOfRange", "layer " + std::to_string(layer));
    KVEntry& e = layers[layer];
    if (kv_opts.scheme != kv_quant::Scheme::off || !keys.valid() || !values.valid() || keys.ndim() != 4 ||
        keys.shape() != values.shape())
        return base::fail("KVShapeMismatch", "dense keys and values of one [B, Hkv, T, D] shape");
    const int B = keys.shape(0), H = keys.shape(1), T = keys.shape(2), D = keys.shape(3);
    if (!e.allocated || e.k.shape(0) != B || e.k.shape(1) != H || e.k.shape(3) != D || e.k.dtype() != keys.dtype())
        return base::fail("KVShapeMismatch", "new keys differ from the cached layout");
    if (e.capacity() < e.len + static_cast<std::uint64_t>(T)) return base::fail("KVNoRoom", "layer " + std::to_string(layer));
    auto stored = mx::capture([&] {
        e.k = mx::slice_update_at(e.k, keys, at, {2});
        e.v = mx::slice_update_at(e.v, values, at, {2});
    });
    if (!stored) return std::unexpected(stored.error());
    e.len += static_cast<std::uint64_t>(T);
    if (layer == 0) offset += static_cast<std::uint64_t>(T);
    e.k_view = e.k;
    e.v_view = e.v;
    e.view_position = at;
    e.view_ahead = T;
    e.view_window = window;
    return denseView(layer);
}

base::Result<DenseKVView> KVCache::denseViewFrom(std::uint32_t layer, std::uint64_t start) const {
    if (layer >= layers.size()) return base::fail("LayerOutOfRange", "layer " + std::to_string(layer));
    KVEntry ranged = layers[layer];
    if (ranged.allocated) {
        kv::clearEntryViews(ranged);
        auto views = mx::capture([&] { kv::buildEntryViews(ranged, std::min(start, ranged.len)); });
        if (!views) return std::unexpected(views.error());
    }
    if (kv_opts.scheme != kv_quant::Scheme::off) return kv::quantizedEntryView(*this, layer, ranged);
    DenseKVView out;
    out.keys = ranged.k_view;
    out.values = ranged.v_view;
    return out;
}

base::Result<void> KVCache::truncate(std::uint64_t n) {
    offset = n;
    for (KVEntry& e : layers)
        if (auto ok = cutEntry(e, n); !ok) return ok;
    return {};
}

KVCacheLengths KVCache::lengths() const {
    KVCacheLengths saved;
    saved.layers.reserve(layers.size());
    for (const KVEntry& e : layers) saved.layers.push_back(e.allocated ? e.len : 0);
    saved.offset = offset;
    return saved;
}

base::Result<void> KVCache::cutBack(const KVCacheLengths& saved) {
    if (saved.layers.size() != layers.size())
        return base::fail("SnapshotMismatch", "the lengths come from a cache of another layout");
    for (std::size_t i = 0; i < layers.size(); ++i)
        if (auto ok = cutEntry(layers[i], saved.layers[i]); !ok) return ok;
    offset = saved.offset;
    return {};
}

base::Result<KVCacheSnapshot> KVCache::snapshot() const {
    KVCacheSnapshot snap;
    snap.layers.reserve(layers.size());
    for (const KVEntry& e : layers) {
        KVEntry copy;
        copy.len = e.len;
        copy.allocated = e.allocated;
        if (e.allocated) {
            copy.k = e.k;
            copy.v = e.v;
            copy.k_scales = e.k_scales;
            copy.k_biases = e.k_biases;
            copy.v_scales = e.v_scales;
            copy.v_biases = e.v_biases;
        }
        snap.layers.push_back(std::move(copy));
    }
    snap.offset = offset;
    snap.kv_opts = kv_opts;
    return snap;
}

base::Result<void> KVCache::restore(const KVCacheSnapshot& snap) {
    if (snap.layers.size() != layers.size() || !(snap.kv_opts == kv_opts))
        return base::fail("SnapshotMismatch", "the snapshot comes from a cache of another layout");
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const KVEntry& src = snap.layers[i];
        KVEntry& e = layers[i];
        freeKVEntry(e);
        e.len = src.len;
        e.allocated = src.allocated;
        if (src.allocated) {
            e.k = src.k;
            e.v = src.v;
            e.k_scales = src.k_scales;
            e.k_biases = src.k_biases;
            e.v_scales = src.v_scales;
            e.v_biases = src.v_biases;
        }
    }
    offset = snap.offset;
    return {};
}

void KVCache::deinit() {
    layers.clear();
    offset = 0;
    kv_opts = {};
    turbo.reset();
}

SlidingView slidingViewWith(const model::ModelConfig& config, std::uint32_t kv_len, std::uint32_t q_len,
                            bool fused_256_on, bool block_trim_on) {
    SlidingView out{0, kv_len, false};
    out.fused256 = fused_256_on && config.head_dim == 256 && q_len >= 16;
    const bool trim_allowed = out.fused256 ? q_len <= 1 : (block_trim_on || q_len <= 1);
    const std::uint32_t W = config.sliding_window;
    if (!config.sliding_window_enabled || W == 0 || q_len == 0 || !trim_allowed) return out;
    const std::uint32_t span = q_len + W - 1;
    out.window = span;
    out.kv_len = std::min(span, kv_len);
    static std::atomic<bool> logged{false};
    if (W < span && out.kv_len < kv_len && !logged.exchange(true)) {
        base::logging::info(
            "[sliding] block trim engaged: window={} q_len={} span={} kv={} of {} "
            "(VANTOR_SLIDING_BLOCK_TRIM=0 restores the untrimmed view)",
            W, q_len, span, out.kv_len, kv_len);
    }
    return out;
}

SlidingView slidingViewFor(const model::ModelConfig& config, std::uint32_t kv_len, std::uint32_t q_len) {
    const base::Switches& switches = base::switches();
    return slidingViewWith(config, kv_len, q_len, switches.fused_256, switches.sliding_block_trim);
}

}  // namespace kv
