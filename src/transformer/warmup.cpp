// Warm-up (two throw-away passes over the model's own cache before the first
// request) and teardown.
#include <cstdint>
#include <vector>

#include "deepseek_v4/dsv4_model.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "transformer/transformer.h"

namespace transformer {
namespace {

// One pass over `count` zero tokens, then the cache's keys and values are
// evaluated, the allocator's cache cleared and the sequence state emptied.
base::Result<void> warmupPass(Transformer& model, int count) {
    mx::array tokens = mx::zeros({1, count}, mx::int32);
    ForwardCtx ctx;
    ctx.cache = &model.kv_cache;
    auto logits = model.forwardWith(ctx, tokens);
    if (!logits) return std::unexpected(logits.error());
    auto evaluated = mx::capture([&] {
        std::vector<mx::array> outputs{*logits};
        for (const kv::KVEntry& e : model.kv_cache.layers) {
            if (!e.allocated) continue;
            outputs.push_back(e.k);
            outputs.push_back(e.v);
        }
        mx::eval(outputs);
    });
    if (!evaluated) return evaluated;
    mx::clear_cache();
    return model.resetCache();
}

}  // namespace

base::Result<void> Transformer::warmup() {
    if (auto r = warmupPass(*this, 1); !r) return r;
    return warmupPass(*this, 8);
}

base::Result<void> Transformer::resetCache() {
    state_position = 0;
    kv::resetHybridStates(hybrid_states);
    if (dsv4) dsv4->decode_state.reset();
    return kv_cache.truncate(0);
}

void Transformer::deinit() {
    dsv4.reset();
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
    hybrid_layers.clear();
    hybrid_layers.shrink_to_fit();
    hybrid_states.clear();
    hybrid_states.shrink_to_fit();
    gdn_consts = {};
    rope_row_cache = {};
    yarn_rope_row_cache = {};
    attn_dq_copies = {};
    traced_decode.reset();
    yarn_scale_cast = {};
    fused_qkv.clear();
    lm_head_prune.reset();
    bert.reset();
    moe.reset();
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
