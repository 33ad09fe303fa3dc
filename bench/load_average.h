#pragma once
// The state of the machine that benches print beside their figures, so that
// figures taken while other work holds the cores show it: the one-minute
// load average of /proc/loadavg, and the cores' time of /proc/stat, busy and
// the share that the host of a virtual machine gave to other work (steal),
// which no load average shows. Both read 0 where /proc cannot be read.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace benchsupport {

inline double loadAverage() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

// The cores' time so far, in clock ticks: all of it, the busy part (the
// steal included: the host ran other work on those cores), and the steal.
struct CoreTimes {
    double total = 0, busy = 0, stolen = 0;

    static CoreTimes now() {
        std::ifstream stat("/proc/stat");
        std::string cpu;
        double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        // (guest time is counted in user already)
        if (!(stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal)) return {};
        const double busy = user + nice + system + irq + softirq + steal;
        return {busy + idle + iowait, busy, steal};
    }
};

// Percent of the cores' time between `from` and `to` that the host took.
inline double stolenPercent(const CoreTimes& from, const CoreTimes& to) {
    const double total = to.total - from.total;
    return total > 0 ? 100.0 * (to.stolen - from.stolen) / total : 0.0;
}

// Cores kept busy over a quarter of a second from now (the steal included).
inline double busyCores() {
    const CoreTimes from = CoreTimes::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const CoreTimes to = CoreTimes::now();
    const double total = to.total - from.total;
    return total > 0 ? (to.busy - from.busy) / total * std::thread::hardware_concurrency() : 0.0;
}

}  // namespace benchsupport
