#include "thread_pool.h"

#include <cblas.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace mx::detail {
namespace {

thread_local bool in_pool_job = false;

using clock_type = std::chrono::steady_clock;

// Longer than the gap between two kernels of one decode step, short
// enough that an idle server stops spinning soon.
constexpr auto kSpinTime = std::chrono::milliseconds(2);
// A gap this long between two looks at the clock in the spinning loop
// (microseconds apart when the worker has its core) means the core was
// lost; the rest that follows.
constexpr auto kLostCore = std::chrono::microseconds(500);
constexpr clock_type::duration kRestMin = std::chrono::milliseconds(4);
constexpr clock_type::duration kRestMax = std::chrono::milliseconds(128);
constexpr clock_type::duration kCalm = std::chrono::milliseconds(500);

// Workers wait for a job by spinning on the posted job word for a while
// (decode runs a few hundred small kernels per token with gaps of tens of
// microseconds between them, and a futex wake-up per worker per kernel costs
// more than the kernels themselves) and only then sleep on the condition
// variable; the caller wakes sleepers only when there are any.
//
// A job of T threads is cut into up to kChunksPerThread * T chunks; chunk c
// is at home on thread c % T (the caller is thread 0, the workers threads 1 on).
// Every thread runs the chunks at home that nobody has taken yet; then the
// caller takes any chunk still unclaimed anywhere, and a worker those at
// home on the caller and on resting workers (below). So a thread without its
// core (asleep, or descheduled for other work on the machine) delays the job
// only by the chunk it is running, and the chunks it never started go to the
// threads that run. A thread claims a chunk just before running it: each
// thread's claim word, on a line of its own, counts the chunks taken at home
// there, so a thread taking its own chunks writes only its own line, and
// looking for what is left on another thread reads one line. Each worker reports
// how many chunks of the job it ran, on another line of its own; the caller
// sums the reports. The posted word holds the job's sequence number, thread
// count and chunk count; the job's other fields are read only by a thread
// holding an unfinished chunk, and the caller rewrites them only after every
// chunk is done.
//
// While it spins with no job to run (the last job is done and the caller
// runs small kernels of its own), a worker fetches its share of the memory
// the caller said the coming job will read (read_ahead), a few lines between
// looks at the posted word: a decode step reads its weights at the
// bandwidth in its products and leaves memory idle between them. The list
// is rewritten under an odd sequence number, and a worker takes it only
// when it read the same even number before and after.
//
// A worker that finds it has lost its core while spinning (a long gap
// between two looks at the clock: other work holds the core) stops taking
// part for a while and sleeps, so the core goes to that work instead of the
// worker getting it back in the middle of a chunk that a step waits for; the
// time grows while the losses repeat. Results never depend on which thread
// runs a chunk.
class Pool {
public:
    Pool()
        : threads_(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads))),
          claims_(static_cast<std::size_t>(threads_)),
          reports_(static_cast<std::size_t>(threads_)),
          resting_(static_cast<std::size_t>((threads_ + 63) / 64)) {
        active_.store(threads_);
        // OpenBLAS runs single-threaded inside pool jobs (see matmul.cpp).
        openblas_set_num_threads(1);
        for (int i = 1; i < threads_; ++i) workers_.emplace_back([this, i] { work(i); });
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
    std::uint64_t posted_count() const { return sequence_.load(std::memory_order_relaxed); }

    void set_count(int n) {
        std::lock_guard job(job_mutex_);
        {
            std::lock_guard lock(mutex_);
            active_.store(n <= 0 ? threads_ : std::min(n, threads_));
        }
        wake_.notify_all();
        park_.notify_all();
    }

    void read_ahead(std::span<const ReadAhead> spans) {
        const std::size_t count = std::min(spans.size(), max_read_ahead_spans);
        std::lock_guard lock(ahead_mutex_);
        const std::uint64_t seq = ahead_seq_.load(std::memory_order_relaxed);
        ahead_seq_.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < count; ++i) {
            ahead_data_[i].store(static_cast<const char*>(spans[i].data), std::memory_order_relaxed);
            ahead_bytes_[i].store(spans[i].bytes, std::memory_order_relaxed);
        }
        ahead_count_.store(count, std::memory_order_relaxed);
        ahead_seq_.store(seq + 2, std::memory_order_release);
    }

    void run(std::int64_t n, std::int64_t grain, ChunkFn fn) {
        grain = std::max<std::int64_t>(grain, 1);
        std::unique_lock job_lock(job_mutex_, std::defer_lock);
        if (in_pool_job || !job_lock.try_lock()) return fn(0, n);
        // Read under the job lock, which set_count takes too.
        const int threads = active_.load();
        const std::int64_t chunks = std::min<std::int64_t>((n + grain - 1) / grain, kChunksPerThread * threads);
        if (chunks <= 1) return fn(0, n);
        const Job job{sequence_.fetch_add(1, std::memory_order_relaxed) + 1, threads, chunks};
        job_fn_ = fn;
        job_n_ = n;
        posted_.store(job.word());
        if (sleepers_.load() > 0) {
            { std::lock_guard lock(mutex_); }
            wake_.notify_all();
        }
        in_pool_job = true;
        // The caller takes whatever its own chunks leave: a worker that
        // has lost its core without knowing it yet leaves its chunks there.
        std::int64_t mine = run_left_on(0, job);
        mine += run_left_on_workers(job);
        for (int spins = 0; mine + reported(job) < chunks; ++spins) {
            pause();
            if (spins % 256 == 255) std::this_thread::yield();
        }
        in_pool_job = false;
        std::atomic_thread_fence(std::memory_order_acquire);
        finished_.store(job.seq, std::memory_order_relaxed);
    }

