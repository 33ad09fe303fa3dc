// The DSpark scheduler's pauses: the window's low, slow, break-even and
// draftless tests, the no-draft pauses (cold, short-accept, plain), what a
// skipped preparation's step leaves, and the count switches' defaults.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "keel/gpu/keel_gpu_dspark_prepare.h"
#include "keel/gpu/keel_gpu_dspark_scheduler.h"

namespace dspark_scheduler_test {

using u32 = std::uint32_t;

// One step reported to the scheduler. The two times default to 0, so a note without them gives the
// window neither extra cost nor saved time.
struct Note {
    u32 accepted;
    bool no_draft;
    // Time saved is accepted × decode_ms: 2 accepted at 5 ms save 10 ms, to be weighed against
    // extra_ms.
    double extra_ms = 0.0, decode_ms = 0.0;
};

struct Case {
    const char* name;
    std::vector<Note> notes;
    u32 skip;
    // Changes the default switches before the first note; null keeps the defaults.
    void (*edit)(base::Switches&) = nullptr;
    // Empty leaves confidence0_valid at 0, which is not the same as a low value: a first no-draft
    // step then pauses 3 rather than 7.
    std::optional<float> confidence0 = std::nullopt;  // a valid confidence0 of the last preparation
};

// Runs the notes on a fresh session's records; the skip counter after them.
u32 skipAfter(const Case& c, keel_dspark_scheduler* s) {
    // The lookup finds no variable, so the defaults hold whatever the environment of the test run.
    base::Switches sw = base::readSwitches([](const char*) -> const char* { return nullptr; });
    if (c.edit != nullptr) c.edit(sw);
    base::ScopedSwitches scoped(sw);
    // One draft serves all the notes, so a later pause can replace an earlier one and confidence0
    // stays the same throughout.
    keel_dspark_draft d{};
    if (c.confidence0) {
        d.confidence0 = *c.confidence0;
        d.confidence0_valid = 1;
    }
    for (const Note& n : c.notes) keel_dspark_scheduler_note(s, &d, n.accepted, n.no_draft, n.extra_ms, n.decode_ms);
    return d.skip_count;
}

TEST(DsparkScheduler, PausesFollowTheWindowAndTheNoDraftRules) {
    // Both accept nothing, but only `none` counts as draftless: one `none` pauses at once, while
    // three `miss` steps wait for the window to end.
    const Note miss{0, false}, none{0, true};
    // By default a window ends after four steps. 1 + 0 + 2 + 1 accepted is 1.0 a step and pauses
    // 2; 6 in four steps is 1.5 and passes. Four steps of 30 ms extra cost 120 ms against 4 × 2 ×
    // 5 = 40 ms saved and pause 4; at 5 ms extra, 20 against 40 passes. When a no-draft step also
    // ends the window, the window's pause is the one that stays.
    const Case cases[] = {
        {"1, 0, 2, 1 accepted: a low window", {{1, false}, miss, {2, false}, {1, false}}, 2},
        {"1, 2, 2, 1 accepted: 1.5 a step is enough", {{1, false}, {2, false}, {2, false}, {1, false}}, 0},
        {"three steps do not end the window", {miss, miss, miss}, 0},
        {"two draftless steps of four", {{2, false}, none, {2, false}, none}, 4},
        {"a first no-draft step at confidence0 0.2", {none}, 7, nullptr, 0.2f},
        {"a first no-draft step at confidence0 0.5", {none}, 7, nullptr, 0.5f},
        {"a first no-draft step at confidence0 0.8", {none}, 3, nullptr, 0.8f},
        {"a first no-draft step at a NaN confidence0", {none}, 7, nullptr, NAN},
        {"a first no-draft step without confidence0", {none}, 3},
        {"no draft after accepts of at most 2", {{2, false}, none}, 4, nullptr, 0.2f},
        {"no draft after an accept of 3", {{3, false}, none}, 3, nullptr, 0.2f},
        {"a cold 7 replaced by the window's pause", {miss, miss, miss, none}, 2, nullptr, 0.2f},
        {"a slow window: 30 ms a committed token", {{2, false, 60}, {2, false, 60}, {2, false, 60}, {2, false, 60}}, 4},
        {"a window that does not break even", {{2, false, 30, 5}, {2, false, 30, 5}, {2, false, 30, 5}, {2, false, 30, 5}}, 4},
        {"one that does", {{2, false, 5, 5}, {2, false, 5, 5}, {2, false, 5, 5}, {2, false, 5, 5}}, 0},
        {"break-even tested after two steps", {{2, false, 30, 5}, {2, false, 30, 5}}, 4,
         [](base::Switches& s) { s.keel_dspark_scheduler_break_even_window = "2"; }},
        {"break-even off", {{2, false, 30, 5}, {2, false, 30, 5}, {2, false, 30, 5}, {2, false, 30, 5}}, 0,
         [](base::Switches& s) { s.keel_dspark_scheduler_max_extra_saved_ratio_milli = "0"; }},
        {"an invalid ratio is 1000", {{2, false, 30, 5}, {2, false, 30, 5}, {2, false, 30, 5}, {2, false, 30, 5}}, 4,
         [](base::Switches& s) { s.keel_dspark_scheduler_max_extra_saved_ratio_milli = "x"; }},
        {"a window of 0 is 4", {miss, miss, miss}, 0, [](base::Switches& s) { s.keel_dspark_scheduler_window = "0"; }},
        {"a window of 2", {miss, miss}, 2, [](base::Switches& s) { s.keel_dspark_scheduler_window = "2x"; }},
        {"no-draft pauses off", {none}, 0, [](base::Switches& s) { s.keel_dspark_scheduler_no_draft_skip = "0"; }, 0.2f},
        {"the scheduler off", {none, miss, miss, miss}, 0, [](base::Switches& s) { s.keel_dspark_scheduler = false; }, 0.2f},
        {"a skip of 9 after a low window", {miss, miss, miss, miss}, 9, [](base::Switches& s) { s.keel_dspark_scheduler_skip = "9"; }},
        {"a cold skip of 12", {none}, 12, [](base::Switches& s) { s.keel_dspark_scheduler_cold_low_confidence_skip = "12"; }, 0.2f},
        {"a cold threshold of 0.1", {none}, 3, [](base::Switches& s) { s.keel_dspark_scheduler_cold_low_confidence_milli = "100"; }, 0.2f},
    };
    for (const Case& c : cases) {
        // Zeroed for each case, so no window sums or earlier long accept carry over.
        keel_dspark_scheduler s{};
        EXPECT_EQ(skipAfter(c, &s), c.skip) << c.name;
    }
}

TEST(DsparkScheduler, AStepAfterASkippedPreparationIsNotCounted) {
    base::ScopedSwitches scoped(base::readSwitches([](const char*) -> const char* { return nullptr; }));
    keel_dspark_scheduler s{};
    keel_dspark_draft d{};
    // Marks the step as following a skipped preparation. The note clears the mark and counts
    // nothing; unmarked, this no-draft step would have paused 3.
    d.scheduler_skip = 1;
    keel_dspark_scheduler_note(&s, &d, 0, true, 5.0, 1.0);
    EXPECT_EQ(d.scheduler_skip, 0);
    EXPECT_EQ(s.cycles, 0u);
    EXPECT_EQ(d.skip_count, 0u);
    // The window keeps its sums until it ends, the session its totals.
    keel_dspark_scheduler_note(&s, &d, 3, false, 4.0, 2.0);
    EXPECT_EQ(s.cycles, 1u);
    EXPECT_EQ(s.accepted, 3u);
    EXPECT_EQ(s.extra_ms, 4.0);
    // 3 accepted × 2.0 ms of decode.
    EXPECT_EQ(s.saved_ms, 6.0);
    // An accept of 3 is long; after accepts of at most 2, a no-draft step pauses 4 instead.
    EXPECT_EQ(s.long_accept, 1);
    // Two below the wrap: adding 2 must stop at the largest value, not return to 0.
    s.accepted_total = 0xfffffffeu;
    // Times that are not finite are left out of the sums, since one NaN would spoil every later
    // comparison in the window.
    keel_dspark_scheduler_note(&s, &d, 2, false, NAN, INFINITY);
    EXPECT_EQ(s.accepted_total, 0xffffffffu);
    EXPECT_EQ(s.extra_ms, 4.0);
    EXPECT_EQ(s.saved_ms, 6.0);
}

TEST(DsparkScheduler, CountSwitchesTakeTheirDefaultForUnreadableValues) {
    const struct {
        // Leading digits are enough ("12abc" is 12) and 0 is a value of its own; no digits, or a
        // number past 32 bits, gives the default.
        std::optional<std::string> text;
        u32 tail;
    } cases[] = {{std::nullopt, 10}, {"", 10}, {"x", 10}, {"12abc", 12}, {"0", 0}, {"4294967296", 10}, {"4294967295", 4294967295u}};
    for (const auto& c : cases) {
        base::Switches sw = base::readSwitches([](const char*) -> const char* { return nullptr; });
        sw.keel_dspark_scheduler_tail_min_tokens = c.text;
        sw.keel_dspark_scheduler_cold_low_confidence_milli = c.text;
        base::ScopedSwitches scoped(sw);
        EXPECT_EQ(keel_dspark_scheduler_tail_min_tokens(), c.tail) << c.text.value_or("unset");
        // A tail of 10 stands for "default taken", so no case may spell out "10". The threshold's
        // own default is 0.5; otherwise the text counts thousandths, 12 giving 0.012.
        const float threshold = c.tail == 10 ? 0.5f : static_cast<float>(c.tail) * 0.001f;
        EXPECT_EQ(keel_dspark_scheduler_cold_low_confidence_threshold(), threshold) << c.text.value_or("unset");
    }
    EXPECT_EQ(keel_dspark_scheduler_cold_low_confidence_skip_cycles(), 7u);
}

}  // namespace dspark_scheduler_test
