// The small pieces of the FLUX.2 transformer pinned to exact values: the pair
// rotation, the extraction mask, modulation columns, the timestep projection,
// the MLP width, the rotary tables with their cache, and the reference cache.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "flux2/zedu2_attention.h"
#include "flux2/zedu2_kv_cache.h"
#include "flux2/zedu2_modulation.h"
#include "flux2/zedu2_parallel_attention.h"
#include "flux2/zedu2_rope.h"
#include "flux2/zedu2_timestep_embeddings.h"
#include "flux2_test_models.h"
#include "mx/ops.h"

namespace transformer_pieces_test {

using pictrel_test::values;

// A linear layer's weight set to w.
template <class M>
void setWeight(M& module, const std::string& path, const mx::array& w) {
    module.update(mx::nn::unflatten({{path, w}}));
}

TEST(TransformerPieces, PinnedValues) {
    // rotateHalf acts on adjacent pairs.
    EXPECT_EQ(values(zedu2_rope::rotateHalf(mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 1, 1, 4}))),
              (std::vector<float>{-2, 1, -4, 3}));

    // The extraction mask: −∞ exactly at row 2, columns 3–4.
    const auto mask = values(zedu2_attention::buildKVExtractionMask(2, 1, 2, 5));
    ASSERT_EQ(mask.size(), 25u);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(mask[r * 5 + c], r == 2 && c >= 3 ? -std::numeric_limits<float>::infinity() : 0.0f) << r << c;
    for (float v : values(zedu2_attention::buildKVExtractionMask(2, 0, 3, 5))) EXPECT_EQ(v, 0.0f);
    for (float v : values(zedu2_attention::buildKVExtractionMask(2, 3, 0, 5))) EXPECT_EQ(v, 0.0f);

    // Modulation(4, 2 sets): an identity-like projection puts silu(temb)[j]
    // in output column m exactly where row m of the weight picks it up.
    zedu2_modulation::Zedu2Modulation modulation(4, 2);
    std::vector<float> w(24 * 4, 0.0f);
    for (int m = 0; m < 24; ++m) w[m * 4 + m % 4] = static_cast<float>(m + 1);
    setWeight(modulation, "linear.weight", mx::array(w, {24, 4}));
    const mx::array temb = mx::array({1.0f, 1.0f, 1.0f, 1.0f}, {1, 4});
    const float s1 = 1.0f / (1.0f + std::exp(-1.0f));
    const auto sets = modulation(temb);
    ASSERT_EQ(sets.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        const std::vector<const mx::array*> parts = {&sets[k].shift, &sets[k].scale, &sets[k].gate};
        for (int part = 0; part < 3; ++part) {
            const auto got = values(*parts[part]);
            for (int j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(got[j], s1 * (12 * k + 4 * part + j + 1)) << k << part << j;
        }
    }
    EXPECT_EQ(modulation.forwardFlat(temb).shape(), (mx::Shape{1, 2, 3, 4}));

    // AdaLayerNormContinuous takes its scale from the first half: scale rows
    // zero and shift rows one give norm(x) + silu(1).
    zedu2_modulation::AdaLayerNormContinuous norm(4);
    std::vector<float> ada(8 * 4, 0.0f);
    for (int m = 4; m < 8; ++m) ada[m * 4] = 1.0f;
    setWeight(norm, "linear.weight", mx::array(ada, {8, 4}));
    const auto normed = values(norm(mx::array({1.0f, -1.0f, 1.0f, -1.0f}, {1, 1, 4}), temb));
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(normed[j], (j % 2 == 0 ? 1.0f : -1.0f) + s1, 1e-5f);

    // Timesteps(256, cosine first) at t = 0: 128 ones then 128 zeros; the
    // last frequency is 10000^(−127/128) (seen at t = 1 as cos f).
    const zedu2_timestep_embeddings::Timesteps proj(256, true, 0.0f, 1.0f);
    const auto at0 = values(proj(mx::array({0}, {1})));
    ASSERT_EQ(at0.size(), 256u);
    for (int j = 0; j < 256; ++j) EXPECT_EQ(at0[j], j < 128 ? 1.0f : 0.0f) << j;
    const auto at1 = values(proj(mx::array({1.0f}, {1})));
    EXPECT_NEAR(at1[127], std::cos(std::pow(10000.0, -127.0 / 128.0)), 1e-6);
    EXPECT_NEAR(at1[128], std::sin(1.0), 1e-6);

    EXPECT_EQ(zedu2_parallel_attention::mlpHiddenDim(3, 2.5f), 7);
    EXPECT_EQ(zedu2_parallel_attention::mlpHiddenDim(3072, 3.0f), 9216);
}

