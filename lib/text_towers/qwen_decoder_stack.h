#pragma once
// The decoder stack the Qwen3 tower, Pictrel's Qwen3-VL language tower and
// its Mistral model share: token embedding, the decoder layers and the final
// norm, run over a whole prompt (optionally with one cache per layer and a
// padding mask) or for the hidden states after chosen layers. Each model
// supplies its rotary embedding and any query scale. The stack applies its
// memory record after every layer.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "mx/nn.h"
#include "text_towers/kv_cache.h"
#include "text_towers/qwen_layers.h"
#include "text_towers/text_encoder_memory_config.h"

namespace qwen_decoder_stack {

struct StackOutput {
    mx::array hiddenStates;  // final normalised states [B, L, hidden]
    // With collection: the embedding output, each layer's output but the
    // last, and the final normalised states (layers + 1 entries).
    std::optional<std::vector<mx::array>> allHiddenStates;
};

class DecoderStack : public mx::nn::Module {
public:
    // `model` names the model in error texts ("Qwen3", "Qwen3-VL").
    DecoderStack(std::string model, const qwen_layers::LayerShape& shape, int layers, int vocabSize);

    // ids [B, L]; caches: none or one per layer, all of one length (the
    // offset of the new positions); attentionMask [B, offset + L] of 1 and 0.
    // A cache list of another length, caches of different lengths or a mask
    // of another width fail with "invalidInput" before any work.
    base::Result<StackOutput> run(const mx::array& ids, std::vector<kv_cache::KVCache>* caches, bool collect,
                                  const std::optional<mx::array>& attentionMask,
                                  const std::optional<mx::array>& positionIds) const;
    // The states after k layers for each wanted k: 0 the embedding output,
    // the layer count the final normalised states, anything between the raw
    // residual stream. Indices outside that range are absent. No cache.
    base::Result<std::map<int, mx::array>> selected(const mx::array& ids, const std::set<int>& layerIndices,
                                                    const std::optional<mx::array>& attentionMask,
                                                    const std::optional<mx::array>& positionIds) const;

    // run and selected with the positions of a text-only prompt: final
    // normalised states and, with outputHiddenStates, the list of layers + 1
    // states; the states after each wanted number of layers.
    base::Result<StackOutput> operator()(const mx::array& ids, std::vector<kv_cache::KVCache>* cache = nullptr,
                                         bool outputHiddenStates = false,
                                         const std::optional<mx::array>& attentionMask = {}) const;
    base::Result<std::map<int, mx::array>> forwardWithHiddenStates(
        const mx::array& ids, const std::set<int>& layerIndices,
        const std::optional<mx::array>& attentionMask = {}) const;

    // The layers alone over input states h [B, L, hidden] of L new positions
    // after the caches' length, with the caller's additive mask (none: no
    // mask); afterLayer(k, h) sees the state after the k-th layer. No final
    // norm. A cache list of another length fails with "invalidInput".
    base::Result<mx::array> runLayers(const mx::array& h, std::vector<kv_cache::KVCache>* caches,
                                      const std::optional<mx::array>& mask,
                                      const std::function<void(int, const mx::array&)>& afterLayer) const;
    // The final norm.
    mx::array norm(const mx::array& h) const;

    int layerCount() const { return static_cast<int>(child_list("layers").size()); }
    const qwen_layers::DecoderLayer& layer(int i) const;
    const mx::nn::Embedding& embedTokens() const { return child_as<mx::nn::Embedding>("embed_tokens"); }

    text_encoder_memory_config::TextEncoderMemoryConfig memoryConfig =
        text_encoder_memory_config::TextEncoderMemoryConfig::disabled;
    // What the memory record did during the last pass.
    const text_encoder_memory_config::MemoryCheckpoints& lastCheckpoints() const { return checkpoints_; }

protected:
    // The rotation of L new positions after `offset` cached ones; position
    // ids when the caller gave them.
    virtual base::Result<qwen_layers::Rotation> rotation(int length, int offset,
                                                         const std::optional<mx::array>& positionIds) const = 0;
    // The factors [1, 1, L, 1] the rotated queries of L new positions after
    // `offset` cached ones are multiplied by; none leaves them as they are.
    virtual std::optional<mx::array> queryScale(int length, int offset) const;

private:
    base::Result<int> checkInputs(const mx::array& ids, const std::vector<kv_cache::KVCache>* caches,
                                  const std::optional<mx::array>& attentionMask) const;

    std::string model_;
    mutable text_encoder_memory_config::MemoryCheckpoints checkpoints_;
};

// Heads and key/value heads above zero, heads a multiple of key/value heads,
// an even head width and positive sizes.
bool validShape(const qwen_layers::LayerShape& shape, std::int64_t layers, std::int64_t vocabSize);

// What a causal language model returns for a pass.
struct CausalLMOutput {
    mx::array logits;  // [B, L, vocabulary]
    std::optional<std::vector<mx::array>> hiddenStates;  // when collected
    mx::array lastHiddenState;
};

// A decoder stack under "model" with the output head "lm_head", which may be
// tied to the stack's embedding table.
class CausalLM : public mx::nn::Module {
public:
    CausalLM(std::shared_ptr<DecoderStack> model, int hidden, int vocabSize);

    // Logits of final normalised states: the head, or the embedding table
    // when tied (the quantized product for a quantized table).
    mx::array computeLogits(const mx::array& hidden) const;
    // A pass of the stack with the head applied: the whole output, or the
    // logits alone; a failed pass is passed on.
    base::Result<CausalLMOutput> withLogits(base::Result<StackOutput> pass) const;
    base::Result<mx::array> logitsOf(const base::Result<StackOutput>& pass) const;
    // One empty plain cache per layer.
    std::vector<kv_cache::KVCache> createCache() const;

    bool useTiedWeights = false;

private:
    const DecoderStack& stack() const { return child_as<DecoderStack>("model"); }
};

}  // namespace qwen_decoder_stack
