#include <gtest/gtest.h>

#include "dense_reference.h"
#include "mx/memory.h"
#include "mx/ops.h"

namespace warmup_test {

TEST(WarmupTest, RunsTwoPassesAndLeavesTheOwnCacheEmpty) {
    auto loaded = dense_test::loadDense(fixtures::tinyGemma3Spec());
    ASSERT_TRUE(loaded);
    transformer::Transformer& model = loaded->model;
    auto warmed = model.warmup();
    ASSERT_TRUE(warmed) << warmed.error().name;
    EXPECT_EQ(model.state_position, 0u);
    EXPECT_EQ(model.kv_cache.offset, 0u);
    for (const kv::KVEntry& e : model.kv_cache.layers) EXPECT_FALSE(e.allocated);

    // The model still computes the same logits after warm-up.
    auto cache = *kv::KVCache::initWithConfigAndHeadDim(model.config.num_hidden_layers, {});
    transformer::ForwardCtx ctx;
    ctx.cache = &cache;
    auto logits = model.forwardWith(ctx, mx::array(std::vector<std::int32_t>{5, 9, 14}, {1, 3}));
    ASSERT_TRUE(logits);
    mx::array got = mx::astype(*logits, mx::float32);
    got.eval();
    const auto want = dense_test::Reference{fixtures::tinyGemma3Spec(), loaded->weights}.logits({5, 9, 14});
    double worst = 0;
    for (int i = 0; i < got.shape(2); ++i)
        worst = std::max(worst, std::abs(static_cast<double>(got.data<float>()[2 * got.shape(2) + i]) - want[2][i]));
    EXPECT_LT(worst, 0.4);  // logits are soft-capped at 5
}

TEST(WarmupTest, TeardownReturnsActiveMemoryToTheLevelBeforeLoad) {
    fixtures::DenseModelSpec desc = fixtures::tinyQwen3Spec(false);
    desc.quant_bits = 4;
    // A first model fills the process-wide kernel tables, which outlive models.
    {
        auto first = dense_test::loadDense(desc);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->model.warmup());
    }
    mx::clear_cache();
    const std::size_t before = mx::get_active_memory();
    {
        auto loaded = dense_test::loadDense(desc);
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(loaded->model.warmup());
        auto cache = *kv::KVCache::initWithConfigAndHeadDim(loaded->model.config.num_hidden_layers, {});
        transformer::ForwardCtx ctx;
        ctx.cache = &cache;
        auto logits = loaded->model.forwardWith(ctx, mx::zeros({1, 40}, mx::int32));
        ASSERT_TRUE(logits);
        logits->eval();
        EXPECT_GT(mx::get_active_memory(), before);

        // Teardown releases what the model owns; the weight map still holds
        // the checkpoint until it is released after the model.
        const std::size_t with_model = mx::get_active_memory();
        logits = mx::array();
        cache.deinit();
        loaded->model.deinit();
        EXPECT_LT(mx::get_active_memory(), with_model);
        EXPECT_GT(mx::get_active_memory(), before);
        loaded->map.deinit();
    }
    mx::clear_cache();
    EXPECT_EQ(mx::get_active_memory(), before);
}

TEST(WarmupTest, FailingForwardEndsWarmupWithItsError) {
    auto loaded = dense_test::loadDense(fixtures::tinyLlamaSpec());
    ASSERT_TRUE(loaded);
    // A cache with too few layers makes the forward fail at its second layer.
    loaded->model.kv_cache = *kv::KVCache::initWithConfigAndHeadDim(1, {});
    auto warmed = loaded->model.warmup();
    ASSERT_FALSE(warmed);
    EXPECT_EQ(warmed.error().name, "LayerOutOfRange");
}

}  // namespace warmup_test
