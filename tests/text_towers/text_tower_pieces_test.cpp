// The text towers' shared pieces: the memory presets and what a stack does
// under them, the promoting norm and the key/value cache.
#include <gtest/gtest.h>

#include <cmath>

#include "mx/ops.h"
#include "mx/random.h"
#include "text_towers/kv_cache.h"
#include "text_towers/qwen3_tower.h"
#include "text_towers/rms_norm.h"
#include "text_towers/text_encoder_memory_config.h"

namespace text_tower_pieces_test {

using text_encoder_memory_config::TextEncoderMemoryConfig;

std::vector<float> floats(const mx::array& a) {
    mx::array f = mx::contiguous(mx::astype(a, mx::float32));
    mx::eval(f);
    return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// The largest absolute difference.
struct Difference {
    float worst = 0.0f;
};
Difference difference(const std::vector<float>& got, const std::vector<float>& want) {
    Difference d;
    EXPECT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) d.worst = std::max(d.worst, std::abs(got[i] - want[i]));
    return d;
}

TEST(MemoryPresets, RecommendationsByMemory) {
    const std::pair<std::int64_t, TextEncoderMemoryConfig> rows[] = {
        {15, TextEncoderMemoryConfig::ultraLowMemory}, {16, TextEncoderMemoryConfig::aggressive},
        {63, TextEncoderMemoryConfig::moderate},      {64, TextEncoderMemoryConfig::light},
        {127, TextEncoderMemoryConfig::light},        {128, TextEncoderMemoryConfig::disabled},
        {-1, TextEncoderMemoryConfig::disabled}};
    for (const auto& [gb, preset] : rows) EXPECT_EQ(TextEncoderMemoryConfig::recommended(gb), preset) << gb;
    EXPECT_EQ(TextEncoderMemoryConfig::aggressive, (TextEncoderMemoryConfig{4, true}));
}

TEST(MemoryPresets, AStackEvaluatesAndClearsEveryFourthLayerUnderAggressive) {
    qwen_layers::LayerShape shape;
    shape.hidden = 32;
    shape.intermediate = 32;
    shape.heads = 2;
    shape.kvHeads = 1;
    shape.headDim = 16;
    qwen3_tower::Qwen3Tower stack(shape, 36, 32, 1000000.0f);
    const mx::array ids = mx::array({1, 2, 3}, {1, 3});
    ASSERT_TRUE(stack(ids));
    EXPECT_EQ(stack.lastCheckpoints().evaluations, 0) << "disabled";
    stack.memoryConfig = TextEncoderMemoryConfig::aggressive;
    ASSERT_TRUE(stack(ids));
    EXPECT_EQ(stack.lastCheckpoints().evaluations, 9);
    EXPECT_EQ(stack.lastCheckpoints().cacheClears, 9);
    stack.memoryConfig = TextEncoderMemoryConfig::moderate;
    ASSERT_TRUE(stack(ids));
    EXPECT_EQ(stack.lastCheckpoints().evaluations, 4);
    EXPECT_EQ(stack.lastCheckpoints().cacheClears, 0);
}

TEST(RMSNorm, Bfloat16InputComesOutAsFloat32) {
    mx::random::seed(2);
    const rms_norm::RMSNorm norm(8, 1e-6f);
    const mx::array x = mx::random::normal({3, 8});
    const mx::array y = norm(x);
    EXPECT_EQ(y.dtype(), mx::float32);
    EXPECT_EQ(norm(mx::astype(x, mx::bfloat16)).dtype(), mx::float32);
    const auto xv = floats(x), yv = floats(y);
    for (int r = 0; r < 3; ++r) {
        double square = 0;
        for (int c = 0; c < 8; ++c) square += xv[r * 8 + c] * xv[r * 8 + c];
        const double scale = 1.0 / std::sqrt(square / 8 + 1e-6);
        for (int c = 0; c < 8; ++c) EXPECT_NEAR(yv[r * 8 + c], xv[r * 8 + c] * scale, 1e-5);
    }
}

mx::array positions(int from, int count, int d) {
    // Keys whose every element is its position, [1, 2, count, d].
    const mx::array p = mx::reshape(mx::astype(mx::arange(from, from + count), mx::float32), {1, 1, count, 1});
    return mx::broadcast_to(p, {1, 2, count, d});
}

TEST(KVCache, UpdatesAppendAndReturnEveryPosition) {
    kv_cache::KVCache cache;
    EXPECT_EQ(cache.estimatedMemoryBytes(), 0);
    cache.trim();
    EXPECT_EQ(cache.length(), 0);
    const mx::array first = positions(0, 7, 16);
    auto [k, v] = cache.update(first, first);
    EXPECT_TRUE(mx::array_equal(k, first).item<bool>());
    EXPECT_EQ(cache.length(), 7);
    EXPECT_EQ(cache.capacity(), 7);
    auto [k0, v0] = cache.update(positions(7, 0, 16), positions(7, 0, 16));
    EXPECT_EQ(cache.length(), 7);
    EXPECT_EQ(k0.shape(2), 7);
    for (int step = 0; step < 3; ++step) std::tie(k, v) = cache.update(positions(7 + step, 1, 16), positions(7 + step, 1, 16));
    EXPECT_EQ(cache.offset(), 10);
    EXPECT_TRUE(mx::array_equal(k, positions(0, 10, 16)).item<bool>());
    EXPECT_EQ(cache.estimatedMemoryBytes(), 1 * 2 * 10 * 16 * 8);
    cache.quantizationConfig = kv_cache::KVCacheQuantizationConfig::bits4;
    cache.clear();
    EXPECT_EQ(cache.length(), 0);
    EXPECT_EQ(cache.quantizationConfig.bits, 4) << "clearing keeps the configuration";
}

TEST(KVCache, EightBitStorageStartsAtTheThresholdForFittingHeads) {
    for (int d : {128, 80}) {
        kv_cache::KVCache cache(kv_cache::KVCacheQuantizationConfig::bits8);
        auto [k, v] = cache.update(positions(0, 1000, d), positions(0, 1000, d));
        EXPECT_FALSE(cache.quantized());
        std::tie(k, v) = cache.update(positions(1000, 24, d), positions(1000, 24, d));
        EXPECT_EQ(cache.quantized(), d == 128) << d;
        EXPECT_EQ(k.shape(), (mx::Shape{1, 2, 1024, d}));
        EXPECT_TRUE(mx::array_equal(k, positions(0, 1024, d)).item<bool>()) << "the reaching update returns plain arrays";
        std::tie(k, v) = cache.update(positions(1024, 1, d), positions(1024, 1, d));
        EXPECT_EQ(k.shape(), (mx::Shape{1, 2, 1025, d}));
        // 8-bit codes over positions up to 1024 in groups of 64: within half a step of 1024/255.
        const auto d_ = difference(floats(k), floats(positions(0, 1025, d)));
        EXPECT_LE(d_.worst, d == 128 ? 2.1f : 0.0f) << d;
    }
}

}  // namespace text_tower_pieces_test
