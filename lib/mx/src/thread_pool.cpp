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
            stop_ = true;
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
        chunks = std::min<std::int64_t>(chunks, active_);
        {
            std::lock_guard lock(mutex_);
            fn_ = &fn;
            n_ = n;
            chunks_ = chunks;
            next_.store(0);
            remaining_ = chunks;
            workers_wanted_ = static_cast<int>(std::min<std::int64_t>(chunks - 1, workers_.size()));
            ++generation_;
        }
        wake_.notify_all();
        in_pool_job = true;
        run_chunks();
        in_pool_job = false;
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return remaining_ == 0 && busy_workers_ == 0; });
        fn_ = nullptr;
    }

private:
    void run_chunks() {
        for (;;) {
            std::int64_t c = next_.fetch_add(1);
            if (c >= chunks_) return;
            std::int64_t begin = n_ * c / chunks_;
            std::int64_t end = n_ * (c + 1) / chunks_;
            (*fn_)(begin, end);
            std::lock_guard lock(mutex_);
            if (--remaining_ == 0) done_.notify_all();
        }
    }

    void work() {
        in_pool_job = true;
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || (generation_ != seen && workers_wanted_ > 0); });
                if (stop_) return;
                seen = generation_;
                --workers_wanted_;
                ++busy_workers_;
            }
            run_chunks();
            std::lock_guard lock(mutex_);
            if (--busy_workers_ == 0) done_.notify_all();
        }
    }

    int cores_ = 1;
    int active_ = 1;
    std::vector<std::thread> workers_;
    std::mutex job_mutex_;  // one parallel_for at a time; others run inline
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    bool stop_ = false;
    std::uint64_t generation_ = 0;
    int workers_wanted_ = 0;
    int busy_workers_ = 0;
    const std::function<void(std::int64_t, std::int64_t)>* fn_ = nullptr;
    std::int64_t n_ = 0;
    std::int64_t chunks_ = 0;
    std::atomic<std::int64_t> next_{0};
    std::int64_t remaining_ = 0;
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
