/*
 * Holds one set of mode values in a function-local static; setters write through the same
 * reference that readers are handed.
 */
#include "keel/gpu/keel_gpu_modes.h"

keel_gpu_mode_values& keel_gpu_modes() {
    static keel_gpu_mode_values values{};
    return values;
}

void keel_gpu_set_quality(int quality) { keel_gpu_modes().quality_mode = quality; }

void keel_gpu_set_glm_model(int glm) { keel_gpu_modes().glm_model = glm != 0; }

void keel_gpu_set_glm_streaming_prefill_full_layer(int full_layer) { keel_gpu_modes().glm_streaming_prefill_full_layer = full_layer; }
