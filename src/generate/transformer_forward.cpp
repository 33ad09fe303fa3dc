#include "generate/transformer_forward.h"

namespace generate {

TransformerForward::TransformerForward(transformer::Transformer& model, transformer::KVCache& cache)
    : model_(model), cache_(cache) {
    ctx_.cache = &cache_;
}

base::Result<mx::array> TransformerForward::forward(const mx::array& tokens) { return model_.forwardWith(ctx_, tokens); }

void TransformerForward::setVisionEmbeds(const mx::array& rows) {
    ctx_.vision_embeds = rows;
    ctx_.has_vision_embeds = rows.valid();
}

std::vector<mx::array> TransformerForward::stateArrays() const {
    std::vector<mx::array> arrays;
    for (const transformer::KVEntry& e : cache_.layers) {
        if (!e.allocated) continue;
        for (const mx::array* a : {&e.k, &e.v, &e.k_scales, &e.k_biases, &e.v_scales, &e.v_biases})
            if (a->valid()) arrays.push_back(*a);
    }
    return arrays;
}

}  // namespace generate
