#include "cli/info.h"

#include <CLI/CLI.hpp>

#include "base/console_output.h"
#include "cli/models_directory.h"
#include "core/model_registry.h"
#include "core/zedu2_core.h"

namespace info {
namespace {

using model_registry::ModelComponent;
using model_registry::ModelRegistry;

void printStatus(const ModelComponent& component) {
    const char* mark = ModelRegistry::isDownloaded(component) ? "✓" : "✗";
    console_output::printLine(std::string("  [") + mark + "] " + component.displayName());
}

}  // namespace

void Info::declare(CLI::App& app) {
    app.add_option("--models-dir", modelsDir, "Custom models directory (for sandboxed apps or custom storage)");
}

command::Outcome Info::run() {
    models_directory::configureModelsDirectory(modelsDir);
    for (const std::string& line : {
             std::string("Pictrel: Flux.2 image generation with MLX"),
             "Version: " + std::string(zedu2_core::version),
             std::string(),
             std::string("System Information:"),
             "  RAM: " + std::to_string(ModelRegistry::systemRAMGB()) + "GB",
             "  Recommended config: " + ModelRegistry::defaultConfig().description(),
             std::string(),
             std::string("Available Quantization Presets:"),
             std::string("  High Quality (~90GB): bf16 text + bf16 transformer"),
             std::string("  Balanced (~57GB): 8bit text + qint8 transformer"),
             std::string("  Memory Efficient (~47GB): 4bit text + qint8 transformer"),
             std::string("  Minimal (~47GB): 4bit text + qint8 transformer"),
             std::string("  Ultra-Minimal (~30GB): 4bit text + int4 transformer"),
             std::string(),
             std::string("Model Status:"),
         }) {
        console_output::printLine(line);
    }
    for (const auto variant : model_registry::TransformerVariant::allCases()) printStatus(ModelComponent::transformer(variant));
    for (const auto variant : model_registry::TextEncoderVariant::allCases()) printStatus(ModelComponent::textEncoder(variant));
    printStatus(ModelComponent::vae());
    return {};
}

}  // namespace info
