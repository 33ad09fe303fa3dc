/*
 * Accumulates timings in one process-wide record and prints them when the process ends. Each note
 * call leaves at once when the profile is off; otherwise it makes sure the exit report is
 * registered, then adds its parts to the road's own fields and their sum to that road's total. The
 * report reads the same record and can also be printed directly.
 */
#include "keel/gpu/keel_gpu_glm_stream_profile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/switches.h"

namespace {

// Stays false when atexit refuses the handler, so the next sample tries again. Both roads share
// it, so the report is registered once even when both are used.
bool registered = false;

// The divisor is at least 1, so a road without calls averages 0 instead of dividing by zero; 12 ms
// over 4 calls gives 3 ms.
double average(double total, std::uint64_t calls) { return total / static_cast<double>(std::max<std::uint64_t>(calls, 1)); }

void print_at_exit() { keel_gpu_glm_stream_profile_print(); }

}  // namespace

bool keel_gpu_glm_stream_profile_enabled() { return base::switches().keel_glm_streaming_async_profile; }

keel_gpu_glm_stream_profile& keel_gpu_glm_stream_profile_totals() {
    // Starts zeroed on first use. The record holds only plain numbers and has no destructor to
    // run, so the exit handler can still read it.
    static keel_gpu_glm_stream_profile totals{};
    return totals;
}

void keel_gpu_glm_stream_profile_note_async(double signal_start, double flush_router, double shared, double flush_shared, double finish,
                                            double routed, double post) {
    if (!keel_gpu_glm_stream_profile_enabled()) return;
    if (!registered) registered = std::atexit(print_at_exit) == 0;
    keel_gpu_glm_stream_profile& t = keel_gpu_glm_stream_profile_totals();
    ++t.async_calls;
    t.signal_start += signal_start;
    t.flush_router += flush_router;
    t.async_shared += shared;
    t.flush_shared += flush_shared;
    t.finish += finish;
    t.async_routed += routed;
    t.async_post += post;
    // The total is the sum of the parts, not a separate measurement. A part added to this call
    // must be added here as well, or the average leaves it out.
    t.async_total += signal_start + flush_router + shared + flush_shared + finish + routed + post;
}

void keel_gpu_glm_stream_profile_note_sync(double early_load, double shared, double routed, double post) {
    if (!keel_gpu_glm_stream_profile_enabled()) return;
    if (!registered) registered = std::atexit(print_at_exit) == 0;
    keel_gpu_glm_stream_profile& t = keel_gpu_glm_stream_profile_totals();
    ++t.sync_calls;
    t.early_load += early_load;
    t.sync_shared += shared;
    t.sync_routed += routed;
    t.sync_post += post;
    t.sync_total += early_load + shared + routed + post;
}

void keel_gpu_glm_stream_profile_print() {
    const keel_gpu_glm_stream_profile& t = keel_gpu_glm_stream_profile_totals();
    // One road with calls is enough to print both lines; the unused road then shows zeros.
    if (t.async_calls == 0 && t.sync_calls == 0) return;
    std::fprintf(stderr,
                 "keel: GLM streaming async profile async_calls=%llu total=%.3f ms avg=%.3f ms signal_start=%.3f ms flush_router=%.3f ms "
                 "shared=%.3f ms flush_shared=%.3f ms finish=%.3f ms routed=%.3f ms post=%.3f ms\n",
                 static_cast<unsigned long long>(t.async_calls), t.async_total, average(t.async_total, t.async_calls), t.signal_start,
                 t.flush_router, t.async_shared, t.flush_shared, t.finish, t.async_routed, t.async_post);
    std::fprintf(stderr,
                 "keel: GLM streaming sync profile calls=%llu total=%.3f ms avg=%.3f ms early_load=%.3f ms shared=%.3f ms routed=%.3f ms "
                 "post=%.3f ms\n",
                 static_cast<unsigned long long>(t.sync_calls), t.sync_total, average(t.sync_total, t.sync_calls), t.early_load, t.sync_shared,
                 t.sync_routed, t.sync_post);
}
