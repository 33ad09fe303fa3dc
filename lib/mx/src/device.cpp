#include "mx/device.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace mx {
namespace {

std::size_t physical_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::size_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit) {
        if (key == "MemTotal:") return kib * 1024;
    }
    return 0;
}

}  // namespace

bool metal_is_available() { return false; }

Device default_device() { return Device{}; }

void set_default_device(const Device& device) {
    if (device.type != Device::Type::cpu) throw std::invalid_argument("mx: only the CPU device exists");
}

Stream default_stream(const Device& device) {
    set_default_device(device);
    return Stream{0, device};
}

Stream new_stream(const Device& device) {
    set_default_device(device);
    static int next = 1;
    return Stream{next++, device};
}

const std::map<std::string, DeviceInfoValue>& device_info(const Device& device) {
    set_default_device(device);
    static const std::map<std::string, DeviceInfoValue> info = [] {
        std::size_t memory = physical_memory();
        std::map<std::string, DeviceInfoValue> m;
        m["architecture"] = std::string("x86_64-cpu");
        m["device_name"] = "cpu (" + std::to_string(std::thread::hardware_concurrency()) + " threads)";
        m["memory_size"] = memory;
        m["max_recommended_working_set_size"] = memory / 4 * 3;
        return m;
    }();
    return info;
}

std::string version() { return "0.1.0"; }

}  // namespace mx
