// The worker pool: its partition with the caller on chunk 0, fixed pieces
// and shrinking claims, a held worker holding nothing up, inline jobs,
// nesting, and the size rules of KEEL_THREADS and the engine option.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cmath>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "base/switches.h"
#include "cpu_test_support.h"
#include "keel/cpu/keel_pool.h"

namespace pool_test {

using keel_test::ScopedPool;

struct Call {
    std::uint64_t first, end;
    std::thread::id thread;
};

struct Recorder {
    std::mutex mutex;
    std::vector<Call> calls;
    static void record(void* ctx, std::uint64_t first, std::uint64_t end) {
        auto* r = static_cast<Recorder*>(ctx);
        std::lock_guard lock(r->mutex);
        r->calls.push_back({first, end, std::this_thread::get_id()});
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges() {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const Call& c : calls) out.emplace_back(c.first, c.end);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::thread::id threadOf(std::uint64_t first) {
        for (const Call& c : calls)
            if (c.first == first) return c.thread;
        return {};
    }
};

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(Pool, TenRowsOnFourSplitIntoChunksOfThreeWithChunkZeroOnTheCaller) {
    ScopedPool pool(4);
    Recorder r;
    keel_parallel_for_min_rows(10, Recorder::record, &r, 1);
    EXPECT_EQ(r.ranges(), (Ranges{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
    EXPECT_EQ(r.threadOf(0), std::this_thread::get_id());
}

// A worker held in a signal handler until released, as a worker that has
// lost its core would be.
std::atomic<bool> g_held{false}, g_release{false};

void holdWorker(int) {
    g_held.store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!g_release.load() && std::chrono::steady_clock::now() < until) {
    }
    g_held.store(false);
}

struct Workers {
    std::mutex mutex;
    std::vector<pthread_t> threads;
    pthread_t caller = pthread_self();
    static void run(void* ctx, std::uint64_t, std::uint64_t) {
        auto* w = static_cast<Workers*>(ctx);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(w->mutex);
        if (!pthread_equal(pthread_self(), w->caller)) w->threads.push_back(pthread_self());
    }
};

TEST(Pool, AWorkerThatDoesNotComeInHoldsNoJobUp) {
    ScopedPool pool(4);
    Workers workers;
    for (int attempt = 0; attempt < 50 && workers.threads.empty(); ++attempt)
        keel_parallel_for_pieces(64, Workers::run, &workers, 1, 1);
    ASSERT_FALSE(workers.threads.empty());
    struct sigaction hold {}, saved{};
    hold.sa_handler = holdWorker;
    sigemptyset(&hold.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &hold, &saved), 0);
    g_release.store(false);
    ASSERT_EQ(pthread_kill(workers.threads.front(), SIGUSR1), 0);
    while (!g_held.load()) std::this_thread::yield();
    Recorder r;
    for (int job = 0; job < 20; ++job) keel_parallel_for_min_rows(16, Recorder::record, &r, 1);
    EXPECT_TRUE(g_held.load()) << "a job waited for the held worker";
    EXPECT_EQ(r.calls.size(), 20u * 4u);
    g_release.store(true);
    while (g_held.load()) std::this_thread::yield();
    sigaction(SIGUSR1, &saved, nullptr);
}

// A row function that waits, so a return before the workers finish would show.
void slowRecord(void* ctx, std::uint64_t first, std::uint64_t end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Recorder::record(ctx, first, end);
}

TEST(Pool, SmallJobsOnBigPoolsReturnAfterEveryRowAndCallNothingEmpty) {
    ScopedPool pool(8);
    Recorder r;
    keel_parallel_for_min_rows(5, slowRecord, &r, 1);
    EXPECT_EQ(r.ranges(), (Ranges{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}));
    Recorder none;
    keel_parallel_for_min_rows(0, Recorder::record, &none, 0);
    EXPECT_TRUE(none.calls.empty());
    // The pool still runs the next job after acknowledging an empty one.
    Recorder after;
    keel_parallel_for_min_rows(16, Recorder::record, &after, 1);
    EXPECT_EQ(after.calls.size(), 8u);
}

// Jobs back to back, of fixed chunks and of shrinking claims, of sizes that
// leave some participants without rows: each returns only once all its rows
// are done (an older job's done counts taken for its own would end it early).
TEST(Pool, JobsBackToBackEachReturnAfterAllTheirRows) {
    struct Count {
        std::atomic<std::uint64_t> rows{0};
        static void run(void* ctx, std::uint64_t first, std::uint64_t end) {
            static_cast<Count*>(ctx)->rows.fetch_add(end - first);
        }
    };
    ScopedPool pool(8);
    for (int job = 0; job < 3000; ++job) {
        Count c;
        const std::uint64_t rows = 2 + static_cast<std::uint64_t>(job % 97) * 7;
        if (job % 2 == 0)
            keel_parallel_for_min_rows(rows, Count::run, &c, 1);
        else
            keel_parallel_for_shrinking(rows, Count::run, &c, 3, 1);
        ASSERT_EQ(c.rows.load(), rows) << "job " << job;
    }
}

TEST(Pool, BelowTheMinimumAndOnOneThreadTheJobRunsInlineOnce) {
    {
        ScopedPool pool(4);
        Recorder r;
        keel_parallel_for_min_rows(511, Recorder::record, &r, 512);
        ASSERT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.ranges(), (Ranges{{0, 511}}));
        EXPECT_EQ(r.calls[0].thread, std::this_thread::get_id());
    }
    ScopedPool single(1);
    Recorder r;
    keel_parallel_for_min_rows(5000, Recorder::record, &r, 1);
    EXPECT_EQ(r.ranges(), (Ranges{{0, 5000}}));
}

TEST(Pool, PiecesCoverEveryRowOnceAndBelowTheMinimumRunInline) {
    struct Case {
        std::int32_t threads;
        std::uint64_t rows, piece;
    };
    for (const Case& c : {Case{4, 1000, 64}, Case{7, 64, 64}, Case{3, 513, 1000}, Case{1, 700, 100}}) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows in pieces of " << c.piece << " on " << c.threads);
        ScopedPool pool(c.threads);
        Recorder r;
        keel_parallel_for_pieces(c.rows, Recorder::record, &r, c.piece, 512);
        Ranges want;
        for (std::uint64_t first = 0; first < c.rows; first += c.piece)
            want.emplace_back(first, std::min(first + c.piece, c.rows));
        EXPECT_EQ(r.ranges(), want);
    }
    ScopedPool pool(4);
    Recorder r;
    keel_parallel_for_pieces(511, Recorder::record, &r, 64, 512);
    EXPECT_EQ(r.ranges(), (Ranges{{0, 511}}));
    EXPECT_EQ(r.calls[0].thread, std::this_thread::get_id());
}

// Shrinking claims cover every row once, in whole grains but for the last,
// each no longer than the one before it in row order, the first
// 1 / (2 x participants) of the rows; small jobs, jobs of one grain and
// pools of one thread run inline as one call.
TEST(Pool, ShrinkingClaimsCoverEveryRowOnceInWholeGrainsThatNeverGrow) {
    struct Case {
        std::int32_t threads;
        std::uint64_t rows, grain;
    };
    for (const Case& c : {Case{4, 1000, 8}, Case{16, 12288, 32}, Case{7, 4099, 16}, Case{3, 600, 1},
                          Case{16, 600, 64}}) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows in grains of " << c.grain << " on " << c.threads);
        ScopedPool pool(c.threads);
        Recorder r;
        keel_parallel_for_shrinking(c.rows, Recorder::record, &r, c.grain, 512);
        const Ranges got = r.ranges();
        ASSERT_FALSE(got.empty());
        const std::uint64_t share = c.rows / (2 * c.threads) / c.grain * c.grain;
        EXPECT_EQ(got[0], std::make_pair(std::uint64_t{0}, std::max(share, c.grain)));
        for (std::size_t i = 0; i < got.size(); ++i) {
            const std::uint64_t size = got[i].second - got[i].first;
            EXPECT_EQ(got[i].first, i == 0 ? 0 : got[i - 1].second) << i;
            if (i + 1 < got.size()) {
                EXPECT_EQ(size % c.grain, 0u) << i;
            }
            if (i > 0) {
                EXPECT_LE(size, got[i - 1].second - got[i - 1].first) << i;
            }
        }
        EXPECT_EQ(got.back().second, c.rows);
    }
    for (const Case& c : {Case{4, 511, 8}, Case{4, 600, 600}, Case{1, 5000, 16}}) {
        ScopedPool pool(c.threads);
        Recorder r;
        keel_parallel_for_shrinking(c.rows, Recorder::record, &r, c.grain, 512);
        EXPECT_EQ(r.ranges(), (Ranges{{0, c.rows}})) << c.rows << " rows on " << c.threads;
        EXPECT_EQ(r.calls[0].thread, std::this_thread::get_id());
    }
    ScopedPool pool(4);
    Recorder none;
    keel_parallel_for_shrinking(0, Recorder::record, &none, 8, 0);
    EXPECT_TRUE(none.calls.empty());
}

