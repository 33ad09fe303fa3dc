/*
 * Turns the parsed options into one load, generate and unload cycle on the shared text-encoder
 * facade. A bad variant, a failed load or a failed generation returns its error at once, so each
 * stage relies on the one before it. The answer reaches the console piece by piece through a
 * callback, and the returned result is used only for the statistics.
 */
#include "cli/test_vl_generation.h"

#include <CLI/CLI.hpp>

#include <climits>

#include "base/console_output.h"
#include "base/float_text.h"
#include "cli/diagnostic_output.h"
#include "encoders/duri_varu_rozirizi.h"

namespace test_vl_generation {
namespace {

using console_output::printLine;
using diagnostic_output::writeRaw;
using duri_varu_rozirizi::DuriVaruRozirizi;
using text_encoder_model_registry::Qwen3VLVariant;

}  // namespace

// Binds each option to a field, so run() finds the header's defaults for whatever was not typed;
// only the prompt is required.
void TestVLGeneration::declare(CLI::App& app) {
    app.add_option("prompt", prompt, "Text prompt to generate from")->required();
    app.add_option("--vl-variant", vlVariant,
                   "Qwen3-VL variant: vl-4b-8bit (default), vl-4b-4bit, vl-8b-8bit, vl-8b-4bit");
    app.add_option("--vl-model-path", vlModelPath, "Local path to Qwen3-VL model (if not set, auto-downloads)");
    app.add_option("--max-tokens", maxTokens, "Maximum tokens to generate");
    app.add_option("--temperature", temperature, "Temperature (0 = greedy)");
}

command::Outcome TestVLGeneration::run() {
    // The registry's names carry a prefix that the option leaves out: vl-4b-8bit is looked up as
    // qwen3vl-4b-8bit. An unknown name stops here, before the facade is touched.
    const auto checkpoint = text_encoder_model_registry::fromRawValue<Qwen3VLVariant>("qwen3" + vlVariant);
    if (!checkpoint) {
        return std::unexpected(command::ValidationError{"Invalid VL variant: " + vlVariant +
                                                        ". Use vl-4b-8bit, vl-4b-4bit, vl-8b-8bit, vl-8b-4bit"});
    }
    const std::string name(text_encoder_model_registry::facts(*checkpoint).displayName);
    const auto klein = text_encoder_model_registry::kleinVariant(*checkpoint);
    printLine("=== Qwen3-VL Text Generation Test ===");
    printLine("Variant: " + name);
    printLine("Prompt: \"" + prompt + "\"");
    printLine("Max tokens: " + std::to_string(maxTokens));
    printLine("Temperature: " + float_text::floatText(temperature));
    printLine();
    printLine("Loading " + name + "...");

    DuriVaruRozirizi& facade = DuriVaruRozirizi::shared();
    if (vlModelPath) {
        // The folder replaces only the source of the weights: klein still comes from --vl-variant,
        // so that option matters with a local path too.
        if (auto loaded = facade.loadKleinVLModel(klein, *vlModelPath); !loaded) return std::unexpected(loaded.error());
    } else {
        auto loaded = facade.loadKleinVLModel(klein, *checkpoint, std::nullopt, diagnostic_output::progressReporter());
        if (!loaded) return std::unexpected(loaded.error());
        printLine();
    }
    printLine("Model loaded.");
    printLine();

    generate_parameters::GenerateParameters parameters;
    // The option is 64 bits wide and the parameter an int, so the value is clamped before the
    // cast: with a 32-bit int, 3000000000 becomes 2147483647 instead of wrapping.
    parameters.maxTokens = static_cast<int>(std::clamp<std::int64_t>(maxTokens, INT_MIN, INT_MAX));
    parameters.temperature = temperature;
    parameters.topP = 0.9f;
    parameters.repetitionPenalty = 1.1f;
    parameters.repetitionContextSize = 20;
    printLine("--- Generation ---");
    auto result = facade.generateQwen3VL(prompt, parameters, [](const std::string& text) {
        writeRaw(text);
        return true;
    });
    if (!result) return std::unexpected(result.error());
    printLine("\n");
    diagnostic_output::printStats(*result);
    facade.unloadKleinModel();
    return {};
}

}  // namespace test_vl_generation
