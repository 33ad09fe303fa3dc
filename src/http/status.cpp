#include "http/status.h"

#include <cstdio>
#include <cstring>

namespace status {

namespace {

// Value in kB of a "Name:   123 kB" line of a /proc file, in bytes.
std::optional<std::uint64_t> procKbField(const char* file, const char* name) {
    std::FILE* f = std::fopen(file, "re");
    if (!f) return std::nullopt;
    char line[256];
    std::size_t nameLen = std::strlen(name);
    std::optional<std::uint64_t> value;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, name, nameLen) == 0 && line[nameLen] == ':') {
            unsigned long long kb = 0;
            if (std::sscanf(line + nameLen + 1, "%llu", &kb) == 1) value = kb * 1024ULL;
            break;
        }
    }
    std::fclose(f);
    return value;
}

}  // namespace

std::uint64_t getGpuPct() { return 0; }

std::uint64_t getAvailableMemBytes() { return procKbField("/proc/meminfo", "MemAvailable").value_or(0); }

std::uint64_t getTotalMemBytes() { return procKbField("/proc/meminfo", "MemTotal").value_or(0); }

std::uint64_t getSysMemPct() {
    std::uint64_t total = getTotalMemBytes();
    if (total == 0) return 0;
    std::uint64_t available = getAvailableMemBytes();
    if (available > total) return 0;
    return (total - available) * 100 / total;
}

std::optional<std::uint64_t> getProcessResidentBytes() { return procKbField("/proc/self/status", "VmRSS"); }

std::optional<CpuTicks> readCpuTicks() {
    std::FILE* f = std::fopen("/proc/stat", "re");
    if (!f) return std::nullopt;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0;
    int got = std::fscanf(f, "cpu %llu %llu %llu %llu", &user, &nice, &system, &idle);
    std::fclose(f);
    if (got != 4) return std::nullopt;
    return CpuTicks{user, nice, system, idle};
}

std::uint64_t cpuBusyPct(const CpuTicks& previous, const CpuTicks& now) {
    auto diff = [](std::uint64_t before, std::uint64_t after) { return after >= before ? after - before : 0; };
    std::uint64_t idle = diff(previous.idle, now.idle);
    std::uint64_t total = diff(previous.user, now.user) + diff(previous.nice, now.nice) +
                          diff(previous.system, now.system) + idle;
    if (total == 0) return 0;
    return (total - idle) * 100 / total;
}

}  // namespace status
