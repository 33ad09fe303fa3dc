// The in-memory prefix cache: replacement, keys, eviction, byte budget,
// checkpoint merging, lookups and the drafter context.
#include "kv/prefix_cache.h"

#include <gtest/gtest.h>

#include <vector>

#include "fixtures/output_capture.h"
#include "mx/ops.h"

namespace prefix_cache_test {

using prefix_cache::HotPrefixCache;

// A two-layer dense cache holding n tokens (keys [1, 1, n, 4]).
kv::KVCache cacheOf(std::size_t n, kv_quant::Options opts = {}) {
    auto cache = kv::KVCache::initWithConfigAndHeadDim(2, opts);
    EXPECT_TRUE(cache);
    // Rows 64 wide make one whole group, so the helper also suits quantizing options with a group
    // of 64.
    const mx::array rows = mx::ones({1, 1, static_cast<int>(n), 64});
    for (std::uint32_t layer = 0; layer < 2; ++layer) EXPECT_TRUE(cache->update(layer, rows, rows, 0));
    return std::move(*cache);
}

// The value marks which commit a checkpoint came from, so a merge can be followed afterwards. Each
// checkpoint holds one layer with two floats, 8 bytes.
std::vector<kv::SSMCheckpoint> checkpointsAt(std::vector<std::uint64_t> positions, float value) {
    std::vector<kv::SSMCheckpoint> out;
    for (std::uint64_t p : positions) {
        kv::SSMCheckpoint cp{p, std::vector<kv::SSMSnapshot>(1)};
        cp.layers[0].ssm = mx::full({1, 2}, value);
        cp.layers[0].has_state = true;
        out.push_back(std::move(cp));
    }
    return out;
}

// Commits a cache exactly as long as its tokens, so a later lookup is limited by the tokens and
// not by the stored rows. A failed ASSERT in here leaves this helper but not the test that called
// it.
void commit(HotPrefixCache& hot, std::vector<std::uint32_t> tokens, bool tools = false,
            std::vector<kv::SSMCheckpoint> checkpoints = {}) {
    const kv::KVCache cache = cacheOf(tokens.size());
    ASSERT_TRUE(hot.commitWithState(cache, tokens, tools, checkpoints, nullptr));
    EXPECT_TRUE(checkpoints.empty()) << "the cache takes the checkpoints over";
}

TEST(HotPrefixCache, ExtensionReplacesAndOtherKeysAdd) {
    // At most 32 entries, with a byte budget of 0, which sets no limit: three entries stay
    // resident below.
    HotPrefixCache hot(32, 0);
    commit(hot, {1, 2, 3});
    commit(hot, {1, 2, 3, 4, 5});
    ASSERT_EQ(hot.entries.size(), 1u);
    EXPECT_EQ(hot.entries[0].tokens, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(hot.resident_bytes, hot.entries[0].bytes) << "the replaced entry's bytes leave the total";
    // Two shared tokens are not enough for a replacement; the old entry gives way when its whole
    // sequence begins the new one.
    commit(hot, {1, 2, 4});
    EXPECT_EQ(hot.entries.size(), 2u);
    commit(hot, {1, 2, 4}, /*tools=*/true);
    EXPECT_EQ(hot.entries.size(), 3u) << "with and without tools never share an entry";

    // A 4-bit cache never matches a dense entry of the same tokens.
    EXPECT_FALSE(hot.lookup(std::vector<std::uint32_t>{1, 2, 3}, false, {64, kv_quant::Scheme::affine, 4}));
    // Entries 1 and 2 hold the same tokens, so index 2 shows that the tools flag chose between
    // them. The hit covers the three shared tokens and not the 9.
    auto hit = hot.lookup(std::vector<std::uint32_t>{1, 2, 4, 9}, true, {});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->index, 2u);
    EXPECT_EQ(hit->length, 3u);
}

TEST(HotPrefixCache, CountCapEvictsTheLeastRecentlyUsed) {
    HotPrefixCache hot(2, 0);
    commit(hot, {1});
    commit(hot, {2});
    // A match of one token out of two counts as a use. Without it {1} would be the oldest entry
    // and would be dropped in place of {2}.
    ASSERT_TRUE(hot.lookup(std::vector<std::uint32_t>{1, 7}, false, {}));  // entry {1} is now the newer
    fixtures::OutputCapture err(2);
    commit(hot, {3});
    const std::string log = err.finish();
    ASSERT_EQ(hot.entries.size(), 2u);
    EXPECT_EQ(hot.entries[0].tokens, std::vector<std::uint32_t>{1});
    EXPECT_EQ(hot.entries[1].tokens, std::vector<std::uint32_t>{3});
    // One token costs 0.25 MB because whole buffers are counted: 256 rows of 64 floats are 64 KB,
    // times two for keys and values, times two layers.
    EXPECT_NE(log.find("  [hot-cache] evicted LRU entry (count cap; was 1 tokens, 0.25 MB)\n"), std::string::npos) << log;
}

TEST(HotPrefixCache, AnEntryOverTheBudgetEmptiesTheCacheAndStays) {
    HotPrefixCache hot(32, 100ull << 20);
    // A small entry that fits the budget, so the large commit below has something to evict.
    commit(hot, {5, 6});
    // 150 MB of buffers that are never computed: the accounting reads shapes.
    auto big = kv::KVCache::initWithConfigAndHeadDim(1, {});
    // The layer is filled by hand instead of through update, so len, allocated and offset must be
    // set to agree with the arrays.
    kv::KVEntry& e = big->layers[0];
    // 75 * 1024 rows of 256 floats take 75 MB, so keys and values together make 150 MB against a
    // budget of 100.
    e.k = mx::zeros({1, 1, 75 * 1024, 256});
    e.v = mx::zeros({1, 1, 75 * 1024, 256});
    e.len = 75 * 1024;
    e.allocated = true;
    big->offset = e.len;
    std::vector<std::uint32_t> tokens(3, 9);
    std::vector<kv::SSMCheckpoint> none;
    fixtures::OutputCapture err(2);
    ASSERT_TRUE(hot.commitWithState(*big, tokens, false, none, nullptr));
    const std::string log = err.finish();
    // Eviction stops short of the new entry, which stays although it exceeds the budget by itself.
    ASSERT_EQ(hot.entries.size(), 1u);
    EXPECT_EQ(hot.entries[0].tokens, tokens);
    EXPECT_NE(log.find("  [hot-cache] resident=150.00 / 100.00 MB (1/32 entries)\n"), std::string::npos) << log;
}

TEST(HotPrefixCache, ReplacementMergesCheckpointsByPosition) {
    HotPrefixCache hot(32, 0);
    commit(hot, {1, 2}, false, checkpointsAt({256, 512}, 1.0f));
    // Both commits carry a checkpoint at 512, valued 1 in the first and 2 in the second, to show
    // which one survives.
    commit(hot, {1, 2, 3}, false, checkpointsAt({512, 768}, 2.0f));
    ASSERT_EQ(hot.entries.size(), 1u);
    const auto& cps = hot.entries[0].ssm_checkpoints;
    ASSERT_EQ(cps.size(), 3u);
    std::vector<std::uint64_t> positions;
    std::vector<float> values;
    for (const auto& cp : cps) {
        positions.push_back(cp.pos);
        mx::array v = cp.layers[0].ssm;
        // Arrays are lazy, so this one must be evaluated before its data is read.
        v.eval();
        values.push_back(v.data<float>()[0]);
    }
    EXPECT_EQ(positions, (std::vector<std::uint64_t>{256, 512, 768}));
    EXPECT_EQ(values, (std::vector<float>{1.0f, 2.0f, 2.0f})) << "at 512 the new checkpoint wins";
    // Three checkpoints of two floats are 24 bytes; the one replaced at 512 must not be counted.
    EXPECT_EQ(hot.entries[0].ssm_bytes, 3u * 2 * sizeof(float));

    // A commit without checkpoints keeps the entry's own.
    commit(hot, {1, 2, 3, 4});
    // The commit replaces the entry that cps refers into, so the count is read through hot.entries
    // again.
    EXPECT_EQ(hot.entries[0].ssm_checkpoints.size(), 3u);
}

TEST(HotPrefixCache, LookupStopsWhereTheSnapshotEnds) {
    HotPrefixCache hot(32, 0);
    // Ten tokens whose state holds only the first six positions.
    const kv::KVCache cache = cacheOf(6);
    std::vector<std::uint32_t> tokens = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<kv::SSMCheckpoint> none;
    ASSERT_TRUE(hot.commitWithState(cache, tokens, false, none, nullptr));
    auto hit = hot.lookup(tokens, false, {});
    ASSERT_TRUE(hit);
    // All ten tokens match, but the hit is cut to the stored rows: min(10, 6) = 6.
    EXPECT_EQ(hit->length, 6u);
    EXPECT_FALSE(hot.lookup(std::vector<std::uint32_t>{2, 1}, false, {})) << "no common prefix, no hit";
}

TEST(HotPrefixCache, DrafterContextRestoresOnlyWhatItCovers) {
    HotPrefixCache hot(32, 0);
    const kv::KVCache target = cacheOf(200);
    const kv::KVCache drafter = cacheOf(40);
    std::vector<std::uint32_t> tokens(200, 3);
    std::vector<kv::SSMCheckpoint> none;
    // The drafter's 40 rows begin at target position 100, so they cover positions 100 to 139.
    prefix_cache::DflashContext ctx{&drafter, 100};
    ASSERT_TRUE(hot.commitWithState(target, tokens, false, none, &ctx));
    const prefix_cache::Entry& entry = hot.entries[0];
    // The entry's size includes the drafter's snapshot as well as the target's.
    EXPECT_EQ(entry.bytes, HotPrefixCache::snapshotBytes(entry.kv) + HotPrefixCache::snapshotBytes(*entry.dflash_kv));

    auto draft = kv::KVCache::initWithConfigAndHeadDim(2, {});
    std::uint64_t base = 0;
    // A restore writes through both pointers: the rows go into draft, and the target position of
    // its first row goes into base.
    prefix_cache::DflashTarget where{&*draft, &base};
    EXPECT_FALSE(HotPrefixCache::restoreDflash(entry, where, 150)) << "50 tokens past the base, 40 stored";
    EXPECT_FALSE(HotPrefixCache::restoreDflash(entry, where, 99)) << "before the base";
    auto restored = HotPrefixCache::restoreDflash(entry, where, 130);
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, 100u);
    EXPECT_EQ(base, 100u);
    // 130 - 100 = 30 rows are needed, so the last 10 of the 40 stored ones are left out.
    EXPECT_EQ(draft->offset, 30u);
    EXPECT_FALSE(HotPrefixCache::restoreDflash(entry, {}, 130)) << "no drafter, nothing to restore";
}

TEST(HotPrefixCache, ShouldUse) {
    struct Case {
        const char* type;
        bool hybrid;
        std::uint32_t full_attention_interval;
        bool capture;
        bool expected;
    };
    // A plain model is accepted without capture. A hybrid model, one with a non-zero interval and
    // inkling_mm_model need capture, while deepseek_v4 is refused even with it.
    const Case cases[] = {
        {"llama", false, 0, false, true},       {"deepseek_v4", false, 0, true, false},
        {"nemotron_h", true, 0, false, false},  {"nemotron_h", true, 0, true, true},
        {"qwen3_next", false, 4, false, false}, {"qwen3_next", false, 4, true, true},
        // Its short convolutions keep state past the keys and values.
        {"inkling_mm_model", false, 0, false, false}, {"inkling_mm_model", false, 0, true, true},
    };
    for (const Case& c : cases) {
        model::ModelConfig config;
        config.model_type = c.type;
        config.is_hybrid = c.hybrid;
        config.full_attention_interval = c.full_attention_interval;
        EXPECT_EQ(HotPrefixCache::shouldUse(config, c.capture), c.expected) << c.type << " capture=" << c.capture;
    }
}

}  // namespace prefix_cache_test
