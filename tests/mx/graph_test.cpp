// Lazy evaluation, buffer reuse and memory accounting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "graph.h"
#include "mx/memory.h"
#include "test_util.h"
#include "thread_pool.h"

using namespace mx;
using namespace mx_test;

TEST(MxGraph, OnlyWhatTheOutputNeedsIsComputed) {
    array x = ones({4});
    array used = exp(x);
    array unused = sin(multiply(x, 3.0f));
    x.eval();
    std::uint64_t before = evaluated_node_count();
    used.eval();
    EXPECT_EQ(evaluated_node_count() - before, 1u);
    EXPECT_FALSE(unused.is_available());
    // Evaluating again computes nothing.
    used.eval();
    EXPECT_EQ(evaluated_node_count() - before, 1u);
}

TEST(MxGraph, IntermediatesAreFreedAfterTheirLastReader) {
    clear_cache();
    set_cache_limit(0);
    std::size_t baseline = get_active_memory();
    {
        array x = full({1 << 20}, array(1.0f));  // 4 MiB
        array y = x;
        for (int i = 0; i < 8; ++i) y = add(multiply(y, 2.0f), x);
        reset_peak_memory();
        y.eval();
        // x, y and at most one intermediate in flight: far below 9 buffers.
        EXPECT_LE(get_peak_memory(), baseline + 3 * (4u << 20) + 4096);
        EXPECT_EQ(get_active_memory(), baseline + 2 * (4u << 20));
        EXPECT_FLOAT_EQ(values(slice(y, {0}, {1}))[0], 511.0f);
    }
    EXPECT_EQ(get_active_memory(), baseline);
    set_cache_limit(std::size_t(1) << 40);
}

TEST(MxGraph, UniquelyOwnedInputIsReusedInPlace) {
    array x = astype(arange(1 << 18), float32);  // 1 MiB
    x.eval();
    std::size_t before = get_active_memory();
    reset_peak_memory();
    // add's result is read only by exp, which writes into it.
    array y = exp(multiply(add(x, 1.0f), 0.0f));
    y.eval();
    EXPECT_LT(get_peak_memory() - before, (std::size_t(1) << 20) + 4096) << "one new buffer, not three";
    // x is still held by the caller: reading it must not overwrite it.
    array z = exp(x);
    z.eval();
    EXPECT_EQ(values(slice(x, {3}, {4}))[0], 3.0);
    EXPECT_EQ(values(slice(y, {3}, {4}))[0], 1.0);
}

// A view of an evaluated array is ready at once and shares its buffer (no
// node to run); while it lives the buffer is not written in place, and a
// view of a pending array waits for it as any node does.
TEST(MxGraph, ViewsOfEvaluatedArraysAreReadyAtOnce) {
    array x = reshape(astype(arange(16), float32), {4, 4});
    x.eval();
    array v = slice(x, {1, 0}, {3, 4});
    ASSERT_TRUE(v.is_available());
    EXPECT_EQ(v.data<float>(), x.data<float>() + 4);
    EXPECT_FALSE(x.is_exclusive());
    array moved = exp(std::move(x));
    moved.eval();
    EXPECT_EQ(values(v)[0], 4.0) << "the view's buffer was overwritten";

    array pending = add(moved, 1.0f);
    array w = slice(pending, {0, 0}, {1, 2});
    EXPECT_FALSE(w.is_available());
    EXPECT_FLOAT_EQ(values(w)[1], std::exp(1.0f) + 1.0f);
}

// A pending node whose kernel places its result row-contiguous needs no
// contiguous node; a pending view does, and gets its values in row order.
TEST(MxGraph, ContiguousOfAPendingNodeIsTheNodeItself) {
    array x = reshape(astype(arange(12), float32), {3, 4});
    x.eval();
    array pending = multiply(x, 2.0f);
    const std::uint64_t before = recorded_node_count();
    EXPECT_EQ(contiguous(pending).id(), pending.id());
    EXPECT_NE(contiguous(reshape(pending, {4, 3})).id(), pending.id());
    EXPECT_EQ(recorded_node_count() - before, 1u) << "only the reshape is a node";

    array view = transpose(multiply(x, 2.0f));
    array rows = contiguous(view);
    EXPECT_NE(rows.id(), view.id());
    rows.eval();
    EXPECT_TRUE(rows.is_row_contiguous());
    EXPECT_EQ(values(rows), (std::vector<double>{0, 8, 16, 2, 10, 18, 4, 12, 20, 6, 14, 22}));
}

