/*
 * Chooses the low-memory default, letting an explicit switch override the machine's physical
 * memory size.
 */
#include "models/low_memory.h"

#include <unistd.h>

#include <cstdint>

#include "base/switches.h"

namespace low_memory {

namespace {

constexpr std::uint64_t kLowMemoryCeiling = 17ULL << 30;

std::uint64_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 on failure; zero then stands for an unknown size.
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace

bool lowMemDefault() {
    const auto& value = base::switches().lowmem;
    if (value && *value == "1") return true;
    if (value && *value == "0") return false;
    const std::uint64_t bytes = physicalMemory();
    // An unknown size leaves the mode off.
    return bytes >= 1 && bytes <= kLowMemoryCeiling;
}

}  // namespace low_memory
