// The worker pool when threads stall: a thread stuck in one chunk holds back
// no other chunk, and jobs stay exact while other work takes the cores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "thread_pool.h"

namespace {

using clock_type = std::chrono::steady_clock;

// One job over n values where the chunk holding `target` waits (up to a few
// seconds) until every other value is done: it stands for a thread that
// lost its core in the middle of a chunk. Returns whether the others all
// finished without it and every value ran once.
bool othersFinishWithoutChunkOf(std::int64_t n, std::int64_t target) {
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
    std::atomic<std::int64_t> done{0};
    std::atomic<bool> waited_out{false};
    mx::detail::parallel_for(n, 1, [&](std::int64_t b, std::int64_t e) {
        if (b <= target && target < e) {
            const auto give_up = clock_type::now() + std::chrono::seconds(5);
            while (done.load() < n - (e - b))
                if (clock_type::now() > give_up) {
                    waited_out = true;
                    break;
                }
        }
        for (std::int64_t i = b; i < e; ++i) ++hits[static_cast<std::size_t>(i)];
        done += e - b;
    });
    for (const auto& h : hits)
        if (h.load() != 1) return false;
    return !waited_out.load();
}

TEST(MxThreadPool, AStalledChunkHoldsBackNoOtherChunk) {
    mx::detail::set_thread_count(0);
    const int cores = mx::detail::thread_count();
    if (cores < 2) GTEST_SKIP() << "one core";
    for (int threads : {2, 3, cores}) {
        mx::detail::set_thread_count(threads);
        const std::int64_t n = 64 * threads + 5;
        for (std::int64_t target : {std::int64_t(0), std::int64_t(1), n / 3, n - 1})
            for (int repeat = 0; repeat < 5; ++repeat)
                EXPECT_TRUE(othersFinishWithoutChunkOf(n, target))
                    << threads << " threads, value " << target << ", repeat " << repeat;
    }
    mx::detail::set_thread_count(0);
}

// Twice as many spinning threads as cores for the length of the test: the
// workers lose their cores, rest, and come back; every job still covers
// its range exactly once.
TEST(MxThreadPool, JobsStayExactWhileOtherWorkHoldsTheCores) {
    mx::detail::set_thread_count(0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (unsigned i = 0; i < 2 * std::thread::hardware_concurrency(); ++i)
        spinners.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    std::vector<int> hits(8192);
    int failures = 0;
    const auto end = clock_type::now() + std::chrono::milliseconds(800);
    for (int job = 0; clock_type::now() < end; ++job) {
        const std::int64_t n = 1 + (job * 7919) % 8192;
        std::fill(hits.begin(), hits.begin() + n, 0);
        mx::detail::parallel_for(n, 1 + job % 31, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) ++hits[static_cast<std::size_t>(i)];
        });
        for (std::int64_t i = 0; i < n; ++i)
            if (hits[static_cast<std::size_t>(i)] != 1) ++failures;
    }
    stop = true;
    for (auto& t : spinners) t.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