TEST(TransformerPieces, RotaryTablesFollowTheIds) {
    zedu2_rope::Zedu2RoPE single({2}, 2000.0f);
    const auto t = single.computeEmbeddings(mx::array({0, 1}, {2, 1}));
    const float c1 = std::cos(1.0f), s1 = std::sin(1.0f);
    EXPECT_EQ(values(t.cos), (std::vector<float>{1, 1, c1, c1}));
    EXPECT_EQ(values(t.sin), (std::vector<float>{0, 0, s1, s1}));

    // Changing coordinate 2 of a row changes only columns 64–95 of that row.
    zedu2_rope::Zedu2RoPE rope({32, 32, 32, 32}, 2000.0f);
    const auto a = values(rope.computeEmbeddings(mx::array({1, 2, 3, 4, 5, 6, 7, 8}, {2, 4})).cos);
    const auto b = values(rope.computeEmbeddings(mx::array({1, 2, 3, 4, 5, 6, 9, 8}, {2, 4})).cos);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(a[i] != b[i], i >= 128 + 64 && i < 128 + 96) << i;

    // Text then image ids as the transformer joins them.
    const mx::array ids = mx::concatenate(
        {zedu2_rope::generateTextPositionIDs(512), zedu2_rope::generateImagePositionIDs(64, 64)}, 0);
    EXPECT_EQ(zedu2_rope::Zedu2RoPE::cacheKey(ids), "rope_4608_0_63x63");
    EXPECT_EQ(zedu2_rope::Zedu2RoPE::cacheKey(mx::array({4, 5}, {2, 1})), "rope_2_5_0x0");
    EXPECT_EQ(zedu2_rope::Zedu2RoPE::cacheKey(mx::zeros({0, 4}, mx::int32)), "rope_0");
    EXPECT_EQ(values(zedu2_rope::generateImagePositionIDs(2, 3)),
              (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 2, 0}));
    // Another table of that length and last row is served from the entry.
    const auto first = rope(ids);
    const mx::array other = mx::concatenate({mx::ones({4607, 4}, mx::int32), mx::slice(ids, {4607, 0}, {4608, 4})}, 0);
    const auto served = rope(other);
    EXPECT_EQ(served.cos.id(), first.cos.id());
    EXPECT_EQ(rope.accessCounter(), 2u);
    rope.clearCache();
    EXPECT_TRUE(rope.cachedKeys().empty());
    rope(ids);
    EXPECT_EQ(rope.accessCounter(), 1u);
}

// Ids of one row whose last row is (k, 0, 0, 0): key "rope_1_k_0x0".
mx::array keyIds(int k) { return mx::array({k, 0, 0, 0}, {1, 4}); }

TEST(TransformerPieces, RotaryCacheEvictsTheLeastRecentlyUsed) {
    zedu2_rope::Zedu2RoPE rope({2, 2, 2, 2}, 2000.0f, 8);
    for (int k = 0; k < 9; ++k) rope(keyIds(k));
    auto keys = rope.cachedKeys();
    ASSERT_EQ(keys.size(), 8u);
    EXPECT_EQ(keys.front(), "rope_1_1_0x0");
    EXPECT_EQ(keys.back(), "rope_1_8_0x0");

    zedu2_rope::Zedu2RoPE touched({2, 2, 2, 2}, 2000.0f, 8);
    for (int k = 0; k < 8; ++k) touched(keyIds(k));
    touched(keyIds(0));  // a hit on the oldest
    touched(keyIds(8));
    keys = touched.cachedKeys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "rope_1_1_0x0"), 0);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "rope_1_0_0x0"), 1);
}

TEST(TransformerPieces, RotaryTablesAgreeAcrossThreads) {
    zedu2_rope::Zedu2RoPE rope({8, 8, 8, 8}, 2000.0f);
    const mx::array ids =
        mx::concatenate({zedu2_rope::generateTextPositionIDs(7), zedu2_rope::generateImagePositionIDs(5, 6)}, 0);
    mx::eval(ids);
    const auto expected = values(rope.computeEmbeddings(ids).sin);
    std::vector<std::vector<float>> got(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = values(rope(ids).sin); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, expected);
    EXPECT_EQ(rope.cachedKeys().size(), 1u);
}

TEST(TransformerPieces, ReferenceCacheKeepsEntriesPerBlockKind) {
    zedu2_kv_cache::TransformerKVCache cache(3);
    EXPECT_EQ(cache.layerCount(), 0);
    EXPECT_FALSE(cache.doubleStreamEntry(0));
    cache.setDoubleStream(0, {mx::zeros({1}), mx::zeros({1})});
    cache.setDoubleStream(0, {mx::ones({1}), mx::ones({1})});
    cache.setSingleStream(0, {mx::zeros({1}), mx::zeros({1})});
    EXPECT_EQ(cache.layerCount(), 2);
    EXPECT_EQ(values(cache.doubleStreamEntry(0)->keys), (std::vector<float>{1}));
    cache.clear();
    EXPECT_EQ(cache.layerCount(), 0);
    EXPECT_EQ(cache.referenceTokenCount(), 3);
}

}  // namespace transformer_pieces_test
