#include "cli/test_qwen35.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <climits>

#include "base/console_output.h"
#include "cli/diagnostic_output.h"
#include "encoders/duri_varu_rozirizi.h"

namespace test_qwen35 {
namespace {

using console_output::printLine;
using diagnostic_output::oneDecimal;
using diagnostic_output::writeRaw;
using duri_varu_rozirizi::DuriVaruRozirizi;
using raster_image::RasterImage;
using text_encoder_model_registry::Qwen35Variant;

using Clock = std::chrono::steady_clock;

bool streamToConsole(const std::string& text) {
    writeRaw(text);
    return true;
}

std::string sizeText(const RasterImage& image) {
    return std::to_string(image.width) + "x" + std::to_string(image.height);
}

std::optional<RasterImage> readPicture(const std::string& path) {
    auto image = pixtral_image_processor::ImageProcessor::loadImage(path);
    if (!image) return std::nullopt;
    return std::move(*image);
}

std::string secondsSince(Clock::time_point start) {
    return oneDecimal(std::chrono::duration<double>(Clock::now() - start).count()) + "s";
}

}  // namespace

void TestQwen35::declare(CLI::App& app) {
    app.add_option("prompt", prompt, "Text prompt")->required();
    app.add_option("-i,--image", image, "Image path to analyze (omit for text-only)");
    app.add_option("--image2", image2, "Second image path (for comparison mode)");
    app.add_flag("--compare", compare, "Compare two images using FLUX.2 criteria (requires --image and --image2)");
    app.add_option("--model-path", modelPath, "Local path to Qwen3.5 model (if not set, auto-downloads)");
    app.add_option("--variant", variant, "Model variant: 8bit (default), 4bit");
    app.add_option("--max-tokens", maxTokens, "Maximum tokens to generate");
    app.add_option("--temperature", temperature, "Temperature (0 = greedy)");
    app.add_option("--system-prompt", systemPrompt, "System prompt (use 'flux' for FLUX.2 image description mode)");
    app.add_flag("--flux-describe", fluxDescribe, "Use FLUX.2-optimized image description system prompt");
}

command::Outcome TestQwen35::run() {
    const Clock::time_point start = Clock::now();
    printLine("=== Qwen3.5 VLM Test ===");
    printLine("Prompt: \"" + prompt + "\"");
    printLine(image ? "Image: " + *image : "Mode: text-only");
    printLine();
    printLine("Loading Qwen3.5 VLM...");

    DuriVaruRozirizi& facade = DuriVaruRozirizi::shared();
    std::filesystem::path folder;
    if (modelPath) {
        folder = *modelPath;
    } else {
        const Qwen35Variant chosen = variant == "4bit" ? Qwen35Variant::qwen35_4B_4bit : Qwen35Variant::qwen35_4B_8bit;
        printLine("Variant: " + std::string(text_encoder_model_registry::facts(chosen).displayName));
        auto fetched = text_encoder_model_downloader::TextEncoderModelDownloader(std::nullopt)
                           .downloadQwen35(chosen, diagnostic_output::progressReporter());
        if (!fetched) return std::unexpected(fetched.error());
        printLine();
        folder = *fetched;
    }
    if (auto loaded = facade.loadQwen35VLM(folder); !loaded) return std::unexpected(loaded.error());
    printLine("Model loaded.");
    printLine();

    std::optional<RasterImage> first;
    if (image) {
        first = readPicture(*image);
        if (!first) return std::unexpected(command::ValidationError{"Failed to load image: " + *image});
        printLine("Image loaded: " + sizeText(*first));
    }

    if (compare) {
        if (!first || !image2)
            return std::unexpected(command::ValidationError{"Comparison mode requires both --image and --image2"});
        const std::optional<RasterImage> second = readPicture(*image2);
        if (!second) return std::unexpected(command::ValidationError{"Failed to load second image: " + *image2});
        printLine("Image 2 loaded: " + sizeText(*second));
        printLine("\n--- FLUX.2 Image Comparison ---");
        auto comparison = facade.compareImagesForFlux(*first, *second, streamToConsole);
        if (!comparison) return std::unexpected(comparison.error());
        printLine("\n\n--- Scores ---");
        printLine("Scene: " + std::to_string(comparison->sceneScore) + "/10 \u2014 " + comparison->sceneReason);
        printLine("Style: " + std::to_string(comparison->styleScore) + "/10 \u2014 " + comparison->styleReason);
        printLine("\nTotal time: " + secondsSince(start));
        facade.unloadQwen35VLM();
        return {};
    }

    std::optional<std::string> system = systemPrompt;
    if (fluxDescribe) {
        system = std::string(DuriVaruRozirizi::fluxImageDescriptionSystemPrompt);
        printLine("Mode: FLUX.2 image description");
    }
    printLine("--- Generation ---");
    const int limit = static_cast<int>(std::clamp<std::int64_t>(maxTokens, INT_MIN, INT_MAX));
    auto result = first ? facade.analyzeImageWithQwen35(*first, prompt, system, limit, temperature, streamToConsole)
                        : facade.generateWithQwen35(prompt, system, limit, temperature, streamToConsole);
    if (!result) return std::unexpected(result.error());
    printLine("\n");
    diagnostic_output::printStats(*result);
    printLine("Total time: " + secondsSince(start));
    facade.unloadQwen35VLM();
    return {};
}

}  // namespace test_qwen35
