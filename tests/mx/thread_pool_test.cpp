// The worker pool when threads stall: a thread stuck in one chunk holds back
// no other chunk, and jobs stay exact while other work takes the cores or
// the read-ahead list changes under the workers; shared tasks are each taken
// once, and a thread stuck in its first task holds back no other task.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "thread_pool.h"

namespace thread_pool_test {

using clock_type = std::chrono::steady_clock;

// Waits (up to a few seconds) until `done` reaches `count`; false when it
// gave up.
bool waitForDone(const std::atomic<std::int64_t>& done, std::int64_t count) {
    const auto give_up = clock_type::now() + std::chrono::seconds(5);
    while (done.load() < count)
        if (clock_type::now() > give_up) return false;
    return true;
}

bool eachOnce(const std::vector<std::atomic<int>>& hits) {
    return std::all_of(hits.begin(), hits.end(), [](const std::atomic<int>& h) { return h.load() == 1; });
}

// One job over n values where the chunk holding `target` waits (up to a few
// seconds) until every other value is done: it stands for a thread that
// lost its core in the middle of a chunk. Returns whether the others all
// finished without it and every value ran once.
bool othersFinishWithoutChunkOf(std::int64_t n, std::int64_t target) {
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
    std::atomic<std::int64_t> done{0};
    std::atomic<bool> waited_out{false};
    mx::detail::parallel_for(n, 1, [&](std::int64_t b, std::int64_t e) {
        if (b <= target && target < e && !waitForDone(done, n - (e - b))) waited_out = true;
        for (std::int64_t i = b; i < e; ++i) ++hits[static_cast<std::size_t>(i)];
        done += e - b;
    });
    return eachOnce(hits) && !waited_out.load();
}

// Jobs of many sizes and grains for `length`, with short gaps between some
// of them when `gaps` (the workers then have no job); how many values were
// not run exactly once.
int inexactJobsFor(clock_type::duration length, bool gaps) {
    std::vector<int> hits(8192);
    int failures = 0;
    const auto end = clock_type::now() + length;
    for (int job = 0; clock_type::now() < end; ++job) {
        const std::int64_t n = 1 + (job * 7919) % 8192;
        std::fill(hits.begin(), hits.begin() + n, 0);
        mx::detail::parallel_for(n, 1 + job % 31, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) ++hits[static_cast<std::size_t>(i)];
        });
        for (std::int64_t i = 0; i < n; ++i)
            if (hits[static_cast<std::size_t>(i)] != 1) ++failures;
        if (gaps && job % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(job % 40));
    }
    return failures;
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

// share_tasks over `tasks` on `threads` threads, where with `stall` the
// thread that takes task 0 waits (up to a few seconds) until every other
// task is done. Returns whether the others all finished without it and
// every task ran once.
bool sharedTasksRunOnce(std::int64_t tasks, std::int64_t threads, bool stall) {
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(tasks));
    std::atomic<std::int64_t> done{0};
    std::atomic<bool> waited_out{false};
    mx::detail::share_tasks(tasks, threads, [&](const auto& take) {
        for (std::int64_t t = take(); t >= 0; t = take()) {
            if (stall && t == 0 && !waitForDone(done, tasks - 1)) waited_out = true;
            ++hits[static_cast<std::size_t>(t)];
            ++done;
        }
    });
    return eachOnce(hits) && !waited_out.load();
}

TEST(MxThreadPool, SharedTasksAreTakenOnceAndAStalledOneHoldsBackNoOther) {
    mx::detail::set_thread_count(0);
    const int cores = mx::detail::thread_count();
    if (cores < 2) GTEST_SKIP() << "one core";
    for (int threads : {2, 3, cores}) {
        mx::detail::set_thread_count(threads);
        // Fewer tasks than threads, one each, and many more than threads.
        for (std::int64_t tasks : {std::int64_t(1), std::int64_t(threads - 1), std::int64_t(threads),
                                   std::int64_t(threads + 1), std::int64_t(40 * threads + 3)})
            for (std::int64_t asked : {std::int64_t(1), std::int64_t(threads), std::int64_t(2 * threads)})
                // One thread alone must run task 0 before any other.
                EXPECT_TRUE(sharedTasksRunOnce(tasks, asked, asked > 1))
                    << threads << " threads in the pool, " << tasks << " tasks on " << asked;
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
    const int failures = inexactJobsFor(std::chrono::milliseconds(800), false);
    stop = true;
    for (auto& t : spinners) t.join();
    EXPECT_EQ(failures, 0);
}

// Another thread rewrites the read-ahead list over and over (buffers of
// every size, some freed while the workers may still fetch from them, and
// empty lists) while jobs run: every job still covers its range once.
TEST(MxThreadPool, JobsStayExactWhileTheReadAheadListChanges) {
    mx::detail::set_thread_count(0);
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        for (std::size_t round = 0; !stop.load(std::memory_order_relaxed); ++round) {
            const std::size_t bytes = 1 + round * 4099 % (3 << 20);
            auto buffer = std::make_unique<char[]>(bytes);
            const std::vector<mx::detail::ReadAhead> spans(1 + round % 5, {buffer.get(), bytes});
            mx::detail::read_ahead(round % 7 == 0 ? std::span<const mx::detail::ReadAhead>() : spans);
            std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
        }
        mx::detail::read_ahead({});
    });
    const int failures = inexactJobsFor(std::chrono::milliseconds(500), true);
    stop = true;
    poster.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace thread_pool_test
