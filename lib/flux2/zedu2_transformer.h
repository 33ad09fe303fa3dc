#pragma once
// The FLUX.2 denoising transformer: input embedders, the timestep (and
// guidance) embedding, the stream modulations shared by all blocks, the
// double- and single-stream blocks and the adaptively normalised output
// projection. Flattened parameter paths are the names weight loading and
// LoRA fusing use ("transformerBlocks.0.attn.toQ.weight").
//
// One call predicts [B, Ni, outChannels] for the image tokens. The reference
// forms serve reference images that enter once: forwardKVExtract runs them
// with the image tokens (reference queries not seeing image keys) and keeps
// every block's reference keys and values; forwardKVCached attends to those
// instead of carrying the reference tokens.
//
// Evaluation points (memoryOptimization) bound the lazy graph; gradient
// checkpointing recomputes each block in the backward pass of training.
// Neither changes the prediction.
#include <optional>
#include <utility>

#include "base/error.h"
#include "flux2/memory_optimization_config.h"
#include "flux2/zedu2_config.h"
#include "flux2/zedu2_kv_cache.h"
#include "flux2/zedu2_rope.h"
#include "flux2/zedu2_transformer_inputs.h"
#include "mx/nn.h"

namespace zedu2_transformer {

using memory_optimization_config::MemoryOptimizationConfig;
using zedu2_transformer_inputs::TransformerInputs;

class Zedu2Transformer2DModel : public mx::nn::Module {
public:
    explicit Zedu2Transformer2DModel(
        const zedu2_config::Zedu2TransformerConfig& config,
        MemoryOptimizationConfig memoryOptimization = MemoryOptimizationConfig::disabled);
    const zedu2_config::Zedu2TransformerConfig& config() const { return config_; }

    // The prediction for the image tokens.
    base::Result<mx::array> operator()(const TransformerInputs& inputs);
    // Latents on a height × width token grid with text ids 0 … Nt−1.
    base::Result<mx::array> forward(const mx::array& latents, const mx::array& encoderHiddenStates,
                                    const mx::array& timestep, const std::optional<mx::array>& guidance, int height,
                                    int width);
    // Reference tokens [B, Nr, inChannels] with ids [Nr, axes] run before the
    // image tokens; the cache holds every block's reference keys and values.
    base::Result<std::pair<mx::array, zedu2_kv_cache::TransformerKVCache>> forwardKVExtract(
        const TransformerInputs& inputs, const mx::array& referenceHiddenStates, const mx::array& refIds);
    base::Result<mx::array> forwardKVCached(const TransformerInputs& inputs,
                                            const zedu2_kv_cache::TransformerKVCache& kvCache);

    const MemoryOptimizationConfig& memoryOptimization() const { return memoryOptimization_; }
    void setMemoryOptimization(const MemoryOptimizationConfig& value) { memoryOptimization_ = value; }
    bool gradientCheckpointing() const { return gradientCheckpointing_; }
    void setGradientCheckpointing(bool value) { gradientCheckpointing_ = value; }
    zedu2_rope::Zedu2RoPE& posEmbed() { return posEmbed_; }

    static constexpr int estimatedMemoryGB = 64;

private:
    struct Prologue;
    enum class Pass { plain, extract, cached };

    // Embedded streams (reference tokens before the image tokens), temb, the
    // rotary tables (text, reference, image rows) and the double-stream
    // modulations; only the plain pass logs.
    Prologue prologue(const TransformerInputs& inputs, const std::optional<mx::array>& reference,
                      const std::optional<mx::array>& refIds, bool log);
    // The double-stream phase, then the single-stream phase, then the output
    // layer over the image rows (after text and reference rows).
    mx::array run(Prologue& p, Pass pass, zedu2_kv_cache::TransformerKVCache* cache);
    void evalPoint(Pass pass, const std::vector<mx::array>& streams, std::size_t index, const char* phase) const;
    void evalBetweenPhases(Pass pass, const std::vector<mx::array>& streams) const;

    zedu2_config::Zedu2TransformerConfig config_;
    MemoryOptimizationConfig memoryOptimization_;
    bool gradientCheckpointing_ = false;
    zedu2_rope::Zedu2RoPE posEmbed_;
};

}  // namespace zedu2_transformer
