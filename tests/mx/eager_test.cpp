// MX_EAGER=1 evaluates every operation as it is recorded.
#include <gtest/gtest.h>

#include "base/switches.h"
#include "mx/ops.h"

TEST(MxEager, OperationsAreComputedAtOnce) {
    base::Switches eager = base::switches();
    eager.mx_eager = true;
    const base::ScopedSwitches scoped(eager);
    mx::array a = mx::add(mx::ones({3}), 2.0f);
    EXPECT_TRUE(a.is_available());
    // The counter is read after a exists, so a difference of one shows that exp ran alone and a
    // was not computed again.
    std::uint64_t before = mx::evaluated_node_count();
    mx::array b = mx::exp(a);
    EXPECT_TRUE(b.is_available());
    EXPECT_EQ(mx::evaluated_node_count() - before, 1u);
    // Each element of a is 3.
    EXPECT_FLOAT_EQ(mx::sum(b).item<float>(), 3 * std::exp(3.0f));
}
