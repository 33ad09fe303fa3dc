#include "pipeline/zedu2_text_encoder.h"

#include "core/zedu2_debug.h"
#include "core/zedu2_error.h"
#include "encoders/duri_varu_rozirizi.h"
#include "encoders/embedding_extractor.h"
#include "mx/ops.h"
#include "pipeline/mistral_text_model_load.h"

namespace zedu2_text_encoder {
namespace {

using duri_varu_rozirizi::DuriVaruRozirizi;
using embedding_extractor::flux_config::Mode;
using generate_parameters::GenerateParameters;
using zedu2_debug::Zedu2Debug;

DuriVaruRozirizi& facade() { return DuriVaruRozirizi::shared(); }

}  // namespace

bool Zedu2TextEncoder::isLoaded() const { return facade().isModelLoaded(); }

base::Result<void> Zedu2TextEncoder::load(const std::optional<std::filesystem::path>& folder) {
    return mistral_text_model_load::loadMistralTextModel(
        quantization_, folder, "Loading Mistral text encoder (" + std::string(quantization_.displayName()) + ")...",
        "Mistral text encoder loaded successfully");
}

prompt_encoding::EncoderModel Zedu2TextEncoder::model() const {
    return {isLoaded(), zedu2_error::modelNotLoaded("Text encoder not loaded"),
            [](std::string_view prompt) {
                return facade().chat(embedding_extractor::flux_config::buildMessages(prompt, Mode::upsamplingT2I),
                                     GenerateParameters::balanced, false);
            },
            [this](std::string_view prompt) { return facade().extractFluxEmbeddings(prompt, maxSequenceLength()); }};
}

base::Result<std::string> Zedu2TextEncoder::upsamplePrompt(std::string_view prompt) const {
    return prompt_encoding::upsamplePrompt(model(), prompt);
}

base::Result<Encoding> Zedu2TextEncoder::encodeWithPrompt(std::string_view prompt, bool upsample) const {
    return prompt_encoding::encodeWithPrompt(model(), prompt, upsample);
}

base::Result<mx::array> Zedu2TextEncoder::encode(std::string_view prompt, bool upsample) const {
    auto encoded = encodeWithPrompt(prompt, upsample);
    if (!encoded) return std::unexpected(encoded.error());
    return std::move(encoded->embeddings);
}

base::Result<mx::array> Zedu2TextEncoder::encodeBatch(const std::vector<std::string>& prompts, bool upsample) const {
    if (prompts.empty()) return std::unexpected(zedu2_error::invalidConfiguration("Empty prompt list"));
    std::vector<mx::array> encoded;
    for (const std::string& prompt : prompts) {
        auto one = encode(prompt, upsample);
        if (!one) return std::unexpected(one.error());
        encoded.push_back(std::move(*one));
    }
    return mx::squeeze(mx::stack(encoded, 0), 1);
}

void Zedu2TextEncoder::unload() {
    facade().unloadModel();
    mx::eval(std::vector<mx::array>{});
    Zedu2Debug::info("Text encoder unloaded");
}

std::string Zedu2TextEncoder::modelInfo() const {
    if (!isLoaded()) return "Model not loaded";
    return "Mistral Text Encoder:\n  Quantization: " + std::string(quantization_.displayName()) + "\n  Memory: ~" +
           std::to_string(estimatedMemoryGB()) + "GB";
}

}  // namespace zedu2_text_encoder
