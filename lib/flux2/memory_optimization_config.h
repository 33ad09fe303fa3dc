#pragma once
// How often the FLUX.2 transformer forces evaluation of its lazy graph, to
// bound the memory a forward pass holds: after every n-th block, between the
// double- and single-stream phases, and whether the buffer cache is cleared
// then. None of it changes the prediction; the server's engine leaves it off.
#include <string>

namespace memory_optimization_config {

struct MemoryOptimizationConfig {
    int evalFrequency;  // force evaluation after every n-th block; 0 never
    bool clearCacheOnEval;
    bool evalBetweenPhases;

    // A negative frequency is raised to 0.
    MemoryOptimizationConfig(int eval_frequency, bool clear_cache_on_eval, bool eval_between_phases);

    static const MemoryOptimizationConfig disabled;
    static const MemoryOptimizationConfig light;
    static const MemoryOptimizationConfig moderate;
    static const MemoryOptimizationConfig aggressive;
    static const MemoryOptimizationConfig ultraLowMemory;

    static MemoryOptimizationConfig recommended(int ramGB);
    std::string description() const;

    bool operator==(const MemoryOptimizationConfig&) const = default;
};

}  // namespace memory_optimization_config
