#include "generate/transformer_forward.h"

#include "transformer/moe_layers.h"

namespace generate {
namespace {

// One recurrent-state entry per layer of a model that keeps recurrent state:
// the hybrid stack, or an expert stack with linear-attention layers.
std::size_t stateCount(const transformer::Transformer& model) {
    if (!model.hybrid_layers.empty()) return model.hybrid_layers.size();
    const bool recurrent = model.config.is_hybrid || model.config.full_attention_interval != 0;
    return recurrent && model.moe ? model.moe->layers.size() : 0;
}

}  // namespace

TransformerForward::TransformerForward(transformer::Transformer& model, kv::KVCache& cache)
    : model_(model), cache_(cache), states_(stateCount(model)), position_(cache.offset) {
    ctx_.cache = &cache_;
    ctx_.hybrid_states = &states_;
    ctx_.position = &position_;
}

base::Result<mx::array> TransformerForward::forward(const mx::array& tokens) {
    // The compiled forward runs on the model's own sequence state: taken for
    // a plain decoder on that cache, without media features.
    const auto& compiled = model_.compiled_closures.decode_forward;
    const bool own_state = &cache_ == &model_.kv_cache && !model_.moe && model_.hybrid_layers.empty();
    if (compiled && own_state && !ctx_.has_vision_embeds) {
        return mx::capture([&] { return (*compiled)({tokens}).at(0); });
    }
    return model_.forwardWith(ctx_, tokens);
}

void TransformerForward::setVisionEmbeds(const mx::array& rows) {
    ctx_.vision_embeds = rows;
    ctx_.has_vision_embeds = rows.valid();
}

std::vector<mx::array> TransformerForward::stateArrays() const {
    std::vector<mx::array> arrays;
    for (const kv::KVEntry& e : cache_.layers) {
        if (!e.allocated) continue;
        for (const mx::array* a : {&e.k, &e.v, &e.k_scales, &e.k_biases, &e.v_scales, &e.v_biases})
            if (a->valid()) arrays.push_back(*a);
    }
    for (const kv::HybridState& s : states_)
        for (const mx::array* a : {&s.conv_state, &s.ssm_state})
            if (a->valid()) arrays.push_back(*a);
    return arrays;
}

std::vector<kv::HybridState>* TransformerForward::hybridStates() {
    return states_.empty() ? nullptr : &states_;
}

}  // namespace generate
