#pragma once
// Machine and process figures for gauges, properties and the status line, read
// from /proc. There is no GPU here: its utilisation reads 0.
#include <cstdint>
#include <optional>

namespace status {

// GPU utilisation percent 0-100; 0 on any failure (always 0 on this platform).
std::uint64_t getGpuPct();
// Estimate of free physical memory in bytes (MemAvailable); 0 on any failure.
std::uint64_t getAvailableMemBytes();
// Used physical memory in percent; 0 on any failure.
std::uint64_t getSysMemPct();
// Total physical memory in bytes; 0 on failure.
std::uint64_t getTotalMemBytes();
// This process's resident size in bytes; none when it cannot be read.
std::optional<std::uint64_t> getProcessResidentBytes();

// Host CPU tick counters (user, nice, system, idle).
struct CpuTicks {
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0;
};
std::optional<CpuTicks> readCpuTicks();

// Busy percent between two readings: (total - idle) * 100 / total of the
// differences (a counter that went backwards counts 0); 0 when the total is 0.
std::uint64_t cpuBusyPct(const CpuTicks& previous, const CpuTicks& now);

}  // namespace status
