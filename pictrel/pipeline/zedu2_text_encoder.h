#pragma once
// The text encoder of the FLUX.2 dev pipeline: prompts become the
// conditioning [1, 512, 15360] of Mistral Small 3.2, optionally rewritten
// first by the same model; for image work the Mistral vision-language model
// describes pictures and the descriptions are folded into the prompt. It
// holds no model: the text and vision-language models live in the
// text-encoder facade, so "loaded" is what the facade holds, whichever of
// its clients loaded it (loading the vision-language model makes its
// language tower the facade's text model). The adapter keeps its
// quantization and decides which facade calls are made, with which texts and
// settings. "Printed" lines go to standard output whatever the log settings.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/raster_image.h"
#include "flux2/quantization_config.h"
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
    // The pictures described by the vision-language model (loaded at this
    // adapter's quantization when absent), then the prompt rewritten on its
    // language tower with the descriptions as context; with no pictures,
    // upsamplePrompt. The first failure ends it.
    base::Result<std::string> upsamplePromptWithImages(std::string_view prompt,
                                                       const std::vector<raster_image::RasterImage>& images);
    // Image files interpreted by the 8-bit vision-language model (a plain
    // text model is unloaded first), then one generation prompt written from
    // the interpretations and the context: an empty list or exactly one text.
    base::Result<std::vector<std::string>> describeImagePathsForPrompt(const std::vector<std::string>& paths,
                                                                       const std::optional<std::string>& context);
    // One trimmed interpretation per picture, in order, by the
    // vision-language model at this adapter's quantization.
    base::Result<std::vector<std::string>> describeImagesForPrompt(const std::vector<raster_image::RasterImage>& images,
                                                                   const std::optional<std::string>& context);
    // Empties the whole facade: text and vision-language models, and any
    // klein Qwen3 model.
    void unload();
    int estimatedMemoryGB() const { return quantization_.estimatedMemoryGB(); }
    std::string modelInfo() const;

private:
    // The Mistral text model's calls in the facade.
    prompt_encoding::EncoderModel model() const;
    // Loads the vision-language model at this adapter's quantization unless
    // it is loaded, logging `opening` first.
    base::Result<void> ensureVisionLanguageModel(const std::string& opening) const;

    MistralQuantization quantization_;
};

}  // namespace zedu2_text_encoder
