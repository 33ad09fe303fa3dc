/*
 * Carries one text-to-image request from options to a written picture. The run settles model,
 * token, LoRA, steps and quantization first, so a bad option is refused before a pipeline exists.
 * Only then is the pipeline made, given its memory profile and LoRA, asked for missing models and
 * handed the request. Most of the work sits in generation_steps; what is kept here is the order of
 * the steps, the printed summary and the name of the checkpoint folder.
 */
#include "cli/text_to_image.h"

#include <CLI/CLI.hpp>

#include <filesystem>

#include "base/console_output.h"
#include "base/float_text.h"
#include "cli/generation_steps.h"
#include "cli/models_directory.h"
#include "core/zedu2_profiler.h"
#include "flux2/zedu2_debug.h"

namespace text_to_image {
namespace {

using console_output::printLine;
using generation_steps::Form;
using quantization_config::Zedu2QuantizationConfig;
using zedu2_config::Zedu2Model;

// Printed only with --debug, after the model and quantization have been accepted, so the names and
// the estimate describe what the pipeline will be built from.
void printConfiguration(Zedu2Model model, const Zedu2QuantizationConfig& quantization) {
    printLine("Configuration:");
    printLine("  Model: " + std::string(model.displayName()));
    printLine("  Text encoder: " + std::string(quantization.textEncoder.displayName()));
    printLine("  Transformer: " + std::string(quantization.transformer.displayName()));
    printLine("  Estimated memory: ~" + std::to_string(quantization.estimatedTotalMemoryGB()) + "GB");
    printLine();
}

// The folder beside the output named after it: renders/cat.png gives
// <working folder>/renders/cat_checkpoints.
std::string checkpointFolder(const std::string& output) {
    // The overload with an error code keeps a failed lookup of the working folder from throwing.
    std::error_code ignored;
    const std::filesystem::path file = std::filesystem::absolute(output, ignored);
    // Only the last extension is dropped: a.b.png gives a.b_checkpoints, and the default
    // output.png gives output_checkpoints.
    return (file.parent_path() / (file.stem().string() + "_checkpoints")).string();
}

}  // namespace

// Binds the options to the fields and to the shared group. Size, steps and guidance are not judged
// here but in run(), where the model is known.
void TextToImage::declare(CLI::App& app) {
    // CLI11 claims -h for help by default. Help must be reduced to --help before --height is added
    // below, or the two would clash over -h.
    app.set_help_flag("--help", "Print this help message and exit");
    app.add_option("prompt", prompt, "Text prompt for image generation")->required();
    app.add_option("-o,--output", output, "Output file path");
    app.add_option("-w,--width", width, "Image width");
    app.add_option("-h,--height", height, "Image height");
    app.add_option("-s,--steps", steps, "Number of inference steps (default: 28 for Dev, 4 for Klein)");
    app.add_option("-g,--guidance", guidance, "Guidance scale (default: 4.0 for Dev, 1.0 for Klein)");
    app.add_option("--seed", seed, "Random seed")->check(generation_steps::unsignedValue());
    generation_steps::declareModelOptions(app, shared);
    app.add_flag("--debug", debug, "Enable debug logs (verbose output)");
    app.add_flag("--profile", profile, "Enable performance profiling");
    app.add_flag("--upsample-prompt", upsamplePrompt, "Enhance prompt with more visual details before encoding");
    // May be repeated, one image each time. Without the limit on extra arguments the list would
    // also swallow the words after it, so in `--interpret a.png "a cat"` the prompt would be taken
    // for a second image.
    app.add_option("--interpret", interpret,
                   "Image to analyze with VLM and inject description into prompt (semantic interpretation)")
        ->allow_extra_args(false);
    app.add_option("--checkpoint", checkpoint, "Save intermediate images at each N steps (e.g., 5 saves every 5 steps)");
    generation_steps::declareLoRAAndStorageOptions(app, shared);
}

command::Outcome TextToImage::run() {
    // Comes before the model choice and the pipeline, so both run with the models folder already
    // configured.
    models_directory::configureModelsDirectory(shared.modelsDir);
    if (debug) zedu2_debug::Zedu2Debug::enableDebugMode();
    else zedu2_debug::Zedu2Debug::setNormalMode();
    if (profile) zedu2_profiler::Zedu2Profiler::shared().enable();
    if (auto sized = generation_steps::checkSize(width, height); !sized) return sized;

    const auto chosen = generation_steps::chooseModel(shared.model, shared.transformerQuant);
    if (!chosen) return std::unexpected(chosen.error());
    const std::optional<std::string> token = generation_steps::hubToken(shared.hfToken, *chosen);
    const auto loraConfig = generation_steps::loraRequest(shared.lora);
    if (!loraConfig) return std::unexpected(loraConfig.error());
    // Steps and guidance are still optional here, because their defaults depend on the model: 28
    // steps for Dev but 4 for Klein. The LoRA request is passed along too, so it has to be parsed
    // first.
    const auto run = generation_steps::stepsAndGuidance(steps, guidance, *loraConfig, *chosen);
    const auto quantization = generation_steps::parseQuantization(shared.textQuant, shared.transformerQuant, Form::textToImage);
    if (!quantization) return std::unexpected(quantization.error());
    generation_steps::warnAboutMemory(*chosen, *quantization);
    if (debug) printConfiguration(*chosen, *quantization);
    // Every image is checked before the pipeline is made, and the first one refused ends the run.
    for (const std::string& path : interpret) {
        if (auto found = generation_steps::checkInterpretImage(path); !found) return found;
    }

    printLine("Generating image...");
    printLine("  Prompt: \"" + prompt + "\"");
    if (!interpret.empty()) {
        printLine("  Interpret images: " + std::to_string(interpret.size()) + " (VLM will analyze and enrich prompt)");
        for (const std::string& path : interpret) printLine("    - " + path);
    }
    if (upsamplePrompt) printLine("  Prompt upsampling: enabled (will enhance prompt with visual details)");
    // There are two layers to open: the first star unwraps the checked result, the second the LoRA
    // request inside it, which is empty when none was asked for.
    if (*loraConfig) generation_steps::printLoRASummary(**loraConfig, steps.has_value(), guidance.has_value(), Form::textToImage);
    printLine("  Size: " + generation_steps::drawnSizeText(width, height));
    printLine("  Steps: " + std::to_string(run.steps));
    printLine("  Guidance: " + float_text::floatText(run.guidance));
    if (seed) printLine("  Seed: " + std::to_string(*seed));
    if (checkpoint) printLine("  Checkpoints: every " + std::to_string(*checkpoint) + " step(s)");
    printLine();

    auto pipeline = generation_steps::makePipeline(*chosen, *quantization, token);
    if (auto applied = generation_steps::applyMemoryProfile(*pipeline, shared.memoryProfile); !applied) return applied;
    if (*loraConfig) {
        if (auto loaded = generation_steps::loadLoRA(*pipeline, **loraConfig, *chosen); !loaded) return loaded;
    }
    // Asked before the clock starts and before the checkpoint folder is created, so a run without
    // its models leaves no empty folder behind.
    if (const auto missing = pipeline->missingModels(); !missing.empty()) {
        return generation_steps::reportMissingModels(missing, *chosen, *quantization);
    }

    // Started after the LoRA has been loaded, so the time handed to finishGeneration leaves that
    // work out.
    const auto start = generation_steps::Clock::now();
    std::optional<std::string> folder;
    if (checkpoint) {
        folder = checkpointFolder(output);
        if (auto created = generation_steps::createCheckpointFolder(*folder); !created) return created;
    }

    // The fields are filled by position, with height ahead of width. Both are int, so swapping
    // them would still compile and turn a 1024x768 picture on its side.
    const auto request = generation_steps::generationRequest(
        {prompt, interpret, height, width, run, seed, upsamplePrompt, checkpoint, folder});
    const auto image = pipeline->generateTextToImage(request);
    if (!image) return std::unexpected(image.error());
    return generation_steps::finishGeneration(*image, output, start);
}

}  // namespace text_to_image
