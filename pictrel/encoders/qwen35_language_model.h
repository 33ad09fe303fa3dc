#pragma once
// The hybrid Qwen3.5 language model: decoder layers that mix tokens with a
// gated delta net or with gated full attention, each followed by a SiLU-gated
// feed-forward block; the per-layer caches; the stack with its causal mask
// and text positions; the output head, which may be tied to the embedding;
// and the loader of the language half of a vision-language checkpoint.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "encoders/qwen35_config.h"
#include "encoders/qwen35_gated_delta_net.h"
#include "mx/nn.h"
#include "text_towers/kv_cache.h"
#include "text_towers/text_encoder_memory_config.h"

namespace qwen35_language_model {

// "Failed to load Qwen3.5 model: " + text.
base::Error loadError(const std::string& text);
// "No safetensors files found in Qwen3.5 model directory".
base::Error noWeightsFound();
// "Invalid Qwen3.5 model configuration".
base::Error invalidConfig();

// h = x + mixer(input_layernorm(x)); h + mlp(post_attention_layernorm(h)),
// the mixer "linear_attn" or "self_attn" by the configuration's rule.
class Qwen35DecoderLayer : public mx::nn::Module {
public:
    Qwen35DecoderLayer(const qwen35_config::Qwen35TextConfig& config, int layerIndex);

    // A full-attention layer takes the mask, the position ids and its cache;
    // a linear one its state (replaced).
    mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask, const mx::array& positionIds,
                         kv_cache::KVCache* kvCache, qwen35_gated_delta_net::DeltaState& deltaCache) const;
    bool isLinear() const { return isLinear_; }

private:
    bool isLinear_;
};

// One layer's sequence state: a plain key/value cache for a full-attention
// layer, the delta net's state for a linear one, and the tokens seen.
struct Qwen35LayerCache {
    explicit Qwen35LayerCache(bool isLinear);

    // offset for a linear layer, the key/value cache's length otherwise.
    std::int64_t length() const;

    bool isLinear;
    std::optional<kv_cache::KVCache> kvCache;
    qwen35_gated_delta_net::DeltaState deltaCache;
    std::int64_t offset = 0;
};

// What the stack derives for L new tokens: the offset (the length of the
// first full-attention layer's cache, 0 without one), the text positions
// from there and the causal mask (none for one token).
struct StackInputs {
    int offset = 0;
    mx::array positionIds;
    std::optional<mx::array> mask;
};
StackInputs stackInputs(int length, const std::vector<Qwen35LayerCache>* caches);

class Qwen35LanguageModel : public mx::nn::Module {
public:
    explicit Qwen35LanguageModel(const qwen35_config::Qwen35TextConfig& config);

    // Final normalised hidden states [B, L, hidden] of token ids [B, L] or,
    // when given, of the input embeddings [B, L, hidden]; positionIds [3, B
    // or 1, L], else the text positions after the caches' offset; caches:
    // none, or one per layer made for its kind (each advanced by L). Inputs
    // of other shapes, or caches that do not fit the layers, fail with
    // "invalidInput" before any cache changes.
    base::Result<mx::array> operator()(const mx::array& ids, const std::optional<mx::array>& positionIds = {},
                                       std::vector<Qwen35LayerCache>* caches = nullptr,
                                       const std::optional<mx::array>& inputEmbeddings = {}) const;

    int layerCount() const { return static_cast<int>(child_list("layers").size()); }
    const mx::nn::Embedding& embedTokens() const { return child_as<mx::nn::Embedding>("embed_tokens"); }
    const qwen35_config::Qwen35TextConfig& config() const { return config_; }

    text_encoder_memory_config::TextEncoderMemoryConfig memoryConfig =
        text_encoder_memory_config::TextEncoderMemoryConfig::disabled;
    // What the memory record did during the last pass.
    const text_encoder_memory_config::MemoryCheckpoints& lastCheckpoints() const { return checkpoints_; }

private:
    base::Result<void> checkInputs(const mx::array& h, const std::optional<mx::array>& positionIds,
                                   const std::vector<Qwen35LayerCache>* caches) const;
    const Qwen35DecoderLayer& layer(int i) const;

    qwen35_config::Qwen35TextConfig config_;
    mutable text_encoder_memory_config::MemoryCheckpoints checkpoints_;
};

class Qwen35ForConditionalGeneration : public mx::nn::Module {
public:
    explicit Qwen35ForConditionalGeneration(const qwen35_config::Qwen35Config& config);

    // The head, or the embedding table when tied (the quantized product for
    // a quantized table).
    mx::array computeLogits(const mx::array& hidden) const;
    // Logits [B, L, vocab] with the text positions and the causal mask.
    base::Result<mx::array> forward(const mx::array& ids, std::vector<Qwen35LayerCache>* caches = nullptr,
                                    const std::optional<mx::array>& inputEmbeddings = {}) const;
    // One empty cache per layer, of the layer's kind.
    std::vector<Qwen35LayerCache> createCache() const;

    // The name a checkpoint tensor takes in the model: none for "vision_tower."
    // tensors, else the name without a leading "language_model.".
    static std::optional<std::string> languageTensorName(const std::string& name);
    // Head counts that divide, even widths, a rotary part of at least two
    // channels within the head, three rotary sections, and an interval of at
    // least 1 wherever "layer_types" leaves a layer to it; else invalidConfig.
    static base::Result<void> validate(const qwen35_config::Qwen35TextConfig& config);
    // Reads config.json, quantizes the model as its "quantization" record
    // says, and loads the language tensors of the folder's safetensors files
    // (in name order, a later file's tensor replacing an earlier one). A
    // parameter the files lack (the head when tied aside) or hold in another
    // shape fails with loadError; tensors that match nothing are logged and
    // ignored.
    static base::Result<std::shared_ptr<Qwen35ForConditionalGeneration>> load(const std::filesystem::path& folder);

    Qwen35LanguageModel& model() const { return child_as<Qwen35LanguageModel>("model"); }
    const qwen35_config::Qwen35Config& config() const { return config_; }

    bool useTiedWeights = false;

private:
    qwen35_config::Qwen35Config config_;
};

}  // namespace qwen35_language_model
