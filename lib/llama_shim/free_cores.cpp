/*
 * Turns the change between two readings of the kernel's processor counters into a thread count,
 * with LoadFollower keeping the earlier reading and the current count between calls.
 */
#include "llama_shim/free_cores.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

namespace llama_shim {

CpuTimes readCpuTimes() {
    std::ifstream in("/proc/stat");
    std::string label;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    // Guest time, further along the line, is already counted in user, so reading stops at steal.
    if (!(in >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) || label != "cpu")
        return {};
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    timespec own{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    CpuTimes t;
    t.idle = (idle + iowait) / tick;
    t.total = (user + nice + system + idle + iowait + irq + softirq + steal) / tick;
    t.own = static_cast<double>(own.tv_sec) + 1e-9 * static_cast<double>(own.tv_nsec);
    return t;
}

double freeCores(const CpuTimes& from, const CpuTimes& to, int32_t cores) {
    const double total = to.total - from.total;
    if (total <= 0) return -1;
    // With 1.6 s total, 0.6 idle and 0.2 own, the share is 0.5, or 4 of 8 cores. Tick counters and
    // the finer process clock can disagree, hence the clamp.
    const double free_share = std::clamp((to.idle - from.idle + to.own - from.own) / total, 0.0, 1.0);
    return free_share * cores;
}

int32_t threadsForFreeCores(double free, int32_t cores) {
    if (free < 0) return cores;
    // std::clamp needs its upper bound no lower than 1, even for zero cores.
    return std::clamp(static_cast<int32_t>(std::lround(free)), 1, std::max(cores, 1));
}

LoadFollower::LoadFollower(int32_t cores)
    : cores_(cores), threads_(cores), last_(readCpuTimes()), last_at_(std::chrono::steady_clock::now()) {}

int32_t LoadFollower::threads() {
    const auto now = std::chrono::steady_clock::now();
    // An early call leaves last_ untouched, so the next reading still spans at least kInterval.
    if (now - last_at_ < kInterval) return threads_;
    const CpuTimes times = readCpuTimes();
    threads_ = threadsForFreeCores(freeCores(last_, times, cores_), cores_);
    last_ = times;
    last_at_ = now;
    return threads_;
}

}  // namespace llama_shim
