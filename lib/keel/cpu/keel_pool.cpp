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
// job's end, before sleeping on a futex. Decode issues dozens of jobs per
// token with gaps of tens of microseconds between them; a futex wake-up per
// worker and job would cost more than the jobs.
constexpr std::chrono::microseconds kSpinTime{100};
constexpr int kSpinsPerYield = 8;
// A shrinking job's claims take 1 / (kShareDivisor x participants) of the
// rows left: small enough that a participant on a core at half the others'
// rate does not hold the job's end up with its first claim.
constexpr std::uint64_t kShareDivisor = 2;

// What one participant (0 the submitter, then the workers) tells the
// submitter, on a cache line of its own so that no two participants write
// one line: whether it is inside the open job, and the rows it has done in
// the job of a generation (done_word: generation << 32 | rows).
struct alignas(64) Participant {
    std::atomic<std::uint32_t> inside{0};
    std::atomic<std::uint64_t> done_word{0};
};

// The pool. A job is a run of rows that the participants claim from
// `next_row` (fixed chunks, the submitter first with chunk 0, or shrinking
// claims), so a worker that is slow to wake or loses its core leaves its
// share to the others, and the submitter returns once the participants'
// done counts of the job add up to its rows and no worker is inside the
// job: a worker that never came in holds nothing up.
//
// `job_word` is twice the job's generation, plus one while the job is open.
// A worker comes in by setting its `inside` and then reading `job_word`:
// only an open job lets it claim. The submitter closes the job when its rows
// are done and then waits for every `inside` to clear. Both sides store,
// then load the other's word (sequentially consistent), so a worker either
// is seen inside or sees the job closed; the job's fields change only
// between a drained close and the next open.
struct keel_cpu_pool {
    alignas(64) std::atomic<std::uint32_t> job_word{0};
    std::uint32_t size = 0;
    keel_row_fn job_fn = nullptr;
    void* job_ctx = nullptr;
    std::uint64_t job_rows = 0;
    std::uint64_t job_chunk = 0;
    std::uint64_t job_share = 0;  // 0 for claims of job_chunk rows, else the divisor of the rows left
    alignas(64) std::atomic<std::uint64_t> next_row{0};
    Participant participants[kMaxParticipants];
    alignas(64) std::atomic<std::uint32_t> sleepers{0};
    std::atomic<std::uint32_t> submitter_waiting{0};
    std::atomic<std::uint8_t> stop{0};
    std::uint8_t ready = 0;
    pthread_t threads[kMaxParticipants - 1] = {};
    std::int32_t cpu_threads_option = 0;
};

keel_cpu_pool g_pool;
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

// Wakes the submitter if it sleeps; clearing the word, not only waking, so
// a submitter about to sleep on it does not.
void wakeSubmitter() {
    if (g_pool.submitter_waiting.load() != 0 && g_pool.submitter_waiting.exchange(0) != 0)
        futexWake(g_pool.submitter_waiting, 1);
}

// Claims the open job's next rows [*first, *end); false when none is left.
// A job of fixed chunks takes the next chunk; a shrinking job takes
// 1 / job_share of the rows left, in whole chunks, at least one.
bool claimRows(std::uint64_t* first, std::uint64_t* end) {
    const std::uint64_t rows = g_pool.job_rows, chunk = g_pool.job_chunk;
    std::uint64_t at;
    if (g_pool.job_share == 0) {
        // A look first: the last claims of a job find it taken without writing the shared line.
        if (g_pool.next_row.load(std::memory_order_relaxed) >= rows) return false;
        at = g_pool.next_row.fetch_add(chunk, std::memory_order_relaxed);
        if (at >= rows) return false;
        *end = at + chunk;
    } else {
        at = g_pool.next_row.load(std::memory_order_relaxed);
        do {
            if (at >= rows) return false;
            const std::uint64_t share = (rows - at) / g_pool.job_share / chunk * chunk;
            *end = at + (share > chunk ? share : chunk);
        } while (!g_pool.next_row.compare_exchange_weak(at, *end, std::memory_order_relaxed));
    }
    *first = at;
    if (*end > rows) *end = rows;
    return true;
}

