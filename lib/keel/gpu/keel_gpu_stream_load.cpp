/*
 * Brings missing experts from the model file into the cache: it finds which experts of a selection
 * are absent, prepares storage and three read tasks for each, reads them, and installs the results
 * once the tasks have all succeeded. Tasks are sorted and joined into runs, which a standing pool,
 * threads of the call or the caller itself read. One load may be started early and left on the
 * pool; its state in pending must be finished before it is replaced. Workers only fill memory and
 * task results, while the calling thread changes the cache.
 */
#include "keel/gpu/keel_gpu_stream_load.h"
#include "keel/keel_conventions.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/switches.h"
#include "gpu/gpu_buffer.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_stream_readahead.h"
#include "keel/gpu/keel_gpu_stream_storage.h"
#include "keel/gpu/keel_gpu_stream_testing.h"
#include "keel/gpu/keel_gpu_stream_timing.h"

namespace {

constexpr std::uint32_t max_threads = 18;
// Bounds the fixed arrays of a selection and the bits of load_mask. keel_gpu_stream_prepare_reads
// leans on it too, as its array of reused buffers has 8 places.
constexpr std::uint32_t max_selected = 8;
// Compared with a whole expert, 2 x gate_bytes + down_bytes, so batch reuse is tried up to 16 MiB
// per expert.
constexpr std::uint64_t batch_reuse_max_expert = 16777216;

double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

// The offset is tested first so that limit - offset cannot wrap. A task that passes ends at or
// below INT64_MAX, so its file positions fit a signed 64-bit offset.
bool readable(const keel_gpu_stream_expert_read_task& t) {
    const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX);
    return t.offset <= limit && t.length != 0 && t.destination != nullptr && t.length <= limit - t.offset;
}

// Reads that bypass the page cache go through a second descriptor of the
// model file opened with O_DIRECT: the device gets large requests without
// the page cache's bookkeeping of every page. They fill a task's memory in
// place where it is on huge pages (a read into 4 KiB pages scattered
// anywhere would reach the device cut small) and its file offset and
// address sit at the same place in a block; otherwise, and for the partial
// blocks at a task's ends, they go into a staging buffer of each read
// thread whose pages stay put, copied from there. Such reads take offsets,
// lengths and memory aligned to the device's block; kDirectAlign is a
// multiple of any common block size.
constexpr std::uint64_t kDirectAlign = 4096;
// A multiple of kDirectAlign, so that full staging reads one after another keep the file position
// aligned, and a power of two, because it also serves as the buffer's alignment.
constexpr std::uint64_t kBounceBytes = std::uint64_t{8} << 20;

std::uint64_t align_down(std::uint64_t v) { return v / kDirectAlign * kDirectAlign; }
// 4096 stays 4096 and 4097 becomes 8192.
std::uint64_t align_up(std::uint64_t v) { return align_down(v + kDirectAlign - 1); }
bool aligned(std::uint64_t v) { return v % kDirectAlign == 0; }

// The O_DIRECT descriptor of the file the model descriptor names (opened
// once per file; -1 where the file system refuses it).
struct DirectFile {
    std::mutex mutex;
    bool wanted = true;
    // Set after an open whether or not it worked, so a file system that refuses O_DIRECT is asked
    // once per file and not again for each load.
    bool tried = false;
    dev_t device{};
    ino_t inode{};
    int fd = -1;
};

DirectFile& direct_file() {
    // Never deleted, so the mutex is still there for a thread that runs on while static objects
    // are destroyed at exit.
    static auto* d = new DirectFile;
    return *d;
}

void close_direct_file(DirectFile& d) {
    if (d.fd >= 0) ::close(d.fd);
    d.fd = -1;
    d.tried = false;
}

int direct_fd_for(int fd) {
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
    DirectFile& d = direct_file();
    const std::lock_guard<std::mutex> hold(d.mutex);
    if (!d.wanted) return -1;
    // The file is known by device and inode, not by descriptor number: a number can be closed and
    // given to another file, and the old O_DIRECT descriptor would then read the wrong one.
    if (d.tried && d.device == st.st_dev && d.inode == st.st_ino) return d.fd;
    close_direct_file(d);
    // Opening through /proc/self/fd makes a new open file description without needing the model's
    // path. Setting O_DIRECT on the model descriptor itself would also force the preadv calls in
    // run_tasks to be aligned.
    char name[40];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    d.fd = ::open(name, O_RDONLY | O_DIRECT | O_CLOEXEC);
    d.tried = true;
    d.device = st.st_dev;
    d.inode = st.st_ino;
    return d.fd;
}

// A run of tasks whose file ranges follow one another from `start`.
struct RunView {
    keel_gpu_stream_expert_read_task* const* run;
    std::uint32_t n;
    std::uint64_t start, total;
};

// Copies file bytes [at, at + length), held at `bytes`, to the tasks they belong to.
void copy_out(const RunView& v, std::uint64_t at, const std::uint8_t* bytes, std::uint64_t length) {
    std::uint64_t from = v.start;
    for (std::uint32_t i = 0; i < v.n; from += v.run[i]->length, ++i) {
        const std::uint64_t lo = std::max(at, from), hi = std::min(at + length, from + v.run[i]->length);
        if (lo < hi) std::memcpy(v.run[i]->destination + (lo - from), bytes + (lo - at), hi - lo);
    }
}

