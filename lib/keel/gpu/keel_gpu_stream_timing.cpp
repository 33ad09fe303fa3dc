/*
 * Accumulates counts and millisecond sums for expert streaming in one process-wide record. Each
 * note function first checks the summary switches and returns without touching the record when
 * they are off; otherwise it adds its arguments to the totals. The functions measure nothing
 * themselves: callers pass durations in, and keel_gpu_now_ms supplies a clock to take them from.
 */
#include "keel/gpu/keel_gpu_stream_timing.h"

#include <bit>
#include <chrono>

#include "base/switches.h"

bool keel_gpu_stream_expert_timing_summary_enabled() {
    const base::Switches& s = base::switches();
    // The disabling switch wins over both enabling ones, so setting all three yields false.
    return (s.keel_stream_timing_summary || s.keel_stream_profile_summary) && !s.keel_stream_no_timing_summary;
}

keel_gpu_stream_expert_timing& keel_gpu_stream_timing() {
    // Zeroed on first use and then kept for the life of the process; callers get a reference, so
    // whatever they write is seen by every later caller.
    static keel_gpu_stream_expert_timing totals{};
    return totals;
}

double keel_gpu_now_ms() {
    // The steady clock's epoch is unspecified, so only the difference of two readings means
    // anything; changes to the system time do not disturb it.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void keel_gpu_stream_expert_timing_note_selected(double sync, double copy, double bind) {
    if (!keel_gpu_stream_expert_timing_summary_enabled()) return;
    keel_gpu_stream_expert_timing& t = keel_gpu_stream_timing();
    ++t.selected_calls;
    // read already contains sync and copy, so adding the three together would count that time
    // twice.
    t.read += sync + copy;
    t.sync += sync;
    t.copy += copy;
    t.bind += bind;
}

void keel_gpu_stream_expert_timing_note_split(std::uint32_t resident_mask, std::uint32_t missing_mask, double submit, double bind) {
    if (!keel_gpu_stream_expert_timing_summary_enabled()) return;
    keel_gpu_stream_expert_timing& t = keel_gpu_stream_timing();
    ++t.split_layers;
    // Each set bit stands for one expert: a mask of 0b101100 adds 3.
    t.resident_experts += static_cast<std::uint64_t>(std::popcount(resident_mask));
    t.missing_experts += static_cast<std::uint64_t>(std::popcount(missing_mask));
    t.resident_submit += submit;
    t.missing_bind += bind;
}

// Adds durations only; the number of split layers is counted by
// keel_gpu_stream_expert_timing_note_split.
void keel_gpu_stream_expert_timing_note_split_missing_detail(double load, double slot, double prune, double addr, double wait) {
    if (!keel_gpu_stream_expert_timing_summary_enabled()) return;
    keel_gpu_stream_expert_timing& t = keel_gpu_stream_timing();
    t.missing_load += load;
    t.missing_slot += slot;
    t.missing_prune += prune;
    t.missing_addr += addr;
    t.missing_wait += wait;
}

void keel_gpu_stream_expert_timing_note_cache_class(std::uint32_t resident_mask, std::uint32_t missing_mask) {
    if (!keel_gpu_stream_expert_timing_summary_enabled()) return;
    keel_gpu_stream_expert_timing& t = keel_gpu_stream_timing();
    // Tested first, so a call with both masks zero counts as all resident; exactly one of the
    // three class counters grows per call.
    if (missing_mask == 0) {
        ++t.cache_all_resident;
    } else if (resident_mask != 0) {
        ++t.cache_mixed;
    } else {
        ++t.cache_all_missing;
    }
    t.cache_resident_experts += static_cast<std::uint64_t>(std::popcount(resident_mask));
    t.cache_missing_experts += static_cast<std::uint64_t>(std::popcount(missing_mask));
}

void keel_gpu_stream_expert_timing_note_load_detail(double prepare, double read, double modify, double install) {
    if (!keel_gpu_stream_expert_timing_summary_enabled()) return;
    keel_gpu_stream_expert_timing& t = keel_gpu_stream_timing();
    ++t.load_calls;
    t.load_prepare += prepare;
    t.load_pread += read;
    t.load_modify += modify;
    t.load_install += install;
}

void keel_gpu_stream_expert_timing_note_prepare_batch_reuse(double ms) {
    if (!keel_gpu_stream_expert_timing_summary_enabled()) return;
    ++keel_gpu_stream_timing().prepare_batch_reuse_calls;
    keel_gpu_stream_timing().prepare_batch_reuse += ms;
}

// Counts one expert per call, so a caller handling several has to call once for each.
void keel_gpu_stream_expert_timing_note_prepare_task(double ms) {
    if (!keel_gpu_stream_expert_timing_summary_enabled()) return;
    ++keel_gpu_stream_timing().prepare_task_experts;
    keel_gpu_stream_timing().prepare_task += ms;
}

