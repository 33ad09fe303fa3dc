/*
 * Turns a power percentage into pauses: step times are smoothed into an average the caller owns,
 * and the wait derived from it goes to nanosleep or to the installed replacement.
 */
#include "keel/gpu/keel_gpu_power.h"

#include <cmath>

namespace {

void (*power_sleep)(const timespec*) = nullptr;

void sleep_for(double seconds) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    // Rounding can reach a full second, which nanosleep rejects, hence the carry: 1.9999999999 s
    // becomes 2 s and 0 ns.
    long nanos = std::lround((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    if (nanos < 0) nanos = 0;
    if (nanos >= 1000000000L) {
        ++t.tv_sec;
        nanos -= 1000000000L;
    }
    t.tv_nsec = nanos;
    if (power_sleep != nullptr) {
        power_sleep(&t);
    } else {
        nanosleep(&t, nullptr);
    }
}

}  // namespace

bool keel_gpu_power_limited(int percent) { return percent >= 1 && percent <= 99; }

void keel_gpu_power_smooth(double& average, double seconds) {
    if (!(seconds > 0.0) || !std::isfinite(seconds)) return;
    average = average > 0.0 && std::isfinite(average) ? 0.875 * average + 0.125 * seconds : seconds;
}

void keel_gpu_power_sleep(int percent, double average) {
    // At 80 % and a 0.1 s average this is 20 * 0.1 / 80 = 0.025 s.
    const double wait = (100.0 - percent) * average / percent;
    if (wait > 0.0 && std::isfinite(wait)) sleep_for(wait);
}

void keel_gpu_set_power_sleep_for_testing(void (*sleep)(const timespec*)) { power_sleep = sleep; }
