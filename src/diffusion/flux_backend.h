#pragma once
// The FLUX.2-klein image backend: a pack folder (text_encoder,
// transformer, vae, tokenizer) loaded into one record, and the backend's
// generation: the prompt layout, the text conditioning (layers 9, 18 and 27
// side by side), its rebalance, the VAE-encoded variation source or edit
// references, then the sampler. In low-memory mode the text encoder is
// loaded for each request and freed as soon as the conditioning is made.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diffusion/flux_autoencoder.h"
#include "diffusion/flux_text_encoder.h"
#include "diffusion/flux_transformer.h"
#include "models/media_engines.h"
#include "tokenizer/tokenizer.h"

namespace flux {

// The low-memory rule: VANTOR_LOWMEM exactly "1" is on and exactly "0" off;
// any other value (or none) leaves it to the machine: on when it has
// 1 byte to 17 GiB of physical memory.
bool lowMemDecision(const std::optional<std::string>& setting, std::uint64_t physicalBytes);
// The rule for this process: its VANTOR_LOWMEM and the memory /proc/meminfo reports.
bool lowMemDefault();

// The fixed values of a pack and its backend, and the dimensions a pack
// that lacks a telling tensor falls back to (the published klein 4B's).
struct PackGeometry {
    TextEncoderGeometry textEncoder;
    zedu2_config::Zedu2TransformerConfig dit = zedu2_config::Zedu2TransformerConfig::klein4B();
    vae_config::VAEConfig vae = vae_config::VAEConfig::zedu2Dev();
    std::uint32_t textLength = 512;                               // prompt positions
    std::array<std::uint32_t, 3> conditioningLayers = {8, 17, 26};  // encoder layers kept, counted from 0
    std::uint32_t maxReferences = 4;
};

inline constexpr std::int32_t kPadToken = 151643;

// Sides rounded up to multiples of 32 in 256..1536, edit targets up to 1536,
// 3 "cond_weights", edit references as tensors, the FLUX.2 adapter keys.
inline constexpr gen::BackendRules kBackendRules{
    .kind = gen::ImageBackendKind::flux,
    .sizeMultiple = 32,
    .minSide = 256,
    .maxSide = 1536,
    .editMaxSide = 1536,
    .condWeights = 3,
    .editImagesAsBytes = false,
    .loraKeys = lora::KeyFamily::zedu2,
};

// The prompt as the transformer's text stream expects it: the chat layout,
// cut after `length` tokens and padded with kPadToken (mask 0).
struct PromptTokens {
    std::vector<std::int32_t> ids;
    std::vector<std::int32_t> mask;  // 1 for a prompt token, 0 for padding
};
PromptTokens promptTokens(const tokenizer::Tokenizer& tokenizer, std::string_view prompt, std::uint32_t length);

// The conditioning [1, L, 3 · hidden] (bfloat16): the tokens' embeddings
// through the encoder's tower under a causal mask that hides padding, the
// outputs of the three given layers side by side per token (no final norm).
// Error: MlxError.
base::Result<mx::array> encodeConditioning(const TextEncoder& encoder, const PromptTokens& tokens,
                                           std::span<const std::uint32_t, 3> layers);

// The conditioning with per-layer weights (exactly 3, else InvalidCondWeights)
// and a gain applied, in its own type; unchanged for gain 1 and no weights.
base::Result<mx::array> rebalance(const mx::array& cond, std::span<const float> weights, float gain);

class FluxBackend final : public gen::ImageBackend {
public:
    // Loads the pack in this order: the text encoder (unless in low-memory
    // mode), the transformer, the decoder, the encoder (a failure there only
    // warns and leaves image-to-image off), the tokenizer. Errors: those of
    // the loaders; nothing stays allocated after a failure.
    static base::Result<std::unique_ptr<FluxBackend>> load(const std::string& folder, const PackGeometry& geometry = {});

    const gen::BackendRules& rules() const override;  // kBackendRules
    bool variationReady() const override { return encoder_.has_value(); }
    bool editReady() const override { return encoder_.has_value(); }
    base::Result<mx::array> generate(const gen::ImageRequest& request, gen::ProgressHooks* hooks) override;
    base::Result<std::uint32_t> attachLoras(const lora::Stack& stack) override;
    void detachLoras() override;

    bool lowMemory() const { return lowMemory_; }
    bool textEncoderResident() const { return textEncoder_.has_value(); }
    const Dit& dit() const { return dit_; }

private:
    FluxBackend() = default;
    // The conditioning of a prompt, loading the encoder first when it is not resident.
    base::Result<mx::array> condition(std::string_view prompt);
    // The normalised latents of RGB images (edit references or a variation source). Error: NoVaeEncoder.
    base::Result<std::vector<mx::array>> encodeImages(std::span<const mx::array> images);

    PackGeometry geometry_;
    std::string folder_;
    bool lowMemory_ = false;
    std::optional<TextEncoder> textEncoder_;
    Dit dit_;
    Vae vae_;
    std::optional<VaeEncoder> encoder_;
    tokenizer::Tokenizer tokenizer_;
};

}  // namespace flux
