#pragma once
// The generator's view of a loaded native text model bound to one sequence
// state: a KV cache (a request slot's, or the model's own) and, for hybrid
// models, the sequence's recurrent state table and token count, held here.
#include <cstdint>
#include <vector>

#include "generate/generator.h"
#include "kv/kv_cache.h"
#include "transformer/transformer.h"

namespace generate {

class TransformerForward : public ForwardModel {
public:
    // Both must outlive this object. The recurrent state starts empty, at the
    // cache's current length.
    TransformerForward(transformer::Transformer& model, kv::KVCache& cache);
    TransformerForward(const TransformerForward&) = delete;
    TransformerForward& operator=(const TransformerForward&) = delete;

    base::Result<mx::array> forward(const mx::array& tokens) override;
    std::vector<mx::array> stateArrays() const override;
    const model::ModelConfig& config() const override { return model_.config; }
    void setVisionEmbeds(const mx::array& rows) override;
    std::vector<kv::HybridState>* hybridStates() override;

    TransformerForward* native() override { return this; }

    transformer::ForwardCtx& context() { return ctx_; }
    transformer::Transformer& model() { return model_; }
    kv::KVCache& cache() { return cache_; }
    // Continues from the cache's length (after the cache was filled from elsewhere).
    void syncPosition() { position_ = cache_.offset; }

    // What speculative steps do to the sequence besides forward passes.
    // The pass also stores the final-normed hidden states of its last
    // position ([1, 1, D]) and, when `all` is given, of every position
    // ([1, L, D]); `captureStates` makes the recurrent layers record their
    // state after every position (for kv::ssmRollbackFromCapture).
    base::Result<mx::array> forwardCapturing(const mx::array& tokens, mx::array* last, mx::array* all,
                                             bool captureStates);
    // Tokens in the sequence state, and setting it back after a rollback.
    std::uint64_t position() const;
    void setPosition(std::uint64_t position);
    bool recurrent() const { return !states_.empty(); }

private:
    transformer::Transformer& model_;
    kv::KVCache& cache_;
    std::vector<kv::HybridState> states_;
    std::uint64_t position_ = 0;
    transformer::ForwardCtx ctx_;
};

}  // namespace generate
