#pragma once
// The state of the machine that benches print beside their figures, so that
// figures taken while other work holds the cores show it: the one-minute
// load average of /proc/loadavg, and the share of the cores' time that the
// host of a virtual machine gave to other work (the steal time of
// /proc/stat), which no load average shows. Both read 0 where /proc cannot
// be read.
#include <fstream>
#include <string>

namespace benchsupport {

inline double loadAverage() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

// The cores' time so far, in clock ticks: all of it, and the steal.
struct CoreTimes {
    double total = 0, stolen = 0;

    static CoreTimes now() {
        std::ifstream stat("/proc/stat");
        std::string cpu;
        stat >> cpu;
        CoreTimes t;
        // user nice system idle iowait irq softirq steal (guest time is
        // counted in user already)
        for (int field = 0; field < 8; ++field) {
            double ticks = 0;
            if (!(stat >> ticks)) return {};
            t.total += ticks;
            if (field == 7) t.stolen = ticks;
        }
        return t;
    }
};

// Percent of the cores' time between `from` and `to` that the host took.
inline double stolenPercent(const CoreTimes& from, const CoreTimes& to) {
    const double total = to.total - from.total;
    return total > 0 ? 100.0 * (to.stolen - from.stolen) / total : 0.0;
}

}  // namespace benchsupport
