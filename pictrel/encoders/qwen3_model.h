#pragma once
// The Qwen3 language model: the Qwen3 tower (text_towers/qwen3_tower) of a
// configuration, a language-model head that may be tied to the token
// embedding, and the loader of a checkpoint folder, quantized or not. Used as
// the klein text encoder (states after chosen layers) and as a generator
// (logits with caches).
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/error.h"
#include "encoders/qwen3_config.h"
#include "mx/nn.h"
#include "text_towers/kv_cache.h"
#include "text_towers/qwen3_tower.h"
#include "text_towers/qwen_decoder_stack.h"

namespace qwen3_model {

// "Failed to load Qwen3 model: " + text.
base::Error loadError(const std::string& text);
// "No safetensors files found in Qwen3 model directory".
base::Error noWeightsFound();
// "Invalid Qwen3 model configuration".
base::Error invalidConfig();

// The Qwen3 tower of a configuration, which it keeps.
class Qwen3Model : public qwen3_tower::Qwen3Tower {
public:
    // The configuration must pass validate().
    explicit Qwen3Model(const qwen3_config::Qwen3TextConfig& config);

    const qwen3_config::Qwen3TextConfig& config() const { return config_; }

private:
    qwen3_config::Qwen3TextConfig config_;
};

using Qwen3ModelOutput = qwen_decoder_stack::CausalLMOutput;

class Qwen3ForCausalLM : public qwen_decoder_stack::CausalLM {
public:
    explicit Qwen3ForCausalLM(const qwen3_config::Qwen3TextConfig& config);

    base::Result<Qwen3ModelOutput> operator()(const mx::array& ids, std::vector<kv_cache::KVCache>* cache = nullptr,
                                              bool outputHiddenStates = false,
                                              const std::optional<mx::array>& attentionMask = {}) const;
    // Logits of every position.
    base::Result<mx::array> forward(const mx::array& ids, std::vector<kv_cache::KVCache>* cache = nullptr) const;

    // Reads config.json, quantizes the tree when it has a valid
    // "quantization" record, and loads every ".safetensors" file in name
    // order. Tying is on when no tensor name contains "lm_head" and the
    // configuration asks for it; a folder without a head that does not tie
    // fails naming "lm_head.weight", as every other parameter the files lack
    // or give in another shape fails.
    static base::Result<std::shared_ptr<Qwen3ForCausalLM>> load(const std::filesystem::path& folder);

    // A shape the layers can run (qwen_decoder_stack::validShape), else
    // invalidConfig.
    static base::Result<void> validate(const qwen3_config::Qwen3TextConfig& config);

    Qwen3Model& model() const { return child_as<Qwen3Model>("model"); }
    const qwen3_config::Qwen3TextConfig& config() const { return model().config(); }
};

}  // namespace qwen3_model
