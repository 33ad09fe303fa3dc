#include "pipeline/mistral_text_model_load.h"

#include <string>

#include "core/zedu2_debug.h"
#include "encoders/duri_varu_rozirizi.h"
#include "pipeline/encoder_log_text.h"

namespace mistral_text_model_load {

using text_encoder_model_registry::ModelVariant;

ModelVariant modelVariant(quantization_config::MistralQuantization quantization) {
    switch (quantization) {
        case quantization_config::MistralQuantization::bf16: return ModelVariant::bf16;
        case quantization_config::MistralQuantization::mlx8bit: return ModelVariant::mlx8bit;
        case quantization_config::MistralQuantization::mlx6bit: return ModelVariant::mlx6bit;
        case quantization_config::MistralQuantization::mlx4bit: return ModelVariant::mlx4bit;
    }
    return ModelVariant::mlx8bit;
}

base::Result<void> loadMistralTextModel(quantization_config::MistralQuantization quantization,
                                        const std::optional<std::filesystem::path>& folder) {
    auto& facade = duri_varu_rozirizi::DuriVaruRozirizi::shared();
    if (folder) return facade.loadModel(*folder);
    return facade.loadModel(modelVariant(quantization), std::nullopt, [](double fraction, const std::string& message) {
        zedu2_debug::Zedu2Debug::info(encoder_log_text::downloadLine("Download: ", fraction, message));
    });
}

}  // namespace mistral_text_model_load
