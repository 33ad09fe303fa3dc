// The encoder library's debug log and errors, its memory presets and the
// shared layers: the promoting norm and the key/value cache.
#include <gtest/gtest.h>

#include "encoder_models.h"
#include "encoders/flux_debug.h"
#include "encoders/flux_encoder_error.h"
#include "encoders/kv_cache.h"
#include "encoders/rms_norm.h"
#include "encoders/text_encoder_memory_config.h"
#include "fixtures/output_capture.h"
#include "mx/random.h"

namespace {

using flux_debug::FluxDebug;
using text_encoder_memory_config::TextEncoderMemoryConfig;

TEST(FluxDebug, ErrorsPrintWhileTheLogIsOff) {
    FluxDebug::setEnabled(false);
    fixtures::OutputCapture off(1);
    FluxDebug::log("hidden");
    const int errorLine = __LINE__ + 1;
    FluxDebug::error("shown");
    EXPECT_EQ(off.finish(), "[ERROR][encoder_basics_test.cpp:" + std::to_string(errorLine) + "] shown\n");

    FluxDebug::setEnabled(true);
    fixtures::OutputCapture on(1);
    const int logLine = __LINE__ + 1;
    FluxDebug::log("noted");
    FluxDebug::setEnabled(false);
    EXPECT_EQ(on.finish(), "[encoder_basics_test.cpp:" + std::to_string(logLine) + "] noted\n");
}

TEST(FluxEncoderError, DescriptionsCarryTheirTexts) {
    EXPECT_EQ(flux_encoder_error::invalidInput("Qwen3.5 VLM not loaded").detail, "Invalid input: Qwen3.5 VLM not loaded");
    EXPECT_EQ(flux_encoder_error::kleinNotLoaded().name, "kleinNotLoaded");
    EXPECT_EQ(flux_encoder_error::modelNotLoaded().detail, "Model not loaded. Call loadModel() first.");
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
    qwen3_config::Qwen3TextConfig config;
    config.vocabSize = 32;
    config.hiddenSize = 32;
    config.intermediateSize = 32;
    config.numHiddenLayers = 36;
    config.numAttentionHeads = 2;
    config.numKeyValueHeads = 1;
    config.headDim = 16;
    qwen3_model::Qwen3Model stack(config);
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
    const auto xv = encoder_test::floats(x), yv = encoder_test::floats(y);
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
        const auto d_ = encoder_test::difference(encoder_test::floats(k), encoder_test::floats(positions(0, 1025, d)));
        EXPECT_LE(d_.worst, d == 128 ? 2.1f : 0.0f) << d;
    }
}

}  // namespace
