// The tensor-parallel hooks with no gate service: gates refuse with their
// lines, exchanges give no sequence, the stored values read back.
#include <gtest/gtest.h>

#include "gpu_test_support.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_tp_gates.h"

namespace tp_gates_test {

using keel_gpu_test::GpuTest;
using TpGates = GpuTest;

TEST_F(TpGates, GateEncodeRefusesOutsideAndInsideABatch) {
    start();
    ::testing::internal::CaptureStderr();
    // Refused before any batch is open, which gives the first of the two lines. The five refusals
    // inside the batch add just one more.
    EXPECT_EQ(keel_gpu_tp_gate_encode(3, 1), 0);
    ASSERT_TRUE(keel_gpu_begin_commands());
    EXPECT_EQ(keel_gpu_tp_gate_encode(3, 1), 0);
    EXPECT_EQ(keel_gpu_tp_batch_gate_encode(3, 4), 0);
    // A sequence of 0 means that no exchange was started, and waiting on 0 is refused in turn.
    EXPECT_EQ(keel_gpu_tp_big_gate_kick(3, 4, nullptr, nullptr, 64), 0u);
    EXPECT_EQ(keel_gpu_tp_big_gate_wait(0), 0);
    EXPECT_EQ(keel_gpu_tp_big_gate_encode(3, 4, nullptr, nullptr, 64), 0);
    // The refused gates leave the batch usable: it still ends with success.
    EXPECT_TRUE(keel_gpu_end_commands());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "keel: TP gate encode without an open command batch (layer 3 gate 1)\n"
              "keel: TP gate encode without the gate service (layer 3)\n");
}

TEST(TpGateValues, HeadSplitIsStoredAsOneOrZeroAndShardingStaysOff) {
    const struct {
        // Any nonzero flag, -2 included, is stored as 1.
        int flag, stored;
    } cases[] = {{5, 1}, {0, 0}, {-2, 1}, {1, 1}};
    for (const auto& c : cases) {
        keel_gpu_tp_set_attn_head_split(c.flag);
        EXPECT_EQ(keel_gpu_tp_attn_head_split(), c.stored) << c.flag;
    }
    // The pause value, unlike the flag above, reads back unchanged.
    keel_gpu_tp_keepalive_pause(7);
    EXPECT_EQ(keel_gpu_tp_keepalive_paused(), 7);
    keel_gpu_tp_suspend_expert_sharding(0);
    // Called twice, as a repeated shutdown with no service must leave the mode at 1 and report no
    // failure.
    keel_gpu_tp_shutdown();
    keel_gpu_tp_shutdown();
    EXPECT_EQ(keel_gpu_tp_expert_sharding_mode(), 1);
    EXPECT_EQ(keel_gpu_tp_failed(), 0);
}

}  // namespace tp_gates_test
