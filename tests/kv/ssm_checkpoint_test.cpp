// Checkpoints, restores and rollbacks of recurrent layer state.
#include <gtest/gtest.h>

#include "kv/ssm_checkpoint.h"
#include "mx/ops.h"

namespace ssm_checkpoint_test {

using kv::HybridState;

std::vector<float> floats(const mx::array& a) {
    mx::array f = mx::contiguous(mx::astype(a, mx::float32));
    f.eval();
    return {f.data<float>(), f.data<float>() + f.size()};
}

mx::array ramp(mx::Shape shape, float start) {
    int n = 1;
    for (int d : shape) n *= d;
    return mx::reshape(mx::arange(static_cast<double>(start), static_cast<double>(start + n), 1.0, mx::float32), shape);
}

TEST(SsmCheckpoint, CapturesEvaluatedCopiesAndRestoresThem) {
    std::vector<kv::HybridState> table(3);
    table[0].conv_state = ramp({1, 2, 4}, 0);
    table[0].ssm_state = ramp({1, 2, 3, 4}, 100);
    table[0].has_conv_state = true;
    table[2].ssm_state = mx::astype(ramp({1, 1, 2, 2}, 5), mx::bfloat16);

    auto cp = kv::captureSsmCheckpoint(table, 256);
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->pos, 256u);
    ASSERT_EQ(cp->layers.size(), 3u);
    EXPECT_TRUE(cp->layers[0].has_state);
    EXPECT_NE(cp->layers[0].conv.id(), table[0].conv_state.id());
    EXPECT_TRUE(cp->layers[0].conv.is_available() && cp->layers[0].ssm.is_available());
    EXPECT_EQ(floats(cp->layers[0].ssm), floats(table[0].ssm_state));
    // A layer that never ran keeps nothing.
    EXPECT_FALSE(cp->layers[1].conv.valid() || cp->layers[1].ssm.valid() || cp->layers[1].has_state);
    EXPECT_EQ(cp->layers[2].ssm.dtype(), mx::bfloat16);

    // Later steps replace the live arrays; the checkpoint brings the old state back.
    const std::vector<float> before = floats(table[0].conv_state);
    table[0].conv_state = mx::multiply(table[0].conv_state, mx::array(3.0f));
    table[1].conv_state = ramp({1, 2, 4}, 7);
    table[1].has_conv_state = true;
    table[1].ssm_capture = ramp({2, 1, 1, 1, 1}, 0);
    for (std::size_t i = 0; i < table.size(); ++i) ASSERT_TRUE(kv::ssmRestore(table[i], cp->layers[i]));
    EXPECT_EQ(floats(table[0].conv_state), before);
    EXPECT_TRUE(table[0].has_conv_state);
    // Restoring a never-run layer empties it; its captures are left alone.
    EXPECT_FALSE(table[1].conv_state.valid() || table[1].has_conv_state);
    EXPECT_TRUE(table[1].ssm_capture.valid());

    cp->deinit();
    EXPECT_EQ(cp->pos, 0u);
    EXPECT_TRUE(cp->layers.empty());
    kv::SSMCheckpoint empty{42, {}};
    empty.deinit();
    EXPECT_EQ(empty.pos, 0u);
}

TEST(SsmCheckpoint, RollbackReadsTheCapturedStep) {
    // A pass of T = 3 steps with a convolution of K = 3: the padded input has
    // K - 1 + T = 5 rows.
    kv::HybridState s;
    s.ssm_capture = ramp({3, 1, 2, 2, 2}, 0);
    s.conv_capture = ramp({1, 5, 2}, 1000);
    s.conv_state = ramp({1, 2, 2}, -5);
    ASSERT_TRUE(kv::ssmRollbackFromCapture(s, 1));
    EXPECT_EQ(s.ssm_state.shape(), (mx::Shape{1, 2, 2, 2}));
    EXPECT_EQ(floats(s.ssm_state), floats(ramp({1, 2, 2, 2}, 8)));
    // The K - 1 input rows before step 2: padded rows 2 and 3.
    EXPECT_EQ(floats(s.conv_state), floats(ramp({1, 2, 2}, 1004)));
    EXPECT_EQ(kv::ssmRollbackFromCapture(s, 3).error().name, "RollbackOutOfRange");
    kv::ssmFreeSpecCapture(s);
    EXPECT_FALSE(s.ssm_capture.valid() || s.conv_capture.valid());
    EXPECT_EQ(floats(s.ssm_state), floats(ramp({1, 2, 2, 2}, 8)));

    // Without a recurrent capture nothing changes, even with a convolution capture.
    kv::HybridState only_conv;
    only_conv.conv_state = ramp({1, 2, 2}, -5);
    only_conv.conv_capture = ramp({1, 5, 2}, 1000);
    ASSERT_TRUE(kv::ssmRollbackFromCapture(only_conv, 0));
    EXPECT_EQ(floats(only_conv.conv_state), floats(ramp({1, 2, 2}, -5)));
    EXPECT_FALSE(only_conv.ssm_state.valid());
}

}  // namespace ssm_checkpoint_test
