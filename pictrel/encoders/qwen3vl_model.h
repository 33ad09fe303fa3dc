#pragma once
// The language tower of a Qwen3-VL checkpoint, run without its vision
// encoder: the shared decoder stack with the multimodal rotary embedding
// driven by three rows of position ids (text advances only the first), the
// head that may be tied to the embedding, and the loader that keeps only the
// language tensors.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "encoders/qwen3vl_config.h"
#include "mx/nn.h"
#include "text_towers/kv_cache.h"
#include "text_towers/qwen_decoder_stack.h"

namespace qwen3vl_model {

// "Failed to load Qwen3-VL model: " + text.
base::Error loadError(const std::string& text);
// "No safetensors files found in Qwen3-VL model directory".
base::Error noWeightsFound();
// "Invalid Qwen3-VL model configuration".
base::Error invalidConfig();

// Multimodal rotary embedding: section i rotates the next 2·s channels of a
// head as adjacent pairs, pair k by (row i of the position ids) ·
// base^(−k/s); channels past the sections pass through.
class Qwen3VLMRoPE {
public:
    Qwen3VLMRoPE(std::vector<std::int64_t> sectionSizes, float base);

    // x [B, heads, L, D]; positionIds [sections or more, L], integers.
    mx::array operator()(const mx::array& x, const mx::array& positionIds) const;

    // [[o, o + 1, ..., o + n − 1], [0, ...], [0, ...]] as int32 [3, n].
    static mx::array textOnlyPositionIds(int seqLen, int offset);
    // [y0, y1, y2, y3, ...] → [−y1, y0, −y3, y2, ...] over the last axis.
    static mx::array rotateInterleaved(const mx::array& y);

    std::size_t sectionCount() const { return sections_.size(); }

private:
    std::vector<std::int64_t> sections_;
    std::vector<mx::array> invFreqs_;  // per section: base^(−j/s), j < s
};

class Qwen3VLModel : public qwen_decoder_stack::DecoderStack {
public:
    explicit Qwen3VLModel(const qwen3vl_config::Qwen3VLTextConfig& config);

    // Without position ids, the text-only ids at the caches' offset.
    base::Result<qwen_decoder_stack::StackOutput> operator()(const mx::array& ids,
                                                             const std::optional<mx::array>& positionIds = {},
                                                             std::vector<kv_cache::KVCache>* cache = nullptr,
                                                             bool outputHiddenStates = false,
                                                             const std::optional<mx::array>& attentionMask = {}) const;
    base::Result<std::map<int, mx::array>> forwardWithHiddenStates(
        const mx::array& ids, const std::set<int>& layerIndices, const std::optional<mx::array>& positionIds = {},
        const std::optional<mx::array>& attentionMask = {}) const;

    const qwen3vl_config::Qwen3VLTextConfig& config() const { return config_; }

protected:
    // Position ids [at least the section count, L], else "invalidInput".
    base::Result<qwen_layers::Rotation> rotation(int length, int offset,
                                                 const std::optional<mx::array>& positionIds) const override;

private:
    qwen3vl_config::Qwen3VLTextConfig config_;
    Qwen3VLMRoPE rope_;
};

using Qwen3VLModelOutput = qwen_decoder_stack::CausalLMOutput;

class Qwen3VLForCausalLM : public qwen_decoder_stack::CausalLM {
public:
    explicit Qwen3VLForCausalLM(const qwen3vl_config::Qwen3VLTextConfig& config);

    base::Result<Qwen3VLModelOutput> operator()(const mx::array& ids, const std::optional<mx::array>& positionIds = {},
                                                std::vector<kv_cache::KVCache>* cache = nullptr,
                                                bool outputHiddenStates = false,
                                                const std::optional<mx::array>& attentionMask = {}) const;
    // Logits of every position, with derived positions and no mask.
    base::Result<mx::array> forward(const mx::array& ids, std::vector<kv_cache::KVCache>* cache = nullptr) const;

    // The name a checkpoint tensor takes in the tower: none for the vision
    // tensors ("visual." or "vision_tower." first, or "cross_attn"
    // anywhere), else the name without a leading "language_model.".
    static std::optional<std::string> languageTensorName(const std::string& name);

    // As Qwen3ForCausalLM::load, over the configuration of Qwen3VLTextConfig::load
    // and the language tensors only; logs how many vision tensors it skipped.
    static base::Result<std::shared_ptr<Qwen3VLForCausalLM>> load(const std::filesystem::path& folder);

    static base::Result<void> validate(const qwen3vl_config::Qwen3VLTextConfig& config);

    Qwen3VLModel& model() const { return child_as<Qwen3VLModel>("model"); }
    const qwen3vl_config::Qwen3VLTextConfig& config() const { return model().config(); }
};

}  // namespace qwen3vl_model
