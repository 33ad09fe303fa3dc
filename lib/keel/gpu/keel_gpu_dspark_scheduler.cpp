/*
 * Turns the outcome of each speculative step into a pause for later drafting.
 * keel_dspark_scheduler_note is the entry: it adds the step to the window's sums, may set a pause
 * at once when the step had no draft, and then judges the window, whose sums restart from zero
 * after a verdict. The sums live in the scheduler struct, while the pause is written to the
 * draft's skip_count. Settings are read again for each counted step, so a changed switch takes
 * effect without a reset.
 */
#include "keel/gpu/keel_gpu_dspark_scheduler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_dspark_prepare.h"

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// A count switch: its leading decimal digits, or `fallback` when unset,
// empty, without digits or past 32 bits.
u32 count(const std::optional<std::string>& text, u32 fallback) {
    if (!text || text->empty()) return fallback;
    u64 value = 0;
    std::size_t i = 0;
    for (; i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9'; ++i) {
        value = value * 10 + static_cast<u64>((*text)[i] - '0');
        // Tested after each digit, so the 64-bit value cannot wrap however long the text is.
        // "12ab" gives 12 and "-5" gives the fallback.
        if (value > 0xffffffffull) return fallback;
    }
    return i == 0 ? fallback : static_cast<u32>(value);
}

struct Settings {
    u32 window, min_avg_milli, max_ms_per_accept_milli, max_extra_saved_ratio_milli, break_even_window;
    u32 skip, slow_skip, no_draft_skip, short_accept_no_draft_skip;
    bool log;
};

// Zero switches a rule off in several of these counts: the no-draft pause, the time-per-token
// test, the cost ratio test and the early end of a window. The window length is different; there 0
// becomes 4, as a length of 0 would end a window at each step.
Settings settings() {
    const base::Switches& s = base::switches();
    Settings r{};
    r.window = count(s.keel_dspark_scheduler_window, 4);
    if (r.window == 0) r.window = 4;
    r.min_avg_milli = count(s.keel_dspark_scheduler_min_avg_milli, 1500);
    r.max_ms_per_accept_milli = count(s.keel_dspark_scheduler_max_ms_per_accept_milli, 28000);
    r.max_extra_saved_ratio_milli = count(s.keel_dspark_scheduler_max_extra_saved_ratio_milli, 1000);
    r.break_even_window = count(s.keel_dspark_scheduler_break_even_window, 0);
    r.skip = count(s.keel_dspark_scheduler_skip, 2);
    r.slow_skip = count(s.keel_dspark_scheduler_slow_skip, 4);
    r.no_draft_skip = count(s.keel_dspark_scheduler_no_draft_skip, 3);
    r.short_accept_no_draft_skip = count(s.keel_dspark_scheduler_short_accept_no_draft_skip, 4);
    r.log = s.keel_dspark_spec_log;
    return r;
}

// NaN fails the comparison, so an unusable time adds nothing instead of spoiling the sums for the
// rest of the window.
bool positiveFinite(double x) { return x > 0.0 && std::isfinite(x); }

// accepted_total and long_accept stay as they are, since noDraftPause judges by the whole session.
void resetWindow(keel_dspark_scheduler& s) {
    s.cycles = 0;
    s.accepted = 0;
    s.no_draft = 0;
    s.extra_ms = 0.0;
    s.saved_ms = 0.0;
}

void countStep(keel_dspark_scheduler& s, u32 accepted, bool no_draft, double extra_ms, double decode_ms) {
    ++s.cycles;
    s.accepted += accepted;
    if (accepted != 0) {
        s.accepted_total = static_cast<u32>(std::min<u64>(u64{s.accepted_total} + accepted, 0xffffffffull));
        if (accepted > 2) s.long_accept = 1;
    }
    if (no_draft) ++s.no_draft;
    if (positiveFinite(extra_ms)) s.extra_ms += extra_ms;
    // Each accepted token counts as one target decode avoided: 3 tokens at 20 ms add 60 ms.
    if (accepted != 0 && positiveFinite(decode_ms)) s.saved_ms += decode_ms * accepted;
}