// A node that promises a row-contiguous result and whose kernel shares a
// strided layout gets a row-contiguous copy; a view node keeps the view.
TEST(MxGraph, TheEvaluatorKeepsTheRowLayoutPromise) {
    array x = reshape(astype(arange(6), float32), {2, 3});
    x.eval();
    auto transposed = [](const std::vector<array>& in, array& out) {
        detail::share(out, in[0], {1, 3}, in[0].offset());
    };
    array promised = detail::make_node(float32, {3, 2}, "transposed", transposed, {x});
    array view = detail::make_view_node(float32, {3, 2}, "transposed", transposed, {x});
    eval({promised, view});
    EXPECT_TRUE(promised.is_row_contiguous());
    EXPECT_NE(promised.data<float>(), x.data<float>());
    EXPECT_EQ(values(promised), (std::vector<double>{0, 3, 1, 4, 2, 5}));
    EXPECT_FALSE(view.is_row_contiguous());
    EXPECT_EQ(view.data<float>(), x.data<float>());
    EXPECT_EQ(values(view), values(promised));
}

TEST(MxGraph, SliceUpdateOfAGibibyteBufferCopiesNothing) {
    std::size_t n = (std::size_t(1) << 30) / sizeof(float);
    array cache = zeros({static_cast<int>(n / 1024), 1024});
    cache.eval();
    const float* buffer = cache.data<float>();
    std::size_t active = get_active_memory();
    reset_peak_memory();
    for (int step = 0; step < 4; ++step) {
        array row = full({1, 1024}, array(static_cast<float>(step + 1)));
        cache = slice_update(cache, row, {step, 0}, {step + 1, 1024});
        cache.eval();
    }
    EXPECT_EQ(cache.data<float>(), buffer) << "the update must write into the same buffer";
    EXPECT_LT(get_peak_memory(), active + (1u << 20)) << "no second gibibyte was allocated";
    EXPECT_EQ(values(slice(cache, {0, 0}, {4, 1}))[3], 4.0);
}

