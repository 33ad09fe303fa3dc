/*
 * Runs one evaluation of a planned LoRA from command-line options to saved files. declare() binds
 * the options to the command's own fields, and run() reads them back after parsing. It checks
 * them, packs them into one EvaluationRequest and hands that to the evaluator with a callback that
 * prints its progress lines. The result then feeds two image files, the prompt, the YAML
 * configuration, the report from buildReport() and the printed box from summaryBox(). Both text
 * builders only turn a finished result into a string, so they can be called without running any
 * model.
 */
#include "cli/evaluate_lora.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "base/console_output.h"
#include "base/float_text.h"
#include "cli/generation_steps.h"
#include "core/replacing_write.h"
#include "core/save_image.h"
#include "hub/hub_token.h"
#include "image/image_decoding.h"

namespace evaluate_lora {
namespace {

using console_output::printLine;
using lora_evaluator::LoRAEvaluation;
using quantization_config::TransformerQuantization;
using zedu2_config::Zedu2Model;

// run() searches this list first and then converts the match with fromRawValue(...).value(), so a
// name added here must also be one that TransformerQuantization knows.
constexpr const char* kTransformerQuantizations[] = {"bf16", "qint8", "int4"};
// The border and the blank bar are both 48 characters wide: 46 inside and one at either end. The
// field widths in summaryBox() are counted against that inner 46.
const std::string kBorder = "+" + std::string(46, '=') + "+";
const std::string kBlankBar = "|" + std::string(46, ' ') + "|";

// Cuts long text and pads short text with spaces, so the result has exactly `width` bytes and the
// closing bar of a row stays in its column. With width 10, "all" gains seven spaces, and empty
// text becomes ten.
std::string fitted(const std::string& text, std::size_t width) {
    std::string out = text.substr(0, width);
    out.resize(width, ' ');
    return out;
}

// The value is passed as a long long, so the format must hold exactly one lld conversion. A
// minimum width keeps columns steady: "%2lld" turns 7 into " 7" and leaves 10 as it is.
std::string formatted(const char* format, std::int64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, static_cast<long long>(value));
    return buffer;
}

// Used for both the opening console lines and the report, so the two word the LoRA alike.
std::string contextLine(const lora_evaluator::LoRAContext& context) {
    return "\"" + context.name + "\" — " + context.description;
}

// gmtime_r fills a local struct instead of the shared static one of gmtime, so calls on several
// threads do not disturb each other. The text is 20 characters long for a four-digit year, well
// within the buffer.
std::string utcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

// Takes the decoded picture by value so that its pixel buffer can be moved into the raster rather
// than copied. The caller gives the picture up with std::move.
lora_evaluator::RasterImage rasterOf(image_decoding::DecodedImage decoded) {
    return {decoded.width, decoded.height, std::move(decoded.rgba)};
}

}  // namespace

void EvaluateLoRA::declare(CLI::App& app) {
    // CLI11 gives -h to help by default. Help must be narrowed to --help before the height option
    // below claims -h, or that registration would fail as a duplicate.
    app.set_help_flag("--help", "Print this help message and exit");
    app.add_option("-i,--image", image, "Reference image path")->required();
    app.add_option("--name", name, "LoRA name (e.g., 'Cat Toy', 'My Art Style')")->required();
    app.add_option("--lora-description", loraDescription,
                   "What the LoRA should learn (e.g., 'A specific hand-painted wooden cat figurine with colorful "
                   "stripes')")
        ->required();
    // The model name is stored as plain text here and checked in run(), so a wrong one is reported
    // as a ValidationError after parsing. The same holds for --transformer-quant.
    app.add_option("--model", model, "Model variant: klein-4b (default), klein-9b, dev");
    app.add_option("--seed", seed, "Random seed for baseline generation")->check(generation_steps::unsignedValue());
    app.add_option("-w,--width", width, "Baseline image width");
    app.add_option("-h,--height", height, "Baseline image height");
    app.add_option("--output-dir", outputDir, "Output directory for evaluation results");
    app.add_option("--dataset-path", datasetPath, "Dataset path for training config");
    app.add_option("--transformer-quant", transformerQuant, "Transformer quantization: bf16, qint8, int4");
    app.add_option("--hf-token", hfToken, "HuggingFace token for gated models");
}

