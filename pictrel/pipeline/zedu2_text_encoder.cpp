#include "pipeline/zedu2_text_encoder.h"

#include "core/zedu2_debug.h"
#include "core/zedu2_error.h"
#include "encoders/duri_varu_rozirizi.h"
#include "encoders/embedding_extractor.h"
#include "encoders/text_patterns.h"
#include "mx/ops.h"
#include "pipeline/encoder_log_text.h"
#include "pipeline/mistral_text_model_load.h"

namespace zedu2_text_encoder {
namespace {

using duri_varu_rozirizi::DuriVaruRozirizi;
using embedding_extractor::flux_config::Mode;
using generate_parameters::GenerateParameters;
using zedu2_debug::Zedu2Debug;

DuriVaruRozirizi& facade() { return DuriVaruRozirizi::shared(); }

base::Error notLoaded() { return zedu2_error::modelNotLoaded("Text encoder not loaded"); }

}  // namespace

bool Zedu2TextEncoder::isLoaded() const { return facade().isModelLoaded(); }

base::Result<void> Zedu2TextEncoder::load(const std::optional<std::filesystem::path>& folder) {
    Zedu2Debug::info("Loading Mistral text encoder (" + std::string(quantization_.displayName()) + ")...");
    if (auto loaded = mistral_text_model_load::loadMistralTextModel(quantization_, folder); !loaded)
        return std::unexpected(loaded.error());
    Zedu2Debug::info("Mistral text encoder loaded successfully");
    return {};
}

base::Result<std::string> Zedu2TextEncoder::upsamplePrompt(std::string_view prompt) const {
    if (!isLoaded()) return std::unexpected(notLoaded());
    Zedu2Debug::info("Upsampling prompt: " + encoder_log_text::quotedPreview(prompt));
    const auto messages = embedding_extractor::flux_config::buildMessages(prompt, Mode::upsamplingT2I);
    auto answer = facade().chat(messages, GenerateParameters::balanced, false);
    if (!answer) return std::unexpected(answer.error());
    std::string rewritten = text_patterns::trimmed(answer->text);
    Zedu2Debug::info("Enhanced prompt: " + encoder_log_text::quotedPreview(rewritten, 100));
    return rewritten;
}

base::Result<Encoding> Zedu2TextEncoder::encodeWithPrompt(std::string_view prompt, bool upsample) const {
    if (!isLoaded()) return std::unexpected(notLoaded());
    std::string used(prompt);
    if (upsample) {
        auto rewritten = upsamplePrompt(prompt);
        if (!rewritten) return std::unexpected(rewritten.error());
        used = std::move(*rewritten);
    }
    Zedu2Debug::info("Encoding prompt: " + encoder_log_text::quotedPreview(used));
    auto embeddings = facade().extractFluxEmbeddings(used, maxSequenceLength());
    if (!embeddings) return std::unexpected(embeddings.error());
    Zedu2Debug::info("Embeddings shape: " + klein_embeddings::shapeText(embeddings->shape()));
    return Encoding{std::move(*embeddings), std::move(used)};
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