TEST(MxGraph, ErrorsLeaveArraysUsable) {
    array bad = take(ones({3}), array({7}), 0);
    EXPECT_THROW(bad.eval(), std::out_of_range);
    auto result = capture([&] { bad.eval(); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().name, "MlxError");
    EXPECT_THROW(array().shape(), std::invalid_argument);
    EXPECT_EQ(capture([] { return sum(ones({3})).item<int>(); }).value(), 3);
}

TEST(MxGraph, LongChainsEvaluateAndFreeWithoutDeepRecursion) {
    array x = zeros({1});
    for (int i = 0; i < 60000; ++i) x = add(x, 1.0f);
    EXPECT_EQ(x.item<float>(), 60000.0f);
    array y = zeros({1});
    for (int i = 0; i < 60000; ++i) y = add(y, 1.0f);  // dropped unevaluated
}

TEST(MxMemory, CacheLimitAndAccounting) {
    std::size_t previous = set_cache_limit(1 << 30);
    EXPECT_EQ(set_cache_limit(previous), std::size_t(1) << 30);
    clear_cache();
    EXPECT_EQ(get_cache_memory(), 0u);
    std::size_t before = get_active_memory();
    {
        array a = ones({1 << 18});  // 1 MiB
        a.eval();
        EXPECT_EQ(get_active_memory(), before + (1u << 20));
    }
    EXPECT_EQ(get_active_memory(), before);
    std::size_t cached = get_cache_memory();
    EXPECT_GE(cached, 1u << 20);
    // The cached block serves the next allocation of that size.
    array b = zeros({1 << 18});
    b.eval();
    EXPECT_LT(get_cache_memory(), cached - (1u << 19));
    set_cache_limit(0);
    EXPECT_EQ(get_cache_memory(), 0u);
    EXPECT_EQ(set_wired_limit(123), 0u);
    EXPECT_EQ(get_wired_limit(), 123u);
    set_cache_limit(previous);
}

TEST(MxMemory, CachedBlocksAreReusedBySizeAndTrimmedLargestFirst) {
    const std::size_t previous = set_cache_limit(std::size_t(1) << 40);
    clear_cache();
    const std::size_t small = 1u << 20, large = 4u << 20;
    {
        // Two freed blocks of one size and one of another.
        array a = ones({1 << 18}), b = ones({1 << 18}), c = ones({1 << 20});
        eval({a, b, c});
    }
    EXPECT_EQ(get_cache_memory(), 2 * small + large);
    {
        // Both small blocks serve the next two arrays of their size.
        array a = zeros({1 << 18}), b = zeros({1 << 18});
        eval({a, b});
        EXPECT_EQ(get_cache_memory(), large);
    }
    EXPECT_EQ(get_cache_memory(), 2 * small + large);
    // A limit between the sizes frees the large block first, then one small.
    set_cache_limit(2 * small);
    EXPECT_EQ(get_cache_memory(), 2 * small);
    set_cache_limit(small);
    EXPECT_EQ(get_cache_memory(), small);
    set_cache_limit(previous);
    clear_cache();
}

TEST(MxThreadPool, ParallelForCoversTheRangeOnce) {
    std::vector<int> hits(60000, 0);
    mx::detail::parallel_for(60000, 1000, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) ++hits[i];
    });
    for (int h : hits) ASSERT_EQ(h, 1);
    // Nested calls run inline rather than deadlocking.
    std::atomic<int> total{0};
    mx::detail::parallel_for(64, 1, [&](std::int64_t b, std::int64_t e) {
        mx::detail::parallel_for(10, 1, [&](std::int64_t b2, std::int64_t e2) { total += static_cast<int>((e - b) * (e2 - b2)); });
    });
    EXPECT_EQ(total.load(), 640);
}

// Jobs after the workers have gone to sleep: the caller takes the chunks
// the waking workers have not claimed yet, and every chunk still runs once.
TEST(MxThreadPool, ChunksLeftByIdleWorkersRunOnceOnTheCaller) {
    mx::detail::set_thread_count(0);
    const std::int64_t chunks = mx::detail::thread_count();
    if (chunks < 2) GTEST_SKIP() << "one core";
    const std::thread::id caller = std::this_thread::get_id();
    int on_caller = 0;
    for (int round = 0; round < 20; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));  // past the workers' spinning time
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(chunks));
        std::atomic<int> mine{0};
        mx::detail::parallel_for(chunks, 1, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) ++hits[static_cast<std::size_t>(i)];
            if (std::this_thread::get_id() == caller) ++mine;
        });
        for (const auto& h : hits) ASSERT_EQ(h.load(), 1) << "round " << round;
        on_caller += mine.load();
    }
    // Chunk 0 is the caller's own; it took others from sleeping workers.
    EXPECT_GT(on_caller, 20);
}

// Back-to-back jobs of different sizes from two calling threads (one of them
// runs inline while the other holds the pool), with the thread count changing
// in between: every job covers its range exactly once, so a worker arriving
// late from one job never runs a chunk of the next.
TEST(MxThreadPool, ConsecutiveJobsNeverMixChunks) {
    auto caller = [](int seed, std::atomic<int>& failures) {
        std::vector<int> hits(4096);
        for (int job = 0; job < 3000; ++job) {
            const std::int64_t n = 1 + (job * 7919 + seed) % 4096;
            std::fill(hits.begin(), hits.begin() + n, 0);
            mx::detail::parallel_for(n, 1 + job % 97, [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t i = b; i < e; ++i) ++hits[i];
            });
            for (std::int64_t i = 0; i < n; ++i)
                if (hits[i] != 1) ++failures;
        }
    };
    std::atomic<int> failures{0};
    std::thread other(caller, 13, std::ref(failures));
    for (int threads : {0, 3, 16, 1, 0}) {
        mx::detail::set_thread_count(threads);
        caller(threads, failures);
    }
    other.join();
    EXPECT_EQ(failures.load(), 0);
}