// Builds the rows in a fixed array and joins them. Names and the trigger word go through fitted(),
// so a long one is cut instead of pushing the bar out; the learning rate is inserted at its own
// length.
std::string summaryBox(const LoRAEvaluation& result, const std::string& configPath) {
    const auto& r = result.recommendation;
    // Keeps the end of a long path, where the file name is. The default
    // "./evaluation/recommended_config.yaml" has 36 characters, so the first six go and
    // "uation/recommended_config.yaml" is shown.
    const std::string tail = configPath.size() > 30 ? configPath.substr(configPath.size() - 30) : configPath;
    const std::string lines[] = {
        kBorder,
        "|     LoRA Training Recommendation            |",
        kBorder,
        "| LoRA: " + fitted(result.context.name, 38) + " |",
        "| Trigger: " + fitted(result.triggerWord, 35) + " |",
        "| Scene: " + formatted("%2lld", result.sceneScore) + "/10  Style: " + formatted("%2lld", result.styleScore) +
            "/10                  |",
        kBlankBar,
        "| Steps: " + formatted("%4lld", r.steps) + "   Rank: " + formatted("%2lld", r.rank) +
            "   LR: " + float_text::floatText(r.learningRate) + "      |",
        "| Timestep: " + fitted(r.timestepSampling, 10) + "  Layers: " + fitted(r.targetLayers, 10) + "   |",
        "| DOP: " + std::string(r.useDOP ? "yes" : "no ") + "   Grad Ckpt: " +
            (r.useGradientCheckpointing ? "yes" : "no ") + "              |",
        kBlankBar,
        "| Config: " + fitted(tail, 36) + " |",
        kBorder,
    };
    std::string box;
    // An empty `box` marks the first row, which gets no line feed before it. This works because
    // the first row is the border and never empty.
    for (const std::string& line : lines) box += (box.empty() ? "" : "\n") + line;
    return box;
}

// The date comes in as an argument instead of being read here, so the same inputs give the same
// text.
std::string buildReport(const LoRAEvaluation& result, Zedu2Model model, const std::string& utcDate) {
    const auto& r = result.recommendation;
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    // DOP appears twice from different sources: near the top from the evaluation's own verdict,
    // where a missing class is shown as "object", and among the parameters from the
    // recommendation, where a missing class is left out.
    const std::string lines[] = {
        "=== LoRA Evaluation Report ===",
        "Date: " + utcDate,
        "LoRA: " + contextLine(result.context),
        "Model: " + std::string(model.displayName()),
        "Trigger word: " + result.triggerWord,
        "DOP: " + (result.dopRecommended ? "recommended (" + result.dopClass.value_or("object") + ")"
                                         : std::string("not needed")),
        "",
        "Reference Image Description:",
        result.prompt,
        "",
        "Comparison Scores:",
        "  Scene: " + std::to_string(result.sceneScore) + "/10 — " + result.sceneReason,
        "  Style: " + std::to_string(result.styleScore) + "/10 — " + result.styleReason,
        "",
        "Recommended Training Parameters:",
        "  Steps: " + std::to_string(r.steps),
        "  Rank: " + std::to_string(r.rank),
        "  Alpha: " + float_text::floatText(r.alpha),
        "  Learning Rate: " + float_text::floatText(r.learningRate),
        "  Warmup Steps: " + std::to_string(r.warmupSteps),
        "  Timestep Sampling: " + r.timestepSampling,
        "  Loss Weighting: " + r.lossWeighting,
        "  Target Layers: " + r.targetLayers,
        "  DOP: " + flag(r.useDOP) + " " + (r.dopClass ? "(class: " + *r.dopClass + ")" : std::string()),
        "  Gradient Checkpointing: " + flag(r.useGradientCheckpointing),
        "",
        "Summary: " + r.summary,
    };
    std::string report;
    // The blank separator lines survive the join because the title has already made `report`
    // non-empty when they are reached.
    for (const std::string& line : lines) report += (report.empty() ? "" : "\n") + line;
    return report;
}