// Direct read of `length` bytes at aligned `at` into `into`, retried while
// short of an aligned end; the bytes read.
std::uint64_t direct_pread(int fd, std::uint8_t* into, std::uint64_t length, std::uint64_t at) {
    std::uint64_t done = 0;
    while (done < length) {
        const ssize_t r = ::pread(fd, into + done, length - done, static_cast<off_t>(at + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<std::uint64_t>(r);
        // Going on from an unaligned count would make the next address and offset unaligned, which
        // O_DIRECT may reject.
        if (!aligned(done)) break;  // the end of the file
    }
    return done;
}

// Each read thread's staging buffer, touched once so that its pages are
// there (and, as huge pages where the system gives them, few) before the
// first read; null when it cannot be had.
std::uint8_t* bounce_buffer() {
    // Memory from aligned_alloc must go back through free, not the delete that unique_ptr uses by
    // default.
    struct Freed {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    // Kept per thread: pool workers use theirs again from job to job, while a thread made for one
    // call gives its buffer back when it ends.
    thread_local std::unique_ptr<std::uint8_t, Freed> buffer([] {
        auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kBounceBytes, kBounceBytes));
        if (p != nullptr) {
            ::madvise(p, kBounceBytes, MADV_HUGEPAGE);
            // Must follow the madvise call, since the pages are handed out at this first touch and
            // the advice has to be in place by then.
            std::memset(p, 0, kBounceBytes);
        }
        return p;
    }());
    return buffer.get();
}

// Direct-reads aligned [at, end) through the staging buffer into the run;
// the file position reached.
std::uint64_t bounce_read(int fd, const RunView& v, std::uint64_t at, std::uint64_t end) {
    std::uint8_t* bounce = bounce_buffer();
    if (bounce == nullptr) return at;
    while (at < end) {
        const std::uint64_t want = std::min(kBounceBytes, end - at);
        const std::uint64_t got = direct_pread(fd, bounce, want, at);
        copy_out(v, at, bounce, got);
        at += got;
        // A short read means an error or the end of the file, so the loop stops with at just past
        // the last byte copied.
        if (got < want) break;
    }
    return at;
}

// The whole blocks of task `t` a direct read can fill in place: its memory
// is on huge pages and its file offset and destination sit at the same
// place in a block. Blocks past `file_end` are left out (a direct read of
// the file's last block would write past its end). Empty ({0, 0})
// otherwise.
struct Blocks {
    std::uint64_t lo, hi;
};
// For a task at offset 5000 with length 10000 on matching huge page memory, lo is 8192 and hi is
// 12288: one block is read in place, and [5000, 8192) and [12288, 15000) are left to the staging
// buffer. A file_end of 0, which file_size gives on failure, yields no blocks.
Blocks in_place_blocks(const keel_gpu_stream_expert_read_task& t, std::uint64_t file_end) {
    const auto address = reinterpret_cast<std::uintptr_t>(t.destination);
    // The unsigned difference may wrap when the address is below the offset. The test still holds,
    // because 4096 divides 2^64.
    if (t.in_place == 0 || (address - t.offset) % kDirectAlign != 0) return {0, 0};
    const std::uint64_t lo = align_up(t.offset), hi = align_down(std::min(t.offset + t.length, file_end));
    return lo < hi ? Blocks{lo, hi} : Blocks{0, 0};
}

std::uint64_t file_size(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Reads what it can of the run with the O_DIRECT descriptor (of a file of
// `file_end` bytes): each task's whole blocks in place where they can be,
// the rest through the staging buffer; the bytes from the run's start on
// that arrived.
std::uint64_t direct_read(int fd, const RunView& v, std::uint64_t file_end) {
    const std::uint64_t end = v.start + v.total;
    // Reading starts at the block that holds v.start and may end past the run. For a run [5000,
    // 15000), a position of 4096 counts as 0 bytes and one of 16384 as 10000.
    auto arrived = [&](std::uint64_t reached) { return reached > v.start ? std::min(reached, end) - v.start : 0; };
    std::uint64_t at = align_down(v.start), from = v.start;
    for (std::uint32_t i = 0; i < v.n; from += v.run[i]->length, ++i) {
        const Blocks b = in_place_blocks(*v.run[i], file_end);
        if (b.lo == b.hi) continue;
        at = bounce_read(fd, v, at, b.lo);
        if (at < b.lo) return arrived(at);
        // The variable from is the file offset of this task, so b.lo - from is the place in its
        // memory where the first whole block belongs.
        at += direct_pread(fd, v.run[i]->destination + (b.lo - from), b.hi - b.lo, b.lo);
        if (at < b.hi) return arrived(at);
    }
    // Takes the last partial block, and everything for a run with no block fit for reading in
    // place. At the end of the file it comes back short, which arrived turns into the right count.
    return arrived(bounce_read(fd, v, at, align_up(end)));
}

// Whether every page of [offset, offset + length) of `fd` is in the page
// cache (then a copy from there beats any read of the device).
bool cached(int fd, std::uint64_t offset, std::uint64_t length) {
    const long reported = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t page = reported > 0 ? static_cast<std::uint64_t>(reported) : 4096;
    // mmap wants a page-aligned file offset, so the mapping starts at the page that holds offset
    // and span grows by the bytes in front.
    const std::uint64_t from = offset / page * page, span = offset + length - from;
    void* map = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(from));
    if (map == MAP_FAILED) return false;
    std::vector<unsigned char> resident((span + page - 1) / page);
    // Only the lowest bit of each mincore byte is defined as residency, so the others are masked
    // off.
    const bool all = ::mincore(map, span, resident.data()) == 0 &&
                     std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
    ::munmap(map, span);
    return all;
}

// The iovecs of a run's bytes from `done` on, at most IOV_MAX of them.
std::vector<iovec> remaining_vectors(keel_gpu_stream_expert_read_task* const* run, std::uint32_t n, std::uint64_t done) {
    std::vector<iovec> v;
    std::uint64_t start = 0;
    for (std::uint32_t i = 0; i < n && v.size() < IOV_MAX; start += run[i]->length, ++i) {
        if (start + run[i]->length <= done) continue;
        const std::uint64_t skip = done > start ? done - start : 0;
        v.push_back({run[i]->destination + skip, run[i]->length - skip});
    }
    return v;
}

// Reads a run of tasks whose file ranges follow one another: direct reads
// first when `direct` is a descriptor and the run is not all in the page
// cache, then preadv of the model descriptor for whatever they did not
// bring (one call while nothing is short); each task counts its share of
// what was read and a short task prints its line.
void run_tasks(keel_gpu_stream_expert_read_task* const* run, std::uint32_t n, int direct, std::uint64_t file_end) {
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Results are cleared before the early return, so tasks that are never read count as
        // failed.
        run[i]->bytes_read = 0;
        run[i]->ms = 0;
        run[i]->success = 0;
        total += run[i]->length;
    }
    const int fd = keel_gpu_model_fd();
    // Checking the first task is enough: runs_of joins only readable tasks, so an unreadable one
    // stands alone in its run.
    if (fd < 0 || !readable(*run[0])) return;
    const double start = keel_gpu_now_ms();
    const bool past_cache = direct >= 0 && !cached(fd, run[0]->offset, total);
    std::uint64_t done = past_cache ? direct_read(direct, {run, n, run[0]->offset, total}, file_end) : 0;
    while (done < total) {
        const std::vector<iovec> v = remaining_vectors(run, n, done);
        const ssize_t r = ::preadv(fd, v.data(), static_cast<int>(v.size()), static_cast<off_t>(run[0]->offset + done));
        if (r < 0 && errno == EINTR) continue;
        // An error or the end of the file. What arrived before it still counts for the tasks it
        // covers.
        if (r <= 0) break;
        done += static_cast<std::uint64_t>(r);
    }
    const double ms = keel_gpu_now_ms() - start;
    std::uint64_t at = 0;
    for (std::uint32_t i = 0; i < n; at += run[i]->length, ++i) {
        keel_gpu_stream_expert_read_task& t = *run[i];
        // With two tasks of 100 bytes and done at 150, the first gets 100 and succeeds while the
        // second gets 50 and fails.
        t.bytes_read = done > at ? std::min(done - at, t.length) : 0;
        // This is the time of the whole run, given to each of its tasks, so adding up ms over
        // tasks would count a run several times.
        t.ms = ms;
        t.success = t.bytes_read == t.length;
        if (t.success == 0) {
            std::fprintf(stderr, "keel: Metal streaming expert explicit pread failed offset=%.2f GiB len=%.2f MiB read=%.2f MiB\n",
                         gib(t.offset), static_cast<double>(t.length) / 1048576.0, static_cast<double>(t.bytes_read) / 1048576.0);
        }
    }
}

// A job's tasks in file order, cut into runs of ranges that follow one
// another: experts next to each other in a tensor are read by one call.
struct ReadRuns {
    std::vector<keel_gpu_stream_expert_read_task*> order;
    std::vector<std::uint32_t> begin;  // each run's first place in `order`, then order.size()
    int direct = -1;                   // the O_DIRECT descriptor, or -1
    std::uint64_t file_end = 0;        // the model file's size, where direct reads are taken

    std::uint32_t count() const { return begin.empty() ? 0 : static_cast<std::uint32_t>(begin.size() - 1); }
    void read(std::uint32_t k) const { run_tasks(order.data() + begin[k], begin[k + 1] - begin[k], direct, file_end); }
};

// Tasks given as (offset, length) (300, 100), (100, 100), (200, 100), (500, 50) sort to 100, 200,
// 300, 500; the first three join, so begin is {0, 3, 4} and there are two runs.
ReadRuns runs_of(keel_gpu_stream_expert_read_task* tasks, std::uint32_t count) {
    ReadRuns r;
    for (std::uint32_t i = 0; i < count; ++i) r.order.push_back(&tasks[i]);
    std::stable_sort(r.order.begin(), r.order.end(), [](const auto* a, const auto* b) { return a->offset < b->offset; });
    for (std::uint32_t i = 0; i < count; ++i) {
        const keel_gpu_stream_expert_read_task* prev = i == 0 ? nullptr : r.order[i - 1];
        // Both tasks must be readable before their ends are compared, which also keeps
        // prev->offset + prev->length from overflowing.
        const bool joins = prev != nullptr && readable(*prev) && readable(*r.order[i]) && prev->offset + prev->length == r.order[i]->offset;
        if (!joins) r.begin.push_back(i);
    }
    // The closing bound lets read find the end of the last run. With no tasks it is the only
    // element, and count gives 0.
    r.begin.push_back(count);
    r.direct = direct_fd_for(keel_gpu_model_fd());
    if (r.direct >= 0) r.file_end = file_size(r.direct);
    return r;
}

// KEEL_METAL_STREAMING_EXPERT_PREAD_THREADS: digits only, held to 1..18; else 9.
std::uint32_t thread_setting() {
    const char* raw = base::textOf(base::switches().keel_stream_pread_threads);
    if (raw == nullptr || *raw == '\0') return 9;
    std::uint64_t n = 0;
    for (const char* p = raw; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 9;
        // Held to 1000 at each digit so that a long number cannot overflow. "64" ends as 18, "0"
        // as 1, and "4x" gives 9.
        n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(*p - '0'), 1000);
    }
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, max_threads));
}