// The generation of the open job whose word is `open`, as the done words hold it.
std::uint64_t generationOf(std::uint32_t open) { return static_cast<std::uint64_t>(open >> 1) << 32; }

// Runs rows of the open job (of `generation`) until none is left to claim;
// `done` rows of it are done by participant `index` already. Each claim
// done goes into the participant's done word, stored before the look at the
// submitter's wait (both sequentially consistent: a submitter about to
// sleep sees the count, or the worker sees it waiting and wakes it).
void runClaims(std::uint32_t index, std::uint64_t generation, std::uint64_t done) {
    ++g_parallel_depth;
    std::uint64_t first, end;
    while (claimRows(&first, &end)) {
        g_pool.job_fn(g_pool.job_ctx, first, end);
        done += end - first;
        g_pool.participants[index].done_word.store(generation | done);
        wakeSubmitter();
    }
    --g_parallel_depth;
}

// The rows of the job of `generation` its participants have done.
std::uint64_t rowsDone(std::uint64_t generation) {
    std::uint64_t rows = 0;
    for (std::uint32_t i = 0; i < g_pool.size; ++i) {
        const std::uint64_t word = g_pool.participants[i].done_word.load();
        if ((word & ~std::uint64_t{0xffffffff}) == generation) rows += word & 0xffffffff;
    }
    return rows;
}

bool anyWorkerInside() {
    for (std::uint32_t i = 1; i < g_pool.size; ++i)
        if (g_pool.participants[i].inside.load() != 0) return true;
    return false;
}

// The job word after last_seen (a new job, a close or the shutdown).
std::uint32_t waitForChange(std::uint32_t last_seen) {
    std::uint32_t word = last_seen;
    const auto changed = [&] {
        word = g_pool.job_word.load();
        return word != last_seen;
    };
    if (spinUntil(changed)) return word;
    for (;;) {
        g_pool.sleepers.fetch_add(1);
        if (g_pool.job_word.load() == last_seen) futexWait(g_pool.job_word, last_seen);
        g_pool.sleepers.fetch_sub(1);
        if (changed()) return word;
    }
}

// A worker comes in only for a job it has seen open, so closing a job does
// not bring every worker back through `inside`. A worker slow to come in
// for a job may read a job word that the shutdown has already changed and
// take it as its last seen: the stop flag, set before that change, is read
// again before each wait, so such a worker leaves instead of waiting for a
// change that will not come.
void* keel_worker_main(void* arg) {
    const auto index = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg));
    std::atomic<std::uint32_t>& inside = g_pool.participants[index].inside;
    std::uint32_t last_seen = 0;
    while (g_pool.stop.load() == 0) {
        last_seen = waitForChange(last_seen);
        if (g_pool.stop.load() != 0) break;
        if ((last_seen & 1) == 0) continue;
        inside.store(1);
        const std::uint32_t word = g_pool.job_word.load();
        if ((word & 1) != 0) runClaims(index, generationOf(word), 0);
        last_seen = word;
        inside.store(0);
        wakeSubmitter();
    }
    return nullptr;
}

// Sleeps until done() holds, after a spin; the workers wake it on each
// claim they finish and on leaving a job.
template <class Done>
void waitUntil(Done done) {
    if (spinUntil(done)) return;
    for (;;) {
        g_pool.submitter_waiting.store(1);
        if (done()) break;
        futexWait(g_pool.submitter_waiting, 1);
    }
    g_pool.submitter_waiting.store(0, std::memory_order_relaxed);
}

