#pragma once
// Where the time of one image generation goes: named phases and the duration
// of every denoising step, kept by one process-wide profiler that records
// only while enabled, and a text report.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace zedu2_profiler {

using Clock = std::chrono::system_clock;

// "250.0ms" below a second, "12.35s" below a minute, then "2m 5.5s".
std::string formatDuration(double seconds);

struct TimingEntry {
    std::string name;
    double duration = 0;  // seconds
    Clock::time_point startTime;
    Clock::time_point endTime;

    double durationMs() const { return duration * 1000; }
    std::string durationFormatted() const { return formatDuration(duration); }
};

class Zedu2Profiler {
public:
    static Zedu2Profiler& shared();

    bool isEnabled() const { return enabled_.load(); }
    void setEnabled(bool enabled) { enabled_.store(enabled); }
    // Switches on and clears everything.
    void enable();
    // Switches off; what was recorded stays.
    void disable() { setEnabled(false); }

    // The recording operations do nothing while disabled.
    void start(std::string_view name);
    // Records the phase started under `name`; nothing when none was started.
    void end(std::string_view name);
    // Records a phase of the given length that ends now.
    void record(std::string_view name, double seconds);
    void recordStep(double seconds);
    // Runs `body`, recording its duration as a phase when enabled and the
    // body did not fail.
    template <class Body>
    auto measure(std::string_view name, Body&& body) {
        if (!isEnabled()) return body();
        const Clock::time_point start_time = Clock::now();
        auto result = body();
        if (outcome::succeeded(result)) append(name, start_time, Clock::now());
        return result;
    }

    void reset();
    std::vector<TimingEntry> getTimings() const;
    std::vector<double> getStepTimes() const;

    // "No timing data recorded." when no phase was recorded.
    std::string generateReport() const;

private:
    Zedu2Profiler() = default;
    void append(std::string_view name, Clock::time_point start_time, Clock::time_point end_time);

    std::atomic<bool> enabled_{false};
    mutable std::mutex mutex_;
    std::vector<TimingEntry> timings_;
    std::vector<double> step_times_;
    std::map<std::string, Clock::time_point, std::less<>> active_timers_;
};

}  // namespace zedu2_profiler
