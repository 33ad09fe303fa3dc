/*
 * Chooses an evaluation schedule by memory size and applies it after each layer. Arrays are lazy,
 * so evaluating more often limits how much pending graph builds up.
 */
#include "text_towers/text_encoder_memory_config.h"

#include "mx/memory.h"

namespace text_encoder_memory_config {

const TextEncoderMemoryConfig TextEncoderMemoryConfig::disabled{0, false};
const TextEncoderMemoryConfig TextEncoderMemoryConfig::light{16, false};
const TextEncoderMemoryConfig TextEncoderMemoryConfig::moderate{8, false};
const TextEncoderMemoryConfig TextEncoderMemoryConfig::aggressive{4, true};
const TextEncoderMemoryConfig TextEncoderMemoryConfig::ultraLowMemory{2, true};

TextEncoderMemoryConfig TextEncoderMemoryConfig::recommended(std::int64_t ramGB) {
    if (ramGB < 0 || ramGB >= 128) return disabled;
    if (ramGB < 16) return ultraLowMemory;
    if (ramGB < 32) return aggressive;
    if (ramGB < 64) return moderate;
    return light;
}

void afterLayer(const TextEncoderMemoryConfig& config, std::int64_t layerNumber, const mx::array& hidden, bool wanted,
                MemoryCheckpoints& done) {
    // The test for a positive frequency comes first because it shields the modulo from zero.
    // Frequency 4 over 10 layers fires at 4 and 8.
    const bool periodic = config.evalFrequency > 0 && layerNumber % config.evalFrequency == 0;
    if (!periodic && !wanted) return;
    mx::eval(hidden);
    ++done.evaluations;
    // Clearing follows the evaluation, so buffers that it released into the cache are dropped too.
    if (!config.clearCacheOnEval) return;
    mx::clear_cache();
    ++done.cacheClears;
}

}  // namespace text_encoder_memory_config
