#pragma once
// The generator's view of a loaded native text model bound to one sequence
// state: a KV cache (a request slot's, or the model's own) and, for hybrid
// models, the sequence's recurrent state table and token count, for a
// DeepSeek-V4 model its decode state, held here.
#include <cstdint>
#include <memory>
#include <vector>

#include "deepseek_v4/decode_state.h"
#include "generate/generator.h"
#include "kv/kv_cache.h"
#include "transformer/attention_blocks.h"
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
    kv::KVCache* kvCache() override { return &cache_; }
    std::uint64_t position() const override;
    void setPosition(std::uint64_t position) override { position_ = position; }
    void setStateCapture(bool on) override;
    void setGreedy(bool greedy) override { ctx_.prune_lm_head = greedy; }
    void setExactRows(bool on) override { model_.exact_rows = on; }

    base::Result<mx::array> forwardHidden(const mx::array& tokens, mx::array* last, mx::array* all) override;
    transformer::Transformer* nativeModel() override { return &model_; }

    transformer::ForwardCtx& context() { return ctx_; }
    transformer::Transformer& transformer() { return model_; }
    // The DeepSeek-V4 decode state of this sequence (empty before its first step).
    std::optional<deepseek_v4::DecodeState>& dsv4State() { return dsv4_state_; }
    // Continues from the cache's length (after the cache was filled from elsewhere).
    void syncPosition() { position_ = cache_.offset; }
    // Multimodal rotary positions of the sequence from its first token on:
    // every later pass takes the rotary tables of its own positions.
    void setRotaryPositions(std::shared_ptr<const transformer::MropePositions> positions) {
        mrope_ = std::move(positions);
    }

private:
    transformer::Transformer& model_;
    kv::KVCache& cache_;
    std::vector<kv::HybridState> states_;
    std::optional<deepseek_v4::DecodeState> dsv4_state_;
    std::uint64_t position_ = 0;
    std::shared_ptr<const transformer::MropePositions> mrope_;
    transformer::ForwardCtx ctx_;
};

}  // namespace generate
