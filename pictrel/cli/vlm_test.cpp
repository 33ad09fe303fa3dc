/*
 * Puts one question about one picture to the shared model facade and prints each stage as it
 * happens. The run checks that the picture exists before loading anything, so a mistyped path does
 * not cost a model load. It then prints the loaded flags, loads the model, prints the flags again
 * and asks the question. A failed load or analysis ends the run with the error the facade gave.
 */
#include "cli/vlm_test.h"

#include <CLI/CLI.hpp>

#include <filesystem>

#include "base/console_output.h"
#include "base/float_text.h"
#include "encoders/duri_varu_rozirizi.h"

namespace vlm_test {
namespace {

using console_output::printLine;
using duri_varu_rozirizi::DuriVaruRozirizi;
using float_text::floatText;

// The settings of the question, shown as they are used.
generate_parameters::GenerateParameters questionSettings() {
    // The values are matched to members by position, so reordering the members of
    // GenerateParameters would change the settings.
    return {2048, 0.7f, 0.95f, 1.1f, 20, std::nullopt};
}

void printFlags(const std::string& heading) {
    const DuriVaruRozirizi& facade = DuriVaruRozirizi::shared();
    printLine(heading);
    printLine(std::string("  isModelLoaded: ") + (facade.isModelLoaded() ? "true" : "false"));
    printLine(std::string("  isVLMLoaded: ") + (facade.isVLMLoaded() ? "true" : "false"));
    printLine();
}

// "  message (37%)" as the console's progress line (a line per tenth off a
// terminal).
void reportProgress(console_output::ProgressLine& line, double fraction, const std::string& message) {
    // The cast cuts off the fraction instead of rounding: 0.999 shows as 99%, and 100% appears
    // only once the fraction reaches 1.
    line.report(fraction, "  " + message + " (" + std::to_string(static_cast<int>(fraction * 100)) + "%)", message);
}

// The parameters line, floats in their shortest form.
std::string parametersLine(const generate_parameters::GenerateParameters& p) {
    return "[TEST] Parameters: maxTokens=" + std::to_string(p.maxTokens) + ", temp=" + floatText(p.temperature) +
           ", topP=" + floatText(p.topP) + ", repPenalty=" + floatText(p.repetitionPenalty) +
           ", repContextSize=" + std::to_string(p.repetitionContextSize);
}

}  // namespace

void VLMTest::declare(CLI::App& app) {
    // Names without leading dashes make both arguments positional, filled in the order declared:
    // picture first, then prompt.
    app.add_option("image-path", imagePath, "Image path")->required();
    app.add_option("prompt", prompt, "Prompt for VLM")->required();
}

command::Outcome VLMTest::run() {
    printLine("VLM Direct Test (no text encoder loaded first)");
    printLine("Image: " + imagePath);
    printLine("Prompt: " + prompt);
    printLine();
    if (!std::filesystem::exists(imagePath)) {
        printLine("Error: Image not found: " + imagePath);
        // The reason is already printed, so only the exit code is passed on.
        return std::unexpected(command::ExitRequest{1});
    }
    printFlags("[TEST] Initial state:");

    DuriVaruRozirizi& facade = DuriVaruRozirizi::shared();
    printLine("[TEST] Loading VLM directly...");
    // Declared outside the call because the callback holds it by reference and updates the same
    // line on each report.
    console_output::ProgressLine progress;
    auto loaded = facade.loadVLMModel(text_encoder_model_registry::ModelVariant::mlx4bit, std::nullopt,
                                      [&](double fraction, const std::string& message) {
                                          reportProgress(progress, fraction, message);
                                      });
    if (!loaded) return std::unexpected(loaded.error());
    printLine("[TEST] VLM loaded!");
    printLine();
    printFlags("[TEST] State after VLM load:");

    printLine("[TEST] Calling analyzeImage with I2I system prompt...");
    printLine();
    const generate_parameters::GenerateParameters parameters = questionSettings();
    printLine(parametersLine(parameters));
    printLine();
    const std::string system(embedding_extractor::flux_config::systemMessage(
        embedding_extractor::flux_config::Mode::upsamplingI2I));
    // The callback ignores the text it is handed, so the answer is printed once, from the result.
    auto result = facade.analyzeImage(std::filesystem::path(imagePath), prompt, system, parameters,
                                      [](const std::string&) { return true; });
    if (!result) return std::unexpected(result.error());
    printLine("[TEST] Result:");
    printLine(result->text);
    printLine();
    printLine("[TEST] Stats:");
    printLine(result->summary());
    return {};
}

}  // namespace vlm_test
