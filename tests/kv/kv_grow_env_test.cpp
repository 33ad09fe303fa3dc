// VANTOR_KV_GROW=linear grows the cache by a fixed step instead of doubling.
#include <gtest/gtest.h>

#include "base/switches.h"
#include "kv/kv_cache.h"
#include "mx/ops.h"

namespace kv_grow_env_test {

// Puts a changed copy of the switches in force, fills a cache to exactly 4096 rows, then appends
// one more row to force a growth.
TEST(KVGrowEnvTest, LinearGrowthFromTheEnvironment) {
    base::Switches linear = base::switches();
    linear.kv_grow_linear = true;
    const base::ScopedSwitches scoped(linear);
    auto cache = kv::KVCache::initWithConfigAndHeadDim(1, {});
    ASSERT_TRUE(cache.has_value());
    mx::array k = mx::zeros({1, 1, 4096, 2});
    ASSERT_TRUE(cache->update(0, k, k, 0).has_value());
    EXPECT_EQ(cache->layers[0].capacity(), 4096u);
    mx::array one = mx::zeros({1, 1, 1, 2});
    ASSERT_TRUE(cache->update(0, one, one, 0).has_value());
    // The step is 256 rows: 4096 + 256 = 4352, where doubling would have given 8192.
    EXPECT_EQ(cache->layers[0].capacity(), 4352u);
}

}  // namespace kv_grow_env_test
