#include "thread_pool.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace mx::detail {
namespace {

thread_local bool in_pool_job = false;

// Workers wait for a job by spinning on the job counter for a short while
// and only then sleep on the condition variable: decode runs a few hundred
// small kernels per token, and a futex wake-up per worker per kernel costs
// more than the kernels themselves. The caller wakes sleepers only when
// there are any.
class Pool {
public:
    Pool() {
        cores_ = std::max(1u, std::thread::hardware_concurrency());
        active_ = cores_;
        // OpenBLAS runs single-threaded inside pool jobs (see matmul.cpp).
        openblas_set_num_threads(1);
        for (int i = 0; i + 1 < cores_; ++i) workers_.emplace_back([this] { work(); });
    }

    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stop_.store(true);
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }

    int count() const { return active_; }

    void set_count(int n) {
        std::lock_guard job(job_mutex_);
        active_ = n <= 0 ? cores_ : std::min(n, cores_);
    }

    void run(std::int64_t n, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& fn) {
        grain = std::max<std::int64_t>(grain, 1);
        std::int64_t chunks = std::min<std::int64_t>((n + grain - 1) / grain, active_);
        std::unique_lock job(job_mutex_, std::defer_lock);
        if (chunks <= 1 || in_pool_job || !job.try_lock()) {
            fn(0, n);
            return;
        }
        // The job's fields are published by the store to wanted_, which
        // workers read (fetch_sub) before they touch them.
        fn_ = &fn;
        n_ = n;
        chunks_ = chunks;
        next_.store(0);
        remaining_.store(chunks);
        wanted_.store(static_cast<int>(std::min<std::int64_t>(chunks - 1, workers_.size())));
        generation_.fetch_add(1);
        if (sleepers_.load() > 0) {
            { std::lock_guard lock(mutex_); }
            wake_.notify_all();
        }
        in_pool_job = true;
        run_chunks();
        in_pool_job = false;
        waitUntilZero(remaining_);
        // No worker may join this job any more; then wait for those that
        // did to leave run_chunks before the fields are reused.
        wanted_.store(0);
        waitUntilZero(busy_);
        fn_ = nullptr;
    }

private:
    static void pause() {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }

    template <typename T>
    static void waitUntilZero(const std::atomic<T>& value) {
        for (int spins = 0; value.load() != 0; ++spins) {
            if (spins < kSpins) pause();
            else std::this_thread::yield();
        }
    }

    void run_chunks() {
        for (;;) {
            std::int64_t c = next_.fetch_add(1);
            if (c >= chunks_) return;
            std::int64_t begin = n_ * c / chunks_;
            std::int64_t end = n_ * (c + 1) / chunks_;
            (*fn_)(begin, end);
            remaining_.fetch_sub(1);
        }
    }

    // Waits until a job newer than `seen` is posted; false when stopping.
    bool waitForJob(std::uint64_t seen) {
        for (int spins = 0; spins < kSpins; ++spins) {
            if (stop_.load()) return false;
            if (generation_.load() != seen) return true;
            pause();
        }
        std::unique_lock lock(mutex_);
        sleepers_.fetch_add(1);
        wake_.wait(lock, [&] { return stop_.load() || generation_.load() != seen; });
        sleepers_.fetch_sub(1);
        return !stop_.load();
    }

    void work() {
        in_pool_job = true;
        std::uint64_t seen = 0;
        while (waitForJob(seen)) {
            std::uint64_t g = generation_.load();
            seen = g;
            // Registering as busy before claiming a place keeps the caller
            // from reusing the job's fields while this worker reads them.
            busy_.fetch_add(1);
            if (generation_.load() == g && wanted_.fetch_sub(1) > 0) run_chunks();
            busy_.fetch_sub(1);
        }
    }

    // About 50-100 microseconds of pause instructions: longer than the gap
    // between two kernels of one decode step.
    static constexpr int kSpins = 4000;

    int cores_ = 1;
    int active_ = 1;
    std::vector<std::thread> workers_;
    std::mutex job_mutex_;  // one parallel_for at a time; others run inline
    std::mutex mutex_;      // only for sleeping workers
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};
    alignas(64) std::atomic<std::uint64_t> generation_{0};
    alignas(64) std::atomic<int> sleepers_{0};
    alignas(64) std::atomic<int> wanted_{0};
    alignas(64) std::atomic<int> busy_{0};
    const std::function<void(std::int64_t, std::int64_t)>* fn_ = nullptr;
    std::int64_t n_ = 0;
    std::int64_t chunks_ = 0;
    alignas(64) std::atomic<std::int64_t> next_{0};
    alignas(64) std::atomic<std::int64_t> remaining_{0};
};

Pool& pool() {
    static Pool p;
    return p;
}

}  // namespace

int thread_count() { return pool().count(); }

void set_thread_count(int n) { pool().set_count(n); }

void parallel_for(std::int64_t n, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& fn) {
    if (n <= 0) return;
    if (n <= grain) {
        fn(0, n);
        return;
    }
    pool().run(n, grain, fn);
}

}  // namespace mx::detail