// A job is handed over by filling job, next, limit and pending and raising generation under the
// mutex. Workers numbered below limit take part, and each lowers pending once when no runs are
// left. The job is emptied by the last of them, so pending at 0 means that nobody uses the task
// array.
struct ReadPool {
    std::mutex mutex;
    std::condition_variable work, done;
    std::vector<std::thread> threads;
    std::uint32_t size = 0;
    bool running = false;
    bool stop = false;
    std::uint64_t generation = 0;
    ReadRuns job;  // empty between jobs
    std::uint32_t next = 0, limit = 0, pending = 0;
};

ReadPool& pool() {
    // Never deleted: destroying a vector of threads that are still joinable would end the process
    // through std::terminate at exit.
    static auto* p = new ReadPool;
    return *p;
}

// The creator passes in the generation rather than the thread reading it at its start. A worker
// that first runs after a job was posted would otherwise take that job as already seen and never
// lower pending.
void pool_worker(std::uint32_t number, std::uint64_t seen) {
    ReadPool& p = pool();
    std::unique_lock<std::mutex> hold(p.mutex);
    for (;;) {
        p.work.wait(hold, [&] { return p.stop || p.generation != seen; });
        if (p.stop) return;
        seen = p.generation;
        // Workers beyond the limit are not counted in pending, so they must go back to waiting
        // without touching it.
        if (number >= p.limit) continue;
        while (p.next < p.job.count()) {
            // The run is claimed under the lock, then read without it so that the others can read
            // at the same time. The job cannot change meanwhile, because this worker is still
            // counted in pending.
            const std::uint32_t k = p.next++;
            hold.unlock();
            p.job.read(k);
            hold.lock();
        }
        if (--p.pending == 0) {
            p.job = {};
            p.limit = 0;
            p.done.notify_all();
        }
    }
}

// Stops the threads made so far; the caller holds no lock.
void join_pool() {
    ReadPool& p = pool();
    {
        const std::lock_guard<std::mutex> hold(p.mutex);
        p.stop = true;
        ++p.generation;
    }
    p.work.notify_all();
    // Joined without the mutex: a worker has to take it again to leave its wait, so holding it
    // here would deadlock.
    for (std::thread& t : p.threads) t.join();
    const std::lock_guard<std::mutex> hold(p.mutex);
    p.threads.clear();
    p.size = 0;
    p.running = false;
    // Cleared so that a later start_pool can make threads that stay; with stop left set they would
    // return at once.
    p.stop = false;
}

