#include "kv/kv_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/switches.h"
#include "mx/kernel_support.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "poisoned_blocks.h"

namespace kv_cache_test {

using kv::KVCache;

// Keys [1, 2, T, 4] whose every element is `first + token index`, so a view's
// rows tell which tokens they hold.
mx::array tokens(int first, int T) {
    std::vector<float> data;
    for (int h = 0; h < 2; ++h)
        for (int t = 0; t < T; ++t)
            for (int d = 0; d < 4; ++d) data.push_back(static_cast<float>(first + t));
    return mx::array(data, {1, 2, T, 4});
}

// The token value of each row of a [1, 2, n, 4] view (head 0, element 0).
std::vector<float> rowTokens(mx::array view) {
    mx::array c = mx::contiguous(view);
    c.eval();
    const float* p = c.data<float>();
    std::vector<float> out;
    for (int t = 0; t < view.shape(2); ++t) out.push_back(p[t * 4]);
    return out;
}

std::vector<float> range(int from, int to) {
    std::vector<float> out;
    for (int i = from; i < to; ++i) out.push_back(static_cast<float>(i));
    return out;
}

kv::KVCache makeCache(std::uint32_t layers) {
    auto cache = kv::KVCache::initWithConfigAndHeadDim(layers, {});
    EXPECT_TRUE(cache.has_value());
    return std::move(*cache);
}

TEST(KVCacheTest, GrowthRule) {
    struct Case {
        std::uint64_t capacity, needed;
        bool linear;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {0, 1, false, 256},          {256, 257, false, 512},     {1024, 1025, false, 1280},
        {4096, 4097, false, 5120},   {4096, 4097, true, 4352},   {40000, 40001, false, 48384},
        {40000, 40001, true, 40192}, {0, 1000, false, 1024},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv::grownCapacity(c.capacity, c.needed, c.linear), c.expected)
            << c.capacity << " needing " << c.needed;
}

TEST(KVCacheTest, FirstUpdateAllocates256AndGrowthKeepsRows) {
    kv::KVCache cache = makeCache(1);
    auto v = cache.update(0, tokens(0, 10), tokens(100, 10), 0);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(cache.layers[0].capacity(), 256u);
    EXPECT_EQ(v->keys.shape(2), 10);
    EXPECT_EQ(rowTokens(v->keys), range(0, 10));
    EXPECT_EQ(rowTokens(v->values), range(100, 110));

    ASSERT_TRUE(cache.update(0, tokens(10, 246), tokens(110, 246), 0).has_value());
    EXPECT_EQ(cache.layers[0].capacity(), 256u);
    auto grown = cache.update(0, tokens(256, 1), tokens(356, 1), 0);
    ASSERT_TRUE(grown.has_value());
    EXPECT_EQ(cache.layers[0].capacity(), 512u);
    EXPECT_EQ(cache.offset, 257u);
    EXPECT_EQ(rowTokens(grown->keys), range(0, 257));
    EXPECT_EQ(rowTokens(grown->values), range(100, 357));
}

// A prompt that fills its storage to the last position leaves room for the
// next token, so that token's append writes in place; linear growth takes
// exactly what the prompt needs.
TEST(KVCacheTest, GrowthLeavesRoomForTheNextToken) {
    kv::KVCache cache = makeCache(1);
    ASSERT_TRUE(cache.update(0, tokens(0, 256), tokens(100, 256), 0).has_value());
    EXPECT_EQ(cache.layers[0].capacity(), 512u);
    const float* storage = cache.layers[0].k.data<float>();
    auto next = cache.update(0, tokens(256, 1), tokens(356, 1), 0);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(cache.layers[0].k.data<float>(), storage);
    EXPECT_EQ(rowTokens(next->keys), range(0, 257));
    EXPECT_EQ(rowTokens(next->values), range(100, 357));

    base::Switches linear = base::switches();
    linear.kv_grow_linear = true;
    const base::ScopedSwitches scoped(linear);
    kv::KVCache exact = makeCache(1);
    ASSERT_TRUE(exact.update(0, tokens(0, 256), tokens(100, 256), 0).has_value());
    EXPECT_EQ(exact.layers[0].capacity(), 256u);
}

// Rows [1, H, T, D] of tokens first.. whose element (h, t, d) is 1 + (7t +
// 3h + d) mod 251 for token t (negated for values): whole numbers exact in
// bfloat16 that differ between neighbouring rows, heads and elements.
mx::array layerRows(int first, int T, int H, int D, mx::Dtype dtype, float sign) {
    std::vector<float> data;
    for (int h = 0; h < H; ++h)
        for (int t = 0; t < T; ++t)
            for (int d = 0; d < D; ++d)
                data.push_back(sign * static_cast<float>(1 + ((first + t) * 7 + h * 3 + d) % 251));
    return mx::astype(mx::array(data, {1, H, T, D}), dtype);
}

std::vector<float> valuesOf(const mx::array& a) {
    mx::array c = mx::contiguous(mx::astype(a, mx::float32));
    c.eval();
    return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// Growing storage keeps exactly the rows written before and takes every
// later append, whichever way the rows arrive (update in chunks crossing
// each capacity, reserve, the batch append in place, appendAt at a recorded
// position), in layouts no 16- or 64-wide block fits, with the storage past
// the length left unwritten (here NaN).
TEST(KVCacheTest, GrowthKeepsEveryRowExactly) {
    struct Case {
        mx::Dtype dtype;
        int H, D;
    };
    for (const Case& c : {Case{mx::float32, 3, 5}, Case{mx::bfloat16, 1, 7}, Case{mx::bfloat16, 5, 3}}) {
        SCOPED_TRACE(std::to_string(c.H) + " heads of " + std::to_string(c.D));
        const std::size_t row_bytes = static_cast<std::size_t>(c.H) * c.D * mx::size_of(c.dtype);
        for (std::size_t cap : {256, 512, 768, 1280}) kvtest::poisonBlocks(cap * row_bytes, 4);
        kv::KVCache cache = makeCache(1);
        int len = 0;
        auto append = [&](int T) {
            ASSERT_TRUE(cache.update(0, layerRows(len, T, c.H, c.D, c.dtype, 1), layerRows(len, T, c.H, c.D, c.dtype, -1), 0)
                            .has_value());
            len += T;
        };
        for (int T : {7, 249, 1, 300, 3}) append(T);  // 256, then 512, then 768 positions
        EXPECT_EQ(cache.layers[0].capacity(), 768u);
        ASSERT_TRUE(cache.reserve(1100).has_value());
        EXPECT_EQ(cache.layers[0].capacity(), 1280u);
        kv::KVCache* one[] = {&cache};
        ASSERT_TRUE(kv::appendEach(one, 0, layerRows(len, 1, c.H, c.D, c.dtype, 1),
                                   layerRows(len, 1, c.H, c.D, c.dtype, -1), 0)
                        .has_value());
        ++len;
        ASSERT_TRUE(cache.appendAt(0, layerRows(len, 2, c.H, c.D, c.dtype, 1), layerRows(len, 2, c.H, c.D, c.dtype, -1), 0,
                                   mx::array(len, mx::int32))
                        .has_value());
        len += 2;
        append(1);

        auto view = cache.denseViewFrom(0, 0);
        ASSERT_TRUE(view.has_value());
        ASSERT_EQ(view->keys.shape(2), len);
        EXPECT_EQ(valuesOf(view->keys), valuesOf(layerRows(0, len, c.H, c.D, c.dtype, 1)));
        EXPECT_EQ(valuesOf(view->values), valuesOf(layerRows(0, len, c.H, c.D, c.dtype, -1)));
    }
}

TEST(KVCacheTest, WindowedViewAndOffsetAdvancesOnlyOnLayerZero) {
    kv::KVCache cache = makeCache(2);
    ASSERT_TRUE(cache.update(1, tokens(0, 1000), tokens(0, 1000), 0).has_value());
    EXPECT_EQ(cache.offset, 0u);
    ASSERT_TRUE(cache.update(0, tokens(0, 3), tokens(0, 3), 0).has_value());
    EXPECT_EQ(cache.offset, 3u);

    auto windowed = cache.update(1, tokens(1000, 0), tokens(1000, 0), 128);
    ASSERT_TRUE(windowed.has_value());
    EXPECT_EQ(rowTokens(windowed->keys), range(872, 1000));
    auto full = cache.denseView(1);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->keys.shape(2), 128);  // the view of the last update
    auto all = cache.update(1, tokens(1000, 0), tokens(1000, 0), 0);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(rowTokens(all->keys), range(0, 1000));
}

// A ranged view reads any span of what a layer holds, whatever its last
// update's window left in view, and leaves that view as it was.
TEST(KVCacheTest, RangedViewReadsBeyondTheLastWindow) {
    kv::KVCache cache = makeCache(1);
    ASSERT_TRUE(cache.update(0, tokens(0, 10), tokens(100, 10), 0).has_value());
    ASSERT_TRUE(cache.update(0, tokens(10, 5), tokens(110, 5), 3).has_value());
    auto ranged = cache.denseViewFrom(0, 4);
    ASSERT_TRUE(ranged.has_value());
    EXPECT_EQ(rowTokens(ranged->keys), range(4, 15));
    EXPECT_EQ(rowTokens(ranged->values), range(104, 115));
    EXPECT_EQ(rowTokens(cache.denseView(0)->keys), range(12, 15));
    EXPECT_EQ(cache.denseViewFrom(0, 40)->keys.shape(2), 0);
    EXPECT_EQ(cache.denseViewFrom(1, 0).error().name, "LayerOutOfRange");
}

TEST(KVCacheTest, TruncateCutsBackOrReleases) {
    kv::KVCache cache = makeCache(2);
    ASSERT_TRUE(cache.update(0, tokens(0, 20), tokens(0, 20), 0).has_value());
    ASSERT_TRUE(cache.update(1, tokens(0, 5), tokens(0, 5), 0).has_value());

    ASSERT_TRUE(cache.truncate(8).has_value());
    EXPECT_EQ(cache.offset, 8u);
    EXPECT_EQ(cache.layers[0].len, 8u);
    EXPECT_EQ(cache.layers[1].len, 5u);  // already shorter: untouched
    EXPECT_EQ(rowTokens(cache.denseView(0)->keys), range(0, 8));
    auto next = cache.update(0, tokens(50, 2), tokens(50, 2), 0);
    ASSERT_TRUE(next.has_value());
    std::vector<float> expected = range(0, 8);
    expected.push_back(50);
    expected.push_back(51);
    EXPECT_EQ(rowTokens(next->keys), expected);

    const mx::array old_buffer = cache.layers[0].k;
    ASSERT_TRUE(cache.truncate(0).has_value());
    EXPECT_FALSE(cache.layers[0].allocated);
    EXPECT_EQ(cache.layers[0].len, 0u);
    ASSERT_TRUE(cache.update(0, tokens(7, 3), tokens(7, 3), 0).has_value());
    EXPECT_EQ(cache.layers[0].capacity(), 256u);
    EXPECT_NE(cache.layers[0].k.id(), old_buffer.id());
    EXPECT_EQ(rowTokens(cache.denseView(0)->keys), range(7, 10));
}

TEST(KVCacheTest, SnapshotRestoreGivesIdenticalViews) {
    kv::KVCache cache = makeCache(2);
    for (std::uint32_t l = 0; l < 2; ++l) ASSERT_TRUE(cache.update(l, tokens(0, 6), tokens(10, 6), 0).has_value());
    auto snap = cache.snapshot();
    ASSERT_TRUE(snap.has_value());

    for (int step = 0; step < 3; ++step)
        for (std::uint32_t l = 0; l < 2; ++l)
            ASSERT_TRUE(cache.update(l, tokens(90 + step, 1), tokens(90, 1), 0).has_value());
    EXPECT_EQ(cache.offset, 9u);

    for (int round = 0; round < 2; ++round) {  // a snapshot can be restored again
        ASSERT_TRUE(cache.restore(*snap).has_value());
        EXPECT_EQ(cache.offset, 6u);
        for (std::uint32_t l = 0; l < 2; ++l) {
            auto v = cache.update(l, tokens(6, 0), tokens(16, 0), 0);
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(rowTokens(v->keys), range(0, 6));
            EXPECT_EQ(rowTokens(v->values), range(10, 16));
        }
        ASSERT_TRUE(cache.update(0, tokens(40, 1), tokens(40, 1), 0).has_value());
    }

    kv::KVCache empty = makeCache(0);
    empty.offset = 4;
    auto empty_snap = empty.snapshot();
    ASSERT_TRUE(empty_snap.has_value());
    EXPECT_TRUE(empty_snap->layers.empty());
    empty.offset = 0;
    ASSERT_TRUE(empty.restore(*empty_snap).has_value());
    EXPECT_EQ(empty.offset, 4u);

    EXPECT_EQ(empty.restore(*snap).error().name, "SnapshotMismatch");
}

// Cutting back to saved lengths drops what was appended since, across a
// growth of the storage, releases a layer that was empty, and leaves the
// earlier rows where they were.
TEST(KVCacheTest, CutBackToSavedLengths) {
    kv::KVCache cache = makeCache(3);
    for (std::uint32_t l = 0; l < 2; ++l) ASSERT_TRUE(cache.update(l, tokens(0, 6), tokens(10, 6), 0).has_value());
    const kv::KVCacheLengths saved = cache.lengths();
    EXPECT_EQ(saved.layers, (std::vector<std::uint64_t>{6, 6, 0}));
    EXPECT_EQ(saved.offset, 6u);

    for (std::uint32_t l = 0; l < 3; ++l)
        ASSERT_TRUE(cache.update(l, tokens(100, 300), tokens(100, 300), 0).has_value());
    EXPECT_GT(cache.layers[0].capacity(), 256u);
    for (int round = 0; round < 2; ++round) {  // the same lengths serve again
        ASSERT_TRUE(cache.cutBack(saved).has_value());
        EXPECT_EQ(cache.offset, 6u);
        EXPECT_FALSE(cache.layers[2].allocated);
        for (std::uint32_t l = 0; l < 2; ++l) {
            EXPECT_EQ(cache.layers[l].len, 6u);
            auto v = cache.update(l, tokens(6, 1), tokens(16, 1), 0);
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(rowTokens(v->keys), range(0, 7));
            EXPECT_EQ(rowTokens(v->values), range(10, 17));
        }
    }
    EXPECT_EQ(makeCache(2).cutBack(saved).error().name, "SnapshotMismatch");
}

TEST(KVCacheTest, BadInputIsRejected) {
    kv::KVCache cache = makeCache(1);
    EXPECT_EQ(cache.update(1, tokens(0, 1), tokens(0, 1), 0).error().name, "LayerOutOfRange");
    EXPECT_EQ(cache.update(0, tokens(0, 2), tokens(0, 1), 0).error().name, "KVShapeMismatch");
    ASSERT_TRUE(cache.update(0, tokens(0, 2), tokens(0, 2), 0).has_value());
    mx::array wide = mx::zeros({1, 2, 1, 8});
    EXPECT_EQ(cache.update(0, wide, wide, 0).error().name, "KVShapeMismatch");
    EXPECT_EQ(cache.layers[0].len, 2u);
}

// A decode step writes into existing capacity: the cache's active bytes do
// not grow per token and the buffer is updated where it lies.
TEST(KVCacheTest, AppendingATokenDoesNotCopyTheCache) {
    kv::KVCache cache = makeCache(1);
    const int T0 = 100;
    mx::array big = mx::zeros({1, 8, T0, 128});
    ASSERT_TRUE(cache.update(0, big, big, 0).has_value());
    mx::array one = mx::ones({1, 8, 1, 128});
    ASSERT_TRUE(cache.update(0, one, one, 0).has_value());
    const std::size_t before = mx::get_active_memory();
    const void* k_data = cache.layers[0].k.data<float>();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(cache.update(0, one, one, 0).has_value());
    EXPECT_EQ(cache.layers[0].k.data<float>(), k_data);
    EXPECT_LE(mx::get_active_memory(), before);
    mx::array keys = cache.denseView(0)->keys;
    ASSERT_EQ(keys.shape(2), T0 + 51);
    EXPECT_EQ(mx::slice(keys, {0, 7, T0 - 1, 127}, {1, 8, T0, 128}).item<float>(), 0.0f);
    EXPECT_EQ(mx::slice(keys, {0, 7, T0 + 50, 127}, {1, 8, T0 + 51, 128}).item<float>(), 1.0f);
}

// Keys [B, 2, 1, 64] whose row b holds `first + b` everywhere.
mx::array batchRows(int first, int B) {
    std::vector<float> data;
    for (int b = 0; b < B; ++b)
        for (int i = 0; i < 2 * 64; ++i) data.push_back(static_cast<float>(first + b));
    return mx::array(data, {B, 2, 1, 64});
}

// The last position of a layer's view, head 1, element 63.
float lastKey(const kv::KVCache& cache) {
    mx::array keys = cache.denseView(0)->keys;
    const int n = keys.shape(2);
    return mx::astype(mx::slice(keys, {0, 1, n - 1, 63}, {1, 2, n, 64}), mx::float32).item<float>();
}

// One append for a batch of caches writes row b into cache b whichever way
// each takes it: in place (a cache nothing else reads), through the graph
// (a cache whose storage a snapshot still holds, which must not see the
// write; a cache that must grow) or as a quantized append.
TEST(KVCacheTest, AppendEachWritesRowBIntoCacheB) {
    auto prefilled = [](int tokens, kv_quant::Options opts = {}) {
        auto cache = kv::KVCache::initWithConfigAndHeadDim(1, opts);
        EXPECT_TRUE(cache.has_value());
        mx::array k = mx::zeros({1, 2, tokens, 64});
        EXPECT_TRUE(cache->update(0, k, k, 0).has_value());
        return std::move(*cache);
    };
    std::vector<kv::KVCache> caches;
    caches.push_back(prefilled(6));
    caches.push_back(prefilled(6));
    caches.push_back(prefilled(256));
    caches.push_back(prefilled(6, {64, kv_quant::Scheme::affine, 8}));
    auto held = caches[1].snapshot();
    ASSERT_TRUE(held.has_value());
    const void* in_place = caches[0].layers[0].k.data<float>();
    std::vector<kv::KVCache*> batch;
    for (auto& c : caches) batch.push_back(&c);

    for (int step = 0; step < 2; ++step) {
        ASSERT_TRUE(kv::appendEach(batch, 0, batchRows(10 * step + 1, 4), batchRows(50, 4), 0).has_value());
        for (int b = 0; b < 4; ++b) {
            SCOPED_TRACE(b);
            EXPECT_EQ(caches[b].offset, (b == 2 ? 257u : 7u) + step);
            EXPECT_NEAR(lastKey(caches[b]), 10 * step + 1 + b, 0.05);
        }
    }
    EXPECT_EQ(caches[0].layers[0].k.data<float>(), in_place);
    EXPECT_GT(caches[2].layers[0].capacity(), 256u);
    EXPECT_NE(held->layers[0].k.data<float>(), caches[1].layers[0].k.data<float>());
    ASSERT_TRUE(caches[1].restore(*held).has_value());
    EXPECT_EQ(caches[1].offset, 6u);

    EXPECT_EQ(kv::appendEach(batch, 0, batchRows(1, 3), batchRows(1, 3), 0).error().name, "KVShapeMismatch");
    EXPECT_EQ(kv::appendEach(batch, 1, batchRows(1, 4), batchRows(1, 4), 0).error().name, "LayerOutOfRange");
}

// Rows written in place over the pool land whole at their cache's own
// positions: keys and values of every head and element, for appends of one
// and of several positions, at 1 and 16 threads.
TEST(KVCacheTest, AppendEachInPlaceKeepsEveryHeadAndElement) {
    constexpr int B = 16, H = 4, D = 64;
    auto rows = [&](int T, float salt) {
        std::vector<float> data;
        for (int i = 0; i < B * H * T * D; ++i) data.push_back(salt + static_cast<float>(i % 4099));
        return mx::array(data, {B, H, T, D});
    };
    for (int threads : {1, 16}) {
        SCOPED_TRACE(threads);
        mx::cpu::set_thread_count(threads);
        std::vector<kv::KVCache> caches;
        std::vector<kv::KVCache*> batch;
        for (int b = 0; b < B; ++b) {
            caches.push_back(*kv::KVCache::initWithConfigAndHeadDim(1, {}));
            mx::array first = mx::zeros({1, H, 5 + b, D});
            ASSERT_TRUE(caches.back().update(0, first, first, 0).has_value());
            ASSERT_TRUE(caches.back().reserve(64).has_value());
        }
        for (auto& c : caches) batch.push_back(&c);
        const void* storage = caches[7].layers[0].k.data<float>();
        mx::array k1 = rows(1, 0.5f), v1 = rows(1, 9000.5f), k3 = rows(3, 20000.5f), v3 = rows(3, 30000.5f);
        ASSERT_TRUE(kv::appendEach(batch, 0, k1, v1, 0).has_value());
        ASSERT_TRUE(kv::appendEach(batch, 0, k3, v3, 0).has_value());
        EXPECT_EQ(caches[7].layers[0].k.data<float>(), storage) << "written in place";
        for (int b = 0; b < B; ++b) {
            SCOPED_TRACE(b);
            kv::DenseKVView view = *caches[b].denseView(0);
            ASSERT_EQ(view.keys.shape(2), 5 + b + 4);
            auto tail = [&](const mx::array& x) {
                return valuesOf(mx::slice(x, {0, 0, 5 + b, 0}, {1, H, 9 + b, D}));
            };
            auto expected = [&](const mx::array& one, const mx::array& three) {
                return valuesOf(mx::concatenate({mx::slice(one, {b, 0, 0, 0}, {b + 1, H, 1, D}),
                                               mx::slice(three, {b, 0, 0, 0}, {b + 1, H, 3, D})}, 2));
            };
            EXPECT_EQ(tail(view.keys), expected(k1, k3));
            EXPECT_EQ(tail(view.values), expected(v1, v3));
        }
    }
    mx::cpu::set_thread_count(0);
}

TEST(KVCacheTest, SlidingViewFor) {
    model::ModelConfig config;
    config.head_dim = 128;
    config.sliding_window = 4096;
    config.sliding_window_enabled = true;
    struct Case {
        std::uint32_t kv, q;
        bool trim;
        std::uint32_t window, kv_out;
    };
    const Case cases[] = {
        {10000, 1, true, 4096, 4096},
        {10000, 512, true, 4607, 4607},
        {10000, 512, false, 0, 10000},
        {100, 1, true, 4096, 100},
        {10000, 0, true, 0, 10000},
    };
    for (const Case& c : cases) {
        auto v = kv::slidingViewWith(config, c.kv, c.q, true, c.trim);
        EXPECT_EQ(v.window, c.window) << c.kv << "/" << c.q;
        EXPECT_EQ(v.kv_len, c.kv_out) << c.kv << "/" << c.q;
        EXPECT_FALSE(v.fused256);
    }
    auto v = kv::slidingViewFor(config, 10000, 1);
    EXPECT_EQ(v.window, 4096u);

    config.head_dim = 256;
    auto fused = kv::slidingViewWith(config, 10000, 512, true, true);
    EXPECT_TRUE(fused.fused256);
    EXPECT_EQ(fused.window, 0u);  // the fused path never trims a block
    EXPECT_EQ(fused.kv_len, 10000u);

    config.sliding_window_enabled = false;
    EXPECT_EQ(kv::slidingViewWith(config, 10000, 1, false, true).window, 0u);
}

}  // namespace kv_cache_test
