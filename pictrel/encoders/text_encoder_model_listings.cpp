// The registry's two console listings. They live apart from the catalogue
// because they ask the downloader, which itself reads the catalogue.
#include <string>

#include "base/console_output.h"
#include "encoders/text_encoder_model_downloader.h"
#include "encoders/text_encoder_model_registry.h"

namespace text_encoder_model_registry {
namespace {

using console_output::printLine;

const std::string kRule(70, '=');

// The heading and the opening rule; the closing frame is the caller's.
void openFrame(std::string_view heading) {
    printLine();
    printLine(heading);
    printLine(kRule);
}

void closeFrame() {
    printLine();
    printLine(kRule);
}

// The block's common lines: an empty line, the name, id, repository and size.
void printEntry(std::string_view name, std::string_view id, std::string_view repoId, std::string_view size) {
    printLine();
    printLine("  " + std::string(name));
    printLine("  ID: " + std::string(id));
    printLine("  Repo: " + std::string(repoId));
    printLine("  Size: " + std::string(size));
}

}  // namespace

void TextEncoderModelRegistry::printAvailableModels() const {
    using text_encoder_model_downloader::TextEncoderModelDownloader;
    openFrame("Available Mistral Small 3.2 Models:");
    for (const ModelInfo& info : models_) {
        printEntry(info.name, info.id, info.repoId, facts(info.variant).estimatedSize);
        const auto folder = TextEncoderModelDownloader::findModelPath(info);
        printLine(std::string("  Status: ") + (folder ? "Downloaded" : "Not downloaded"));
        if (folder) printLine("  Path: " + folder->string());
    }
    closeFrame();
}

void TextEncoderModelRegistry::printAvailableQwen3Models() const {
    openFrame("Available Qwen3 Models (for FLUX.2 Klein):");
    for (const Qwen3ModelInfo& info : qwen3_models_) {
        printEntry(info.name, info.id, info.repoId, facts(info.variant).estimatedSize);
        printLine("  For: " + std::string(klein_embeddings::displayName(kleinVariant(info.variant))));
    }
    closeFrame();
}

}  // namespace text_encoder_model_registry
