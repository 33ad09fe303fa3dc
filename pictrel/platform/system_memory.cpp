#include "platform/system_memory.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

namespace system_memory {
namespace {

// 0 means no override.
std::atomic<std::uint64_t> g_override{0};

std::uint64_t readMemTotal() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key, unit;
    std::uint64_t kib = 0;
    while (meminfo >> key >> kib) {
        std::getline(meminfo, unit);
        if (key == "MemTotal:") return kib * 1024;
    }
    return 0;
}

}  // namespace

std::uint64_t installedBytes() {
    if (const std::uint64_t bytes = g_override.load(); bytes != 0) return bytes;
    static const std::uint64_t machine = readMemTotal();
    return machine;
}

void overrideInstalledBytes(std::optional<std::uint64_t> bytes) { g_override.store(bytes.value_or(0)); }

std::optional<std::uint64_t> residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t total_pages = 0, resident_pages = 0;
    if (!(statm >> total_pages >> resident_pages)) return std::nullopt;
    return resident_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace system_memory
