#pragma once
// Small helpers shared by the scheduler's source files.
#include <chrono>
#include <cstdint>
#include <mutex>

#include "models/model_registry.h"

namespace scheduler {

inline double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

inline std::uint64_t wallClockMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

inline std::uint64_t monotonicNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A ready entry with a model configuration (takes the registry lock).
inline bool entryReady(model_registry::ModelRegistry& registry, model_registry::LoadedModel& entry) {
    std::lock_guard lock(registry.mutex);
    return entry.state == model_registry::State::ready && entry.config != nullptr;
}

}  // namespace scheduler
