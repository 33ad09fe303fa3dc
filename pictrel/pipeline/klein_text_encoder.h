#pragma once
// The text encoder of the FLUX.2 klein models: prompts become the klein
// conditioning [1, 512, 3 × hidden] of a Qwen3 model (4B for klein 4B, 8B
// for klein 9B), optionally rewritten first by the same model. It holds no
// model: the Qwen3 model lives in the text-encoder facade, so "loaded" is
// what the facade holds, whichever adapter loaded it. The adapter picks the
// Qwen3 checkpoint (one already on disk wins over the requested precision),
// makes the facade calls and logs its steps.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/training_text_encoder.h"
#include "encoders/klein_embeddings.h"
#include "encoders/text_encoder_model_registry.h"
#include "flux2/quantization_config.h"
#include "mx/array.h"
#include "pipeline/prompt_encoding.h"

namespace klein_text_encoder {

using klein_embeddings::KleinVariant;
using quantization_config::MistralQuantization;
using text_encoder_model_registry::Qwen3Variant;

using prompt_encoding::Encoding;

class KleinTextEncoder : public training_text_encoder::TrainingTextEncoder {
public:
    KleinTextEncoder(KleinVariant variant, MistralQuantization quantization)
        : variant_(variant), quantization_(quantization) {}

    KleinVariant variant() const { return variant_; }
    MistralQuantization quantization() const { return quantization_; }
    int maxSequenceLength() const override { return 512; }

    // The facade holds a klein Qwen3 model.
    bool isLoaded() const override;
    // From the folder (no checkpoint choice, no download), else the
    // variant's checkpoint on disk, else the one of the quantization,
    // downloaded with "Download: " progress lines.
    base::Result<void> load(const std::optional<std::filesystem::path>& folder);
    base::Result<void> load() override { return load(std::nullopt); }
    // The prompt rewritten by the Qwen3 model (balanced sampling), trimmed.
    base::Result<std::string> upsamplePrompt(std::string_view prompt) const;
    base::Result<Encoding> encodeWithPrompt(std::string_view prompt, bool upsample) const;
    base::Result<mx::array> encode(std::string_view prompt, bool upsample) const;
    // encode without rewriting.
    base::Result<mx::array> encodeForTraining(std::string_view caption) const override {
        return encode(caption, false);
    }
    // Drops the facade's Qwen3 model; its Mistral models stay.
    void unload() override;
    int estimatedMemoryGB() const override;
    // "Model not loaded", or the variant, quantization, memory and width.
    std::string modelInfo() const;

private:
    // The Qwen3 model's calls in the facade.
    prompt_encoding::EncoderModel model() const;
    // The first of the variant's two checkpoints on disk, 8-bit first.
    std::optional<Qwen3Variant> findDownloadedQwen3Variant() const;

    KleinVariant variant_;
    MistralQuantization quantization_;
};

}  // namespace klein_text_encoder
