/*
 * Prints the GPU memory report to standard error from counters kept elsewhere: tensors, model
 * views, the expert cache, modes and scratch sizes. keel_gpu_print_memory_report runs from top to
 * bottom and leaves the streaming figures and the scratch line to helpers. Two file-level
 * snapshots hold the totals of the previous report, which the delta lines subtract. They move
 * forward only when a delta step runs, and keel_gpu_memory_report_reset_snapshots sets them back
 * to zero.
 */
#include "keel/gpu/keel_gpu_memory_report.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/switches.h"
#include "keel/gpu/keel_gpu.h"
#include "keel/gpu/keel_gpu_model_views.h"
#include "keel/gpu/keel_gpu_modes.h"
#include "keel/gpu/keel_gpu_stream_cache.h"
#include "keel/gpu/keel_gpu_tensor.h"
#include "keel/keel_conventions.h"

namespace {

constexpr double gib = 1073741824.0;
constexpr double mib = 1048576.0;

// Per-layer totals as they stood when each layer last had a delta line. The arrays share the index
// of the cache's own per-layer counters, and the zero start makes a first delta equal to the full
// total.
struct LayerSnapshot {
    std::array<std::uint64_t, keel_stream_layers> hits{}, misses{}, evictions{}, read_bytes{};
    std::array<double, keel_stream_layers> read_ms{};
};

keel_gpu_stream_expert_timing timing_snapshot{};
LayerSnapshot layer_snapshot{};

// Average that gives 0 for a zero count, so a report with no calls of some kind prints 0.000 and
// not nan.
double per(double total, std::uint64_t count) { return count == 0 ? 0.0 : total / static_cast<double>(count); }
// Hit share of all lookups: 3 hits and 1 miss give 0.750, and no lookups give 0.
double rate(std::uint64_t hits, std::uint64_t misses) { return hits + misses == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(hits + misses); }
// std::uint64_t may be unsigned long, which does not match %llu in a variadic call, so counters
// pass through this cast.
unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// Decides whether a timing record is worth a line. It looks at call and layer counts only, so a
// record holding nothing but elapsed time or readahead counts as empty.
bool any_calls(const keel_gpu_stream_expert_timing& t) {
    return t.selected_calls != 0 || t.split_layers != 0 || t.load_calls != 0 || t.cache_all_resident != 0 || t.cache_all_missing != 0 ||
           t.cache_mixed != 0;
}

template <typename T>
T minus(T now, T then) {
    // A total smaller than its snapshot means the counter restarted, so the new value is itself
    // the delta. With 100 stored, a reading of 130 gives 30 and a reading of 12 gives 12; a plain
    // unsigned subtraction would wrap.
    return now < then ? now : now - then;
}

// Field-by-field a minus b, where a is the newer record. A field has to be listed here to appear
// in the delta, because d starts without initial values and gets them only from these lines.
keel_gpu_stream_expert_timing difference(const keel_gpu_stream_expert_timing& a, const keel_gpu_stream_expert_timing& b) {
    keel_gpu_stream_expert_timing d;
// The macro writes the field name once for both sides, so a counter can't be subtracted from a
// different one. It is undefined again below to stay local to this function.
#define KEEL_DIFF(field) d.field = minus(a.field, b.field)
    KEEL_DIFF(selected_calls); KEEL_DIFF(read); KEEL_DIFF(sync); KEEL_DIFF(copy); KEEL_DIFF(bind);
    KEEL_DIFF(split_layers); KEEL_DIFF(resident_experts); KEEL_DIFF(missing_experts);
    KEEL_DIFF(resident_submit); KEEL_DIFF(missing_bind); KEEL_DIFF(missing_load); KEEL_DIFF(missing_slot);
    KEEL_DIFF(missing_prune); KEEL_DIFF(missing_addr); KEEL_DIFF(missing_wait);
    KEEL_DIFF(load_calls); KEEL_DIFF(load_prepare); KEEL_DIFF(load_pread); KEEL_DIFF(load_modify); KEEL_DIFF(load_install);
    KEEL_DIFF(prepare_batch_reuse_calls); KEEL_DIFF(prepare_batch_reuse); KEEL_DIFF(prepare_buffer_calls); KEEL_DIFF(prepare_buffer);
    KEEL_DIFF(prepare_task_experts); KEEL_DIFF(prepare_task);
    KEEL_DIFF(reuse_scan_calls); KEEL_DIFF(reuse_scan_entries); KEEL_DIFF(reuse_scan); KEEL_DIFF(reuse_clear);
    KEEL_DIFF(readahead_calls); KEEL_DIFF(readahead_bytes); KEEL_DIFF(readahead);
    KEEL_DIFF(cache_all_resident); KEEL_DIFF(cache_all_missing); KEEL_DIFF(cache_mixed);
    KEEL_DIFF(cache_resident_experts); KEEL_DIFF(cache_missing_experts);
#undef KEEL_DIFF
    return d;
}

// budget x expert bytes in GiB; the value for 2^64 bytes when it does not fit.
double target_gib(std::uint64_t budget, std::uint64_t bytes) {
    if (budget == 0 || bytes == 0) return 0.0;
    // The division tests for overflow without multiplying. With a budget of 3 the largest size let
    // through is 6148914691236517205, whose product is exactly UINT64_MAX; one byte more takes the
    // fixed result.
    if (bytes > UINT64_MAX / budget) return 17179869184.0;
    return static_cast<double>(budget * bytes) / gib;
}

void print_cache_line() {
    const keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    const keel_gpu_stream_expert_stats& s = c.stats;
    const keel_gpu_mode_values& m = keel_gpu_modes();
    // Outside streaming mode the budget counts as 0, which also makes the target print as 0.00 GiB
    // whatever budget is configured.
    const std::uint64_t budget = m.ssd_streaming != 0 ? m.stream_cache_budget : 0;
    std::fprintf(stderr,
                 "keel:   streaming expert cache budget=%llu experts entries=%u expert=%.2f MiB target=%.2f GiB live=%.2f GiB, hits=%llu "
                 "misses=%llu hit_rate=%.3f wraps=%llu evictions=%llu buffer_allocs=%llu buffer_reuses=%llu",
                 ull(budget), c.count, static_cast<double>(m.stream_expert_bytes) / mib, target_gib(budget, m.stream_expert_bytes),
                 static_cast<double>(c.live_bytes) / gib, ull(s.hits), ull(s.misses), rate(s.hits, s.misses), ull(s.wraps), ull(s.evictions),
                 ull(s.buffer_allocs), ull(s.buffer_reuses));
    // The I/O figures extend the same line only if bytes were dropped or read, which is why the
    // newline is written separately at the end. miss_willneed is a constant zero that no counter
    // feeds.
    if (s.evict_dontneed != 0 || s.miss_pread != 0) {
        std::fprintf(stderr, " evict_dontneed=%.2f GiB miss_willneed=%.2f GiB miss_pread=%.2f GiB pread_ms=%.3f",
                     static_cast<double>(s.evict_dontneed) / gib, 0.0, static_cast<double>(s.miss_pread) / gib, s.pread_ms);
    }
    std::fputc('\n', stderr);
}

void print_layer_stats() {
    if (!base::switches().keel_stream_layer_stats) return;
    const keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    const keel_gpu_stream_expert_stats& s = c.stats;
    const keel_gpu_mode_values& m = keel_gpu_modes();
    // The same slot figure is shown for every layer: keel_stream_experts while streaming with a
    // non-zero budget, otherwise 0.
    const unsigned slots = m.stream_cache_budget != 0 && m.ssd_streaming != 0 ? keel_stream_experts : 0;
    std::fputs("keel:   streaming expert cache per-layer stats:\n", stderr);
    for (std::uint32_t l = 0; l < keel_stream_layers; ++l) {
        // A layer is left out only if it has no activity and holds nothing. One with cached
        // experts but no lookups still gets a line.
        if (s.layer_hits[l] == 0 && s.layer_misses[l] == 0 && s.layer_evictions[l] == 0 && s.layer_read_bytes[l] == 0 && c.layer_count[l] == 0)
            continue;
        std::fprintf(stderr, "keel:     layer=%u layer_slots=%u cached=%u hits=%llu misses=%llu hit_rate=%.3f evictions=%llu miss_pread=%.2f GiB pread_ms=%.3f\n",
                     l, slots, c.layer_count[l], ull(s.layer_hits[l]), ull(s.layer_misses[l]), rate(s.layer_hits[l], s.layer_misses[l]),
                     ull(s.layer_evictions[l]), static_cast<double>(s.layer_read_bytes[l]) / gib, s.layer_read_ms[l]);
    }
    // The delta part sits behind both switches, since the first one has already returned above.
    // While it is off the snapshot stays put, so the next delta covers everything since the last
    // one printed or the last reset.
    if (!base::switches().keel_stream_layer_stats_delta) return;
    std::fputs("keel:   streaming expert cache per-layer delta:\n", stderr);
    LayerSnapshot& p = layer_snapshot;
    for (std::uint32_t l = 0; l < keel_stream_layers; ++l) {
        // Read time is not compared. If only the time moved, no line appears and the snapshot
        // keeps its old value, so that time shows up in the layer's next delta.
        if (s.layer_hits[l] == p.hits[l] && s.layer_misses[l] == p.misses[l] && s.layer_evictions[l] == p.evictions[l] &&
            s.layer_read_bytes[l] == p.read_bytes[l])
            continue;
        // Hits and misses are subtracted first because the delta's hit rate has to come from the
        // differences. Going from 90 hits and 10 misses to 95 and 15 prints 0.500 for the
        // interval, not the overall 0.864.
        const std::uint64_t hits = minus(s.layer_hits[l], p.hits[l]);
        const std::uint64_t misses = minus(s.layer_misses[l], p.misses[l]);
        std::fprintf(stderr, "keel:     layer=%u cached=%u hits=%llu misses=%llu hit_rate=%.3f evictions=%llu miss_pread=%.2f GiB pread_ms=%.3f\n", l,
                     c.layer_count[l], ull(hits), ull(misses), rate(hits, misses), ull(minus(s.layer_evictions[l], p.evictions[l])),
                     static_cast<double>(minus(s.layer_read_bytes[l], p.read_bytes[l])) / gib, minus(s.layer_read_ms[l], p.read_ms[l]));
        // The snapshot moves only after the line is printed; updating it earlier would turn each
        // difference into zero.
        p.hits[l] = s.layer_hits[l];
        p.misses[l] = s.layer_misses[l];
        p.evictions[l] = s.layer_evictions[l];
        p.read_bytes[l] = s.layer_read_bytes[l];
        p.read_ms[l] = s.layer_read_ms[l];
    }
}

void print_streaming_block() {
    const keel_gpu_stream_expert_cache& c = keel_gpu_stream_cache();
    // With no lookups and no live bytes the cache has not been used, so a run without streaming
    // prints none of this block.
    if (c.stats.hits == 0 && c.stats.misses == 0 && c.live_bytes == 0) return;
    print_cache_line();
    const keel_gpu_stream_expert_timing& t = keel_gpu_stream_timing();
    if (keel_gpu_stream_expert_timing_summary_enabled() && any_calls(t)) {
        keel_gpu_stream_expert_timing_print("total", t);
        // The delta must be taken before the snapshot is overwritten. With 120 selected calls now
        // and 100 at the last report it shows 20, and if nothing was counted in between the print
        // function writes no line.
        keel_gpu_stream_expert_timing_print("delta", difference(t, timing_snapshot));
        timing_snapshot = t;
    }
    print_layer_stats();
}

void print_scratch_line() {
    const keel_gpu_scratch_bytes& s = keel_gpu_scratch_sizes();
    // Has to list the same members as the breakdown printed below, or the total stops matching its
    // parts. The ring figure is a constant zero and so has no term here.
    const std::uint64_t total = s.flash_mask + s.pad + s.tmp + s.blk + s.kv + s.compressor + s.router + s.indexer + s.moe + s.f16 + s.raw_store;
    auto m = [](std::uint64_t b) { return static_cast<double>(b) / mib; };
    std::fprintf(stderr,
                 "keel:   scratch %.2f MiB (flash mask %.2f, pad %.2f, tmp %.2f, blk %.2f, ring %.2f, kv %.2f, compressor %.2f, router %.2f, indexer "
                 "%.2f, moe %.2f, f16 %.2f, raw-store %.2f)\n",
                 m(total), m(s.flash_mask), m(s.pad), m(s.tmp), m(s.blk), 0.0, m(s.kv), m(s.compressor), m(s.router), m(s.indexer), m(s.moe),
                 m(s.f16), m(s.raw_store));
}

}  // namespace