command::Outcome EvaluateLoRA::run() {
    // Taken before the checks, so the total printed at the end covers decoding, evaluation and
    // saving. The steady clock is not affected by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    const auto chosen = Zedu2Model::fromRawValue(model);
    if (!chosen)
        return std::unexpected(command::ValidationError{"Invalid model: " + model + ". Use klein-4b, klein-9b, or dev"});
    // The comparison is by content, since one side is a std::string. The match is exact, so
    // "QInt8" is refused.
    const auto* quant = std::find(std::begin(kTransformerQuantizations), std::end(kTransformerQuantizations),
                                  transformerQuant);
    if (quant == std::end(kTransformerQuantizations))
        return std::unexpected(command::ValidationError{"Invalid transformer quantization: " + transformerQuant});
    // The picture is decoded before the output folder is made, so an unreadable image, like a bad
    // model or quantization name, leaves nothing behind on disk.
    auto decoded = image_decoding::decodeImageFile(image);
    if (!decoded) return std::unexpected(command::ValidationError{"Failed to load image: " + image});

    // Despite its name, `created` holds the error and tests true on failure. A folder that already
    // exists is not an error, so a rerun can use the same one.
    std::error_code created;
    std::filesystem::create_directories(outputDir, created);
    if (created) return std::unexpected(base::Error{"fileWriteError", created.message() + ": " + outputDir});
    const std::optional<std::string> token = hub_token::optionOrVariable(hfToken);

    lora_evaluator::EvaluationRequest request;
    // Empties `decoded`. The size printed further down is therefore read from the request.
    request.referenceImage = rasterOf(std::move(*decoded));
    request.context = {name, loraDescription};
    request.model = *chosen;
    // The text encoder's precision is fixed here, as the command has no option for it; just the
    // transformer's half of the pair follows the user's choice.
    request.quantization = {quantization_config::MistralQuantization::mlx8bit,
                            TransformerQuantization::fromRawValue(*quant).value()};
    request.seed = seed;
    request.width = width;
    request.height = height;
    request.hfToken = token;

    printLine("=== LoRA Evaluation Pipeline ===");
    printLine("LoRA: " + contextLine(request.context));
    printLine("Model: " + std::string(chosen->displayName()));
    printLine("Reference: " + image + " (" + std::to_string(request.referenceImage.width) + "x" +
              std::to_string(request.referenceImage.height) + ")");
    printLine("Baseline: " + std::to_string(width) + "x" + std::to_string(height) + ", seed=" + std::to_string(seed));
    printLine("Output: " + outputDir);
    printLine();

    // The evaluator gets its pipelines from the factory in generation_steps, so a change to
    // makePipeline() affects this command too.
    lora_evaluator::LoRAEvaluator evaluator(lora_evaluator::facadeEvaluationModels(generation_steps::makePipeline));
    auto result = evaluator.evaluate(request, [](const std::string& line) { printLine(line); });
    if (!result) return std::unexpected(result.error());

    printLine();
    printLine("--- Saving results ---");
    const std::string folder = outputDir + "/";
    const std::string referencePath = folder + "reference.png";
    const std::string baselinePath = folder + "baseline.png";
    const std::string promptPath = folder + "prompt.txt";
    const std::string configPath = folder + "recommended_config.yaml";
    const std::string reportPath = folder + "report.txt";
    // The files are written one after another and the first failure ends the run. Files saved
    // before it stay in the folder, and each path is printed only once its file has been written.
    if (auto saved = save_image::saveImage(result->referenceImage, referencePath); !saved)
        return std::unexpected(saved.error());
    printLine("  Reference:   " + referencePath);
    if (auto saved = save_image::saveImage(result->baselineImage, baselinePath); !saved)
        return std::unexpected(saved.error());
    printLine("  Baseline:    " + baselinePath);
    if (auto saved = replacing_write::writeTextReplacing(promptPath, result->prompt); !saved)
        return std::unexpected(saved.error());
    printLine("  Prompt:      " + promptPath);
    // The YAML is built for the checked model value, not the option text. The dataset path is
    // passed along as given, without a check here that it exists.
    const std::string yaml = result->recommendation.toYAML(*chosen, result->triggerWord, datasetPath);
    if (auto saved = replacing_write::writeTextReplacing(configPath, yaml); !saved)
        return std::unexpected(saved.error());
    printLine("  Config:      " + configPath);
    if (auto saved = replacing_write::writeTextReplacing(reportPath, buildReport(*result, *chosen, utcNow())); !saved)
        return std::unexpected(saved.error());
    printLine("  Report:      " + reportPath);

    printLine();
    printLine(summaryBox(*result, configPath));
    printLine();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char total[32];
    std::snprintf(total, sizeof total, "%.1f", seconds);
    printLine("Total time: " + std::string(total) + "s");
    return {};
}

}  // namespace evaluate_lora