// Makes the pool's threads once; false after its line when one fails.
bool start_pool() {
    ReadPool& p = pool();
    const std::uint32_t size = thread_setting();
    // A single thread gains nothing from the pool, and with the pool switched off the callers fall
    // back to threads of their own.
    if (size < 2 || !base::switches().keel_stream_pread_pool) return false;
    for (std::uint32_t k = 0; k < size; ++k) {
        try {
            p.threads.emplace_back(pool_worker, k, p.generation);
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "keel: Metal streaming expert pread pool thread creation failed: %s\n", e.what());
            // Threads already made are joined so that the pool is empty again, and a later job may
            // try once more from the start.
            join_pool();
            return false;
        }
    }
    p.size = size;
    p.running = true;
    return true;
}

// Returns at once when no job is open. Taking the mutex also makes the task results written by the
// workers visible to the caller.
void wait_pool_job() {
    ReadPool& p = pool();
    std::unique_lock<std::mutex> hold(p.mutex);
    p.done.wait(hold, [&] { return p.pending == 0; });
}

// Reads on threads of the call's own: thread k takes runs k, k + threads, ...
bool run_on_own_threads(const ReadRuns& runs, std::uint32_t threads) {
    std::vector<std::thread> made;
    bool ok = true;
    threads = std::min(threads, runs.count());
    for (std::uint32_t k = 0; k < threads; ++k) {
        try {
            made.emplace_back([&runs, k, threads] {
                for (std::uint32_t i = k; i < runs.count(); i += threads) runs.read(i);
            });
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "keel: Metal streaming expert pread thread creation failed: %s\n", e.what());
            ok = false;
            break;
        }
    }
    // Needed after a failed creation too: the threads already made hold a reference to runs.
    for (std::thread& t : made) t.join();
    return ok;
}

// The one early load.
struct PendingLoad {
    bool active = false;
    const void* map_base = nullptr;
    std::uint64_t map_size = 0;
    std::uint32_t layer = 0, n_expert = 0, n_selected = 0;
    std::uint32_t load_mask = 0;
    // For each missing selection, the index of the first one with the same expert; UINT32_MAX for
    // a selection that was already cached.
    std::array<std::uint32_t, max_selected> first{};
    std::uint64_t gate_bytes = 0, down_bytes = 0;
    std::array<std::uint32_t, max_selected> ids{};
    std::vector<keel_gpu_stream_expert_read> reads;  // the missing experts, in selection order
    std::vector<std::uint32_t> read_selection;       // each read's selection index
    std::vector<keel_gpu_stream_expert_read_task> tasks;
    double start_ms = 0, prepare_ms = 0;
};

PendingLoad pending;

// Keeps the expert ids copied out of a GPU tensor, so that the later step for the same layer can
// take them without reading the tensor again.
struct GlmPrefetch {
    bool valid = false;
    keel_gpu_stream_expert_layer request{};
    std::uint32_t count = 0;
    std::array<std::uint32_t, max_selected> ids{};
};

GlmPrefetch glm_prefetch;

// Tensor offsets are left out of the comparison, because
// keel_gpu_stream_expert_cache_load_selected_missing builds its request with offsets of 0. The ids
// must agree in order as well, since results are handed back by selection index.
bool same_request(const keel_gpu_stream_expert_layer& l, const std::uint32_t* ids, std::uint32_t n) {
    if (!pending.active || pending.map_base != l.map_base || pending.map_size != l.map_size || pending.layer != l.layer ||
        pending.n_expert != l.n_expert || pending.n_selected != n || pending.gate_bytes != l.gate_bytes ||
        pending.down_bytes != l.down_bytes) {
        return false;
    }
    return std::equal(ids, ids + n, pending.ids.begin());
}

// Offsets of expert `id` of a layer; false on overflow.
bool expert_offsets(const keel_gpu_stream_expert_layer& l, std::uint64_t id, keel_gpu_stream_expert_read& r) {
    if (l.gate_bytes != 0 && id > UINT64_MAX / l.gate_bytes) return false;
    if (l.down_bytes != 0 && id > UINT64_MAX / l.down_bytes) return false;
    const std::uint64_t g = id * l.gate_bytes, d = id * l.down_bytes;
    if (g > UINT64_MAX - l.gate_offset || g > UINT64_MAX - l.up_offset || d > UINT64_MAX - l.down_offset) return false;
    r.gate_offset = l.gate_offset + g;
    r.up_offset = l.up_offset + g;
    r.down_offset = l.down_offset + d;
    return true;
}

keel_gpu_stream_expert_entry* install_read(const void* map_base, std::uint64_t map_size, std::uint32_t layer,
                                           std::uint64_t gate_bytes, std::uint64_t down_bytes, keel_gpu_stream_expert_read& r) {
    keel_gpu_stream_expert_entry* e = keel_gpu_stream_expert_cache_install_loaded(
        map_base, map_size, layer, r.expert, r.gate_offset, r.up_offset, r.down_offset, gate_bytes, down_bytes, r.buffers);
    // The entry now holds the storage, so the extra references are dropped here. On failure they
    // stay with the read until its owner releases them.
    if (e != nullptr) r.buffers = {};
    return e;
}

bool tasks_succeeded(const std::vector<keel_gpu_stream_expert_read_task>& tasks) {
    return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.success != 0; });
}

std::uint64_t bytes_read(const std::vector<keel_gpu_stream_expert_read_task>& tasks) {
    std::uint64_t sum = 0;
    for (const auto& t : tasks) sum = keel_sat_add(sum, t.bytes_read);
    return sum;
}

bool streaming() { return keel_gpu_modes().ssd_streaming != 0; }

// The shared preconditions of a layer request; `result` is what a request
// that does not apply gives.
enum class Gate { go, skip, fail };
Gate layer_gate(const keel_gpu_stream_expert_layer* l, const std::uint32_t* ids, std::uint32_t n, std::uint32_t max_n) {
    if (l == nullptr) return Gate::fail;
    if (!streaming() || n == 0 || n > max_n || ids == nullptr || l->map_base == nullptr || l->layer >= keel_stream_layers ||
        l->n_expert == 0 || l->n_expert > keel_stream_experts || l->gate_bytes == 0 || l->down_bytes == 0) {
        return Gate::skip;
    }
    // The size rule may record the first expert size as the cache's own, so it runs after the
    // plain checks have turned bad requests away.
    if (keel_gpu_stream_expert_size_rule(l->gate_bytes, l->down_bytes) == 0 || keel_gpu_modes().stream_cache_budget == 0) return Gate::skip;
    return keel_gpu_init() != 0 ? Gate::go : Gate::fail;
}

}  // namespace

