#include "keel/cpu/keel_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "base/switches.h"
#include "keel/cpu/keel_quants.h"
#include "keel/keel_conventions.h"

namespace {

constexpr std::uint32_t kMaxParticipants = 32;
// How long a worker watches for the next job, and the submitter for the
// last acknowledgement, before sleeping on a futex. Decode issues hundreds
// of small jobs per token with gaps of tens of microseconds between them;
// a futex wake-up per worker and job would cost more than the jobs.
constexpr std::chrono::microseconds kSpinTime{200};
constexpr int kSpinsPerYield = 8;

// A worker acknowledges a job by storing its generation in its own slot, so
// no cache line is written by every worker (a shared count would pass one
// line from thread to thread once per worker and job).
struct alignas(64) keel_worker_slot {
    std::atomic<std::uint32_t> acknowledged{0};
};

// The pool. The first line holds what a worker reads for a job: the
// submitter writes the job, then bumps `generation`; a worker that sees the
// bump reads the job. The submitter rewrites the job only after every
// worker has acknowledged the last one, so no lock guards it. Workers that
// spun out sleep on `generation`, counted in `sleepers`; a submitter that
// spun out sleeps on `submitter_waiting`, which the acknowledging workers
// look at. Each side stores, then loads the other's word (sequentially
// consistent), so one of the two always sees the other.
struct keel_cpu_pool {
    alignas(64) std::atomic<std::uint32_t> generation{0};
    std::atomic<std::uint32_t> submitter_waiting{0};
    std::atomic<std::uint8_t> stop{0};
    std::uint32_t size = 0;
    keel_row_fn job_fn = nullptr;
    void* job_ctx = nullptr;
    std::uint64_t job_rows = 0;
    alignas(64) std::atomic<std::uint32_t> sleepers{0};
    keel_worker_slot slots[kMaxParticipants];  // slot i for worker i
    std::uint32_t workers = 0;
    std::uint8_t ready = 0;
    pthread_t threads[kMaxParticipants - 1] = {};
    std::int32_t cpu_threads_option = 0;
};

keel_cpu_pool g_pool;

struct RowPieces {
    std::atomic<std::uint64_t> next{0};
    std::uint64_t rows;
    std::uint64_t piece;
    keel_row_fn fn;
    void* ctx;
};

void pieceWorker(void* ctx, std::uint64_t, std::uint64_t) {
    auto* pieces = static_cast<RowPieces*>(ctx);
    for (;;) {
        const std::uint64_t first = pieces->next.fetch_add(pieces->piece, std::memory_order_relaxed);
        if (first >= pieces->rows) return;
        pieces->fn(pieces->ctx, first, first + pieces->piece < pieces->rows ? first + pieces->piece : pieces->rows);
    }
}
thread_local int g_parallel_depth = 0;

std::uint32_t* futexWord(std::atomic<std::uint32_t>& word) { return reinterpret_cast<std::uint32_t*>(&word); }

// Sleeps while `word` holds `expected` (or until any wake-up).
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    syscall(SYS_futex, futexWord(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word, int count) {
    syscall(SYS_futex, futexWord(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Spins until done() holds or the spin time is over; whether it held.
// Every few pauses it gives the core to any other runnable thread: on a
// busy machine a spinner that rarely yields burns its share of the core and
// is then preempted for whole time slices, so the job waits for it; one
// that yields often keeps little and is picked again soon.
template <class Done>
bool spinUntil(Done done) {
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (int spins = 0;; ++spins) {
        if (done()) return true;
        __builtin_ia32_pause();
        if (spins % kSpinsPerYield == kSpinsPerYield - 1) {
            if (std::chrono::steady_clock::now() > until) return false;
            sched_yield();
        }
    }
}

void runChunk(keel_row_fn fn, void* ctx, std::uint64_t first, std::uint64_t end) {
    ++g_parallel_depth;
    fn(ctx, first, end);
    --g_parallel_depth;
}

// The generation of the next job after last_seen (or of the shutdown).
std::uint32_t waitForJob(std::uint32_t last_seen) {
    std::uint32_t generation = last_seen;
    const auto posted = [&] {
        generation = g_pool.generation.load();
        return generation != last_seen;
    };
    if (spinUntil(posted)) return generation;
    for (;;) {
        g_pool.sleepers.fetch_add(1);
        if (g_pool.generation.load() == last_seen) futexWait(g_pool.generation, last_seen);
        g_pool.sleepers.fetch_sub(1);
        if (posted()) return generation;
    }
}

void acknowledge(std::uint64_t index, std::uint32_t generation) {
    g_pool.slots[index].acknowledged.store(generation);
    // Clearing the word, not only waking, so a submitter about to sleep on it does not.
    if (g_pool.submitter_waiting.load() != 0 && g_pool.submitter_waiting.exchange(0) != 0)
        futexWake(g_pool.submitter_waiting, 1);
}

bool allAcknowledged(std::uint32_t generation) {
    bool all = true;
    for (std::uint32_t i = 1; i <= g_pool.workers; ++i)
        all &= g_pool.slots[i].acknowledged.load() == generation;
    return all;
}

void waitForAcknowledgements(std::uint32_t generation) {
    if (spinUntil([&] { return allAcknowledged(generation); })) return;
    for (;;) {
        g_pool.submitter_waiting.store(1);
        if (allAcknowledged(generation)) break;
        futexWait(g_pool.submitter_waiting, 1);
    }
    g_pool.submitter_waiting.store(0, std::memory_order_relaxed);
}

void* keel_worker_main(void* arg) {
    const auto index = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(arg));
    std::uint32_t last_seen = 0;
    for (;;) {
        const std::uint32_t generation = waitForJob(last_seen);
        if (g_pool.stop.load(std::memory_order_relaxed) != 0) return nullptr;
        const std::uint64_t rows = g_pool.job_rows;
        const std::uint64_t size = g_pool.size;
        const std::uint64_t chunk = (rows + size - 1) / size;
        const std::uint64_t first = chunk * index;
        const std::uint64_t end = first + chunk < rows ? first + chunk : rows;
        if (first < end) runChunk(g_pool.job_fn, g_pool.job_ctx, first, end);
        acknowledge(index, generation);
        last_seen = generation;
    }
}

std::int32_t defaultThreads() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    std::int32_t count = online <= 0 || online >= 12 ? 12 : static_cast<std::int32_t>(online);
    const char* env = base::textOf(base::switches().keel_threads);
    if (env != nullptr && env[0] != '\0') {
        const long parsed = std::strtol(env, nullptr, 10);
        if (parsed > 0) count = static_cast<std::int32_t>(parsed);
    }
    return count;
}

}  // namespace

void keel_threads_init() {
    if (g_pool.ready) return;
    iq2xxs_signed_grid_init();
    const std::int32_t wanted = g_pool.cpu_threads_option != 0 ? g_pool.cpu_threads_option : defaultThreads();
    std::uint32_t count = static_cast<std::uint32_t>(wanted);
    if (count == 0) count = 1;
    if (count >= kMaxParticipants) count = kMaxParticipants;
    g_pool.size = count;
    g_pool.workers = count - 1;
    g_pool.ready = 1;
    for (std::uint32_t i = 1; i < count; ++i) {
        void* arg = reinterpret_cast<void*>(static_cast<std::uintptr_t>(i));
        if (pthread_create(&g_pool.threads[i - 1], nullptr, keel_worker_main, arg) != 0)
            keel_die("failed to create worker thread");
    }
}

std::uint32_t keel_threads_size() {
    keel_threads_init();
    return g_pool.size;
}

void keel_parallel_for_min_rows(std::uint64_t rows, keel_row_fn fn, void* ctx, std::uint64_t min_rows) {
    keel_threads_init();
    if (rows < min_rows || g_parallel_depth > 0 || g_pool.size <= 1) {
        fn(ctx, 0, rows);
        return;
    }
    g_pool.job_fn = fn;
    g_pool.job_ctx = ctx;
    g_pool.job_rows = rows;
    const std::uint32_t generation = g_pool.generation.fetch_add(1) + 1;
    if (g_pool.sleepers.load() != 0) futexWake(g_pool.generation, INT_MAX);

    if (rows >= 1) {
        const std::uint64_t n = g_pool.size;
        const std::uint64_t chunk = (rows - 1 + n) / n;
        runChunk(fn, ctx, 0, chunk < rows ? chunk : rows);
    }
    waitForAcknowledgements(generation);
}

void keel_parallel_for_pieces(std::uint64_t rows, keel_row_fn fn, void* ctx, std::uint64_t piece,
                              std::uint64_t min_rows) {
    if (rows < min_rows || piece == 0) {
        fn(ctx, 0, rows);
        return;
    }
    RowPieces pieces{{0}, rows, piece, fn, ctx};
    keel_parallel_for_min_rows(keel_threads_size(), pieceWorker, &pieces, 1);
}

void keel_threads_shutdown() {
    if (!g_pool.ready) return;
    g_pool.stop.store(1, std::memory_order_relaxed);
    g_pool.generation.fetch_add(1);
    futexWake(g_pool.generation, INT_MAX);
    for (std::uint32_t i = 1; i < g_pool.size; ++i) pthread_join(g_pool.threads[i - 1], nullptr);
    g_pool.generation.store(0);
    g_pool.submitter_waiting.store(0);
    g_pool.stop.store(0);
    g_pool.sleepers.store(0);
    for (keel_worker_slot& slot : g_pool.slots) slot.acknowledged.store(0);
    g_pool.size = 0;
    g_pool.workers = 0;
    g_pool.ready = 0;
    g_pool.job_fn = nullptr;
    g_pool.job_ctx = nullptr;
    g_pool.job_rows = 0;
    g_pool.cpu_threads_option = 0;
}

void keel_threads_set_option(std::int32_t threads) { g_pool.cpu_threads_option = threads >= 1 ? threads : 0; }
