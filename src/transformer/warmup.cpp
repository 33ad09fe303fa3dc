#include "transformer/transformer.h"

namespace transformer {

base::Result<void> Transformer::resetCache() {
    state_position = 0;
    return kv_cache.truncate(0);
}

void Transformer::deinit() {
    compiled_closures = {};
    unit_norm = {};
    unit_head_norm = {};
    unit_global_head_norm = {};
    softcap_scalar = {};
    output_multiplier_scalar = {};
    rope_freqs = {};
    yarn_scale = {};
    kv_cache.deinit();
    embed_scale = {};
    final_norm = {};
    gelu_consts = {};
    layers.clear();
    layers.shrink_to_fit();
    bert.reset();
    owned_arrays.clear();
    owned_arrays.shrink_to_fit();
    // Borrowed references into the weight map are dropped too, so the map
    // alone decides when the checkpoint's arrays are released.
    embed_tokens = {};
    embed_scales = {};
    embed_biases = {};
    embed_norm = {};
    lm_head = {};
    lm_head_scales = {};
    lm_head_biases = {};
    dense_proj = {};
    per_layer_inputs = {};
    self_conditioning = {};
}

}  // namespace transformer
