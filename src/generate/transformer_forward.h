#pragma once
// The generator's view of a loaded native text model bound to one sequence
// state (a request slot's KV cache, or the model's own).
#include <vector>

#include "generate/generator.h"
#include "kv/kv_cache.h"
#include "transformer/transformer.h"

namespace generate {

class TransformerForward : public ForwardModel {
public:
    // Both must outlive this object.
    TransformerForward(transformer::Transformer& model, transformer::KVCache& cache);

    base::Result<mx::array> forward(const mx::array& tokens) override;
    std::vector<mx::array> stateArrays() const override;
    const model::ModelConfig& config() const override { return model_.config; }
    void setVisionEmbeds(const mx::array& rows) override;

    transformer::ForwardCtx& context() { return ctx_; }

private:
    transformer::Transformer& model_;
    transformer::KVCache& cache_;
    transformer::ForwardCtx ctx_;
};

}  // namespace generate
