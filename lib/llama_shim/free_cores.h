#pragma once
// How many cores the machine leaves to this process: the processors' idle
// time plus this process's own time, over the interval since the last look.
// llama.cpp's threads meet at spinning barriers after every operation, so a
// thread whose core is taken by other work holds up all the others: a
// context on more threads than there are free cores is many times slower
// than one on fewer.
#include <chrono>
#include <cstdint>

namespace llama_shim {

// Seconds since boot, summed over every processor, and this process's own.
struct CpuTimes {
    double idle = 0;
    double total = 0;
    double own = 0;
};

// Zeroes when the machine's counters cannot be read.
CpuTimes readCpuTimes();

// The cores free to this process between two readings, on a machine of
// `cores` physical cores (its share of the processors' time, so hardware
// threads of a core count once); -1 when the readings span no time.
double freeCores(const CpuTimes& from, const CpuTimes& to, int32_t cores);

// Threads for the free cores: rounded to the nearest, at least one, at most `cores`;
// every core when the free cores are unknown (negative).
int32_t threadsForFreeCores(double free, int32_t cores);

// A context's thread count that follows the machine's load: every core at
// first, then the free cores, looked at again at most every kInterval.
class LoadFollower {
public:
    static constexpr auto kInterval = std::chrono::milliseconds(100);

    explicit LoadFollower(int32_t cores);
    // The thread count for the next decode.
    int32_t threads();

private:
    int32_t cores_;
    int32_t threads_;
    CpuTimes last_;
    std::chrono::steady_clock::time_point last_at_;
};

}  // namespace llama_shim
