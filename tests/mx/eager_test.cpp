// MX_EAGER=1 evaluates every operation as it is recorded. The variable is
// read once per process, so this test has its own executable and sets it
// before the first operation.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mx/ops.h"

namespace {
const int eager_set = setenv("MX_EAGER", "1", 1);
}

TEST(MxEager, OperationsAreComputedAtOnce) {
    ASSERT_EQ(eager_set, 0);
    mx::array a = mx::add(mx::ones({3}), 2.0f);
    EXPECT_TRUE(a.is_available());
    std::uint64_t before = mx::evaluated_node_count();
    mx::array b = mx::exp(a);
    EXPECT_TRUE(b.is_available());
    EXPECT_EQ(mx::evaluated_node_count() - before, 1u);
    EXPECT_FLOAT_EQ(mx::sum(b).item<float>(), 3 * std::exp(3.0f));
}
