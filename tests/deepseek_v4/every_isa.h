#pragma once
// Runs a kernel check with the array runtime on every instruction set this
// processor has and on 1, 3 and 16 threads, each run named ("threads 3
// avx2"); the runtime's own choice and every core are restored after.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "mx/kernel_support.h"

namespace dsv4_test {

inline void onEveryIsaAndThreadCount(const std::function<void(const std::string& run)>& check) {
    const mx::cpu::Isa initial = mx::cpu::current_isa();
    for (const mx::cpu::Isa isa : {mx::cpu::Isa::scalar, mx::cpu::Isa::avx2, mx::cpu::Isa::avx512}) {
        if (!mx::cpu::use_isa(isa)) continue;
        for (int threads : {1, 3, 16}) {
            mx::cpu::set_thread_count(threads);
            check("threads " + std::to_string(threads) + " " + mx::cpu::isa_name(isa));
        }
    }
    mx::cpu::use_isa(initial);
    mx::cpu::set_thread_count(0);
}

// got within rel x (1 + |want|) of want everywhere, and the same bits as the
// first run's (first is set by the first call).
inline void expectNearAndAsFirst(const std::vector<float>& got, const std::vector<float>& want, float rel,
                                 std::vector<float>& first, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], rel * (1 + std::abs(want[i]))) << what << " at " << i;
    if (first.empty()) first = got;
    EXPECT_EQ(got, first) << what << ": the bits depend on the thread count or the instruction set";
}

}  // namespace dsv4_test
