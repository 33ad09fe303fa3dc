/*
 * Checks that describe() puts "error." in front of a failure's name.
 */
#include "base/error.h"

#include <gtest/gtest.h>

TEST(Error, DescribeShowsTheNameAsLogLinesDo) {
    base::Result<int> r = base::fail("NotEnoughMemory");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().describe(), "error.NotEnoughMemory");
}