private:
    // How long a worker rests after losing its core: doubling while the
    // losses follow soon after each rest, from kRestMin again after a calm
    // stretch.
    struct Rest {
        clock_type::duration next = kRestMin;
        clock_type::time_point ended{};
    };

    // A job as the posted word holds it: sequence number, threads, chunks.
    struct Job {
        std::uint64_t seq;
        int threads;
        std::int64_t chunks;

        static Job of(std::uint64_t word) {
            return {word >> (kChunkBits + kThreadBits), static_cast<int>(word >> kChunkBits & kThreadMask),
                    static_cast<std::int64_t>(word & kChunkMask)};
        }
        std::uint64_t word() const {
            return seq << (kChunkBits + kThreadBits) | static_cast<std::uint64_t>(threads) << kChunkBits |
                   static_cast<std::uint64_t>(chunks);
        }
    };

    struct alignas(64) Slot {
        std::atomic<std::uint64_t> value{0};
    };

    static void pause() {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }

    // Chunks of the job at home on thread t: t, t + threads, ...
    static std::int64_t rounds(const Job& job, int t) { return (job.chunks - t + job.threads - 1) / job.threads; }

    // Takes the next unclaimed chunk at home on thread t, or returns -1.
    // Thread t's claim word holds the last job that took one of its chunks
    // and how many it took.
    std::int64_t claim(int t, const Job& job) {
        const std::int64_t home = rounds(job, t);
        if (home <= 0) return -1;
        std::atomic<std::uint64_t>& word = claims_[static_cast<std::size_t>(t)].value;
        std::uint64_t last = word.load();
        for (;;) {
            const std::uint64_t seq = last >> kChunkBits;
            if (seq > job.seq) return -1;  // a later job: this one is done
            const std::int64_t taken = seq == job.seq ? static_cast<std::int64_t>(last & kChunkMask) : 0;
            if (taken >= home) return -1;
            const std::uint64_t next = job.seq << kChunkBits | static_cast<std::uint64_t>(taken + 1);
            if (word.compare_exchange_weak(last, next)) return t + taken * job.threads;
        }
    }

    void run_chunk(std::int64_t c, std::int64_t chunks) { job_fn_(job_n_ * c / chunks, job_n_ * (c + 1) / chunks); }

    // Runs the chunks still unclaimed at home on thread t; returns how many.
    std::int64_t run_left_on(int t, const Job& job) {
        std::int64_t ran = 0;
        for (std::int64_t c = claim(t, job); c >= 0; c = claim(t, job)) run_chunk(c, job.chunks), ++ran;
        return ran;
    }

    // Runs, on the caller, every chunk still unclaimed at home on the
    // workers (a chunk once claimed stays so, so one pass over them takes all
    // there are); returns how many.
    std::int64_t run_left_on_workers(const Job& job) {
        std::int64_t ran = 0;
        for (int t = 1; t < job.threads; ++t) ran += run_left_on(t, job);
        return ran;
    }

    // Runs the chunks still unclaimed at home on the caller (descheduled in
    // the middle of a chunk, it leaves the rest there) and on resting
    // workers, which will not come for them; returns how many.
    std::int64_t run_left_by_caller_and_resting(int index, const Job& job) {
        std::int64_t ran = run_left_on(0, job);
        for (std::size_t w = 0; w < resting_.size(); ++w)
            for (std::uint64_t bits = resting_[w].load(std::memory_order_relaxed); bits != 0; bits &= bits - 1) {
                const int t = static_cast<int>(w * 64) + std::countr_zero(bits);
                if (t != index && t < job.threads) ran += run_left_on(t, job);
            }
        return ran;
    }

    // Chunks of the job the workers have reported done: every report read
    // in one pass, so the reads wait for their lines together.
    std::int64_t reported(const Job& job) const {
        std::int64_t sum = 0;
        for (int i = 1; i < job.threads; ++i) {
            const std::uint64_t r = reports_[static_cast<std::size_t>(i)].value.load(std::memory_order_relaxed);
            if (r >> kChunkBits == job.seq) sum += static_cast<std::int64_t>(r & kChunkMask);
        }
        return sum;
    }

    void report(int index, const Job& job, std::int64_t ran) {
        reports_[static_cast<std::size_t>(index)].value.store(job.seq << kChunkBits | static_cast<std::uint64_t>(ran));
    }

    // A worker's share of the read-ahead list and how far it got.
    struct Ahead {
        std::uint64_t seq = 0;
        std::size_t count = 0;
        std::array<const char*, max_read_ahead_spans> begin{};
        std::array<std::size_t, max_read_ahead_spans> bytes{};
        std::size_t done = 0;  // bytes of the first span fetched; the others keep pace
    };

    // The worker's share of the list as it stands, or nullopt while it is
    // being rewritten. Every span gives the same fraction of its share, at
    // most kAheadBytes in all.
    std::optional<Ahead> ahead_share(int index) const {
        Ahead a;
        a.seq = ahead_seq_.load(std::memory_order_acquire);
        if (a.seq % 2 == 1) return std::nullopt;
        a.count = ahead_count_.load(std::memory_order_relaxed);
        const auto threads = static_cast<std::size_t>(active_.load(std::memory_order_relaxed));
        const auto t = static_cast<std::size_t>(index);
        std::size_t total = 0;
        for (std::size_t i = 0; i < a.count; ++i) {
            const std::size_t bytes = ahead_bytes_[i].load(std::memory_order_relaxed);
            const std::size_t lo = bytes * t / threads, hi = bytes * (t + 1) / threads;
            a.begin[i] = ahead_data_[i].load(std::memory_order_relaxed) + lo;
            a.bytes[i] = hi - lo;
            total += hi - lo;
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (ahead_seq_.load(std::memory_order_relaxed) != a.seq) return std::nullopt;
        if (total > kAheadBytes)
            for (std::size_t i = 0; i < a.count; ++i) a.bytes[i] = a.bytes[i] * kAheadBytes / total;
        return a;
    }

    // Fetches the next kAheadStep bytes of the first span of the worker's
    // share, and as large a part of the others; false when there is
    // nothing to fetch.
    bool fetch_ahead(int index, Ahead& a) {
        if (ahead_seq_.load(std::memory_order_relaxed) != a.seq) {
            std::optional<Ahead> fresh = ahead_share(index);
            if (!fresh) return false;
            a = *fresh;
        }
        if (a.count == 0 || a.done >= a.bytes[0]) return false;
        const std::size_t from = a.done, to = std::min(a.bytes[0], from + kAheadStep);
        for (std::size_t i = 0; i < a.count; ++i) {
            const std::size_t lo = a.bytes[i] * from / a.bytes[0], hi = a.bytes[i] * to / a.bytes[0];
            for (std::size_t b = lo / kLine * kLine; b < hi; b += kLine) __builtin_prefetch(a.begin[i] + b, 0, 2);
        }
        a.done = to;
        return true;
    }

    // The posted word of a job newer than `seen`; 0 when stopping.
    std::uint64_t waitForJob(int index, std::uint64_t seen, Rest& rest, Ahead& ahead) {
        auto last = clock_type::now();
        auto spin_until = last + kSpinTime;
        for (int spins = 0;; ++spins) {
            if (stop_.load()) return 0;
            const bool active = index < active_.load();
            if (active) {
                const std::uint64_t posted = posted_.load();
                if (posted != seen) return posted;
            }
            // While a job runs, the others' chunks read memory of their own.
            const bool idle = active && finished_.load(std::memory_order_relaxed) == Job::of(seen).seq;
            if (!idle || !fetch_ahead(index, ahead)) pause();
            // Now and then give the core to another runnable thread (a
            // busy machine) and see whether the spinning time is over or
            // the core was lost.
            if (spins % 256 == 255) {
                const auto now = clock_type::now();
                if (now - last > kLostCore) {
                    rest_after_lost_core(index, rest);
                    last = clock_type::now();
                    continue;
                }
                last = now;
                if (now > spin_until) break;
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
            if (index >= active_.load()) {
                park_.wait(lock, [&] { return stop_.load() || index < active_.load(); });
                continue;
            }
            // Counted before looking at the job word: a caller that posts a
            // job after the look sees the sleeper and wakes it.
            sleepers_.fetch_add(1);
            wake_.wait(lock, [&] { return stop_.load() || posted_.load() != seen || index >= active_.load(); });
            sleepers_.fetch_sub(1);
            if (posted_.load() != seen && index < active_.load()) return posted_.load();
        }
    }

    // Sleeps for the rest (not counted as a sleeper: jobs go on without this
    // worker).
    void rest_after_lost_core(int index, Rest& rest) {
        if (clock_type::now() - rest.ended > kCalm) rest.next = kRestMin;
        std::atomic<std::uint64_t>& mark = resting_[static_cast<std::size_t>(index / 64)];
        const std::uint64_t bit = std::uint64_t(1) << (index % 64);
        mark.fetch_or(bit);
        {
            std::unique_lock lock(mutex_);
            park_.wait_for(lock, rest.next, [&] { return stop_.load(); });
        }
        mark.fetch_and(~bit);
        rest.next = std::min(2 * rest.next, kRestMax);
        rest.ended = clock_type::now();
    }

    void work(int index) {
        in_pool_job = true;
        std::uint64_t seen = 0;
        Rest rest;
        Ahead ahead;
        while (std::uint64_t posted = waitForJob(index, seen, rest, ahead)) {
            seen = posted;
            const Job job = Job::of(posted);
            if (index >= job.threads) continue;
            // Reported before looking at the others' chunks, so the caller
            // sees these done as soon as they are.
            std::int64_t ran = run_left_on(index, job);
            if (ran > 0) report(index, job, ran);
            if (const std::int64_t more = run_left_by_caller_and_resting(index, job)) report(index, job, ran += more);
        }
    }

    // Read-ahead: a worker's share at most half its core's second-level
    // cache; fetched a kilobyte of the first span at a time.
    inline static const std::size_t kAheadBytes = [] {
        const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
        return l2 > 0 ? static_cast<std::size_t>(l2) / 2 : std::size_t(256) << 10;
    }();
    static constexpr std::size_t kAheadStep = 1024;
    static constexpr std::size_t kLine = 64;

    // Enough chunks that threads finishing early or a missing thread's
    // share spread over the others; few enough that each stays long.
    static constexpr int kChunksPerThread = 4;
    // The posted word: sequence number, thread count, chunk count.
    static constexpr unsigned kMaxThreads = 1023;
    static constexpr int kThreadBits = 10;
    static constexpr int kChunkBits = 12;
    static_assert(kMaxThreads < (1u << kThreadBits) && kChunksPerThread * kMaxThreads < (1u << kChunkBits));
    static constexpr std::uint64_t kThreadMask = (std::uint64_t(1) << kThreadBits) - 1;
    static constexpr std::uint64_t kChunkMask = (std::uint64_t(1) << kChunkBits) - 1;

    // Each group below starts a line of its own: the caller writes the lock
    // and the sequence number at every job, while every spinning worker reads
    // active_ and stop_ and the posted word over and over; sharing a line,
    // each write of the caller would first take that line back from all of
    // them. The job's callable and size share the posted word's line: the
    // caller writes the three together, and a worker that sees the post has
    // them in the same fetch (a line apart, they cost each worker a second
    // trip to the caller's cache before its first chunk).
    const int threads_;  // the caller and the workers
    std::vector<std::thread> workers_;
    alignas(64) std::atomic<int> active_{1};
    std::atomic<bool> stop_{false};
    alignas(64) std::mutex job_mutex_;  // one parallel_for at a time; others run inline
    std::mutex mutex_;                  // only for sleeping workers
    std::condition_variable wake_;      // sleepers of the active set
    std::condition_variable park_;      // workers beyond the active count or resting
    // The job's sequence number, written by the caller holding job_mutex_,
    // is also the count of jobs posted, which other threads read (posted_jobs).
    alignas(64) std::atomic<std::uint64_t> sequence_{0};
    // Workers watch posted_ and then read the job's callable and size, which
    // the caller writes before it; each thread has its claim word (job and
    // chunks taken at home there) and its report (job and chunks run).
    alignas(64) std::atomic<std::uint64_t> posted_{0};
    static constexpr auto kNoJob = [](std::int64_t, std::int64_t) {};
    ChunkFn job_fn_{kNoJob};
    std::int64_t job_n_ = 0;
    std::atomic<std::uint64_t> finished_{0};  // the last job whose chunks are all done
    alignas(64) std::atomic<int> sleepers_{0};
    // The read-ahead list (read_ahead), written under ahead_mutex_ while
    // ahead_seq_ is odd.
    alignas(64) std::atomic<std::uint64_t> ahead_seq_{0};
    std::atomic<std::size_t> ahead_count_{0};
    std::array<std::atomic<const char*>, max_read_ahead_spans> ahead_data_{};
    std::array<std::atomic<std::size_t>, max_read_ahead_spans> ahead_bytes_{};
    std::mutex ahead_mutex_;
    std::vector<Slot> claims_;
    std::vector<Slot> reports_;
    // Bit t: worker t is resting after losing its core (its chunks at home
    // are there for the others to take).
    std::vector<std::atomic<std::uint64_t>> resting_;
};

Pool& pool() {
    static Pool p;
    return p;
}

}  // namespace

int thread_count() { return pool().count(); }

void set_thread_count(int n) { pool().set_count(n); }

void read_ahead(std::span<const ReadAhead> spans) { pool().read_ahead(spans); }

std::uint64_t posted_jobs() { return pool().posted_count(); }

void parallel_for(std::int64_t n, std::int64_t grain, ChunkFn fn) {
    if (n <= 0) return;
    if (n <= grain) {
        fn(0, n);
        return;
    }
    pool().run(n, grain, fn);
}

}  // namespace mx::detail