void keel_gpu_stream_expert_readahead(const std::vector<keel_gpu_stream_expert_read>& reads, std::uint64_t gate_bytes,
                                      std::uint64_t down_bytes) {
    const int fd = keel_gpu_model_fd();
    if (!streaming() || base::switches().keel_stream_no_readahead || fd < 0 || reads.empty() || gate_bytes == 0 || down_bytes == 0) return;
    if (direct_fd_for(fd) >= 0) return;  // direct reads pass the page cache by
    const bool timing = keel_gpu_stream_expert_timing_summary_enabled();
    const double start = timing ? keel_gpu_now_ms() : 0;
    std::vector<keel_gpu_stream_readahead_range> ranges;
    for (const keel_gpu_stream_expert_read& r : reads) {
        ranges.push_back({r.gate_offset, gate_bytes});
        ranges.push_back({r.up_offset, gate_bytes});
        ranges.push_back({r.down_offset, down_bytes});
    }
    // Each read gives three ranges, so two experts queue six.
    keel_gpu_stream_readahead_queue(fd, ranges.data(), ranges.size());
    if (timing) {
        keel_gpu_stream_expert_timing& t = keel_gpu_stream_timing();
        t.readahead_calls += ranges.size();
        t.readahead_bytes += reads.size() * (2 * gate_bytes + down_bytes);
        t.readahead += keel_gpu_now_ms() - start;
    }
}

// Two missing experts make 6 tasks and so ask for 6 threads under the default setting of 9. The
// pool may use fewer once tasks have been joined into runs.
std::uint32_t keel_gpu_stream_expert_pread_thread_count(std::uint32_t tasks) {
    return tasks < 2 ? tasks : std::min(thread_setting(), tasks);
}

// A result of 0 means that nothing was taken and the caller must read the tasks another way. After
// 1 the array and its destinations must stay in place until wait_pool_job returns.
int keel_gpu_stream_expert_pread_pool_begin(keel_gpu_stream_expert_read_task* tasks, std::uint32_t count, std::uint32_t threads) {
    if (threads < 2) return 0;
    ReadPool& p = pool();
    if (!p.running && !start_pool()) return 0;
    {
        const std::lock_guard<std::mutex> hold(p.mutex);
        if (p.stop || p.size == 0 || p.pending != 0 || p.job.count() != 0) return 0;
        // This takes the DirectFile lock while the pool lock is held, so no code may take the two
        // in the opposite order.
        p.job = runs_of(tasks, count);
        p.next = 0;
        // Never more workers than runs: 6 tasks joined into 3 runs wake up to 3 workers for the
        // job.
        p.limit = p.pending = std::min({threads, p.size, p.job.count()});
        ++p.generation;
    }
    p.work.notify_all();
    return 1;
}

// Returns with the reading over, whichever way it went. The byte count includes what failed tasks
// brought in, so a caller must go by the result and not by the count.
int keel_gpu_stream_expert_pread_tasks(keel_gpu_stream_expert_read_task* tasks, std::uint32_t count, std::uint64_t* bytes, double* ms) {
    *bytes = 0;
    *ms = 0;
    if (count == 0) return 1;
    const double start = keel_gpu_now_ms();
    const std::uint32_t threads = keel_gpu_stream_expert_pread_thread_count(count);
    bool ok = true;
    if (threads > 1 && keel_gpu_stream_expert_pread_pool_begin(tasks, count, threads) != 0) {
        wait_pool_job();
    } else {
        const ReadRuns runs = runs_of(tasks, count);
        if (threads <= 1) {
            for (std::uint32_t k = 0; k < runs.count(); ++k) runs.read(k);
        } else {
            ok = run_on_own_threads(runs, threads);
        }
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        *bytes = keel_sat_add(*bytes, tasks[i].bytes_read);
        ok = ok && tasks[i].success != 0;
    }
    *ms = keel_gpu_now_ms() - start;
    return ok;
}

void keel_gpu_stream_expert_pread_pool_stop() {
    // The workers are joined before the descriptor is closed below, because their direct reads use
    // it.
    if (pool().running) join_pool();
    keel_gpu_stream_readahead_stop();
    DirectFile& d = direct_file();
    const std::lock_guard<std::mutex> hold(d.mutex);
    close_direct_file(d);
}

void keel_gpu_stream_direct_reads_for_testing(bool on) {
    DirectFile& d = direct_file();
    const std::lock_guard<std::mutex> hold(d.mutex);
    d.wanted = on;
    // Closing also forgets the earlier attempt, so the next load decides anew whether to open the
    // file.
    close_direct_file(d);
}

bool keel_gpu_stream_expert_pread_pool_running() { return pool().running; }

