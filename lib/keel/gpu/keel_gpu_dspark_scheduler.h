#pragma once
// When DSpark drafting pays: after every DSpark step the scheduler counts
// the draft tokens the step committed, whether it had a draft, the time the
// draft and its verification cost and the target decode time the committed
// tokens saved. It pauses drafting (a skip counter the draft preparation
// counts down) after a step without a draft, and at the end of a window of
// steps whose acceptance is low, whose time per committed token is high or
// whose cost is not repaid by the time saved (that last test may also end a
// window early). A step whose preparation was skipped is not counted.
//
// The KEEL_DSPARK_SCHEDULER_* counts are read at every use: unset or empty
// gives the default, otherwise the value's leading digits (none, or more
// than 32 bits, also give the default).
#include <cstdint>

struct keel_dspark_draft;

struct keel_dspark_scheduler {
    // The current window.
    std::uint32_t cycles;    // steps counted
    std::uint32_t accepted;  // draft tokens committed
    std::uint32_t no_draft;  // steps without a draft
    double extra_ms;         // drafting and verification time
    double saved_ms;         // target decode time saved
    // The session's life.
    std::uint32_t accepted_total;  // saturating
    std::uint8_t long_accept;      // a step once committed more than 2 draft tokens
};

// One step's outcome. `decode_ms` is the last target decode's time; the
// pause goes into the draft's skip counter, and the draft's scheduler-skip
// flag (a skipped preparation) is cleared instead of counting the step.
// Nothing when KEEL_DSPARK_SCHEDULER is exactly "0". With
// KEEL_DSPARK_SPEC_LOG each pause is logged.
void keel_dspark_scheduler_note(keel_dspark_scheduler* scheduler, keel_dspark_draft* draft, std::uint32_t accepted, bool no_draft,
                                double extra_ms, double decode_ms);

// Speculative steps with fewer tokens left do not draft (default 10).
std::uint32_t keel_dspark_scheduler_tail_min_tokens();
// The raw first-row confidence at or below which the first no-draft pause
// of a session without accepted drafts is the cold one (default 0.5).
float keel_dspark_scheduler_cold_low_confidence_threshold();
// The cold pause (default 7).
std::uint32_t keel_dspark_scheduler_cold_low_confidence_skip_cycles();
