#pragma once
// How often a decoder stack evaluates its hidden state between layers, and
// whether it empties the array runtime's buffer cache each time.
#include <cstdint>

#include "mx/array.h"

namespace text_encoder_memory_config {

struct TextEncoderMemoryConfig {
    // Evaluate after every evalFrequency-th layer; 0 or less: never.
    std::int64_t evalFrequency = 0;
    // After each such evaluation, clear the buffer cache too.
    bool clearCacheOnEval = false;

    bool operator==(const TextEncoderMemoryConfig&) const = default;

    static const TextEncoderMemoryConfig disabled;        // 0, false
    static const TextEncoderMemoryConfig light;           // 16, false
    static const TextEncoderMemoryConfig moderate;        // 8, false
    static const TextEncoderMemoryConfig aggressive;      // 4, true
    static const TextEncoderMemoryConfig ultraLowMemory;  // 2, true

    // ultraLowMemory below 16 GB, aggressive below 32, moderate below 64,
    // light below 128, disabled from 128 and for negative values.
    static TextEncoderMemoryConfig recommended(std::int64_t ramGB);
};

// What a stack's record did during one forward pass.
struct MemoryCheckpoints {
    int evaluations = 0;
    int cacheClears = 0;
};

// After the layer with 1-based number `layerNumber`: evaluates `hidden` when
// the record's frequency divides the number or the state is `wanted`, and
// then clears the buffer cache when the record says so. Counts into `done`.
void afterLayer(const TextEncoderMemoryConfig& config, std::int64_t layerNumber, const mx::array& hidden, bool wanted,
                MemoryCheckpoints& done);

}  // namespace text_encoder_memory_config
