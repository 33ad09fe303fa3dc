/*
 * Holds the presets that trade speed for memory in the transformer's forward pass, picks one by
 * the machine's RAM, and prints a configuration as text. The presets are immutable objects, and
 * recommended() returns a copy of one.
 */
#include "flux2/memory_optimization_config.h"

#include <algorithm>

namespace memory_optimization_config {

// Clamping here means a constructed object holds 0 as its one value for "never": -3 becomes 0.
MemoryOptimizationConfig::MemoryOptimizationConfig(int eval_frequency, bool clear_cache_on_eval, bool eval_between_phases)
    : evalFrequency(std::max(eval_frequency, 0)),
      clearCacheOnEval(clear_cache_on_eval),
      evalBetweenPhases(eval_between_phases) {}

const MemoryOptimizationConfig MemoryOptimizationConfig::disabled{0, false, false};
const MemoryOptimizationConfig MemoryOptimizationConfig::light{16, false, true};
const MemoryOptimizationConfig MemoryOptimizationConfig::moderate{8, false, true};
const MemoryOptimizationConfig MemoryOptimizationConfig::aggressive{4, true, true};
const MemoryOptimizationConfig MemoryOptimizationConfig::ultraLowMemory{2, true, true};

// The limits are tested from high to low, so the order matters: 48 fails the 128, 96 and 64 tests
// and gets aggressive, while 16 falls through to ultraLowMemory.
MemoryOptimizationConfig MemoryOptimizationConfig::recommended(int ramGB) {
    if (ramGB < 0 || ramGB >= 128) return disabled;
    if (ramGB >= 96) return light;
    if (ramGB >= 64) return moderate;
    if (ramGB >= 32) return aggressive;
    return ultraLowMemory;
}

std::string MemoryOptimizationConfig::description() const {
    if (evalFrequency == 0 && !evalBetweenPhases) return "MemoryOptimization(disabled)";
    std::string items;
    // The separator is added only after a first item, so light gives
    // "MemoryOptimization(evalEvery: 16, evalBetweenPhases: true)".
    const auto add = [&items](const std::string& item) { items += (items.empty() ? "" : ", ") + item; };
    if (evalFrequency > 0) add("evalEvery: " + std::to_string(evalFrequency));
    if (clearCacheOnEval) add("clearCache: true");
    if (evalBetweenPhases) add("evalBetweenPhases: true");
    return "MemoryOptimization(" + items + ")";
}

}  // namespace memory_optimization_config
