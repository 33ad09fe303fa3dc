/*
 * Passes read-ahead advice for file ranges to one background thread, so that callers do not wait
 * in the advice calls. Queueing duplicates the descriptor for each range, starts the thread when
 * needed and appends to a bounded queue; the thread takes the whole queue as a batch, advises it
 * with the mutex released and closes the duplicates. The shared state sits in one Adviser guarded
 * by its mutex. Stopping drops what is queued and joins the thread, and a later call starts a new
 * one.
 */
#include "keel/gpu/keel_gpu_stream_readahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "keel/gpu/keel_gpu_stream_testing.h"

namespace {

constexpr std::size_t max_queued = 64;

struct Advice {
    // The duplicates all have different numbers, so the caller's number is kept to tell which
    // ranges belong together.
    int source;  // the caller's descriptor: ranges of one source may join
    int fd;      // the adviser's own duplicate
    std::uint64_t offset, length;
};

// `work` wakes the thread, `settled` those waiting for it to run dry. `busy` covers a batch that
// has left the queue but is not yet advised.
struct Adviser {
    std::mutex mutex;
    std::condition_variable work, settled;
    std::deque<Advice> queue;
    std::thread thread;
    bool running = false, stop = false, busy = false;
    keel_gpu_stream_readahead_totals totals{};
};

// Never destroyed: the thread may still run at exit.
Adviser& adviser() {
    static auto* a = new Adviser;
    return *a;
}

// posix_fadvise WILLNEED in pieces of at most 2^31 - 1 bytes while the offset stays below 2^63.
void advise(const Advice& a) {
    constexpr std::uint64_t piece = 2147483647;
    for (std::uint64_t done = 0; done < a.length && a.offset + done <= static_cast<std::uint64_t>(INT64_MAX);) {
        // A length of 5368709120 goes out as two pieces of 2147483647 and one of 1073741826.
        const std::uint64_t n = std::min(piece, a.length - done);
        ::posix_fadvise(a.fd, static_cast<off_t>(a.offset + done), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
        done += n;
    }
}

// Advises a batch in file order, ranges of one source that touch as one
// call, and closes the duplicates; returns the number of calls.
std::uint64_t advise_batch(std::vector<Advice>& batch) {
    std::sort(batch.begin(), batch.end(), [](const Advice& x, const Advice& y) {
        return x.source != y.source ? x.source < y.source : x.offset < y.offset;
    });
    std::uint64_t calls = 0;
    for (std::size_t i = 0; i < batch.size(); ++calls) {
        Advice run = batch[i];
        std::size_t j = i + 1;
        // Only ranges that meet exactly are joined: 0 to 4096 and 4096 to 8192 make one call,
        // while a gap or an overlap begins another.
        for (; j < batch.size() && batch[j].source == run.source && batch[j].offset == run.offset + run.length; ++j) {
            run.length += batch[j].length;
        }
        advise(run);
        i = j;
    }
    // Closed only after all calls, since a run uses its first range's descriptor.
    for (const Advice& given : batch) ::close(given.fd);
    return calls;
}

// Counts advised ranges and the calls they took; the caller holds the mutex.
void note_given(Adviser& a, const std::vector<Advice>& given, std::uint64_t calls) {
    a.totals.calls += calls;
    for (const Advice& range : given) {
        ++a.totals.ranges;
        a.totals.bytes += range.length;
    }
    // Names the thread that gave the advice, which is the caller's own when no adviser could be
    // made.
    a.totals.thread = std::this_thread::get_id();
}

void adviser_loop() {
    Adviser& a = adviser();
    std::unique_lock<std::mutex> hold(a.mutex);
    for (;;) {
        a.work.wait(hold, [&] { return a.stop || !a.queue.empty(); });
        if (a.stop) return;
        std::vector<Advice> batch(a.queue.begin(), a.queue.end());
        a.queue.clear();
        a.busy = true;
        // Callers can queue more while the system calls run.
        hold.unlock();
        const std::uint64_t calls = advise_batch(batch);
        hold.lock();
        a.busy = false;
        note_given(a, batch, calls);
        // Ranges that arrived meanwhile keep the state unsettled until the next batch is done.
        if (a.queue.empty()) a.settled.notify_all();
    }
}

// Makes the thread once; false when it cannot be made. The caller holds the mutex.
bool start(Adviser& a) {
    if (a.running) return true;
    try {
        // The new thread first waits for the mutex that the caller still holds.
        a.thread = std::thread(adviser_loop);
    } catch (const std::system_error&) {
        return false;
    }
    a.running = true;
    return true;
}

}  // namespace

void keel_gpu_stream_readahead_queue(int fd, const keel_gpu_stream_readahead_range* ranges, std::size_t count) {
    std::vector<Advice> batch;
    for (std::size_t i = 0; i < count; ++i) {
        // With its own duplicate, the advice still works if the caller closes `fd` first. A range
        // whose duplicate fails is skipped.
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own >= 0) batch.push_back({fd, own, ranges[i].offset, ranges[i].length});
    }
    if (batch.empty()) return;
    Adviser& a = adviser();
    std::unique_lock<std::mutex> hold(a.mutex);
    // Without a thread, the caller gives the advice itself, outside the mutex.
    if (!start(a)) {
        hold.unlock();
        const std::uint64_t calls = advise_batch(batch);
        hold.lock();
        note_given(a, batch, calls);
        return;
    }
    for (const Advice& advice : batch) {
        // When full, the oldest advice gives way to the newest: 100 ranges in one call leave the
        // last 64 if the thread takes none meanwhile.
        if (a.queue.size() == max_queued) {
            ::close(a.queue.front().fd);
            a.queue.pop_front();
        }
        a.queue.push_back(advice);
    }
    hold.unlock();
    a.work.notify_one();
}

void keel_gpu_stream_readahead_stop() {
    Adviser& a = adviser();
    {
        const std::lock_guard<std::mutex> hold(a.mutex);
        if (!a.running) return;
        a.stop = true;
        for (const Advice& dropped : a.queue) ::close(dropped.fd);
        a.queue.clear();
    }
    a.work.notify_all();
    // Joined without the mutex, which the thread needs in order to see `stop` and return.
    a.thread.join();
    const std::lock_guard<std::mutex> hold(a.mutex);
    a.running = false;
    a.stop = false;
    a.busy = false;
}

keel_gpu_stream_readahead_totals keel_gpu_stream_readahead_settled_for_testing(std::uint32_t ms) {
    Adviser& a = adviser();
    std::unique_lock<std::mutex> hold(a.mutex);
    // Also returns when the time runs out, so the totals may then lack advice still under way.
    a.settled.wait_for(hold, std::chrono::milliseconds(ms), [&] { return a.queue.empty() && !a.busy; });
    return a.totals;
}
