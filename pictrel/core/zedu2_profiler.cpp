/*
 * Collects phase durations and per-step durations in one shared object and renders them as a text
 * report. Phases arrive through a start and end pair, through record, or through append, which the
 * header's measure calls after its body succeeds; steps arrive through recordStep. The containers
 * are guarded by mutex_, while the enabled flag is atomic and is read before the lock is taken.
 * generateReport works on copies from the getters and must not hold mutex_ while calling them,
 * because the mutex is not recursive.
 */
#include "core/zedu2_profiler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace zedu2_profiler {
namespace {

// `pattern` must hold exactly one conversion for a double; snprintf cuts the result at 63
// characters.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string repeat(std::string_view piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "─", three bytes long,
// counts as one.
std::size_t codePoints(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Padded with spaces, or cut, to exactly `width` characters.
std::string padOrCut(std::string_view text, std::size_t width) {
    // Continuation bytes are taken along with their lead byte, so a cut never splits a character.
    // `count` stops at `width`, which keeps the unsigned `width - count` from wrapping; "TOTAL" at
    // width 30 gets 25 spaces.
    std::size_t count = 0, bytes = 0;
    while (bytes < text.size() && count < width) {
        ++bytes;
        while (bytes < text.size() && (text[bytes] & 0xC0) == 0x80) ++bytes;
        ++count;
    }
    return std::string(text.substr(0, bytes)) + std::string(width - count, ' ');
}

// Text that is already too wide comes back uncut, which shifts the columns after it but loses no
// digits.
std::string rightAligned(const std::string& text, std::size_t width) {
    const std::size_t count = codePoints(text);
    return count >= width ? text : std::string(width - count, ' ') + text;
}

// A total of zero gives 0 percent instead of a division by zero.
double share(double duration, double total) { return total > 0 ? duration / total * 100 : 0; }

const std::string kRule = repeat("─", 64);

// `steps` must not be empty: the average divides by its size and both iterators are dereferenced.
// generateReport checks this before calling.
std::string stepStatistics(const std::vector<double>& steps) {
    const double sum = std::accumulate(steps.begin(), steps.end(), 0.0);
    const double average = sum / static_cast<double>(steps.size());
    const auto [fastest, slowest] = std::minmax_element(steps.begin(), steps.end());
    std::string text = "\n📈 DENOISING STEP STATISTICS:\n" + kRule + "\n";
    text += "  Steps:              " + std::to_string(steps.size()) + "\n";
    text += "  Total denoising:    " + formatDuration(sum) + "\n";
    text += "  Average per step:   " + formatDuration(average) + "\n";
    text += "  Fastest step:       " + formatDuration(*fastest) + "\n";
    text += "  Slowest step:       " + formatDuration(*slowest) + "\n";
    text += "\n  📐 Estimated times for different step counts:\n";
    // A linear projection from the average: at 0.5 s per step, 28 steps show as "14.00s". Time
    // outside the steps is not included.
    for (const int count : {10, 20, 28, 50}) {
        char label[32];
        std::snprintf(label, sizeof label, "     %2d steps: ", count);
        text += label + formatDuration(average * count) + "\n";
    }
    return text;
}

}  // namespace

std::string formatDuration(double seconds) {
    if (seconds < 1) return format("%.1fms", seconds * 1000);
    if (seconds < 60) return format("%.2fs", seconds);
    // 125.5 s truncates to 2 minutes and fmod leaves 5.5 s.
    const int minutes = static_cast<int>(seconds / 60);
    return std::to_string(minutes) + "m " + format("%.1fs", std::fmod(seconds, 60.0));
}

Zedu2Profiler& Zedu2Profiler::shared() {
    static Zedu2Profiler profiler;
    return profiler;
}

void Zedu2Profiler::enable() {
    // The flag goes up before the clear, so a phase that another thread records between the two
    // calls is dropped as well.
    setEnabled(true);
    reset();
}

void Zedu2Profiler::start(std::string_view name) {
    if (!isEnabled()) return;
    std::lock_guard lock(mutex_);
    // There is one running timer per name: starting a name again replaces its earlier start time.
    active_timers_.insert_or_assign(std::string(name), Clock::now());
}

void Zedu2Profiler::end(std::string_view name) {
    if (!isEnabled()) return;
    // Read before locking, so that waiting for the mutex does not count towards the phase.
    const Clock::time_point end_time = Clock::now();
    std::lock_guard lock(mutex_);
    const auto started = active_timers_.find(name);
    if (started == active_timers_.end()) return;
    // Copied out before the erase, which invalidates the iterator. With the timer gone, a second
    // end for the same name records nothing.
    const Clock::time_point start_time = started->second;
    active_timers_.erase(started);
    const std::chrono::duration<double> duration = end_time - start_time;
    timings_.push_back({std::string(name), duration.count(), start_time, end_time});
}

void Zedu2Profiler::record(std::string_view name, double seconds) {
    if (!isEnabled()) return;
    const Clock::time_point end_time = Clock::now();
    // The start is worked out backwards and rounded to clock ticks; the entry's duration keeps the
    // exact value passed in.
    const auto start_time = end_time - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::lock_guard lock(mutex_);
    timings_.push_back({std::string(name), seconds, start_time, end_time});
}

void Zedu2Profiler::recordStep(double seconds) {
    if (!isEnabled()) return;
    std::lock_guard lock(mutex_);
    step_times_.push_back(seconds);
}

// Does not look at the enabled flag: measure checked it before running the body, so a phase begun
// while enabled is kept even if profiling is switched off meanwhile.
void Zedu2Profiler::append(std::string_view name, Clock::time_point start_time, Clock::time_point end_time) {
    const std::chrono::duration<double> duration = end_time - start_time;
    std::lock_guard lock(mutex_);
    timings_.push_back({std::string(name), duration.count(), start_time, end_time});
}

void Zedu2Profiler::reset() {
    std::lock_guard lock(mutex_);
    timings_.clear();
    step_times_.clear();
    active_timers_.clear();
}

std::vector<TimingEntry> Zedu2Profiler::getTimings() const {
    std::lock_guard lock(mutex_);
    return timings_;
}

std::vector<double> Zedu2Profiler::getStepTimes() const {
    std::lock_guard lock(mutex_);
    return step_times_;
}

std::string Zedu2Profiler::generateReport() const {
    const std::vector<TimingEntry> timings = getTimings();
    const std::vector<double> steps = getStepTimes();
    if (timings.empty()) return "No timing data recorded.";
    // The total is the sum of the entries, not elapsed time, so nested or overlapping phases count
    // more than once.
    double total = 0;
    for (const TimingEntry& entry : timings) total += entry.duration;

    std::string text = "\n╔" + repeat("═", 62) + "╗\n";
    // 18 spaces, 25 characters of title and 19 spaces fill the 62 columns between the borders; a
    // new title needs new padding.
    text += "║" + std::string(18, ' ') + "FLUX.2 PERFORMANCE REPORT" + std::string(19, ' ') + "║\n";
    text += "╠" + repeat("═", 62) + "╣\n";
    text += "📊 PHASE TIMINGS:\n" + kRule + "\n";
    for (const TimingEntry& entry : timings) {
        const double percent = share(entry.duration, total);
        // One block per full 5 percent: 47 percent draws 9 blocks, 100 percent draws 20.
        const int bar = std::clamp(static_cast<int>(percent / 5), 0, 20);
        text += "  " + padOrCut(entry.name, 30) + " " + rightAligned(entry.durationFormatted(), 10) + "  " +
                format("%5.1f", percent) + "% " + repeat("█", bar) + "\n";
    }
    text += kRule + "\n";
    text += "  " + padOrCut("TOTAL", 30) + " " + rightAligned(formatDuration(total), 10) + "  100.0%\n";
    if (!steps.empty()) text += stepStatistics(steps);

    // The early return above guarantees an element to point at; of equally long phases the first
    // is reported.
    const auto longest = std::max_element(timings.begin(), timings.end(),
                                          [](const TimingEntry& a, const TimingEntry& b) { return a.duration < b.duration; });
    text += "\n💡 INSIGHTS:\n" + kRule + "\n";
    text += "  Bottleneck: " + longest->name + " (" + format("%.1f", share(longest->duration, total)) + "% of total)\n";
    // The match is case-sensitive and takes the first hit only. With 10 s in total and 8 s in that
    // phase, the overhead is 2 s.
    const auto denoising = std::find_if(timings.begin(), timings.end(), [](const TimingEntry& entry) {
        return entry.name.find("Denoising") != std::string::npos;
    });
    if (denoising != timings.end()) {
        text += "  Overhead (non-denoising): " + formatDuration(total - denoising->duration) + "\n";
    }
    text += "\n╚" + repeat("═", 62) + "╝\n";
    return text;
}

}  // namespace zedu2_profiler
