#pragma once
// The machine's installed memory and this process's resident size.
#include <cstdint>
#include <optional>

namespace system_memory {

// Installed physical memory in bytes (MemTotal of /proc/meminfo), or the
// size set by overrideInstalledBytes.
std::uint64_t installedBytes();

// Replaces the installed memory every caller sees; nullopt reads the machine
// again. For tests, which check the memory rules at chosen sizes.
void overrideInstalledBytes(std::optional<std::uint64_t> bytes);

// Resident set size of this process in bytes, when /proc can tell it.
std::optional<std::uint64_t> residentBytes();

}  // namespace system_memory
