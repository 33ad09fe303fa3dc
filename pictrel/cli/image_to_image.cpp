#include "cli/image_to_image.h"

#include <CLI/CLI.hpp>

#include <filesystem>

#include "base/console_output.h"
#include "base/float_text.h"
#include "cli/generation_steps.h"
#include "cli/models_directory.h"
#include "core/zedu2_profiler.h"
#include "image/image_decoding.h"

namespace image_to_image {
namespace {

using console_output::printLine;
using generation_steps::Form;
using raster_image::RasterImage;

// Each path's first picture, in order; the first that cannot be read stops
// the run.
command::Expected<std::vector<RasterImage>> loadReferenceImages(const std::vector<std::string>& paths) {
    std::vector<RasterImage> loaded;
    for (const std::string& path : paths) {
        auto decoded = image_decoding::decodeImageFile(path);
        if (!decoded) return std::unexpected(command::ValidationError{"Failed to load image: " + path});
        printLine("Loaded reference image: " + path + " (" + std::to_string(decoded->width) + "x" +
                  std::to_string(decoded->height) + ")");
        loaded.push_back({decoded->width, decoded->height, std::move(decoded->rgba)});
    }
    return loaded;
}

// The output path without its last extension, then "_checkpoints":
// photo.final.jpg gives photo.final_checkpoints (a relative path stays
// relative).
std::string checkpointFolder(const std::string& output) {
    return std::filesystem::path(output).replace_extension().string() + "_checkpoints";
}

}  // namespace

void ImageToImage::declare(CLI::App& app) {
    app.set_help_flag("--help", "Print this help message and exit");
    app.add_option("prompt", prompt, "Text prompt describing the desired output")->required();
    app.add_option("-i,--images", images, "Reference image for visual conditioning")->required()->allow_extra_args(false);
    app.add_option("--interpret", interpret,
                   "Image to analyze with VLM and inject description into prompt (not used as visual reference)")
        ->allow_extra_args(false);
    app.add_option("-o,--output", output, "Output file path");
    app.add_option("-s,--steps", steps, "Number of effective denoising steps (default: 28 for Dev, 4 for Klein)");
    app.add_option("-g,--guidance", guidance, "Guidance scale (default: 4.0 for Dev, 1.0 for Klein)");
    app.add_option("--seed", seed, "Random seed for reproducibility")->check(generation_steps::unsignedValue());
    app.add_option("-w,--width", width, "Output image width (default: from first reference image)");
    app.add_option("-h,--height", height, "Output image height (default: from first reference image)");
    app.add_flag("--upsample-prompt", upsamplePrompt, "Enhance prompt with visual details using Mistral before encoding");
    app.add_option("--checkpoint", checkpoint, "Save checkpoint image every N steps");
    app.add_flag("--profile", profile, "Show detailed performance profiling");
    generation_steps::declareModelOptions(app, shared);
    generation_steps::declareLoRAAndStorageOptions(app, shared);
}

command::Outcome ImageToImage::run() {
    // The time printed at the end counts validation, decoding and loading.
    const auto start = generation_steps::Clock::now();
    models_directory::configureModelsDirectory(shared.modelsDir);
    if (auto sized = generation_steps::checkSize(width, height); !sized) return sized;
    const auto chosen = generation_steps::chooseModel(shared.model, shared.transformerQuant);
    if (!chosen) return std::unexpected(chosen.error());
    const std::optional<std::string> token = generation_steps::hubToken(shared.hfToken, *chosen);
    const auto loraConfig = generation_steps::loraRequest(shared.lora);
    if (!loraConfig) return std::unexpected(loraConfig.error());
    const auto run = generation_steps::stepsAndGuidance(steps, guidance, *loraConfig, *chosen);

    // The parser requires at least one --images.
    const int maxImages = chosen->maxReferenceImages();
    if (images.size() > static_cast<std::size_t>(maxImages))
        return std::unexpected(command::ValidationError{"Maximum " + std::to_string(maxImages) +
                                                        " reference images allowed for " +
                                                        std::string(chosen->displayName())});
    if (profile) zedu2_profiler::Zedu2Profiler::shared().enable();
    const auto references = loadReferenceImages(images);
    if (!references) return std::unexpected(references.error());
    for (const std::string& path : interpret) {
        if (auto found = generation_steps::checkInterpretImage(path); !found) return found;
        printLine("Will interpret image: " + path + " [VLM analysis]");
    }

    printLine("Mode: Image-to-Image (Flux.2 conditioning)");
    const RasterImage& first = references->front();
    printLine("Output size: " + generation_steps::drawnSizeText(width.value_or(first.width), height.value_or(first.height)));
    printLine("Steps: " + std::to_string(run.steps));
    printLine("Guidance: " + float_text::floatText(run.guidance));
    if (upsamplePrompt) printLine("Prompt upsampling: enabled");
    const auto quantization = generation_steps::parseQuantization(shared.textQuant, shared.transformerQuant, Form::imageToImage);
    if (!quantization) return std::unexpected(quantization.error());
    generation_steps::warnAboutMemory(*chosen, *quantization);
    if (*loraConfig)
        generation_steps::printLoRASummary(**loraConfig, steps.has_value(), guidance.has_value(), Form::imageToImage);

    auto pipeline = generation_steps::makePipeline(*chosen, *quantization, token);
    if (auto applied = generation_steps::applyMemoryProfile(*pipeline, shared.memoryProfile); !applied) return applied;
    if (*loraConfig) {
        if (auto loaded = generation_steps::loadLoRA(*pipeline, **loraConfig, *chosen); !loaded) return loaded;
    }
    std::optional<std::string> folder;
    if (checkpoint && *checkpoint >= 1) {
        folder = checkpointFolder(output);
        if (auto created = generation_steps::createCheckpointFolder(*folder); !created) return created;
    }
    printLine("Generating image...");

    const auto request = generation_steps::generationRequest(
        {prompt, interpret, height, width, run, seed, upsamplePrompt, checkpoint, folder});
    const auto image = pipeline->generateImageToImage(*references, request);
    if (!image) return std::unexpected(image.error());
    if (auto finished = generation_steps::finishGeneration(*image, output, start); !finished) return finished;
    if (profile) {
        printLine();
        printLine(zedu2_profiler::Zedu2Profiler::shared().generateReport());
    }
    return {};
}

}  // namespace image_to_image
