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

// Workers wait for a job by spinning on the posted job word for a while
// (decode runs a few hundred small kernels per token with gaps of tens of
// microseconds between them, and a futex wake-up per worker per kernel costs
// more than the kernels themselves) and only then sleep on the condition
// variable; the caller wakes sleepers only when there are any.
//
// Chunk c of a job belongs to worker c - 1 and chunk 0 to the caller, each
// chunk with a slot of its own cache line: a worker claims its chunk there
// with one compare-and-swap and marks it done there, so no line is written by
// every thread (a shared chunk counter and a shared count of chunks left cost
// a line transfer per thread and job, one after the other). The caller, once
// its own chunk is done, takes every chunk still unclaimed (its worker is
// asleep or without its core: a spinning worker claims its chunk within a
// microsecond or two, before the caller's own chunk is done, and on a busy
// machine waiting longer for one that has lost its core costs more than
// the chunk) and then waits for the others' marks. The posted word holds the job's sequence number and chunk count;
// the job's other fields are read only by a thread holding an unfinished
// chunk, and the caller rewrites them only after every chunk is done.
class Pool {
public:
    Pool() : slots_(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads)) {
        active_.store(cores());
        // OpenBLAS runs single-threaded inside pool jobs (see matmul.cpp).
        openblas_set_num_threads(1);
        for (int i = 0; i + 1 < cores(); ++i) workers_.emplace_back([this, i] { work(i); });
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
            active_.store(n <= 0 ? cores() : std::min(n, cores()));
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
        const std::uint64_t seq = ++sequence_;
        job_fn_ = &fn;
        job_n_ = n;
        job_chunks_ = chunks;
        posted_.store(seq << kChunkBits | static_cast<std::uint64_t>(chunks));
        if (sleepers_.load() > 0) {
            { std::lock_guard lock(mutex_); }
            wake_.notify_all();
        }
        in_pool_job = true;
        run_chunk(0);
        for (std::int64_t c = 1; c < chunks; ++c)
            if (claim(c, seq)) run_chunk(c), slots_[c].done.store(seq);
        for (int spins = 0; !all_done(seq, chunks); ++spins) {
            pause();
            if (spins % 256 == 255) std::this_thread::yield();
        }
        in_pool_job = false;
        std::atomic_thread_fence(std::memory_order_acquire);
    }

private:
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> claimed{0};  // the last job whose chunk was taken
        std::atomic<std::uint64_t> done{0};     // the last job whose chunk finished
    };

    // One slot per core: the caller's and every worker's.
    int cores() const { return static_cast<int>(slots_.size()); }

    static void pause() {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }

    // Takes chunk c of job seq unless someone has.
    bool claim(std::int64_t c, std::uint64_t seq) {
        std::uint64_t last = slots_[c].claimed.load();
        return last < seq && slots_[c].claimed.compare_exchange_strong(last, seq);
    }

    void run_chunk(std::int64_t c) { (*job_fn_)(job_n_ * c / job_chunks_, job_n_ * (c + 1) / job_chunks_); }

    // Whether chunks 1 .. chunks - 1 of job seq are done: every slot read in
    // one pass, so the reads wait for their lines together.
    bool all_done(std::uint64_t seq, std::int64_t chunks) const {
        bool all = true;
        for (std::int64_t c = 1; c < chunks; ++c) all &= slots_[c].done.load(std::memory_order_relaxed) == seq;
        return all;
    }

    // The posted word of a job newer than `seen`; 0 when stopping.
    std::uint64_t waitForJob(int index, std::uint64_t seen) {
        const auto spin_until = clock_type::now() + kSpinTime;
        for (int spins = 0;; ++spins) {
            if (stop_.load()) return 0;
            if (index + 1 < active_.load()) {
                const std::uint64_t posted = posted_.load();
                if (posted != seen) return posted;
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
            // Counted before looking at the job word: a caller that posts a
            // job after the look sees the sleeper and wakes it.
            sleepers_.fetch_add(1);
            wake_.wait(lock, [&] { return stop_.load() || posted_.load() != seen || index + 1 >= active_.load(); });
            sleepers_.fetch_sub(1);
            if (posted_.load() != seen && index + 1 < active_.load()) return posted_.load();
        }
    }

    void work(int index) {
        in_pool_job = true;
        const std::int64_t c = index + 1;
        std::uint64_t seen = 0;
        while (std::uint64_t posted = waitForJob(index, seen)) {
            seen = posted;
            const std::uint64_t seq = posted >> kChunkBits;
            if (c < static_cast<std::int64_t>(posted & kChunkMask) && claim(c, seq)) {
                run_chunk(c);
                slots_[c].done.store(seq);
            }
        }
    }

    // Longer than the gap between two kernels of one decode step, short
    // enough that an idle server stops spinning soon.
    static constexpr auto kSpinTime = std::chrono::milliseconds(2);
    // The chunk count takes the posted word's low bits.
    static constexpr unsigned kMaxThreads = 4096;
    static constexpr int kChunkBits = 16;
    static constexpr std::uint64_t kChunkMask = (std::uint64_t(1) << kChunkBits) - 1;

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
    std::int64_t job_n_ = 0, job_chunks_ = 0;
    // Workers watch posted_ (sequence number and chunk count of the latest
    // job); each chunk has its slot.
    alignas(64) std::atomic<std::uint64_t> posted_{0};
    alignas(64) std::atomic<int> sleepers_{0};
    std::vector<Slot> slots_;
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
