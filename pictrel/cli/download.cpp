#include "cli/download.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <vector>

#include "cli/console.h"
#include "cli/models_directory.h"
#include "core/model_downloader.h"
#include "core/model_registry.h"
#include "platform/hub_endpoint.h"

namespace download {
namespace {

using model_downloader::Zedu2ModelDownloader;
using model_registry::ModelComponent;
using model_registry::TransformerVariant;
using quantization_config::TransformerQuantization;
using zedu2_config::Zedu2Model;

std::optional<TransformerQuantization> parseQuantization(const std::string& text) {
    if (text == "bf16") return TransformerQuantization::bf16;
    if (text == "qint8" || text == "8bit") return TransformerQuantization::qint8;
    if (text == "int4" || text == "4bit") return TransformerQuantization::int4;
    return std::nullopt;
}

std::optional<std::string> tokenFrom(const std::optional<std::string>& option) {
    if (option) return option;
    if (const char* token = std::getenv("HF_TOKEN"); token != nullptr && *token != '\0') return std::string(token);
    return std::nullopt;
}

void printGatedWarning(Zedu2Model model) {
    const char* repo = model == Zedu2Model::dev ? "black-forest-labs/FLUX.2-dev" : "black-forest-labs/FLUX.2-klein-9B";
    console::printLine("⚠️  No HuggingFace token provided.");
    console::printLine("   " + std::string(model.displayName()) + " is a gated model. You need to:");
    console::printLine("   1. Accept the license at " + hub_endpoint::repositoryWebAddress(repo));
    console::printLine("   2. Set HF_TOKEN environment variable or use --hf-token");
    console::printLine();
}

// Each report overwrites the previous one on a terminal.
void printProgress(double fraction, const std::string& message) {
    console::write("\r  [" + std::to_string(static_cast<int>(fraction * 100)) + "%] " + message);
}

command::Outcome fetch(Zedu2ModelDownloader& downloader, const ModelComponent& component) {
    auto fetched = downloader.download(component, printProgress);
    console::printLine();
    if (!fetched) {
        console::printLine("❌ Failed to download " + component.displayName() + ": " +
                           command::readableDescription(fetched.error()));
        return std::unexpected(fetched.error());
    }
    return {};
}

}  // namespace

void Download::declare(CLI::App& app) {
    app.add_option("--hf-token", hfToken, "HuggingFace token for gated models");
    app.add_option("--model", model, "Model to download: dev, klein-4b, klein-9b");
    app.add_option("--transformer-quant", transformerQuant, "Transformer quantization: bf16, qint8, int4");
    app.add_flag("--all", all, "Download all model variants");
    app.add_flag("--vae-only", vaeOnly, "Only download VAE");
    app.add_option("--models-dir", modelsDir, "Custom models directory (for sandboxed apps or custom storage)");
}

command::Outcome Download::run() {
    models_directory::configureModelsDirectory(modelsDir);
    const std::optional<std::string> token = tokenFrom(hfToken);
    const auto chosen = Zedu2Model::fromRawValue(model);
    if (!chosen) {
        return std::unexpected(command::ValidationError{"Invalid model: " + model + ". Use dev, klein-4b, or klein-9b"});
    }
    if (!token && (*chosen == Zedu2Model::dev || *chosen == Zedu2Model::klein9B || *chosen == Zedu2Model::klein9BKV)) {
        printGatedWarning(*chosen);
    }
    Zedu2ModelDownloader downloader(token);
    const std::string display_name(chosen->displayName());

    if (vaeOnly) {
        console::printLine("Downloading VAE...");
        return fetch(downloader, ModelComponent::vae());
    }
    std::vector<TransformerVariant> transformers;
    if (all) {
        console::printLine("Downloading all model variants for " + display_name + "...");
        for (const TransformerVariant variant : TransformerVariant::allCases()) {
            if (variant.modelType() == *chosen) transformers.push_back(variant);
        }
    } else {
        const auto quantization = parseQuantization(transformerQuant);
        if (!quantization) {
            return std::unexpected(command::ValidationError{"Invalid transformer quantization: " + transformerQuant +
                                                            ". Use bf16, qint8, or int4"});
        }
        const TransformerVariant variant = TransformerVariant::variant(*chosen, *quantization);
        console::printLine("Downloading " + display_name + " Transformer (" + std::string(variant.rawValue()) + ")...");
        transformers.push_back(variant);
    }
    for (const TransformerVariant variant : transformers) {
        if (auto fetched = fetch(downloader, ModelComponent::transformer(variant)); !fetched) return fetched;
    }
    console::printLine("Downloading VAE...");
    if (auto fetched = fetch(downloader, ModelComponent::vae()); !fetched) return fetched;

    console::printLine();
    console::printLine("✅ Download complete!");
    console::printLine("   Models stored in: " + model_registry::ModelRegistry::modelsDirectory().string());
    console::printLine(*chosen == Zedu2Model::dev ? "   Note: Text encoder (Mistral) will be auto-downloaded on first run"
                                                  : "   Note: Text encoder (Qwen3) will be auto-downloaded on first run");
    return {};
}

}  // namespace download
