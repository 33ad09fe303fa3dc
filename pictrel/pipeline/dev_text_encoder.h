#pragma once
// The training text encoder of FLUX.2 dev: a caption becomes the
// conditioning [1, 512, 15360] of Mistral Small 3.2 from the facade's mflux
// hidden-state preset (layers 10, 20 and 30), cut to 512 tokens or padded
// with zero rows, with no attention mask and no rewriting. It holds no
// model: the Mistral model lives in the text-encoder facade.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/training_text_encoder.h"
#include "flux2/quantization_config.h"
#include "mx/array.h"

namespace dev_text_encoder {

using quantization_config::MistralQuantization;

class DevTextEncoder : public training_text_encoder::TrainingTextEncoder {
public:
    explicit DevTextEncoder(MistralQuantization quantization) : quantization_(quantization) {}

    MistralQuantization quantization() const { return quantization_; }
    int maxSequenceLength() const override { return 512; }
    static constexpr int outputDimension = 15360;  // 3 × 5120

    // The facade holds a Mistral text model.
    bool isLoaded() const override;
    // From the folder (no download), else the quantization's checkpoint,
    // downloaded when missing.
    base::Result<void> load(const std::optional<std::filesystem::path>& folder);
    base::Result<void> load() override { return load(std::nullopt); }
    // [1, 512, D]: the first 512 token rows, or the caption's rows followed
    // by float32 zeros.
    base::Result<mx::array> encode(std::string_view caption) const;
    base::Result<mx::array> encodeForTraining(std::string_view caption) const override { return encode(caption); }
    // Empties the whole facade (Mistral and any klein Qwen3 model).
    void unload() override;
    int estimatedMemoryGB() const override { return quantization_.estimatedMemoryGB(); }
    std::string modelInfo() const;

private:
    MistralQuantization quantization_;
};

}  // namespace dev_text_encoder
