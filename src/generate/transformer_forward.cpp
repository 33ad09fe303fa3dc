#include "generate/transformer_forward.h"

#include "transformer/moe_layers.h"

namespace generate {
namespace {

// One recurrent-state entry per layer of a model that keeps recurrent state:
// the hybrid stack, or an expert stack with linear-attention or convolution
// layers.
std::size_t stateCount(const transformer::Transformer& model) {
    if (!model.hybrid_layers.empty()) return model.hybrid_layers.size();
    return model::keepsRecurrentState(model.config) && model.moe ? model.moe->layers.size() : 0;
}

}  // namespace

TransformerForward::TransformerForward(transformer::Transformer& model, kv::KVCache& cache)
    : model_(model), cache_(cache), states_(stateCount(model)), position_(cache.offset) {
    ctx_.cache = &cache_;
    ctx_.hybrid_states = &states_;
    ctx_.dsv4_state = &dsv4_state_;
    ctx_.position = &position_;
}

base::Result<mx::array> TransformerForward::forward(const mx::array& tokens) {
    if (mrope_) {
        const model::ModelConfig& c = model_.config;
        transformer::MropeParams params;
        params.rope_theta = c.rope_theta;
        params.partial_rotary_factor = c.partial_rotary_factor;
        params.head_dim = c.head_dim;
        for (int axis = 0; axis < 3; ++axis) params.mrope_section[axis] = c.mrope_section[axis];
        auto tables = transformer::buildMropeCosSin(params, *mrope_, static_cast<int>(position_), tokens.shape(1));
        if (!tables) return std::unexpected(tables.error());
        ctx_.mrope = transformer::ForwardCtx::Mrope{tables->cos, tables->sin};
    }
    // The compiled forward runs on the model's own sequence state: taken for
    // a plain decoder on that cache, without media features.
    const auto& compiled = model_.compiled_closures.decode_forward;
    const bool own_state = &cache_ == &model_.kv_cache && !model_.moe && model_.hybrid_layers.empty();
    if (compiled && own_state && !ctx_.has_vision_embeds && !mrope_) {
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
