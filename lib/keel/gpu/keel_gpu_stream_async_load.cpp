/*
 * Hands one request at a time from the inference thread to a detached worker and back, through a
 * single slot guarded by the worker's mutex. Start fills the slot and sets `pending`; the worker
 * copies it out, does the slow work unlocked, writes the outcome back and swaps `pending` for
 * `done`; collect takes the outcome and clears `done`. Start refuses while either flag is set, so
 * an outcome can't be overwritten before it is collected.
 */
#include "keel/gpu/keel_gpu_stream_async_load.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "keel/gpu/keel_gpu_commands.h"
#include "keel/gpu/keel_gpu_stream_load.h"

namespace {

// Equals the length of the request's `ids` array, so a count that passes the worker's check can't
// make the tensor read overrun it.
constexpr std::uint32_t max_used = 8;

// A worker's state, never destroyed: its thread lives until the process
// ends. A forked child has none of its parent's threads (and its copies of
// their locks may be held), so a process whose worker was started by
// another makes its own.
struct Worker {
    std::mutex mutex;
    std::condition_variable requested, finished;
    keel_gpu_selected_async_load slot{};
    bool pending = false, done = false;
    pid_t owner = 0;
};
Worker* current = nullptr;  // inference thread only

// The ids once the event is reached, checked against the layer's experts.
bool read_ids(keel_gpu_selected_async_load& r) {
    if (keel_gpu_wait_selected_readback_ready(r.event_value, "selected-id async expert load") == 0) return false;
    if (keel_gpu_tensor_read(r.selected, 0, r.ids, 4ull * r.count) == 0) return false;
    for (std::uint32_t i = 0; i < r.count; ++i) {
        if (r.ids[i] >= r.layer.n_expert) {
            std::fprintf(stderr, "keel: Metal streaming async selected expert id %d is outside 0..%u at layer %u\n",
                         static_cast<std::int32_t>(r.ids[i]), r.layer.n_expert - 1, r.layer.layer);
            return false;
        }
    }
    return true;
}

void run(Worker* state) {
    Worker& w = *state;
    for (;;) {
        // Works on a private copy, so the mutex is free during the event wait and the load.
        keel_gpu_selected_async_load r;
        {
            std::unique_lock lock(w.mutex);
            w.requested.wait(lock, [&] { return w.pending; });
            r = w.slot;
        }
        // A badly shaped request is still accepted by start; it comes back from collect with
        // `ids_valid` and `loaded` both false.
        const bool shaped = r.selected != nullptr && r.layer.map_base != nullptr && r.layer.n_expert >= 1 &&
                            r.layer.n_expert <= keel_stream_experts && r.count >= 1 && r.count <= max_used;
        if (shaped && read_ids(r)) {
            // Set before the load, so the ids remain usable when the load itself fails.
            r.ids_valid = true;
            // Must precede the load: on the registered thread, install gives up on an in-flight
            // entry instead of flushing and waiting.
            keel_gpu_stream_expert_cache_note_service_thread();
            r.loaded = keel_gpu_stream_expert_cache_begin_selected_load(&r.layer, r.ids, r.count) != 0;
        }
        std::lock_guard lock(w.mutex);
        w.slot = r;
        w.pending = false;
        w.done = true;
        w.finished.notify_all();
    }
}

}  // namespace

bool keel_gpu_selected_async_load_start(keel_gpu_selected_async_load* request, keel_gpu_tensor selected,
                                        const keel_gpu_stream_expert_layer& layer, std::uint32_t count, std::uint64_t event_value) {
    if (request == nullptr || selected == nullptr || event_value == 0) return false;
    if (current == nullptr || current->owner != ::getpid()) {
        auto* made = new Worker;
        made->owner = ::getpid();
        try {
            std::thread(run, made).detach();
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "keel: failed to start Metal streaming async selected load worker: %s\n", e.what());
            delete made;
            return false;
        }
        current = made;
    }
    Worker& w = *current;
    std::lock_guard lock(w.mutex);
    if (w.pending || w.done) return false;
    *request = {};
    request->selected = selected;
    request->layer = layer;
    request->event_value = event_value;
    request->count = count;
    // Copied while `started` is still false; only the caller's request is marked as started.
    w.slot = *request;
    w.pending = true;
    w.requested.notify_one();
    request->started = true;
    return true;
}

void keel_gpu_selected_async_load_collect(keel_gpu_selected_async_load* request) {
    if (request == nullptr || !request->started || current == nullptr) return;
    Worker& w = *current;
    std::unique_lock lock(w.mutex);
    w.finished.wait(lock, [&] { return w.done; });
    *request = w.slot;
    w.done = false;
    request->started = false;
}
