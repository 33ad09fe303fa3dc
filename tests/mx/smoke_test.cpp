/*
 * Adds a length-3 array to a 2x3 one and checks broadcasting: element 4 is 4 + 2, the total 27.
 */
#include <gtest/gtest.h>

#include "mx/ops.h"

TEST(MxSmoke, AddsBroadcast) {
    mx::array a({1.0f, 2.0f, 3.0f});
    mx::array b = mx::reshape(mx::arange(6.0, mx::float32), {2, 3});
    mx::array c = mx::add(a, b);
    c.eval();
    ASSERT_EQ(c.shape(), (mx::Shape{2, 3}));
    EXPECT_FLOAT_EQ(c.data<float>()[4], 6.0f);
    EXPECT_EQ(mx::sum(c).item<float>(), 27.0f);
}