// Gives each read its storage and adds its gate, up and down tasks in that order, so read k has
// tasks 3k to 3k + 2. The tasks hold bare pointers, so the buffers in reads must be kept until the
// reading is over. On failure the buffers of all reads are released and tasks is empty.
bool keel_gpu_stream_prepare_reads(std::uint32_t layer, const std::uint32_t* exclusion_ids, std::uint32_t exclusion_count,
                                   std::uint64_t gate_bytes, std::uint64_t down_bytes, bool batch_reuse,
                                   std::vector<keel_gpu_stream_expert_read>& reads,
                                   std::vector<keel_gpu_stream_expert_read_task>& tasks) {
    const bool timing = keel_gpu_stream_expert_timing_summary_enabled();
    const std::uint32_t budget = keel_gpu_modes().stream_cache_budget;
    // Counts entries as if each prepared read were already installed. With a budget of 10, 9
    // entries and three reads, the first is prepared as below budget and the other two as at
    // budget; testing the cache's own count would treat all three as below.
    std::uint32_t running = keel_gpu_stream_cache().count;
    keel_gpu_stream_expert_buffers reused[8];
    std::uint32_t reused_count = 0;
    // Taking victims' storage in one go is tried only with a full cache and at least two reads.
    // The batch may return fewer buffers than asked for, and the loop below prepares the rest one
    // by one.
    if (batch_reuse && running >= budget && reads.size() >= 2 && 2 * gate_bytes + down_bytes <= batch_reuse_max_expert) {
        const double start = timing ? keel_gpu_now_ms() : 0;
        reused_count = keel_gpu_stream_expert_cache_take_reusable_batch(static_cast<std::uint32_t>(reads.size()), layer, exclusion_ids,
                                                                       exclusion_count, gate_bytes, down_bytes, reused);
        if (timing) keel_gpu_stream_expert_timing_note_prepare_batch_reuse(keel_gpu_now_ms() - start);
    }
    tasks.clear();
    // Queued before the buffers are prepared, so that the kernel can fetch the ranges in the
    // meantime.
    keel_gpu_stream_expert_readahead(reads, gate_bytes, down_bytes);
    for (std::size_t k = 0; k < reads.size(); ++k) {
        keel_gpu_stream_expert_read& r = reads[k];
        bool ok = true;
        if (k < reused_count) {
            r.buffers = reused[k];
        } else {
            const double start = timing ? keel_gpu_now_ms() : 0;
            ok = keel_gpu_stream_expert_cache_prepare_load_buffers(layer, r.expert, layer, exclusion_ids, exclusion_count, gate_bytes,
                                                                  down_bytes, running >= budget, &r.buffers) != 0;
            if (timing) {
                ++keel_gpu_stream_timing().prepare_buffer_calls;
                keel_gpu_stream_timing().prepare_buffer += keel_gpu_now_ms() - start;
            }
        }
        // The reads write through the CPU mapping, so a buffer without one cannot be used. The
        // leading test of ok keeps a failed preparation from reaching the pointers.
        ok = ok && r.buffers.gate->mapped != nullptr && r.buffers.up->mapped != nullptr && r.buffers.down->mapped != nullptr;
        if (!ok) {
            for (keel_gpu_stream_expert_read& any : reads) any.buffers = {};
            tasks.clear();
            return false;
        }
        if (running < budget) ++running;
        const double start = timing ? keel_gpu_now_ms() : 0;
        auto task = [](std::uint64_t offset, std::uint64_t length, const keel_gpu_buffer_ref& b, std::uint64_t in) {
            // The huge page test decides whether direct reads may fill this task's memory in
            // place.
            return keel_gpu_stream_expert_read_task{offset, length, static_cast<std::uint8_t*>(b->mapped) + in,
                                                    gpu::on_huge_pages(*b, in, length), 0, 0, 0};
        };
        tasks.push_back(task(r.gate_offset, gate_bytes, r.buffers.gate, r.buffers.gate_in));
        tasks.push_back(task(r.up_offset, gate_bytes, r.buffers.up, r.buffers.up_in));
        tasks.push_back(task(r.down_offset, down_bytes, r.buffers.down, r.buffers.down_in));
        if (timing) keel_gpu_stream_expert_timing_note_prepare_task(keel_gpu_now_ms() - start);
    }
    return true;
}

// Layer indexes the arrays unchecked and must be below keel_stream_layers.
void keel_gpu_stream_note_reads(std::uint32_t layer, std::uint64_t bytes, double ms) {
    keel_gpu_stream_expert_stats& s = keel_gpu_stream_cache().stats;
    s.miss_pread = keel_sat_add(s.miss_pread, bytes);
    s.pread_ms += ms;
    s.layer_read_bytes[layer] = keel_sat_add(s.layer_read_bytes[layer], bytes);
    s.layer_read_ms[layer] += ms;
}

bool keel_gpu_stream_expert_pending_load_active() { return pending.active; }

// Not to be called while pool workers are still writing to these buffers.
void keel_gpu_stream_expert_pending_load_release_buffers() {
    for (keel_gpu_stream_expert_read& r : pending.reads) r.buffers = {};
}

// Nothing is installed unless the tasks all succeeded. If an install fails partway, the entries
// before it stay in the cache and the result is 0. With null entries the experts are only cached,
// and a later lookup finds them.
int keel_gpu_stream_expert_pending_load_install(keel_gpu_stream_expert_entry** entries, double wall_ms) {
    if (pending.reads.empty()) return 1;
    if (!tasks_succeeded(pending.tasks)) return 0;
    const bool timing = keel_gpu_stream_expert_timing_summary_enabled();
    const double start = timing ? keel_gpu_now_ms() : 0;
    const std::uint64_t bytes = bytes_read(pending.tasks);
    keel_gpu_stream_note_reads(pending.layer, bytes, wall_ms);
    for (std::size_t k = 0; k < pending.reads.size(); ++k) {
        keel_gpu_stream_expert_entry* e =
            install_read(pending.map_base, pending.map_size, pending.layer, pending.gate_bytes, pending.down_bytes, pending.reads[k]);
        if (e == nullptr) return 0;
        if (entries != nullptr) entries[pending.read_selection[k]] = e;
    }
    if (entries != nullptr) {
        // Selections that share an expert get the entry of the first one. With ids {7, 3, 7} and
        // none cached, first is {0, 1, 0}, two experts are read, and entries[2] is copied from
        // entries[0].
        for (std::uint32_t i = 0; i < pending.n_selected; ++i) {
            // Selections outside load_mask were cached when the load began; they are left for the
            // caller to look up.
            if ((pending.load_mask >> i & 1u) == 0 || entries[i] != nullptr) continue;
            const std::uint32_t f = pending.first[i];
            if (f >= pending.n_selected || entries[f] == nullptr) return 0;
            entries[i] = entries[f];
        }
    }
    if (timing) keel_gpu_stream_expert_timing_note_load_detail(pending.prepare_ms, wall_ms, 0, keel_gpu_now_ms() - start);
    if (base::switches().keel_stream_early_load_profile) {
        std::fprintf(stderr, "keel: Metal streaming expert early-load finish layer=%u experts=%u tensors=%u bytes=%.2f GiB wall=%.3f ms\n",
                     pending.layer, static_cast<unsigned>(pending.reads.size()), static_cast<unsigned>(pending.tasks.size()), gib(bytes),
                     wall_ms);
    }
    return 1;
}

int keel_gpu_stream_expert_pending_load_finish(keel_gpu_stream_expert_entry** entries) {
    if (!pending.active) return 1;
    pending.active = false;
    // Without its threads the load cannot be waited for or trusted to be whole, so its storage is
    // dropped and the caller has to read again.
    if (!pool().running) {
        keel_gpu_stream_expert_pending_load_release_buffers();
        return 0;
    }
    wait_pool_job();
    // The time runs from the start of the load to this point, so it includes other work the
    // calling thread did in between.
    const int ok = keel_gpu_stream_expert_pending_load_install(entries, keel_gpu_now_ms() - pending.start_ms);
    keel_gpu_stream_expert_pending_load_release_buffers();
    pending.reads.clear();
    pending.read_selection.clear();
    pending.tasks.clear();
    pending.prepare_ms = 0;
    return ok;
}