// The one shared record of scratch sizes, zeroed on first use. It is returned by mutable
// reference, so callers write their sizes straight into it and print_scratch_line reads them back.
keel_gpu_scratch_bytes& keel_gpu_scratch_sizes() {
    static keel_gpu_scratch_bytes sizes{};
    return sizes;
}

// Belongs with a reset of the counters themselves. With a stale snapshot of 100, a counter that
// restarted and reached 130 would print a delta of 30 instead of 130, because minus only notices a
// restart while the value is below the snapshot.
void keel_gpu_memory_report_reset_snapshots() {
    timing_snapshot = {};
    layer_snapshot = {};
}

void keel_gpu_stream_expert_timing_print(const char* name, const keel_gpu_stream_expert_timing& t) {
    if (!any_calls(t)) return;
    // Divisor for the two cache averages: the sum of the three outcome counts. With 6 all
    // resident, 1 all missing and 3 mixed it is 10, so 25 missing experts print as 2.50.
    const std::uint64_t classed = t.cache_all_resident + t.cache_all_missing + t.cache_mixed;
    // Arguments follow the format by position, so a new figure needs its text and its value
    // inserted at the same place. Each average is divided by the count of its own group: selected
    // calls, split layers, load calls, or the step's own counter.
    std::fprintf(
        stderr,
        "keel:   streaming expert timing %s selected_calls=%llu read_avg=%.3f ms sync_avg=%.3f ms copy_avg=%.3f ms bind_avg=%.3f ms read_total=%.3f "
        "ms sync_total=%.3f ms copy_total=%.3f ms bind_total=%.3f ms split_layers=%llu resident_experts_avg=%.2f missing_experts_avg=%.2f "
        "resident_submit_avg=%.3f ms missing_bind_avg=%.3f ms resident_submit_total=%.3f ms missing_bind_total=%.3f ms missing_load_avg=%.3f ms "
        "missing_slot_avg=%.3f ms missing_prune_avg=%.3f ms missing_addr_avg=%.3f ms missing_wait_avg=%.3f ms missing_wait_total=%.3f ms "
        "load_calls=%llu load_prepare_avg=%.3f ms load_pread_avg=%.3f ms load_modify_avg=%.3f ms load_install_avg=%.3f ms "
        "prepare_batch_reuse_calls=%llu prepare_batch_reuse_avg=%.3f ms prepare_batch_reuse_total=%.3f ms prepare_buffer_calls=%llu "
        "prepare_buffer_avg=%.3f ms prepare_buffer_total=%.3f ms prepare_task_experts=%llu prepare_task_avg=%.3f ms prepare_task_total=%.3f ms "
        "reuse_scan_calls=%llu reuse_scan_entries_avg=%.1f reuse_scan_avg=%.3f ms reuse_scan_total=%.3f ms reuse_clear_total=%.3f ms "
        "readahead_calls=%llu readahead_avg=%.3f ms readahead_total=%.3f ms readahead_gib=%.2f cache_all_resident=%llu cache_all_missing=%llu "
        "cache_mixed=%llu cache_resident_avg=%.2f cache_missing_avg=%.2f\n",
        name != nullptr ? name : "total", ull(t.selected_calls), per(t.read, t.selected_calls), per(t.sync, t.selected_calls),
        per(t.copy, t.selected_calls), per(t.bind, t.selected_calls), t.read, t.sync, t.copy, t.bind, ull(t.split_layers),
        per(static_cast<double>(t.resident_experts), t.split_layers), per(static_cast<double>(t.missing_experts), t.split_layers),
        per(t.resident_submit, t.split_layers), per(t.missing_bind, t.split_layers), t.resident_submit, t.missing_bind,
        per(t.missing_load, t.split_layers), per(t.missing_slot, t.split_layers), per(t.missing_prune, t.split_layers),
        per(t.missing_addr, t.split_layers), per(t.missing_wait, t.split_layers), t.missing_wait, ull(t.load_calls),
        per(t.load_prepare, t.load_calls), per(t.load_pread, t.load_calls), per(t.load_modify, t.load_calls), per(t.load_install, t.load_calls),
        ull(t.prepare_batch_reuse_calls), per(t.prepare_batch_reuse, t.prepare_batch_reuse_calls), t.prepare_batch_reuse,
        ull(t.prepare_buffer_calls), per(t.prepare_buffer, t.prepare_buffer_calls), t.prepare_buffer, ull(t.prepare_task_experts),
        per(t.prepare_task, t.prepare_task_experts), t.prepare_task, ull(t.reuse_scan_calls),
        per(static_cast<double>(t.reuse_scan_entries), t.reuse_scan_calls), per(t.reuse_scan, t.reuse_scan_calls), t.reuse_scan, t.reuse_clear,
        ull(t.readahead_calls), per(t.readahead, t.readahead_calls), t.readahead, static_cast<double>(t.readahead_bytes) / gib,
        ull(t.cache_all_resident), ull(t.cache_all_missing), ull(t.cache_mixed), per(static_cast<double>(t.cache_resident_experts), classed),
        per(static_cast<double>(t.cache_missing_experts), classed));
}

