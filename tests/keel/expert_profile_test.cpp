// The expert locality profiler's record: the simulated least-recently-used
// caches, the adjacent overlap of consecutive positions, and which ids
// count.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "keel/keel_expert_profile.h"
#include "keel/keel_variant.h"

namespace expert_profile_test {

// A profiler of `layers` layers of `experts` experts, `used` a token.
struct Profile {
    keel_expert_profiler p{};
    Profile(std::uint32_t layers, std::uint32_t experts, std::uint32_t used) {
        const keel_model_variant saved = keel_active_variant;
        keel_active_variant.n_layer = layers;
        keel_active_variant.n_expert = experts;
        keel_active_variant.n_expert_used = used;
        keel_active_variant.n_hash_layer = 0;
        keel_expert_profiler_start(&p, nullptr, nullptr);
        keel_active_variant = saved;
    }
    ~Profile() { keel_expert_profiler_free(&p); }
    void record(std::uint32_t layer, std::int32_t pos, std::vector<std::int32_t> ids, bool hash = false) {
        const std::vector<float> weights(ids.size(), 0.5f);
        keel_expert_profile_record(&p, layer, pos, ids.data(), weights.data(), hash);
    }
    std::vector<std::uint32_t> lru(std::uint32_t layer, std::uint32_t c) const {
        const keel_expert_profile_layer& l = p.layers[layer];
        return {l.lru[c], l.lru[c] + l.lru_len[c]};
    }
};

TEST(ExpertProfile, EachCacheSizeKeepsItsOwnLeastRecentlyUsedList) {
    Profile prof(2, 16, 1);
    ASSERT_EQ(prof.p.n_cache_ns, 5u);  // 1, 2, 4, 8, 16
    std::int32_t pos = 0;
    for (std::int32_t id : {1, 2, 1, 3, 2}) prof.record(1, pos++, {id});
    const keel_expert_profile_layer& l = prof.p.layers[1];
    // Size 2 hits only on the third access and ends holding 2, then 3.
    EXPECT_EQ(l.cache_hits[1], 1u);
    EXPECT_DOUBLE_EQ(l.cache_weighted_hits[1], 0.5);
    EXPECT_EQ(prof.lru(1, 1), (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(l.cache_hits[0], 0u);
    EXPECT_EQ(prof.lru(1, 0), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(l.cache_hits[2], 2u);  // size 4 keeps everything: 1 and 2 hit again
    EXPECT_EQ(prof.lru(1, 2), (std::vector<std::uint32_t>{2, 3, 1}));
    EXPECT_EQ(prof.p.layers[0].records, 0u);
    EXPECT_EQ(prof.p.layer_records, 5u);
    EXPECT_EQ(prof.p.selections, 5u);
}

TEST(ExpertProfile, ConsecutivePositionsAddTheirOverlapAndJaccardIndex) {
    Profile prof(1, 16, 6);
    prof.record(0, 7, {1, 2, 3, 4, 5, 6});
    prof.record(0, 8, {1, 2, 3, 7, 8, 9});
    const keel_expert_profile_layer& l = prof.p.layers[0];
    EXPECT_EQ(l.adjacent_pairs, 1u);
    EXPECT_DOUBLE_EQ(l.overlap_sum, 0.5);
    EXPECT_DOUBLE_EQ(l.jaccard_sum, 3.0 / 9.0);
    // Position 10 after 8 is no transition; 11 after 10 is, sharing all six.
    prof.record(0, 10, {1, 2, 3, 7, 8, 9});
    EXPECT_EQ(l.adjacent_pairs, 1u);
    prof.record(0, 11, {9, 8, 7, 3, 2, 1});
    EXPECT_EQ(l.adjacent_pairs, 2u);
    EXPECT_DOUBLE_EQ(l.overlap_sum, 1.5);
    EXPECT_DOUBLE_EQ(l.jaccard_sum, 3.0 / 9.0 + 1.0);
}

TEST(ExpertProfile, IdsOutsideTheLayerAreRememberedButNeitherCountedNorCached) {
    Profile prof(2, 16, 2);
    prof.record(0, 0, {16, 3}, true);
    prof.record(0, 1, {16, -1});
    const keel_expert_profile_layer& l = prof.p.layers[0];
    EXPECT_EQ(prof.p.selections, 1u);
    EXPECT_EQ(l.counts[3], 1u);
    EXPECT_TRUE(l.hash_router);
    EXPECT_FALSE(prof.p.layers[1].hash_router);
    EXPECT_EQ(prof.lru(0, 4), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(l.adjacent_pairs, 1u);  // 16 was remembered and shared
    EXPECT_DOUBLE_EQ(l.overlap_sum, 0.5);
    // Layers past the count and inactive profilers record nothing.
    prof.record(2, 2, {1, 2});
    EXPECT_EQ(prof.p.layer_records, 2u);
    EXPECT_EQ(keel_expert_profiler_current(), &prof.p);
    keel_expert_profiler_free(&prof.p);
    EXPECT_EQ(keel_expert_profiler_current(), nullptr);
    prof.record(0, 2, {1, 2});
    EXPECT_EQ(prof.p.layer_records, 0u);
}

}  // namespace expert_profile_test
