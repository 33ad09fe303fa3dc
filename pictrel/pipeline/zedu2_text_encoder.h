#pragma once
// The text encoder of the FLUX.2 dev pipeline: prompts become the
// conditioning [1, 512, 15360] of Mistral Small 3.2, optionally rewritten
// first by the same model. It holds no model: the Mistral text model lives
// in the text-encoder facade, so "loaded" is what the facade holds,
// whichever of its clients loaded it; the adapter keeps its quantization and
// decides which facade calls are made, with which texts and settings.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/quantization_config.h"
#include "mx/array.h"
#include "pipeline/prompt_encoding.h"

namespace zedu2_text_encoder {

using prompt_encoding::Encoding;
using quantization_config::MistralQuantization;

class Zedu2TextEncoder {
public:
    explicit Zedu2TextEncoder(MistralQuantization quantization) : quantization_(quantization) {}

    MistralQuantization quantization() const { return quantization_; }
    int maxSequenceLength() const { return 512; }

    // The facade holds a Mistral text model and its tokenizer.
    bool isLoaded() const;
    // From the folder (no download), else the quantization's checkpoint,
    // downloaded when missing.
    base::Result<void> load(const std::optional<std::filesystem::path>& folder = std::nullopt);
    // The prompt rewritten by the text model (balanced sampling), trimmed.
    base::Result<std::string> upsamplePrompt(std::string_view prompt) const;
    base::Result<Encoding> encodeWithPrompt(std::string_view prompt, bool upsample) const;
    base::Result<mx::array> encode(std::string_view prompt, bool upsample) const;
    // [N, 512, D], each prompt encoded (and rewritten when asked) on its own.
    base::Result<mx::array> encodeBatch(const std::vector<std::string>& prompts, bool upsample) const;
    // Empties the whole facade: text and vision-language models, and any
    // klein Qwen3 model.
    void unload();
    int estimatedMemoryGB() const { return quantization_.estimatedMemoryGB(); }
    std::string modelInfo() const;

private:
    // The Mistral text model's calls in the facade.
    prompt_encoding::EncoderModel model() const;

    MistralQuantization quantization_;
};

}  // namespace zedu2_text_encoder