void noDraftPause(const keel_dspark_scheduler& s, keel_dspark_draft& d, const Settings& k) {
    u32 skip = k.no_draft_skip;
    // The negated comparison makes a NaN score count as low, as does a score equal to the
    // threshold. With the default counts the pause is 7 for a low score while the session has no
    // accepted token, 3 for other steps in that state, 4 once tokens were accepted but no step had
    // more than 2, and 3 after that.
    const bool confidence_low = d.confidence0_valid && !(d.confidence0 > keel_dspark_scheduler_cold_low_confidence_threshold());
    if (s.accepted_total == 0) {
        if (confidence_low) skip = std::max(skip, keel_dspark_scheduler_cold_low_confidence_skip_cycles());
    } else if (!s.long_accept) {
        skip = std::max(skip, k.short_accept_no_draft_skip);
    }
    // The larger value wins, so a longer pause already pending is not cut short.
    d.skip_count = std::max(d.skip_count, skip);
    if (k.log)
        std::fprintf(stderr, "keel: DSpark scheduler no-draft pause skip=%u accepted_total=%u long_accept=%d confidence0=%s%.3f\n",
                     d.skip_count, s.accepted_total, s.long_accept, d.confidence0_valid ? "" : "n/a:", static_cast<double>(d.confidence0));
}

}  // namespace

void keel_dspark_scheduler_note(keel_dspark_scheduler* sch, keel_dspark_draft* d, u32 accepted, bool no_draft, double extra_ms,
                                double decode_ms) {
    if (!base::switches().keel_dspark_scheduler) return;
    if (d->scheduler_skip) {
        d->scheduler_skip = 0;
        return;
    }
    keel_dspark_scheduler& s = *sch;
    const Settings k = settings();
    countStep(s, accepted, no_draft, extra_ms, decode_ms);
    if (no_draft && k.no_draft_skip != 0) noDraftPause(s, *d, k);
    // At the default ratio of 1000 this means extra time above saved time: 50 ms spent against 40
    // ms saved compares 50000 with 40000 and holds.
    const bool break_even = k.max_extra_saved_ratio_milli != 0 && s.accepted != 0 && s.saved_ms > 0.0 &&
                            s.extra_ms * 1000.0 > s.saved_ms * k.max_extra_saved_ratio_milli;
    if (k.break_even_window >= 1 && s.cycles >= k.break_even_window && break_even) {
        d->skip_count = k.slow_skip;
        if (k.log)
            std::fprintf(stderr, "keel: DSpark scheduler break-even pause cycles=%u accepted=%u saved=%.3fms extra=%.3fms skip=%u\n", s.cycles,
                         s.accepted, s.saved_ms, s.extra_ms, d->skip_count);
        resetWindow(s);
        return;
    }
    if (s.cycles < k.window) return;
    // cycles is at least 1 here because countStep has just run. With the defaults, 5 accepted
    // tokens in 4 steps give 1250, below 1500, and so a pause; 2 steps without a draft out of 4
    // also suffice.
    const u64 avg = u64{s.accepted} * 1000 / s.cycles;
    const double per_accept = s.accepted != 0 ? s.extra_ms / s.accepted : 0.0;
    const bool slow = s.accepted != 0 && k.max_ms_per_accept_milli != 0 && per_accept * 1000.0 > k.max_ms_per_accept_milli;
    const bool draftless = 2 * u64{s.no_draft} >= s.cycles;
    const bool low = avg < k.min_avg_milli || draftless;
    if (low || slow || break_even) {
        d->skip_count = k.skip;
        if (draftless || slow || break_even) d->skip_count = std::max(d->skip_count, k.slow_skip);
        if (k.log)
            std::fprintf(stderr,
                         "keel: DSpark scheduler pause cycles=%u accepted=%u avg=%.3f no_draft=%u extra_per_accept=%.3fms saved=%.3fms "
                         "extra=%.3fms skip=%u\n",
                         s.cycles, s.accepted, static_cast<double>(avg) / 1000.0, s.no_draft, per_accept, s.saved_ms, s.extra_ms,
                         d->skip_count);
    }
    resetWindow(s);
}

u32 keel_dspark_scheduler_tail_min_tokens() { return count(base::switches().keel_dspark_scheduler_tail_min_tokens, 10); }

float keel_dspark_scheduler_cold_low_confidence_threshold() {
    return static_cast<float>(count(base::switches().keel_dspark_scheduler_cold_low_confidence_milli, 500)) * 0.001f;
}

u32 keel_dspark_scheduler_cold_low_confidence_skip_cycles() {
    return count(base::switches().keel_dspark_scheduler_cold_low_confidence_skip, 7);
}