void keel_gpu_print_memory_report(const char* label) {
    // Colour codes are used only on a terminal; otherwise the three strings are empty and
    // redirected output holds plain text.
    const bool tty = keel_log_is_tty(stderr);
    const char* green = tty ? "\033[32m" : "";
    const char* bold = tty ? "\033[1;32m" : "";
    const char* reset = tty ? "\033[0m" : "";
    const keel_gpu_tensor_stats tensors = keel_gpu_tensor_stats_read();
    const std::uint64_t experts = keel_gpu_stream_cache().live_bytes;
    // The sum stops at UINT64_MAX instead of wrapping to a small figure.
    const std::uint64_t sum = tensors.live_bytes > UINT64_MAX - experts ? UINT64_MAX : tensors.live_bytes + experts;
    const bool labelled = label != nullptr && *label != '\0';
    // The heading ends with a reset because bold covers just the total. Green is therefore
    // switched on again below for the remaining lines.
    std::fprintf(stderr, "%skeel: Metal memory%s%s: runtime %.2f GiB + streaming experts %.2f GiB = %s%.2f GiB tracked live%s\n", green,
                 labelled ? " " : "", labelled ? label : "", static_cast<double>(tensors.live_bytes) / gib, static_cast<double>(experts) / gib, bold,
                 static_cast<double>(sum) / gib, reset);
    if (tty) std::fputs(green, stderr);
    std::fprintf(stderr, "keel:   runtime tensors live %.2f MiB peak %.2f MiB\n", static_cast<double>(tensors.live_bytes) / mib,
                 static_cast<double>(tensors.peak_bytes) / mib);
    // The task footprint line is left out: Linux has no task VM query.
    const keel_gpu_model_view_stats views = keel_gpu_model_view_stats_read();
    std::fprintf(stderr, "keel:   mmap model wrapper spans %llu buffers %.2f GiB total, %.2f GiB max (not copied)\n", ull(views.views),
                 static_cast<double>(views.view_bytes) / gib, static_cast<double>(views.largest_view) / gib);
    // The exact view cache is mentioned only while it holds entries, so evictions from a cache
    // that is now empty are not shown.
    if (views.exact_entries != 0) {
        const std::uint64_t limit = keel_gpu_exact_view_cache_limit_bytes();
        // A limit of 0 means no limit, so the wording changes instead of printing a ceiling of
        // 0.00 GiB.
        if (limit != 0) {
            std::fprintf(stderr, "keel:   exact model view cache %lu buffers %.2f GiB / %.2f GiB, %llu evictions (not copied)\n",
                         static_cast<unsigned long>(views.exact_entries), static_cast<double>(views.exact_bytes) / gib,
                         static_cast<double>(limit) / gib, ull(views.exact_evictions));
        } else {
            std::fprintf(stderr, "keel:   exact model view cache %lu buffers %.2f GiB unlimited, %llu evictions (not copied)\n",
                         static_cast<unsigned long>(views.exact_entries), static_cast<double>(views.exact_bytes) / gib, ull(views.exact_evictions));
        }
    }
    print_streaming_block();
    const keel_gpu_mode_values& m = keel_gpu_modes();
    // Streaming is tested first, so with both settings active the line says ssd-streaming and not
    // disabled.
    const char* residency = m.ssd_streaming != 0 ? " (ssd-streaming)" : base::switches().keel_gpu_no_residency ? " (disabled)" : "";
    std::fprintf(stderr, "keel:   model residency requests %llu%s\n", ull(views.resident_views), residency);
    // Vulkan has no Metal 4 runtime, queue or tensor API.
    const char* name = keel_gpu_device_name();
    // Only the device name varies here, and an empty one prints as (unknown). The name is read
    // through its pointer, so it must not be null.
    std::fprintf(stderr, "keel:   device %s, Metal 4 runtime %s, family %s, MTL4 queue %s, tensor API %s, M5 neural accelerators %s\n",
                 *name != '\0' ? name : "(unknown)", "no", "no", "no", "disabled", "not detected");
    std::fprintf(stderr, "keel:   accelerated Metal path %s%s\n", "disabled", m.quality_mode != 0 ? " by --quality" : " (tensor API unavailable)");
    print_scratch_line();
    // Closes the green opened after the heading. A return added anywhere above would leave the
    // terminal coloured.
    if (tty) std::fputs(reset, stderr);
}
