#include "keel/gpu/keel_gpu_graph_async_load.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_stream_load.h"

namespace {

using u32 = std::uint32_t;

constexpr auto kCollectWait = std::chrono::seconds(120);

enum class Slot { free, pending, done };

// Lives for the whole process, with its worker (never destroyed, so the
// worker never waits on a destroyed condition at exit).
struct Worker {
    std::mutex mutex;
    std::condition_variable request, answer;
    Slot slot = Slot::free;
    bool abandoned = false;  // the collect gave up: the answer is dropped
    bool running = false;
    pid_t owner = 0;
    keel_gpu_selected_async_load job{};
};

Worker* current = nullptr;  // inference thread only

// A forked child has none of its parent's threads (and its copies of their
// locks may be held), so a process whose worker another process made makes
// its own.
Worker& worker() {
    if (current == nullptr || current->owner != ::getpid()) {
        current = new Worker;
        current->owner = ::getpid();
    }
    return *current;
}

// The worker's part of one request: the ids after the event, then the
// early load.
void serve(keel_gpu_selected_async_load& r) {
    r.ids_valid = false;
    r.loaded = false;
    std::int32_t ids[8] = {};
    if (keel_gpu_wait_selected_readback_ready(r.event_value, "selected-id async expert load") == 0 ||
        keel_gpu_tensor_read(r.selected, 0, ids, 4ull * r.n_used) == 0) {
        return;
    }
    for (u32 i = 0; i < r.n_used; ++i) {
        if (ids[i] < 0 || static_cast<u32>(ids[i]) >= r.layer.n_expert) {
            std::fprintf(stderr, "keel: Metal streaming async selected expert id %d is outside 0..%u at layer %u\n", ids[i],
                         r.layer.n_expert - 1, r.layer.layer);
            return;
        }
        r.ids[i] = static_cast<u32>(ids[i]);
    }
    r.ids_valid = true;
    r.loaded = keel_gpu_stream_expert_cache_begin_selected_load(&r.layer, r.ids, r.n_used) != 0;
}

void worker_main(Worker* state) {
    Worker& w = *state;
    for (;;) {
        keel_gpu_selected_async_load job;
        {
            std::unique_lock lock(w.mutex);
            w.request.wait(lock, [&] { return w.slot == Slot::pending; });
            job = w.job;
        }
        keel_gpu_stream_expert_cache_note_service_thread();
        serve(job);
        {
            std::lock_guard lock(w.mutex);
            w.job = job;
            w.slot = w.abandoned ? Slot::free : Slot::done;
            w.abandoned = false;
        }
        w.answer.notify_all();
    }
}

// Under the lock: makes the worker the first time.
bool ensure_running(Worker& w) {
    if (w.running) return true;
    try {
        std::thread(worker_main, &w).detach();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keel: failed to start Metal streaming async selected load worker: %s\n", e.what());
        return false;
    }
    w.running = true;
    return true;
}

}  // namespace

bool keel_gpu_selected_async_load_start(keel_gpu_selected_async_load* r, keel_gpu_tensor selected, const keel_gpu_stream_expert_layer& layer,
                                        u32 n_used, std::uint64_t event_value) {
    if (r == nullptr) return false;
    r->started = false;
    if (selected == nullptr || event_value == 0 || layer.n_expert == 0 || layer.n_expert > keel_stream_experts || n_used == 0 ||
        n_used > 8) {
        return false;
    }
    Worker& w = worker();
    {
        std::lock_guard lock(w.mutex);
        if (!ensure_running(w) || w.slot != Slot::free) return false;
        *r = keel_gpu_selected_async_load{};
        r->selected = selected;
        r->layer = layer;
        r->n_used = n_used;
        r->event_value = event_value;
        w.job = *r;
        w.slot = Slot::pending;
        r->started = true;
    }
    w.request.notify_one();
    return true;
}

bool keel_gpu_selected_async_load_collect(keel_gpu_selected_async_load* r) {
    if (r == nullptr || !r->started) return false;
    Worker& w = worker();
    r->started = false;
    std::unique_lock lock(w.mutex);
    if (!w.answer.wait_for(lock, kCollectWait, [&] { return w.slot == Slot::done; })) {
        std::fputs("keel: timeout waiting for Metal streaming async selected load\n", stderr);
        w.abandoned = true;
        return false;
    }
    *r = w.job;
    r->started = false;
    w.slot = Slot::free;
    return true;
}