void keel_gpu_stream_expert_pending_load_clear() {
    if (pending.active) {
        // An active load is not thrown away: this waits for it and installs what it read.
        keel_gpu_stream_expert_pending_load_finish(nullptr);
    } else {
        keel_gpu_stream_expert_pending_load_release_buffers();
    }
}

int keel_gpu_stream_expert_cache_begin_selected_load(const keel_gpu_stream_expert_layer* l, const std::uint32_t* ids, std::uint32_t n) {
    // A null request is let through to layer_gate, which reports it as a failure even with early
    // loads switched off.
    if (base::switches().keel_stream_no_early_load && l != nullptr) return 1;
    const Gate gate = layer_gate(l, ids, n, max_selected);
    if (gate != Gate::go) return gate == Gate::skip;
    const double begun = keel_gpu_now_ms();
    if (same_request(*l, ids, n)) return 1;
    // Must come before the assignment below, which frees the task array that the workers of an
    // earlier load are still filling.
    keel_gpu_stream_expert_pending_load_clear();
    pending = PendingLoad{};
    pending.map_base = l->map_base;
    pending.map_size = l->map_size;
    pending.layer = l->layer;
    pending.n_expert = l->n_expert;
    pending.n_selected = n;
    pending.gate_bytes = l->gate_bytes;
    pending.down_bytes = l->down_bytes;
    pending.first.fill(UINT32_MAX);
    std::array<keel_gpu_stream_expert_read, max_selected> at{};
    for (std::uint32_t i = 0; i < n; ++i) {
        pending.ids[i] = ids[i];
        // The signed test catches ids from 2^31 up, so 4294967295 is reported as -1.
        if (static_cast<std::int32_t>(ids[i]) < 0 || ids[i] >= l->n_expert) {
            std::fprintf(stderr, "keel: Metal streaming early-load expert id %d is outside 0..%u\n", static_cast<std::int32_t>(ids[i]),
                         l->n_expert - 1);
            return 0;
        }
        at[i].expert = ids[i];
        if (!expert_offsets(*l, ids[i], at[i])) {
            std::fputs("keel: Metal streaming early-load offset overflow\n", stderr);
            return 0;
        }
        const keel_gpu_stream_expert_entry& e = keel_gpu_stream_cache().entries[l->layer][ids[i]];
        if (keel_gpu_stream_expert_cache_entry_matches(&e, l->map_base, l->map_size, at[i].gate_offset, at[i].up_offset, at[i].down_offset,
                                                       l->gate_bytes, l->down_bytes) != 0) {
            continue;
        }
        pending.load_mask |= 1u << i;
        pending.first[i] = i;
        // Only earlier selections that are being loaded count as duplicates; first[j] is copied
        // rather than j, so it names the one that is actually read.
        for (std::uint32_t j = 0; j < i; ++j) {
            if ((pending.load_mask >> j & 1u) != 0 && ids[j] == ids[i]) {
                pending.first[i] = pending.first[j];
                break;
            }
        }
        if (pending.first[i] == i) {
            pending.reads.push_back(at[i]);
            pending.read_selection.push_back(i);
        }
    }
    if (pending.reads.empty()) return 1;
    if (!keel_gpu_stream_prepare_reads(l->layer, ids, n, l->gate_bytes, l->down_bytes, true, pending.reads, pending.tasks)) return 0;
    const auto task_count = static_cast<std::uint32_t>(pending.tasks.size());
    const std::uint32_t threads = keel_gpu_stream_expert_pread_thread_count(task_count);
    pending.start_ms = keel_gpu_now_ms();
    pending.prepare_ms = pending.start_ms - begun;
    // When the pool does not take the job, the load is done here and now. Active stays false in
    // that case, so no later call waits for a job that was never posted.
    if (keel_gpu_stream_expert_pread_pool_begin(pending.tasks.data(), task_count, threads) != 0) {
        pending.active = true;
        if (base::switches().keel_stream_early_load_profile) {
            std::fprintf(stderr, "keel: Metal streaming expert early-load begin layer=%u experts=%u tensors=%u threads=%u\n", l->layer,
                         static_cast<unsigned>(pending.reads.size()), task_count, threads);
        }
        return 1;
    }
    std::uint64_t bytes = 0;
    double wall = 0;
    const bool read = keel_gpu_stream_expert_pread_tasks(pending.tasks.data(), task_count, &bytes, &wall) != 0;
    const int ok = read ? keel_gpu_stream_expert_pending_load_install(nullptr, wall) : 0;
    keel_gpu_stream_expert_pending_load_release_buffers();
    return ok;
}

