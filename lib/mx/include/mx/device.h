#pragma once
// Devices and streams. There is one device, the CPU; every stream runs on it.
#include <cstddef>
#include <map>
#include <string>
#include <variant>

namespace mx {

struct Device {
    enum class Type { cpu, gpu };
    Type type = Type::cpu;
    int index = 0;
    bool operator==(const Device&) const = default;
};

struct Stream {
    int index = 0;
    Device device;
    bool operator==(const Stream&) const = default;
};

bool metal_is_available();  // always false here
Device default_device();
// Only the CPU is accepted; a GPU device throws std::invalid_argument.
void set_default_device(const Device& device);
Stream default_stream(const Device& device);
Stream new_stream(const Device& device);

// Device facts: "architecture" (string, e.g. "x86_64-cpu"), "device_name"
// (string), "memory_size" and "max_recommended_working_set_size" (bytes:
// physical memory, and 75 % of it, from /proc/meminfo).
using DeviceInfoValue = std::variant<std::string, std::size_t>;
const std::map<std::string, DeviceInfoValue>& device_info(const Device& device = default_device());

// The library version.
std::string version();

}  // namespace mx
