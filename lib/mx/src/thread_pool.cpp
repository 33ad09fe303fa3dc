#include "thread_pool.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace mx::detail {
namespace {

thread_local bool in_pool_job = false;

using clock_type = std::chrono::steady_clock;

// Workers wait for a job by spinning on the posted job number for a while (decode runs
// a few hundred small kernels per token with gaps of tens of microseconds
// between them, and a futex wake-up per worker per kernel costs more than the
// kernels themselves) and only then sleep on the condition variable; the
// caller wakes sleepers only when there are any.
//
// A job is claimed chunk by chunk through one atomic word holding the job's
// sequence number, its chunk count and the next chunk: a compare-and-swap
// claims a chunk only of the job the worker saw, and only while chunks are
// left, so a late worker never runs a chunk of a newer job. The job's other
// fields are read only by a thread holding an unfinished chunk, and the caller
// rewrites them only after every chunk has finished.
class Pool {
public:
    Pool() {
        cores_ = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads));
        active_.store(cores_);
        // OpenBLAS runs single-threaded inside pool jobs (see matmul.cpp).
        openblas_set_num_threads(1);
        for (int i = 0; i + 1 < cores_; ++i) workers_.emplace_back([this, i] { work(i); });
    }

    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stop_.store(true);
        }
        wake_.notify_all();
        park_.notify_all();
        for (auto& t : workers_) t.join();
    }

    int count() const { return active_.load(); }

    void set_count(int n) {
        std::lock_guard job(job_mutex_);
        {
            std::lock_guard lock(mutex_);
            active_.store(n <= 0 ? cores_ : std::min(n, cores_));
        }
        wake_.notify_all();
        park_.notify_all();
    }

    void run(std::int64_t n, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& fn) {
        grain = std::max<std::int64_t>(grain, 1);
        const std::int64_t chunks = std::min<std::int64_t>((n + grain - 1) / grain, active_.load());
        std::unique_lock job(job_mutex_, std::defer_lock);
        if (chunks <= 1 || in_pool_job || !job.try_lock()) {
            fn(0, n);
            return;
        }
        std::uint64_t seq = ++sequence_ & 0xffffffffu;
        if (seq == 0) seq = ++sequence_ & 0xffffffffu;  // 0 means "no job"
        job_fn_ = &fn;
        job_n_ = n;
        remaining_.store(chunks);
        word_.store(seq << 32 | static_cast<std::uint64_t>(chunks) << 16);
        posted_.store(seq);
        if (sleepers_.load() > 0) {
            { std::lock_guard lock(mutex_); }
            wake_.notify_all();
        }
        in_pool_job = true;
        run_chunks(seq);
        in_pool_job = false;
        for (int spins = 0; remaining_.load() != 0; ++spins) {
            pause();
            if (spins % 256 == 255) std::this_thread::yield();
        }
    }

private:
    static void pause() {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }

    // Claims and runs chunks of job `seq` until none is left.
    void run_chunks(std::uint64_t seq) {
        for (std::uint64_t w = word_.load();;) {
            const std::uint64_t chunks = (w >> 16) & 0xffffu, c = w & 0xffffu;
            if ((w >> 32) != seq || c >= chunks) return;
            if (!word_.compare_exchange_weak(w, w + 1)) continue;
            const auto i = static_cast<std::int64_t>(c), count = static_cast<std::int64_t>(chunks);
            (*job_fn_)(job_n_ * i / count, job_n_ * (i + 1) / count);
            remaining_.fetch_sub(1);
            w = word_.load();
        }
    }

    // The sequence number of a job newer than `seen`; 0 when stopping.
    std::uint64_t waitForJob(int index, std::uint64_t seen) {
        const auto spin_until = clock_type::now() + kSpinTime;
        for (int spins = 0;; ++spins) {
            if (stop_.load()) return 0;
            if (index + 1 < active_.load()) {
                const std::uint64_t seq = posted_.load();
                if (seq != seen) return seq;
            }
            pause();
            // Now and then give the core to another runnable thread (a
            // busy machine) and see whether the spinning time is over.
            if (spins % 256 == 255) {
                if (clock_type::now() > spin_until) break;
                std::this_thread::yield();
            }
        }
        // Asleep, a worker of the active set waits on wake_ and counts as a
        // sleeper (so a job wakes it); one beyond the active count waits on
        // park_ for set_count only. Which of the two it is, is decided again
        // each time it wakes, as set_count may have moved it.
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stop_.load()) return 0;
            if (index + 1 >= active_.load()) {
                park_.wait(lock, [&] { return stop_.load() || index + 1 < active_.load(); });
                continue;
            }
            // Counted before looking at the job number: a caller that posts
            // a job after the look sees the sleeper and wakes it.
            sleepers_.fetch_add(1);
            wake_.wait(lock, [&] { return stop_.load() || posted_.load() != seen || index + 1 >= active_.load(); });
            sleepers_.fetch_sub(1);
            if (posted_.load() != seen && index + 1 < active_.load()) return posted_.load();
        }
    }

    void work(int index) {
        in_pool_job = true;
        std::uint64_t seen = 0;
        while (std::uint64_t seq = waitForJob(index, seen)) {
            seen = seq;
            run_chunks(seq);
        }
    }

    // Longer than the gap between two kernels of one decode step, short
    // enough that an idle server stops spinning soon.
    static constexpr auto kSpinTime = std::chrono::milliseconds(2);
    // Chunk numbers fit the job word's 16-bit fields.
    static constexpr unsigned kMaxThreads = 4096;

    int cores_ = 1;
    std::atomic<int> active_{1};
    std::vector<std::thread> workers_;
    std::mutex job_mutex_;  // one parallel_for at a time; others run inline
    std::mutex mutex_;      // only for sleeping workers
    std::condition_variable wake_;  // sleepers of the active set
    std::condition_variable park_;  // workers beyond the active count
    std::atomic<bool> stop_{false};
    // The job, written by the caller holding job_mutex_.
    std::uint64_t sequence_ = 0;
    const std::function<void(std::int64_t, std::int64_t)>* job_fn_ = nullptr;
    std::int64_t job_n_ = 0;
    // Workers watch posted_ (the latest job's sequence number) and claim
    // chunks through word_, on another cache line.
    alignas(64) std::atomic<std::uint64_t> posted_{0};
    alignas(64) std::atomic<std::uint64_t> word_{0};
    alignas(64) std::atomic<int> sleepers_{0};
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
