/*
 * Turns a noise level into the distinct diffusion times of one transformer evaluation and a
 * modulation row for each run of sequence rows. buildTimestepPlan gathers the times, sorts them,
 * then walks the segments and stores each one's time as an index, so the list must be final before
 * the first group is pushed. collectScheduleTs runs the same builder over a whole schedule to list
 * the times for a table, and rebasePlan swaps a plan's own indices for positions in that table.
 * Times are matched as exact doubles, so both sides must come from the same arithmetic.
 */
#include "video/minimax_h3_plan.h"

#include <algorithm>

#include "flow_match/flow_match_schedule.h"

namespace minimax_h3 {

namespace {

// The visual value matches the 0.999 latent to 0.001 noise mix that visualRows gives its
// conditioning rows, so the two have to change together.
constexpr double kCleanVisualTime = 0.999, kCleanAudioTime = 1.0;

double undoShift(double sigma, double videoShift) { return sigma / (videoShift + (1.0 - videoShift) * sigma); }

// A time appended to the plan's list unless it is there already.
void addTime(StepInput& plan, double t) {
    const auto used = plan.times();
    // ts has four slots and buildTimestepPlan adds at most four times, so the write stays in
    // bounds; a fifth kind of time needs a larger array.
    if (std::find(used.begin(), used.end(), t) == used.end()) plan.ts[plan.count++] = t;
}

// Returns count when t is absent, so look up only times that were added before.
std::uint32_t indexOf(const StepInput& plan, double t) {
    const auto used = plan.times();
    return static_cast<std::uint32_t>(std::find(used.begin(), used.end(), t) - used.begin());
}

// The prompt segment: one group when the text flags do not cover it, else
// one group per run of equal flags (1 text, 0 vision-tower rows).
void promptGroups(StepInput& plan, const Segment& s, std::span<const std::uint8_t> flags, std::uint32_t j) {
    // Empty flags land here too, which makes a prompt without vision rows a single text group.
    if (flags.size() != s.end - s.start) {
        plan.groups.push_back({s.start, s.end, 3 * j + kTextGroup});
        return;
    }
    for (std::size_t a = 0; a < flags.size();) {
        std::size_t b = a;
        while (b < flags.size() && flags[b] == flags[a]) ++b;
        const std::uint32_t g = flags[a] == 1 ? kTextGroup : kVisualGroup;
        plan.groups.push_back({s.start + static_cast<std::uint32_t>(a), s.start + static_cast<std::uint32_t>(b),
                               3 * j + g});
        a = b;
    }
}

}  // namespace

std::vector<double> noiseSchedule(std::uint32_t steps, std::uint32_t refinerSteps, double videoShift) {
    return flow_match::shiftedSigmas<double>(steps + refinerSteps, videoShift);
}

double audioSigma(double sigma, double videoShift, double audioShift) {
    const double u = undoShift(sigma, videoShift);
    // At shifts 12 and 3, level 0.5 gives u = 1/13 and an audio level of 0.2: audio is already
    // cleaner than video at the same step.
    return audioShift * u / ((audioShift - 1.0) * u + 1.0);
}

double audioSigmaSlope(double sigma, double videoShift, double audioShift) {
    const double u = undoShift(sigma, videoShift);
    const double a = (videoShift - 1.0) * u + 1.0, b = (audioShift - 1.0) * u + 1.0;
    return audioShift * a * a / (videoShift * b * b);
}

StepInput buildTimestepPlan(const PackedLayout& layout, double sigma, double videoShift, double audioShift) {
    const double tv = 1.0 - sigma, ta = 1.0 - audioSigma(sigma, videoShift, audioShift);
    const bool cleanVisual = std::any_of(layout.segments.begin(), layout.segments.end(), [](const Segment& s) {
        return s.kind == SegmentKind::keyframe || s.kind == SegmentKind::refVisual;
    });
    const bool cleanAudio = std::any_of(layout.segments.begin(), layout.segments.end(),
                                        [](const Segment& s) { return s.kind == SegmentKind::refAudio; });
    // The max keeps conditioning from being marked noisier than the generated rows. At σ = 0 all
    // four values are 1 and addTime folds them into one time.
    const double cv = std::max(tv, kCleanVisualTime), ca = std::max(ta, kCleanAudioTime);
    StepInput plan;
    addTime(plan, tv);
    addTime(plan, ta);
    if (cleanVisual) addTime(plan, cv);
    if (cleanAudio) addTime(plan, ca);
    std::sort(plan.ts.begin(), plan.ts.begin() + static_cast<std::ptrdiff_t>(plan.count));

    for (const Segment& s : layout.segments) {
        switch (s.kind) {
            case SegmentKind::prompt: promptGroups(plan, s, layout.textFlags, indexOf(plan, tv)); break;
            case SegmentKind::keyframe:
            case SegmentKind::refVisual: plan.groups.push_back({s.start, s.end, 3 * indexOf(plan, cv)}); break;
            case SegmentKind::refAudio:
                plan.groups.push_back({s.start, s.end, 3 * indexOf(plan, ca) + kAudioGroup});
                break;
            case SegmentKind::audio:
                plan.groups.push_back({s.start, s.end, 3 * indexOf(plan, ta) + kAudioGroup});
                break;
            case SegmentKind::video: plan.groups.push_back({s.start, s.end, 3 * indexOf(plan, tv)}); break;
        }
    }
    return plan;
}

std::vector<double> collectScheduleTs(const PackedLayout& layout, std::span<const double> sigmas, std::size_t n,
                                      double videoShift, double audioShift) {
    std::vector<double> times;
    for (std::size_t k = 0; k < n && k < sigmas.size(); ++k)
        for (double t : buildTimestepPlan(layout, sigmas[k], videoShift, audioShift).times())
            if (std::find(times.begin(), times.end(), t) == times.end()) times.push_back(t);
    std::sort(times.begin(), times.end());
    return times;
}

base::Result<void> rebasePlan(StepInput& plan, std::span<const double> table) {
    for (ModGroup& group : plan.groups) {
        const double t = plan.ts[group.row / 3];
        const auto at = std::find(table.begin(), table.end(), t);
        if (at == table.end()) {
            // Groups before this one already point into the table while the rest still use the
            // plan's own times, so the mixture is dropped whole.
            plan.groups.clear();
            return base::fail("TimestepNotInSchedule", "a time of the step is not in the precomputed list");
        }
        // Only the time part changes: row 5 is time 1, audio, and becomes 23 if that time is entry
        // 7 of the table. plan.ts stays as it was, so a second call would misread the new rows.
        group.row = 3 * static_cast<std::uint32_t>(at - table.begin()) + group.row % 3;
    }
    return {};
}

}  // namespace minimax_h3