// Opens a job of fixed chunks (share 0; the submitter runs chunk 0 before
// it claims) or of shrinking claims (share the divisor of the rows left),
// runs its claims and returns when every row is done.
void runJob(std::uint64_t rows, keel_row_fn fn, void* ctx, std::uint64_t chunk, std::uint64_t share) {
    if (rows > 0xffffffff) keel_die("a pool job has more rows than its done counts hold");
    const std::uint64_t own = share == 0 ? (chunk < rows ? chunk : rows) : 0;
    g_pool.job_fn = fn;
    g_pool.job_ctx = ctx;
    g_pool.job_rows = rows;
    g_pool.job_chunk = chunk;
    g_pool.job_share = share;
    g_pool.next_row.store(own, std::memory_order_relaxed);
    const std::uint32_t open = g_pool.job_word.load(std::memory_order_relaxed) + 1;
    g_pool.job_word.store(open);
    if (g_pool.sleepers.load() != 0) futexWake(g_pool.job_word, INT_MAX);

    if (own != 0) {
        ++g_parallel_depth;
        fn(ctx, 0, own);
        --g_parallel_depth;
    }
    const std::uint64_t generation = generationOf(open);
    g_pool.participants[0].done_word.store(generation | own);
    runClaims(0, generation, own);
    waitUntil([generation] { return rowsDone(generation) == g_pool.job_rows; });
    g_pool.job_word.store(open + 1);
    waitUntil([] { return !anyWorkerInside(); });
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
    g_pool.ready = 1;
    for (std::uint32_t i = 1; i < count; ++i)
        if (pthread_create(&g_pool.threads[i - 1], nullptr, keel_worker_main,
                           reinterpret_cast<void*>(static_cast<std::uintptr_t>(i))) != 0)
            keel_die("failed to create worker thread");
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
    if (rows <= 1) {
        if (rows == 1) fn(ctx, 0, 1);
        return;
    }
    runJob(rows, fn, ctx, (rows + g_pool.size - 1) / g_pool.size, 0);
}

void keel_parallel_for_pieces(std::uint64_t rows, keel_row_fn fn, void* ctx, std::uint64_t piece,
                              std::uint64_t min_rows) {
    keel_threads_init();
    if (rows < min_rows || piece == 0) {
        fn(ctx, 0, rows);
        return;
    }
    if (g_parallel_depth > 0 || g_pool.size <= 1 || piece >= rows) {
        for (std::uint64_t first = 0; first < rows; first += piece)
            fn(ctx, first, first + piece < rows ? first + piece : rows);
        return;
    }
    runJob(rows, fn, ctx, piece, 0);
}

void keel_parallel_for_shrinking(std::uint64_t rows, keel_row_fn fn, void* ctx, std::uint64_t grain,
                                 std::uint64_t min_rows) {
    keel_threads_init();
    if (grain == 0) keel_die("a pool job's grain is empty");
    if (rows < min_rows || g_parallel_depth > 0 || g_pool.size <= 1 || grain >= rows) {
        if (rows != 0) fn(ctx, 0, rows);
        return;
    }
    runJob(rows, fn, ctx, grain, kShareDivisor * g_pool.size);
}

void keel_threads_shutdown() {
    if (!g_pool.ready) return;
    g_pool.stop.store(1);
    g_pool.job_word.fetch_add(2);
    futexWake(g_pool.job_word, INT_MAX);
    for (std::uint32_t i = 1; i < g_pool.size; ++i) pthread_join(g_pool.threads[i - 1], nullptr);
    g_pool.job_word.store(0);
    g_pool.submitter_waiting.store(0);
    g_pool.stop.store(0);
    g_pool.sleepers.store(0);
    for (Participant& p : g_pool.participants) {
        p.inside.store(0);
        p.done_word.store(0);
    }
    g_pool.size = 0;
    g_pool.ready = 0;
    g_pool.job_fn = nullptr;
    g_pool.job_ctx = nullptr;
    g_pool.job_rows = 0;
    g_pool.cpu_threads_option = 0;
}

void keel_threads_set_option(std::int32_t threads) { g_pool.cpu_threads_option = threads >= 1 ? threads : 0; }
