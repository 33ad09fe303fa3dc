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

base::Result<mx::array> TransformerForward::forward(const mx::array& tokens) { return model_.forwardWith(ctx_, tokens); }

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

base::Result<mx::array> TransformerForward::forwardHidden(const mx::array& tokens, mx::array* last, mx::array* all) {
    ctx_.last_hidden_out = last;
    ctx_.hidden_out = all;
    auto logits = model_.forwardWith(ctx_, tokens);
    ctx_.last_hidden_out = nullptr;
    ctx_.hidden_out = nullptr;
    return logits;
}

// The hybrid and expert stacks count positions themselves; the standard
// stack takes them from the KV cache.
std::uint64_t TransformerForward::position() const {
    return model_.moe || !model_.hybrid_layers.empty() ? position_ : cache_.offset;
}

void TransformerForward::setStateCapture(bool on) { model_.spec_capture = on; }

std::vector<kv::HybridState>* TransformerForward::hybridStates() {
    return states_.empty() ? nullptr : &states_;
}

}  // namespace generate
