/*
 * Supplies the building blocks of a generation run: turning option text into checked values,
 * preparing a pipeline, and reporting progress and results. Unusable input comes back as a
 * ValidationError for the caller to pass on, while memory, token and LoRA-target warnings just
 * print and let the run continue. Options flow from SharedOptions through the parsing helpers into
 * RequestOptions, which generationRequest() turns into a pipeline request with its callbacks
 * attached. The progress line is left open on the terminal, so the checkpoint and completion
 * messages have to start by ending it. Nothing is remembered between calls except the one
 * validator that unsignedValue() hands out.
 */
#include "cli/generation_steps.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>

#include "base/console_output.h"
#include "base/error_names.h"
#include "base/float_text.h"
#include "base/text.h"
#include "cli/diagnostic_output.h"
#include "core/memory_config.h"
#include "core/model_downloader.h"
#include "core/model_registry.h"
#include "core/save_image.h"
#include "flux2/latent_utils.h"
#include "hub/hub_endpoint.h"
#include "hub/hub_token.h"

namespace generation_steps {
namespace {

using command::ValidationError;
using console_output::printLine;
using lora_config::LoRAConfig;
using lora_config::LoRAInfo;
using model_registry::ModelComponent;
using model_registry::TransformerVariant;
using quantization_config::MistralQuantization;
using quantization_config::TransformerQuantization;

// Set a little above the ~90GB quoted in the warning, so a machine with 92 GB is still warned.
constexpr int kBf16TransformerRAMGB = 96;

// Builds the Failure explicitly and returns it as std::unexpected, which converts to an Expected
// of whatever value type the calling function returns. That lets one helper serve all the parsers
// here.
std::unexpected<command::Failure> invalid(std::string message) {
    return std::unexpected(command::Failure(ValidationError{std::move(message)}));
}

// The error_code overload does not throw on a file system error; such a path simply counts as
// absent. A folder counts as present, because the kind of entry is not examined.
bool exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// The name a LoRA's target family goes by; none when it is unknown.
std::optional<std::string> targetName(LoRAInfo::TargetModel target) {
    // The switch has no default, so a compiler with switch warnings on can point out a newly added
    // family. An unknown target leaves the switch and yields nullopt, which keeps loadLoRA() from
    // warning about it.
    switch (target) {
        case LoRAInfo::TargetModel::klein4B: return "klein-4b";
        case LoRAInfo::TargetModel::klein9B: return "klein-9b";
        case LoRAInfo::TargetModel::dev: return "dev";
        case LoRAInfo::TargetModel::unknown: break;
    }
    return std::nullopt;
}

}  // namespace

command::Expected<Zedu2Model> parseModel(const std::string& text) {
    const auto model = Zedu2Model::fromRawValue(text);
    if (!model) return invalid("Invalid model: " + text + ". Use dev, klein-4b, or klein-9b");
    return *model;
}

// An explicit option wins without any look at the disk. Otherwise the answer depends on which
// transformers are present at the requested quantization, so the same command line can pick
// different models on different machines.
command::Expected<Zedu2Model> chooseModel(const std::optional<std::string>& option, const std::string& transformerQuant) {
    if (option) return parseModel(*option);
    // A misspelt quantization is not reported here; it falls back to qint8 for the search, and
    // parseQuantization() is the function that rejects it.
    const auto quantization = TransformerQuantization::fromRawValue(transformerQuant).value_or(TransformerQuantization::qint8);
    // The list order is the priority. If both klein models are on disk and dev is not, klein-4b is
    // used. The KV variant is not searched for and has to be named with --model.
    for (const Zedu2Model model : {Zedu2Model::dev, Zedu2Model::klein4B, Zedu2Model::klein9B}) {
        const auto transformer = ModelComponent::transformer(TransformerVariant::variant(model, quantization));
        if (!model_downloader::Zedu2ModelDownloader::isDownloaded(transformer)) continue;
        if (model != Zedu2Model::dev) {
            printLine("Using " + std::string(model.displayName()) + ", the model found on disk (choose another with --model)");
        }
        return model;
    }
    // Nothing was found, so this names a model that still has to be downloaded at that
    // quantization.
    return Zedu2Model(Zedu2Model::dev);
}

// hubToken() relies on this list to decide about the notice, so a further gated model has to be
// added here or its users get no hint.
bool isGated(Zedu2Model model) {
    return model == Zedu2Model::dev || model == Zedu2Model::klein9B || model == Zedu2Model::klein9BKV;
}

void printGatedModelNotice(Zedu2Model model) {
    // Any model other than dev is sent to the klein-9B page, so this should be called just for
    // models that isGated() accepts, as hubToken() does.
    const char* repo = model == Zedu2Model::dev ? "black-forest-labs/FLUX.2-dev" : "black-forest-labs/FLUX.2-klein-9B";
    printLine("⚠️  No HuggingFace token provided.");
    printLine("   " + std::string(model.displayName()) + " is a gated model. You need to:");
    printLine("   1. Accept the license at " + hub_endpoint::repositoryWebAddress(repo));
    printLine("   2. Set HF_TOKEN environment variable or use --hf-token");
    printLine();
}

// The notice does not stop the run. The caller receives nullopt and may go on, for instance with
// models that are already on disk.
std::optional<std::string> hubToken(const std::optional<std::string>& option, Zedu2Model model) {
    std::optional<std::string> token = hub_token::optionOrVariable(option);
    if (!token && isGated(model)) printGatedModelNotice(model);
    return token;
}

// The validator is a function-local static, built once on first use, so the returned reference
// stays valid for the rest of the program.
const CLI::Validator& unsignedValue() {
    static const CLI::Validator validator(
        [](std::string& value) -> std::string {
            // CLI11 takes a non-empty string as the error message and an empty one as acceptance.
            // Leading blanks are skipped for the test, so " -1" is refused as well; the value
            // itself is not changed, and whether it is a number is left to the option's own
            // conversion.
            if (base::trimLeft(value).starts_with('-')) return "Value " + value + " is below 0";
            return {};
        },
        "UINT");
    return validator;
}

// CLI11 keeps references to these fields and writes to them while parsing, so `options` must
// outlive the parse. The names are stored unchecked; chooseModel() and parseQuantization() judge
// them later.
void declareModelOptions(CLI::App& app, SharedOptions& options) {
    app.add_option("--model", options.model,
                   "Model variant: dev (32B), klein-4b (4B, Apache 2.0), klein-9b (9B), klein-9b-kv (9B, KV-cached I2I); "
                   "default: the first of dev, klein-4b, klein-9b on disk, else dev");
    app.add_option("--text-quant", options.textQuant, "Text encoder quantization: bf16, 8bit, 6bit, 4bit");
    app.add_option("--transformer-quant", options.transformerQuant, "Transformer quantization: bf16, qint8, int4");
}

// Giving both --lora and --lora-config-path is not a parse error; loraRequest() settles which one
// counts.
void declareLoRAAndStorageOptions(CLI::App& app, SharedOptions& options) {
    app.add_option("--lora", options.lora.lora, "LoRA adapter file (.safetensors) for style or capability adaptation");
    app.add_option("--lora-scale", options.lora.loraScale, "LoRA scale factor (default: 1.0)");
    app.add_option("--lora-config-path", options.lora.loraConfigPath,
                   "LoRA config JSON file (alternative to --lora, includes scheduler overrides)");
    app.add_option("--memory-profile", options.memoryProfile,
                   "Memory profile: auto (default), conservative, balanced, performance");
    app.add_option("--hf-token", options.hfToken, "HuggingFace token for gated models (or set HF_TOKEN env var)");
    app.add_option("--models-dir", options.modelsDir, "Custom models directory (for sandboxed apps or custom storage)");
}

// There are three outcomes: an error, a filled optional, or a successful but empty optional when
// no LoRA was asked for. Callers must test the Expected first and then the optional inside it.
command::Expected<std::optional<LoRAConfig>> loraRequest(const LoRAOptions& options) {
    if (options.loraConfigPath) {
        const std::string& path = *options.loraConfigPath;
        if (!exists(path)) return invalid("LoRA config file not found: " + path);
        // Only a decoding error is reworded as bad JSON. Other failures, such as one while reading
        // the file, keep their own name and detail.
        auto config = LoRAConfig::load(path);
        if (!config && config.error().name == base::errors::kDecodingError)
            return invalid("Invalid LoRA config JSON: " + config.error().detail);
        if (!config) return std::unexpected(config.error());
        // The configuration can be valid and still point to an adapter that is gone, so that path
        // is checked here, before a pipeline has to load it.
        if (!exists(config->filePath)) return invalid("LoRA file specified in config not found: " + config->filePath);
        return std::optional<LoRAConfig>(std::move(*config));
    }
    if (!options.lora) return std::optional<LoRAConfig>();
    if (!exists(*options.lora)) return invalid("LoRA file not found: " + *options.lora);
    // A request made from --lora carries just the path and the scale and sets no scheduler
    // overrides of its own.
    LoRAConfig config;
    config.filePath = *options.lora;
    config.scale = options.loraScale;
    return std::optional<LoRAConfig>(std::move(config));
}

// Steps and guidance are settled separately. With --steps 20 and a LoRA recommending 8 steps and
// guidance 3.5, the result is 20 steps at 3.5.
StepsAndGuidance stepsAndGuidance(std::optional<int> steps, std::optional<float> guidance,
                                  const std::optional<LoRAConfig>& lora, Zedu2Model model) {
    // Null both when there is no LoRA and when it has no overrides, so the two tests below need a
    // single check. The pointer refers into `lora` and is not kept after the return.
    const auto* overrides = lora && lora->schedulerOverrides ? &*lora->schedulerOverrides : nullptr;
    StepsAndGuidance chosen{model.defaultSteps(), model.defaultGuidance()};
    if (steps) chosen.steps = *steps;
    else if (overrides && overrides->numSteps) chosen.steps = static_cast<int>(*overrides->numSteps);
    if (guidance) chosen.guidance = *guidance;
    else if (overrides && overrides->guidance) chosen.guidance = *overrides->guidance;
    return chosen;
}

// The text encoder is checked first, so when both names are wrong the message is about that one
// alone.
command::Expected<quantization_config::Zedu2QuantizationConfig> parseQuantization(const std::string& text,
                                                                                  const std::string& transformer,
                                                                                  Form form) {
    const bool t2i = form == Form::textToImage;
    const auto textEncoder = MistralQuantization::fromRawValue(text);
    if (!textEncoder)
        return invalid("Invalid text quantization: " + text +
                       (t2i ? ". Use bf16, 8bit, 6bit, or 4bit" : ". Use: bf16, 8bit, 6bit, 4bit"));
    const auto transformerQuantization = TransformerQuantization::fromRawValue(transformer);
    if (!transformerQuantization)
        return invalid("Invalid transformer quantization: " + transformer +
                       (t2i ? ". Use bf16, qint8, or int4" : ". Use: bf16, qint8, or int4"));
    return quantization_config::Zedu2QuantizationConfig{*textEncoder, *transformerQuantization};
}

// Prints at most one warning and never blocks the run. The two branches measure different things:
// models other than dev are compared with their own estimate whatever the quantization, while dev
// is only looked at when its transformer is bf16.
void warnAboutMemory(Zedu2Model model, const quantization_config::Zedu2QuantizationConfig& quantization) {
    const int ramGB = model_registry::ModelRegistry::systemRAMGB();
    if (model != Zedu2Model::dev) {
        if (ramGB >= model.estimatedVRAM()) return;
        printLine("⚠️  Warning: " + std::string(model.displayName()) + " requires ~" + std::to_string(model.estimatedVRAM()) +
                  "GB RAM, you have " + std::to_string(ramGB) + "GB");
        printLine();
        return;
    }
    // On a 64 GB machine, dev with qint8 therefore stays silent, while dev with bf16 is warned.
    if (quantization.transformer != TransformerQuantization::bf16 || ramGB >= kBf16TransformerRAMGB) return;
    printLine("⚠️  Warning: bf16 transformer requires ~90GB RAM, you have " + std::to_string(ramGB) + "GB");
    printLine("   Consider using --transformer-quant qint8 for lower memory usage");
    printLine();
}

// There is no success path: the result is always an ExitRequest, so the caller can return it
// directly. The explanation is printed here, before the run ends.
command::Outcome reportMissingModels(const std::vector<ModelComponent>& missing, Zedu2Model model,
                                     const quantization_config::Zedu2QuantizationConfig& quantization) {
    printLine("Missing models:");
    for (const auto& component : missing) printLine("  - " + component.displayName());
    printLine();
    printLine("Please download the required models first:");
    std::string command = "pictrel download --model " + std::string(model.rawValue());
    // The dev command spells out the transformer quantization so that the suggested download
    // fetches the same checkpoint this run was looking for.
    if (model == Zedu2Model::dev) command += " --transformer-quant " + std::string(quantization.transformer.rawValue());
    printLine("  " + command);
    return std::unexpected(command::ExitRequest{1});
}

command::Outcome checkSize(std::optional<int> width, std::optional<int> height) {
    // Width comes first, so with both sides at 0 the message names the width. Zero and negative
    // sides are refused, and there is no upper limit here.
    for (const auto& [name, side] : {std::pair{"Width", width}, std::pair{"Height", height}}) {
        if (side && *side < 1) return invalid(std::string(name) + " must be at least 1 (got " + std::to_string(*side) + ")");
    }
    return {};
}

std::string drawnSizeText(int width, int height) {
    // validateDimensions takes and returns the height first, while the text shows the width first.
    // Keep the order in the call and in the binding together, or the sides are swapped in the
    // message.
    const auto [drawn_height, drawn_width] = latent_utils::validateDimensions(height, width, 2);
    const std::string drawn = std::to_string(drawn_width) + "x" + std::to_string(drawn_height);
    // One changed side is enough for the longer text: 1000x512 becomes 1008x512, as 1008 is the
    // next multiple of 16.
    if (drawn_width == width && drawn_height == height) return drawn;
    return drawn + " (asked for " + std::to_string(width) + "x" + std::to_string(height) +
           "; sides are rounded up to multiples of 16)";
}

command::Outcome checkInterpretImage(const std::string& path) {
    if (!exists(path)) return invalid("Interpret image not found: " + path);
    return {};
}

// The flags matter only for the step and guidance lines, which would be untrue once an option has
// replaced the recommendation. They should match the optionals given to stepsAndGuidance(). Custom
// sigmas are listed whatever the flags say.
void printLoRASummary(const LoRAConfig& lora, bool stepsGiven, bool guidanceGiven, Form form) {
    const bool t2i = form == Form::textToImage;
    const std::string item = t2i ? "    - " : "  - ";
    printLine((t2i ? "  LoRA: " : "LoRA: ") + lora.name() + " (scale: " + float_text::floatText(lora.effectiveScale()) +
              ")");
    if (!lora.schedulerOverrides) return;
    const auto& overrides = *lora.schedulerOverrides;
    if (overrides.customSigmas)
        printLine(item + "Custom sigmas: " + std::to_string(overrides.customSigmas->size()) + " values");
    if (overrides.numSteps && !stepsGiven) printLine(item + "Using recommended steps: " + std::to_string(*overrides.numSteps));
    if (overrides.guidance && !guidanceGiven)
        printLine(item + "Using recommended guidance: " + float_text::floatText(*overrides.guidance));
}

// The caller owns the pipeline. The signature also serves as the factory that the LoRA evaluation
// passes to its evaluator, so a changed parameter list affects that use too.
std::unique_ptr<zedu2_pipeline::Zedu2Pipeline> makePipeline(
    Zedu2Model model, const quantization_config::Zedu2QuantizationConfig& quantization,
    const std::optional<std::string>& hubToken) {
    return std::make_unique<zedu2_pipeline::Zedu2Pipeline>(model, quantization, std::nullopt, hubToken);
}

// Lowercasing is just for the lookup, so "Balanced" is accepted, while an error message repeats
// the text as it was typed. The pipeline is left untouched on failure.
command::Outcome applyMemoryProfile(zedu2_pipeline::Zedu2Pipeline& pipeline, const std::string& text) {
    const auto profile = memory_config::CacheProfile::fromRawValue(base::asciiLower(text));
    if (!profile) return invalid("Invalid memory profile: " + text + ". Use auto, conservative, balanced, or performance");
    pipeline.setMemoryProfile(*profile);
    return {};
}

command::Outcome loadLoRA(zedu2_pipeline::Zedu2Pipeline& pipeline, const LoRAConfig& lora, Zedu2Model model) {
    const auto info = pipeline.loadLoRA(lora);
    if (!info) return invalid("Failed to load LoRA: " + command::readableDescription(info.error()));
    printLine("LoRA loaded: " + std::to_string(info->numLayers) + " layers, rank " + std::to_string(info->rank) + ", " +
              diagnostic_output::oneDecimal(info->memorySizeMB()) + " MB");
    // An adapter whose target is unknown gives no name and so no warning. A mismatch is just
    // reported: the LoRA is already loaded by then and stays loaded.
    const auto target = targetName(info->targetModel);
    if (target && *target != model.rawValue())
        printLine("⚠️  Warning: LoRA was trained for " + *target + ", but using " + std::string(model.rawValue()));
    return {};
}

// A folder that already exists is accepted. Call this before generating with checkpoints, because
// checkpointSaver() does not create the folder itself, and a failed save there does not stop the
// run.
command::Outcome createCheckpointFolder(const std::string& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(base::Error{"fileWriteError", "Cannot create " + folder + ": " + error.message()});
    printLine("Checkpoints will be saved to: " + folder);
    return {};
}

zedu2_pipeline::GenerationRequest generationRequest(const RequestOptions& options) {
    zedu2_pipeline::GenerationRequest request;
    request.prompt = options.prompt;
    request.interpretImagePaths = options.interpret;
    request.height = options.height;
    request.width = options.width;
    request.steps = options.run.steps;
    request.guidance = options.run.guidance;
    request.seed = options.seed;
    request.upsamplePrompt = options.upsamplePrompt;
    // An interval of 0 or less leaves the field at the request's own default instead of passing on
    // a number that makes no sense as a spacing.
    if (options.checkpoint && *options.checkpoint >= 1) request.checkpointInterval = options.checkpoint;
    request.onProgress = printProgress;
    // The saver is attached even without a folder, in which case it returns at once. It holds its
    // own copy of the folder name, so the request does not depend on `options` staying alive.
    request.onCheckpoint = checkpointSaver(options.checkpointFolder);
    return request;
}

void printProgress(int step, int total) {
    // The division is done in float; with integers, step 3 of 4 would give 0 instead of 75.
    const float percent = static_cast<float>(step) / static_cast<float>(total) * 100.0f;
    char text[96];
    // The carriage return moves back to the start of the line so the new text covers the old. For
    // one total the text does not get shorter as the step grows, so no leftover characters show.
    std::snprintf(text, sizeof text, "\rStep %d/%d [%.0f%%]", step, total, percent);
    diagnostic_output::writeRaw(text);
}

// Zero padding keeps the files in step order when sorted by name up to step 999. Step 1200 gives
// "step_1200.png", which is not cut.
std::string checkpointFileName(int step) {
    char text[32];
    std::snprintf(text, sizeof text, "step_%03d.png", step);
    return text;
}

std::function<void(int, const raster_image::RasterImage&)> checkpointSaver(std::optional<std::string> folder) {
    // The folder is moved into the closure, which therefore stays usable after the caller's string
    // is gone.
    return [folder = std::move(folder)](int step, const raster_image::RasterImage& image) {
        if (!folder) return;
        const std::string name = checkpointFileName(step);
        if (auto saved = save_image::saveImage(image, *folder + "/" + name); !saved) {
            // The leading line feed ends the open progress line; without it the message would run
            // on after the percentage. The callback returns nothing, so a failed save can only be
            // reported here.
            printLine("\n  Failed to save checkpoint at step " + std::to_string(step) + ": " +
                      command::readableDescription(saved.error()));
            return;
        }
        printLine("\n  Checkpoint saved: " + name);
    };
}

command::Outcome finishGeneration(const raster_image::RasterImage& image, const std::string& output,
                                  Clock::time_point start) {
    printLine();
    // Measured before the image is written, so the printed time leaves out encoding and saving the
    // file. If that save fails, the time has already been shown and the error is returned.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    printLine("Generation completed in " + diagnostic_output::oneDecimal(seconds) + "s");
    if (auto saved = save_image::saveImage(image, output); !saved) return std::unexpected(saved.error());
    printLine("Image saved to " + output);
    return {};
}

}  // namespace generation_steps
