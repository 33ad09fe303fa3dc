#pragma once
// The Krea backend of the image engine: a pack folder (the transformer's
// safetensors at its top, text_encoder/, vae/, tokenizer/) loaded into one
// record, and the backend's generation: the two-text prompt layout, the
// variation start step, then the sampler. No configuration file is read:
// the sizes are those the pack's tensors declare (packGeometry).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diffusion/krea_conditioner.h"
#include "diffusion/krea_dit.h"
#include "diffusion/krea_geometry.h"
#include "diffusion/krea_vae.h"
#include "models/media_engines.h"
#include "tokenizer/tokenizer.h"

namespace krea {

inline constexpr std::int32_t kPadToken = 151643;
inline constexpr std::size_t kFirstTextPositions = 541;  // then the suffix's 5

// Sides rounded up to multiples of 16 in 256..2048, edit targets up to 2048,
// 12 "cond_weights", the Krea adapter keys (Krea has no edit path).
inline constexpr gen::BackendRules kBackendRules{
    .kind = gen::ImageBackendKind::krea,
    .sizeMultiple = 16,
    .minSide = 256,
    .maxSide = 2048,
    .editMaxSide = 2048,
    .condWeights = kTextLayers,
    .editImagesAsBytes = false,
    .loraKeys = lora::KeyFamily::krea2,
};

// The 546 prompt positions: the instruction template followed by the
// prompt, tokenized and cut after 541 tokens, padded with kPadToken (mask
// 0); then the five tokens of the assistant suffix (mask 1; a missing one is
// kPadToken, still mask 1).
struct PromptTokens {
    std::vector<std::int32_t> ids;
    std::vector<std::int32_t> mask;
};
PromptTokens promptTokens(const tokenizer::Tokenizer& tokenizer, std::string_view prompt);

class KreaBackend final : public gen::ImageBackend {
public:
    // Loads, in this order, the conditioner and the transformer at the
    // sizes their tensors declare, the decoder,
    // the encoder (a failure there only warns, "[image] krea VAE encoder load
    // failed (<error>) — image-to-image disabled"), the tokenizer, then logs
    // "[image] Krea-2 models + tokenizer ready". Errors: those of the
    // loaders (NoWeightFiles, MissingKreaWeight, …); nothing stays allocated
    // after a failure.
    static base::Result<std::unique_ptr<KreaBackend>> load(const std::string& folder);

    const gen::BackendRules& rules() const override;  // kBackendRules
    bool variationReady() const override { return encoder_.has_value(); }
    bool editReady() const override { return false; }
    // EditUnsupported for edit images; a start image begins at
    // variationStartStep(strength, steps).
    base::Result<mx::array> generate(const gen::ImageRequest& request, gen::ProgressHooks* hooks) override;
    base::Result<std::uint32_t> attachLoras(const lora::Stack& stack) override;
    void detachLoras() override;

    Dit& dit() { return dit_; }
    const tokenizer::Tokenizer& tokenizer() const { return tokenizer_; }

private:
    KreaBackend() = default;

    Conditioner conditioner_;
    Dit dit_;
    Vae vae_;
    std::optional<VaeEncoder> encoder_;
    tokenizer::Tokenizer tokenizer_;
};

}  // namespace krea
