#pragma once
// The one-minute load average of /proc/loadavg (0 where it cannot be read):
// benches print it beside their figures, so that figures taken while other
// work holds the cores show it.
#include <fstream>

namespace benchsupport {

inline double loadAverage() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

}  // namespace benchsupport
