/*
 * Loads the Mistral model into the shared facade from one of two sources and logs around it, so
 * callers supply just the opening and closing lines.
 */
#include "pipeline/mistral_text_model_load.h"

#include <string>

#include "encoders/duri_varu_rozirizi.h"
#include "flux2/zedu2_debug.h"
#include "pipeline/encoder_log_text.h"

namespace mistral_text_model_load {

using text_encoder_model_registry::ModelVariant;

// Each precision has a checkpoint of its own, so a 6-bit request stays 6-bit, unlike the klein
// encoder's choice between two.
ModelVariant modelVariant(quantization_config::MistralQuantization quantization) {
    switch (quantization) {
        case quantization_config::MistralQuantization::bf16: return ModelVariant::bf16;
        case quantization_config::MistralQuantization::mlx8bit: return ModelVariant::mlx8bit;
        case quantization_config::MistralQuantization::mlx6bit: return ModelVariant::mlx6bit;
        case quantization_config::MistralQuantization::mlx4bit: return ModelVariant::mlx4bit;
    }
    // Reached only by a value outside the four enumerators. Leaving out a default case lets
    // compilers warn when a new enumerator is not handled.
    return ModelVariant::mlx8bit;
}

base::Result<void> loadMistralTextModel(quantization_config::MistralQuantization quantization,
                                        const std::optional<std::filesystem::path>& folder,
                                        const std::string& opening, const std::string& closing) {
    zedu2_debug::Zedu2Debug::info(opening);
    auto& facade = duri_varu_rozirizi::DuriVaruRozirizi::shared();
    // A given folder takes priority, and quantization then plays no part in the load.
    const auto loaded =
        folder ? facade.loadModel(*folder)
               : facade.loadModel(modelVariant(quantization), std::nullopt, [](double fraction, const std::string& message) {
                     zedu2_debug::Zedu2Debug::info(encoder_log_text::downloadLine("Download: ", fraction, message));
                 });
    if (!loaded) return std::unexpected(loaded.error());
    zedu2_debug::Zedu2Debug::info(closing);
    return {};
}

}  // namespace mistral_text_model_load
