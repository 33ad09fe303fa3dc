#include "pipeline/dev_text_encoder.h"

#include "encoders/duri_varu_rozirizi.h"
#include "encoders/klein_embeddings.h"
#include "flux2/zedu2_debug.h"
#include "flux2/zedu2_error.h"
#include "mx/ops.h"
#include "pipeline/encoder_log_text.h"
#include "pipeline/mistral_text_model_load.h"

namespace dev_text_encoder {
namespace {

using duri_varu_rozirizi::DuriVaruRozirizi;
using zedu2_debug::Zedu2Debug;

DuriVaruRozirizi& facade() { return DuriVaruRozirizi::shared(); }

// [B, L, D] to [B, length, D]: cut after `length` tokens, or zeros appended.
mx::array padToMaxLength(const mx::array& embeddings, int length) {
    const mx::Shape& shape = embeddings.shape();
    if (shape[1] >= length) return mx::slice(embeddings, {0, 0, 0}, {shape[0], length, shape[2]});
    const mx::array padding = mx::zeros({shape[0], length - shape[1], shape[2]}, mx::float32);
    return mx::concatenate({embeddings, padding}, 1);
}

}  // namespace

bool DevTextEncoder::isLoaded() const { return facade().isModelLoaded(); }

base::Result<void> DevTextEncoder::load(const std::optional<std::filesystem::path>& folder) {
    return mistral_text_model_load::loadMistralTextModel(
        quantization_, folder, "Loading Dev text encoder (Mistral, " + std::string(quantization_.displayName()) + ")...",
        "Dev text encoder loaded successfully");
}

base::Result<mx::array> DevTextEncoder::encode(std::string_view caption) const {
    if (!isLoaded()) return std::unexpected(zedu2_error::modelNotLoaded("Dev text encoder not loaded"));
    Zedu2Debug::info("Encoding prompt: " + encoder_log_text::quotedPreview(caption));
    auto raw = facade().extractMfluxEmbeddings(caption);
    if (!raw) return std::unexpected(raw.error());
    mx::array padded = padToMaxLength(*raw, maxSequenceLength());
    Zedu2Debug::info("Embeddings shape: " + klein_embeddings::shapeText(padded.shape()));
    return padded;
}

void DevTextEncoder::unload() {
    facade().unloadModel();
    mx::eval(std::vector<mx::array>{});
    Zedu2Debug::info("Dev text encoder unloaded");
}

std::string DevTextEncoder::modelInfo() const {
    if (!isLoaded()) return "Model not loaded";
    return "Dev Text Encoder:\n  Model: Mistral Small 3.2 (24B)\n  Quantization: " +
           std::string(quantization_.displayName()) + "\n  Memory: ~" + std::to_string(estimatedMemoryGB()) +
           "GB\n  Output dimension: " + std::to_string(outputDimension) + "\n  Layers extracted: [10, 20, 30]";
}

}  // namespace dev_text_encoder