// On entry, entries holds what the caller already found and mask marks the selections it wants. On
// success each selection in the mask has an entry.
int keel_gpu_stream_expert_cache_load_selected_missing(const void* map_base, std::uint64_t map_size, std::uint32_t layer,
                                                       const std::uint32_t* ids, std::uint32_t n_expert, std::uint32_t n,
                                                       const std::uint64_t* gate_offsets, const std::uint64_t* up_offsets,
                                                       const std::uint64_t* down_offsets, std::uint64_t gate_bytes,
                                                       std::uint64_t down_bytes, std::uint32_t mask,
                                                       keel_gpu_stream_expert_entry** entries) {
    if (n_expert == 0 || n_expert > keel_stream_experts || n == 0 || n > max_selected || layer >= keel_stream_layers || map_base == nullptr ||
        !streaming() || gate_bytes == 0 || down_bytes == 0 || ids == nullptr || entries == nullptr) {
        return 0;
    }
    if (keel_gpu_stream_expert_size_rule(gate_bytes, down_bytes) == 0 || keel_gpu_modes().stream_cache_budget == 0) return 0;
    const bool timing = keel_gpu_stream_expert_timing_summary_enabled();
    const double begun = timing ? keel_gpu_now_ms() : 0;
    // Bits past the selection are cut off: n = 3 keeps the mask 7.
    mask &= (1u << n) - 1;
    if (mask == 0) return 1;
    const keel_gpu_stream_expert_layer request{map_base, map_size, layer, n_expert, 0, 0, 0, gate_bytes, down_bytes};
    if (same_request(request, ids, n)) {
        if (keel_gpu_stream_expert_pending_load_finish(entries) == 0) return 0;
        // The early load filled only what was missing when it began. Selections without an entry
        // go on to be read below.
        for (std::uint32_t i = 0; i < n; ++i) {
            if (entries[i] != nullptr) mask &= ~(1u << i);
        }
        if (mask == 0) return 1;
    } else if (pending.active) {
        // The result is ignored, as this load belongs to another request; it has to end here
        // because the pool takes one job at a time.
        keel_gpu_stream_expert_pending_load_finish(nullptr);
    }
    std::array<std::uint32_t, max_selected> first{};
    std::vector<keel_gpu_stream_expert_read> reads;
    std::vector<std::uint32_t> read_selection;
    for (std::uint32_t i = 0; i < n; ++i) {
        first[i] = i;
        if ((mask >> i & 1u) == 0 || entries[i] != nullptr) continue;
        if (static_cast<std::int32_t>(ids[i]) < 0 || ids[i] >= n_expert) {
            std::fprintf(stderr, "keel: Metal streaming selected missing expert id %d is outside 0..%u\n", static_cast<std::int32_t>(ids[i]),
                         n_expert - 1);
            return 0;
        }
        for (std::uint32_t j = 0; j < i; ++j) {
            // An equal id is shared only if its selection already has an entry or is going to be
            // read; one outside the mask without an entry has nothing to give.
            if (ids[j] == ids[i] && gate_offsets[j] == gate_offsets[i] && up_offsets[j] == up_offsets[i] &&
                down_offsets[j] == down_offsets[i] && (entries[j] != nullptr || (mask >> j & 1u) != 0)) {
                first[i] = first[j];
                break;
            }
        }
        if (first[i] == i) {
            reads.push_back({ids[i], gate_offsets[i], up_offsets[i], down_offsets[i], {}});
            read_selection.push_back(i);
        }
    }
    if (!reads.empty()) {
        std::vector<keel_gpu_stream_expert_read_task> tasks;
        // The ids go along as exclusions, because entries may already point at experts of this
        // selection, and those must not become victims to make room for the others.
        if (!keel_gpu_stream_prepare_reads(layer, ids, n, gate_bytes, down_bytes, true, reads, tasks)) return 0;
        const double prepared = timing ? keel_gpu_now_ms() : 0;
        std::uint64_t bytes = 0;
        double wall = 0;
        if (keel_gpu_stream_expert_pread_tasks(tasks.data(), static_cast<std::uint32_t>(tasks.size()), &bytes, &wall) == 0) return 0;
        keel_gpu_stream_note_reads(layer, bytes, wall);
        if (base::switches().keel_stream_pread_profile) {
            std::fprintf(stderr, "keel: Metal streaming expert parallel pread layer=%u experts=%u tensors=%u threads=%u bytes=%.2f GiB wall=%.3f ms\n",
                         layer, static_cast<unsigned>(reads.size()), static_cast<unsigned>(tasks.size()),
                         keel_gpu_stream_expert_pread_thread_count(static_cast<std::uint32_t>(tasks.size())), gib(bytes), wall);
        }
        const double installing = timing ? keel_gpu_now_ms() : 0;
        for (std::size_t k = 0; k < reads.size(); ++k) {
            keel_gpu_stream_expert_entry* e = install_read(map_base, map_size, layer, gate_bytes, down_bytes, reads[k]);
            if (e == nullptr) return 0;
            entries[read_selection[k]] = e;
        }
        if (timing) {
            keel_gpu_stream_expert_timing_note_load_detail(prepared - begun, wall, 0, keel_gpu_now_ms() - installing);
        }
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        if ((mask >> i & 1u) == 0 || entries[i] != nullptr) continue;
        // Fills the duplicates, whose first selection now has its entry.
        entries[i] = entries[first[i]];
        if (entries[i] == nullptr) return 0;
    }
    return 1;
}

int keel_gpu_glm_stream_expert_cache_begin_selected_load_tensor(const keel_gpu_stream_expert_layer* l, keel_gpu_tensor id_tensor,
                                                                std::uint32_t n) {
    // Dropped before anything can fail, so ids from an earlier step are never taken for this one.
    glm_prefetch.valid = false;
    if (!streaming() || base::switches().keel_glm_stream_no_early_load || l == nullptr || id_tensor == nullptr || n == 0 ||
        n > max_selected) {
        return 1;
    }
    const bool timing = keel_gpu_stream_expert_timing_summary_enabled();
    const double start = keel_gpu_now_ms();
    const bool had_batch = keel_gpu_commands_active() != 0;
    // An open batch is ended before the ids are read and a new one is begun at the end, so the
    // caller carries on with a batch if it came with one.
    if (had_batch && keel_gpu_end_commands() == 0) return 0;
    const double synced = keel_gpu_now_ms();
    std::array<std::uint32_t, max_selected> ids{};
    const bool copied_ids = keel_gpu_tensor_bytes(id_tensor) >= 4ull * n && keel_gpu_tensor_read(id_tensor, 0, ids.data(), 4ull * n) != 0;
    const double copied = keel_gpu_now_ms();
    const int ok = copied_ids ? keel_gpu_stream_expert_cache_begin_selected_load(l, ids.data(), n) : 0;
    // Kept on any success, also when the experts were all cached or the request was skipped,
    // because the ids are still useful to the later step.
    if (ok != 0) glm_prefetch = {true, *l, n, ids};
    if (timing && copied_ids) {
        keel_gpu_stream_expert_timing& t = keel_gpu_stream_timing();
        ++t.selected_calls;
        t.sync += synced - start;
        t.copy += copied - synced;
        t.read += copied - start;
        t.bind += keel_gpu_now_ms() - copied;
    }
    if (had_batch && keel_gpu_begin_commands() == 0) return 0;
    return ok;
}

// The ids can be taken once, and only for the same request. The tensor offsets are compared here,
// unlike in same_request, and a mismatch leaves the kept ids in place.
int keel_gpu_glm_stream_selected_prefetch_take(const keel_gpu_stream_expert_layer* l, std::uint32_t n, std::uint32_t* ids) {
    if (!glm_prefetch.valid || l == nullptr || ids == nullptr) return 0;
    const keel_gpu_stream_expert_layer& r = glm_prefetch.request;
    if (r.map_base != l->map_base || r.map_size != l->map_size || r.layer != l->layer || r.n_expert != l->n_expert ||
        glm_prefetch.count != n || r.gate_offset != l->gate_offset || r.up_offset != l->up_offset || r.down_offset != l->down_offset ||
        r.gate_bytes != l->gate_bytes || r.down_bytes != l->down_bytes) {
        return 0;
    }
    std::copy_n(glm_prefetch.ids.begin(), n, ids);
    glm_prefetch.valid = false;
    return 1;
}