// Waits (5 s at most) until the other participants have done `rows` rows;
// whether they did.
bool waitForRowsDone(const std::atomic<std::uint64_t>& rows_done, std::uint64_t rows) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (rows_done.load() != rows && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return rows_done.load() == rows;
}

// The call of row 0 waits until every other row is done: with fixed shares
// the other participants could not take the rest of its share.
struct HeldFirstRows {
    Recorder done;
    std::atomic<std::uint64_t> rows_done{0};
    std::uint64_t rows;
    bool others_finished = false;
    static void run(void* ctx, std::uint64_t first, std::uint64_t end) {
        auto* h = static_cast<HeldFirstRows*>(ctx);
        if (first == 0) h->others_finished = waitForRowsDone(h->rows_done, h->rows - end);
        Recorder::record(&h->done, first, end);
        h->rows_done.fetch_add(end - first);
    }
};

// Fixed pieces of 16 rows and shrinking claims in grains of 16.
TEST(Pool, AHeldUpClaimLeavesTheOtherRowsToTheOtherParticipants) {
    for (const bool shrinking : {false, true}) {
        ScopedPool pool(4);
        HeldFirstRows h;
        h.rows = 1024;
        if (shrinking)
            keel_parallel_for_shrinking(h.rows, HeldFirstRows::run, &h, 16, 1);
        else
            keel_parallel_for_pieces(h.rows, HeldFirstRows::run, &h, 16, 1);
        EXPECT_TRUE(h.others_finished) << shrinking;
        EXPECT_EQ(h.done.ranges().back().second, h.rows) << shrinking;
        if (!shrinking) {
            EXPECT_EQ(h.done.calls.size(), 64u);
        }
    }
}

