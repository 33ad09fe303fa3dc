#include "llama_shim/free_cores.h"

#include <gtest/gtest.h>

namespace free_cores_test {

using llama_shim::CpuTimes;

// The free cores are the share of the machine's processor time left idle or
// spent by this process, whatever the counters stood at before.
TEST(FreeCores, IdleAndOwnTimeOverTheIntervalCount) {
    struct Case {
        CpuTimes to;
        int32_t cores;
        double free;
    };
    const CpuTimes from{100, 1000, 5};
    for (const Case& c : {
             Case{{100 + 16, 1000 + 16, 5}, 16, 16.0},       // every processor idle
             Case{{100 + 0, 1000 + 16, 5 + 0}, 16, 0.0},     // every processor busy with other work
             Case{{100 + 3, 1000 + 16, 5 + 10}, 16, 13.0},   // this process on ten, others on three
             Case{{100 + 8, 1000 + 32, 5 + 0}, 16, 4.0},     // two hardware threads a core
             Case{{100 + 16, 1000 + 16, 5 + 4}, 16, 16.0},   // never more than the machine
             Case{{100, 1000, 5}, 16, -1.0},                 // no time has passed
         })
        EXPECT_DOUBLE_EQ(llama_shim::freeCores(from, c.to, c.cores), c.free) << c.to.idle << " " << c.to.own;
}

TEST(FreeCores, ThreadsAreTheFreeCoresWithinOneAndEveryCore) {
    struct Case {
        double free;
        int32_t threads;
    };
    for (const Case& c : {Case{-1, 16}, Case{0, 1}, Case{0.4, 1}, Case{2.6, 3}, Case{12.4, 12}, Case{16, 16},
                          Case{40, 16}})
        EXPECT_EQ(llama_shim::threadsForFreeCores(c.free, 16), c.threads) << c.free;
}

TEST(FreeCores, TheMachineCountersAreRead) {
    const CpuTimes t = llama_shim::readCpuTimes();
    EXPECT_GT(t.total, 0);
    EXPECT_GE(t.total, t.idle);
    EXPECT_GT(t.own, 0);
}

}  // namespace free_cores_test
