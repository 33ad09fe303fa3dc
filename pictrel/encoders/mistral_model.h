#pragma once
// The Mistral Small language model: the shared decoder stack with Mistral's
// layers (no per-head norms, rotary embedding of adjacent halves, the
// position-dependent query scale), its output head, and the loader of a
// checkpoint folder, flat or in the vision-language layout, quantized or not.
// Used for the FLUX.2 dev prompt embeddings (states after chosen layers over
// a padded prompt) and for text generation (logits with caches).
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "encoders/mistral_config.h"
#include "mx/nn.h"
#include "text_towers/kv_cache.h"
#include "text_towers/qwen_decoder_stack.h"

namespace mistral_model {

// "Failed to load model: " + text.
base::Error loadError(const std::string& text);
// "No safetensors files found in model directory".
base::Error noWeightsFound();
// "Invalid model configuration".
base::Error invalidConfig();

class MistralModel : public qwen_decoder_stack::DecoderStack {
public:
    // The configuration must pass MistralForCausalLM::validate().
    explicit MistralModel(const mistral_config::MistralTextConfig& config);

    const mistral_config::MistralTextConfig& config() const { return config_; }

protected:
    base::Result<qwen_layers::Rotation> rotation(int length, int offset,
                                                 const std::optional<mx::array>& positionIds) const override;
    // getLlama4AttentionScale over the absolute positions of the new tokens.
    std::optional<mx::array> queryScale(int length, int offset) const override;

private:
    mistral_config::MistralTextConfig config_;
};

using MistralModelOutput = qwen_decoder_stack::CausalLMOutput;

class MistralForCausalLM : public qwen_decoder_stack::CausalLM {
public:
    explicit MistralForCausalLM(const mistral_config::MistralTextConfig& config);

    base::Result<MistralModelOutput> operator()(const mx::array& ids, std::vector<kv_cache::KVCache>* cache = nullptr,
                                                bool outputHiddenStates = false,
                                                const std::optional<mx::array>& attentionMask = {}) const;
    // Logits of every position, no hidden states and no attention mask.
    base::Result<mx::array> forward(const mx::array& ids, std::vector<kv_cache::KVCache>* cache = nullptr) const;

    // Reads config.json (MistralTextConfig::load), quantizes the tree when it
    // has a valid "quantization" record, and loads every ".safetensors" file
    // in name order with "language_model." taken off the names. Tensors of
    // other parts (a vision tower, a projector) are left unused; a folder
    // without "lm_head.weight" reuses the embedding table as the head; every
    // other parameter the files lack or give in another shape fails the load.
    static base::Result<std::shared_ptr<MistralForCausalLM>> load(const std::filesystem::path& folder);

    // A shape the layers can run (qwen_decoder_stack::validShape), else
    // invalidConfig.
    static base::Result<void> validate(const mistral_config::MistralTextConfig& config);

    MistralModel& model() const { return child_as<MistralModel>("model"); }
    const mistral_config::MistralTextConfig& config() const { return model().config(); }
};

}  // namespace mistral_model
