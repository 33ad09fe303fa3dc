// The growth mode is read once per process, so this check has its own
// executable.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kv/kv_cache.h"
#include "mx/ops.h"

namespace {

TEST(KVGrowEnvTest, LinearGrowthFromTheEnvironment) {
    ::setenv("VANTOR_KV_GROW", "linear", 1);
    auto cache = transformer::KVCache::initWithConfigAndHeadDim(1, {});
    ASSERT_TRUE(cache.has_value());
    mx::array k = mx::zeros({1, 1, 4096, 2});
    ASSERT_TRUE(cache->update(0, k, k, 0).has_value());
    EXPECT_EQ(cache->layers[0].capacity(), 4096u);
    mx::array one = mx::zeros({1, 1, 1, 2});
    ASSERT_TRUE(cache->update(0, one, one, 0).has_value());
    EXPECT_EQ(cache->layers[0].capacity(), 4352u);
}

}  // namespace