struct Nested {
    Recorder outer, inner;
    std::uint64_t inner_rows;
    bool inline_inner;
    static void run(void* ctx, std::uint64_t first, std::uint64_t end) {
        auto* n = static_cast<Nested*>(ctx);
        Recorder::record(&n->outer, first, end);
        Recorder mine;
        keel_parallel_for_min_rows(n->inner_rows, Recorder::record, &mine, 1);
        std::lock_guard lock(n->inner.mutex);
        for (const Call& c : mine.calls) {
            if (n->inline_inner) {
                EXPECT_EQ(c.thread, std::this_thread::get_id());
            }
            n->inner.calls.push_back(c);
        }
    }
};

TEST(Pool, NestedCallsRunInlineAndInlineJobsMaySubmit) {
    ScopedPool pool(4);
    Nested nested;
    nested.inner_rows = 100;
    nested.inline_inner = true;
    keel_parallel_for_min_rows(8, Nested::run, &nested, 1);
    EXPECT_EQ(nested.outer.calls.size(), 4u);
    EXPECT_EQ(nested.inner.ranges(), (Ranges(4, {0, 100})));

    // Run inline for being small, the job still spreads its own larger job.
    Nested small;
    small.inner_rows = 40;
    small.inline_inner = false;
    keel_parallel_for_min_rows(3, Nested::run, &small, 512);
    EXPECT_EQ(small.outer.ranges(), (Ranges{{0, 3}}));
    EXPECT_EQ(small.inner.calls.size(), 4u);
}

base::Switches withThreads(const char* value) {
    base::Switches s = base::switches();
    s.keel_threads = value;
    return s;
}

std::uint32_t sizeWith(const char* threads_env, std::int32_t option) {
    keel_threads_shutdown();
    base::ScopedSwitches scoped(withThreads(threads_env));
    keel_threads_set_option(option);
    const std::uint32_t size = keel_threads_size();
    keel_threads_shutdown();
    return size;
}

TEST(Pool, SizeFollowsTheOptionThenKeelThreadsThenTheProcessors) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const std::uint32_t processors = online <= 0 || online >= 12 ? 12 : static_cast<std::uint32_t>(online);
    const std::vector<std::tuple<const char*, std::int32_t, std::uint32_t>> cases = {
        {"0", 0, processors}, {"-4", 0, processors}, {"abc", 0, processors}, {"", 0, processors},
        {"100", 0, 32},       {"3x", 0, 3},          {"16", 6, 6},           {"1", 0, 1},
    };
    for (const auto& [env, option, size] : cases) EXPECT_EQ(sizeWith(env, option), size) << env << " " << option;

    // The size stays until shutdown, and a changed KEEL_THREADS counts after it.
    keel_threads_shutdown();
    {
        base::ScopedSwitches five(withThreads("5"));
        keel_threads_init();
    }
    base::ScopedSwitches seven(withThreads("7"));
    EXPECT_EQ(keel_threads_size(), 5u);
    keel_threads_shutdown();
    EXPECT_EQ(keel_threads_size(), 7u);
    keel_threads_shutdown();
}

}  // namespace pool_test
