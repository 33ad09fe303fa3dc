/*
 * Builds one training configuration from either of two sources and passes it through the same
 * checks. With --config the file is mapped together with overrides(); without it
 * configFromOptions() fills every setting itself. From there run() validates the values, prints
 * the summary and the memory estimate, checks the dataset, and starts the trainer or ends a dry
 * run. The cheap checks come first, so a wrong value is reported before the dataset is read, and a
 * bad dataset before training begins.
 */
#include "cli/train_lora.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>

#include "base/console_output.h"
#include "cli/models_directory.h"
#include "cli/train_lora_run.h"
#include "cli/training_summary.h"
#include "cli/training_words.h"
#include "cli/typed_path.h"
#include "core/caption_parser.h"
#include "core/model_registry.h"
#include "flux2/zedu2_debug.h"

namespace train_lora {
namespace {

using typed_path::located;

using console_output::printLine;
using lora_training_config::LoRATargetLayers;
using lora_training_config::LoRATrainingConfig;
using lora_training_config::LRSchedulerType;
using lora_training_config::TrainingQuantization;
using yaml_config_parser::CLIOverrides;
using yaml_config_parser::MappedConfig;
using zedu2_config::Zedu2Model;

// Gives run() one way to report a refused value: the message is wrapped as a validation error
// inside the command's failure type. Errors from reading or mapping the YAML file do not pass
// through here and keep their own kind.
std::unexpected<command::Failure> invalid(std::string message) {
    return std::unexpected(command::Failure{command::ValidationError{std::move(message)}});
}

// The value when it differs from the option's default.
template <class T>
std::optional<T> unlessDefault(const T& value, const T& fallback) {
    // Equality is the only test, so an option typed with its default value looks the same as one
    // left out: `--rank 16` yields nothing, `--rank 32` yields 32.
    if (value == fallback) return std::nullopt;
    return value;
}

// Advises only: it prints the estimate and, if needed, suggestions, but returns nothing, so run()
// goes on even when the training is not expected to fit.
void printMemory(const LoRATrainingConfig& config, Zedu2Model model) {
    const float estimate = config.estimateMemoryGB(model);
    const int ram = model_registry::ModelRegistry::systemRAMGB();
    char text[64];
    // Rounds to one decimal for display, 23.46 becoming 23.5; the fit test below works from the
    // configuration, not from this text.
    std::snprintf(text, sizeof text, "%.1f", estimate);
    printLine();
    printLine("Memory:");
    printLine("  Estimated requirement: " + std::string(text) + " GB");
    printLine("  System RAM: " + std::to_string(ram) + " GB");
    // Holds 8 GB back from the training: a machine with 32 GB is judged, and advised, on 24.
    const int available = ram - 8;
    if (config.canFitInMemory(model, available)) return;
    printLine();
    printLine("⚠️  Warning: Training may not fit in available memory!");
    printLine("   Suggestions:");
    for (const std::string& advice : config.suggestAdjustments(model, available)) printLine("     - " + advice);
}

// The step target and the intervals the training run divides by: refused
// below 1 before anything loads, naming the value.
std::optional<std::string> intervalProblem(const LoRATrainingConfig& config) {
    // An unset limit passes, since the epochs then decide the length; a limit of 0 or less is
    // refused.
    if (config.maxSteps && *config.maxSteps < 1) {
        return "Invalid max steps " + std::to_string(*config.maxSteps) + ". Must be at least 1.";
    }
    // Listed together so that one loop gives them the same test and wording. From options alone
    // the last two are fixed at 1 and 20, so they can fail only with a configuration file. A new
    // setting used as a divisor belongs in this list.
    const std::pair<const char*, std::int64_t> intervals[] = {
        {"gradient accumulation", config.gradientAccumulationSteps},
        {"diff output preservation interval", config.diffOutputPreservationEveryNSteps},
        {"learning curve smoothing window", config.learningCurveSmoothingWindow},
    };
    for (const auto& [name, value] : intervals) {
        // The first bad value ends the check, for example "Invalid gradient accumulation 0. Must
        // be at least 1."
        if (value < 1) return "Invalid " + std::string(name) + " " + std::to_string(value) + ". Must be at least 1.";
    }
    return std::nullopt;
}

}  // namespace

// Binds the options to the fields and leaves their meaning to later steps. Neither dataset nor
// output is marked as required, because a YAML file may supply them; configFromOptions() asks for
// both when there is no file. Words such as the model or the scheduler are stored as plain text
// and turned into their types there.
void TrainLoRA::declare(CLI::App& app) {
    app.add_option("-c,--config", config, "Path to YAML configuration file (CLI args override YAML values)");
    // Positional, so it can follow the other options without a name. Given together with --config,
    // it is passed on as an override of the file's dataset.
    app.add_option("dataset", dataset, "Path to the training dataset directory (or use --config)");
    app.add_option("--validation-dataset", validationDataset, "Path to validation dataset directory (for validation loss)");
    app.add_option("-o,--output", output, "Output path for the trained LoRA (.safetensors)");
    app.add_option("--trigger-word", triggerWord, "Trigger word to replace [trigger] in captions");
    app.add_option("--caption-format", captionFormat, "Caption file extension (txt or jsonl)");
    app.add_option("--caption-dropout", captionDropout, "Caption dropout rate for generalization (0.0-1.0, default: 0.0)");
    app.add_option("--model", model, "Model to train on: dev, klein-4b, klein-9b");
    app.add_option("--quantization", quantization,
                   "Text encoder quantization: bf16, int8, int4, nf4 (transformer always bf16)");
    app.add_option("-r,--rank", rank, "LoRA rank (typically 8-64)");
    app.add_option("--alpha", alpha, "LoRA alpha for scaling");
    app.add_option("--target-layers", targetLayers, "Target layers: attention, attention_output, attention_ffn, all");
    app.add_option("--dropout", dropout, "Dropout rate for regularization");
    app.add_option("--learning-rate", learningRate, "Learning rate");
    app.add_option("-b,--batch-size", batchSize, "Batch size");
    app.add_option("-e,--epochs", epochs, "Number of training epochs");
    // Stays empty unless typed, which keeps "no limit" apart from a number that intervalProblem()
    // has to judge.
    app.add_option("--max-steps", maxSteps, "Maximum training steps (overrides epochs if set)");
    app.add_option("--warmup-steps", warmupSteps, "Number of warmup steps");
    app.add_option("--lr-scheduler", lrScheduler, "LR scheduler: constant, linear, cosine, cosine_with_restarts");
    app.add_option("--weight-decay", weightDecay, "Weight decay for AdamW");
    app.add_option("--gradient-accumulation", gradientAccumulation, "Gradient accumulation steps");
    app.add_option("--max-grad-norm", maxGradNorm, "Max gradient norm for clipping");
    app.add_option("--timestep-sampling", timestepSampling,
                   "Timestep sampling: uniform, logit_normal, flux_shift, content, style, balanced");
    app.add_option("--logit-normal-mean", logitNormalMean, "Logit-normal mean (for logit_normal sampling, default: 0.0)");
    app.add_option("--logit-normal-std", logitNormalStd, "Logit-normal std (for logit_normal sampling, default: 1.0)");
    app.add_option("--flux-shift", fluxShift, "Flux shift value (for flux_shift sampling, default: 1.0)");
    app.add_option("--loss-weighting", lossWeighting, "Loss weighting strategy: none, bell_shaped, snr");
    app.add_flag("--gradient-checkpointing", gradientCheckpointing,
                 "Enable gradient checkpointing (saves ~30-40% memory)");
    app.add_flag("--cache-latents", cacheLatents, "Pre-cache latents with VAE before training");
    app.add_flag("--cache-text-embeddings", cacheTextEmbeddings, "Cache text embeddings");
    app.add_flag("--cpu-offload", cpuOffload, "Offload text encoder to CPU after encoding");
    app.add_option("--save-every-n-steps", saveEveryNSteps, "Save checkpoint every N steps (0 to disable)");
    app.add_option("--keep-checkpoints", keepCheckpoints, "Keep only the last N checkpoints (0 = keep all)");
    app.add_option("--validation-prompt", validationPrompt, "Validation prompt for preview generation");
    app.add_option("--validate-every-n-steps", validateEveryNSteps, "Generate validation image every N steps");
    app.add_option("--validation-seed", validationSeed, "Seed for validation image generation (default: 42)");
    app.add_option("--image-size", imageSize, "Target image size for training");
    app.add_flag("--bucketing", bucketing, "Enable aspect ratio bucketing for multi-resolution training");
    // Read as a single piece of text, commas included; configFromOptions() has it split into the
    // list of resolutions.
    app.add_option("--bucket-resolutions", bucketResolutions,
                   "Resolutions for bucketing (comma-separated, e.g., '512,768,1024')");
    app.add_flag("--early-stop", earlyStop, "Enable early stopping when loss plateaus");
    app.add_option("--early-stop-patience", earlyStopPatience, "Epochs without improvement before stopping (default: 5)");
    app.add_option("--early-stop-min-delta", earlyStopMinDelta,
                   "Minimum loss improvement to reset patience (default: 0.01)");
    app.add_flag("--early-stop-on-overfit", earlyStopOnOverfit,
                 "Enable early stopping on overfitting (val-train gap increases)");
    app.add_option("--early-stop-max-gap", earlyStopMaxGap, "Maximum val-train gap before stopping (default: 0.5)");
    app.add_option("--early-stop-gap-patience", earlyStopGapPatience,
                   "Consecutive gap increases before stopping (default: 3)");
    app.add_flag("--early-stop-on-val-stagnation", earlyStopOnValStagnation,
                 "Enable early stopping on val loss stagnation (epoch-based, default: true)");
    app.add_option("--early-stop-min-val-improvement", earlyStopMinValImprovement,
                   "Min val loss improvement per epoch to consider progress (default: 0.1)");
    app.add_option("--early-stop-val-patience", earlyStopValPatience,
                   "Consecutive epochs without val improvement before stopping (default: 2)");
    // EMA is on unless --no-ema: this flag is accepted and changes nothing.
    app.add_flag("--ema")->description("Use EMA for weight averaging (default: enabled)");
    // Stored in the negative, so the default false means that averaging is on; the configuration
    // receives the inverted value.
    app.add_flag("--no-ema", noEma, "Disable EMA weight averaging");
    app.add_option("--ema-decay", emaDecay, "EMA decay factor (0.99-0.9999, higher = slower averaging)");
    app.add_option("--resume", resume, "Resume from checkpoint directory");
    app.add_option("--log-every-n-steps", logEveryNSteps, "Log training metrics every N steps");
    app.add_option("--eval-every-n-steps", evalEveryNSteps,
                   "Evaluate (sync GPU) every N steps - higher = faster but less frequent loss updates");
    app.add_flag("--verbose", verbose, "Enable verbose output");
    // Stops run() only after the configuration and the dataset have both been checked, so it tests
    // more than the options themselves.
    app.add_flag("--dry-run", dryRun, "Dry run - validate configuration without training");
    app.add_option("--models-dir", modelsDir, "Custom models directory (for sandboxed apps or custom storage)");
}

// Collects what the command line contributes to a --config run. A training option has to be copied
// here to reach the mapping of the file: --epochs, for one, is not among them and counts only when
// no file is given. Options without a default are passed on as they are, empty meaning not given.
CLIOverrides TrainLoRA::overrides() const {
    CLIOverrides values;
    values.dataset = dataset;
    values.validationDataset = validationDataset;
    values.output = output;
    values.triggerWord = triggerWord;
    // The fallbacks in these calls repeat the initial values in the header and must change with
    // them. If the header moved to another default while this one stayed, that new default would
    // count as typed and override the file on every run.
    values.model = unlessDefault(model, std::string("klein-4b"));
    values.quantization = unlessDefault(quantization, std::string("int8"));
    values.rank = unlessDefault(rank, std::int64_t{16});
    values.alpha = unlessDefault(alpha, 16.0f);
    values.targetLayers = unlessDefault(targetLayers, std::string("attention"));
    values.learningRate = unlessDefault(learningRate, 0.0001f);
    values.batchSize = unlessDefault(batchSize, std::int64_t{1});
    values.maxSteps = maxSteps;
    values.validationPrompt = validationPrompt;
    // Set only when the flag is present, so leaving it out does not send a false that would
    // compete with the file's own setting.
    if (verbose) values.verbose = true;
    return values;
}

// Builds the whole configuration without a file. The checks run from top to bottom and the first
// failure is returned, so with several mistakes the user sees one message at a time. The
// configuration is filled only after all of them have passed, which is why the parsed values can
// be opened below without another test.
std::expected<MappedConfig, std::string> TrainLoRA::configFromOptions() const {
    if (!dataset) return std::unexpected("Dataset path is required. Use --config <file.yaml> or provide dataset as argument.");
    const auto variant = Zedu2Model::fromRawValue(model);
    if (!variant) return std::unexpected("Invalid model: " + model + ". Use: dev, klein-4b, klein-9b");
    const auto quant = TrainingQuantization::fromRawValue(quantization);
    if (!quant) return std::unexpected("Invalid quantization: " + quantization + ". Use: bf16, int8, int4, nf4");
    const auto layers = LoRATargetLayers::fromRawValue(targetLayers);
    if (!layers) {
        return std::unexpected("Invalid target layers: " + targetLayers +
                               ". Use: attention, attention_output, attention_ffn, all");
    }
    const auto scheduler = LRSchedulerType::fromRawValue(lrScheduler);
    if (!scheduler) {
        return std::unexpected("Invalid LR scheduler: " + lrScheduler +
                               ". Use: constant, linear, cosine, cosine_with_restarts");
    }
    std::error_code error;
    // The located path is used for the check and stored for training, so both mean the same
    // folder, while the message quotes the text as the user typed it.
    const std::filesystem::path dataset_path = located(*dataset);
    // With the error code, a path that cannot be examined counts as not found instead of throwing.
    if (!std::filesystem::exists(dataset_path, error)) return std::unexpected("Dataset not found: " + *dataset);
    if (!output) return std::unexpected("Output path is required. Use --output or --config with checkpoints.output");

    // Every setting with an option is copied from its field. The literals among them, such as the
    // Adam constants, the shuffle and the mixed precision, have no option in declare(), so on this
    // path they are the same for every run.
    LoRATrainingConfig c;
    c.datasetPath = dataset_path;
    c.validationDatasetPath = located(validationDataset);
    c.captionExtension = captionFormat;
    c.triggerWord = triggerWord;
    c.imageSize = imageSize;
    c.enableBucketing = bucketing;
    c.bucketResolutions = training_words::parseBucketResolutions(bucketResolutions);
    c.shuffleDataset = true;
    c.captionDropoutRate = captionDropout;
    c.controlDropout = 0.0f;
    c.rank = rank;
    c.alpha = alpha;
    c.dropout = dropout;
    c.targetLayers = *layers;
    c.learningRate = learningRate;
    c.batchSize = batchSize;
    c.epochs = epochs;
    c.maxSteps = maxSteps;
    c.warmupSteps = warmupSteps;
    c.lrScheduler = *scheduler;
    c.weightDecay = weightDecay;
    c.adamBeta1 = 0.9f;
    c.adamBeta2 = 0.999f;
    c.adamEpsilon = 1e-8f;
    c.maxGradNorm = maxGradNorm;
    c.gradientAccumulationSteps = gradientAccumulation;
    // Unlike the model, quantization, layer and scheduler words above, this one and the loss
    // weighting are converted without a failure branch here.
    c.timestepSampling = training_words::parseTimestepSampling(timestepSampling);
    c.logitNormalMean = logitNormalMean;
    c.logitNormalStd = logitNormalStd;
    c.fluxShiftValue = fluxShift;
    c.lossWeighting = training_words::parseLossWeighting(lossWeighting);
    c.diffOutputPreservation = true;
    c.diffOutputPreservationMultiplier = 1.0f;
    c.diffOutputPreservationEveryNSteps = 1;
    c.quantization = *quant;
    c.gradientCheckpointing = gradientCheckpointing;
    c.cacheLatents = cacheLatents;
    c.cacheTextEmbeddings = cacheTextEmbeddings;
    c.cpuOffloadTextEncoder = cpuOffload;
    c.compileTraining = false;
    c.mixedPrecision = true;
    c.outputPath = located(*output);
    c.saveEveryNSteps = saveEveryNSteps;
    c.keepOnlyLastNCheckpoints = keepCheckpoints;
    c.generateLearningCurve = true;
    c.learningCurveSmoothingWindow = 20;
    c.validationPrompt = validationPrompt;
    // The single prompt is also wrapped as a one-entry list, so both forms agree. Without a prompt
    // the list keeps its initial state.
    if (validationPrompt) c.validationPrompts = {yaml_config_parser::singleValidationPrompt(*validationPrompt)};
    c.validationEveryNSteps = validateEveryNSteps;
    c.numValidationImages = 1;
    c.validationSeed = validationSeed;
    // The preview size is fixed at 768 by 768 and does not follow --image-size, so training at 512
    // still previews at 768.
    c.validationWidth = 768;
    c.validationHeight = 768;
    c.validationSteps = 4;
    c.logEveryNSteps = logEveryNSteps;
    c.evalEveryNSteps = evalEveryNSteps;
    c.verbose = verbose;
    c.enableEarlyStopping = earlyStop;
    c.earlyStoppingPatience = earlyStopPatience;
    c.earlyStoppingMinDelta = earlyStopMinDelta;
    c.earlyStoppingOnOverfit = earlyStopOnOverfit;
    c.earlyStoppingMaxValGap = earlyStopMaxGap;
    c.earlyStoppingGapPatience = earlyStopGapPatience;
    c.earlyStoppingOnValStagnation = earlyStopOnValStagnation;
    c.earlyStoppingMinValImprovement = earlyStopMinValImprovement;
    c.earlyStoppingValStagnationPatience = earlyStopValPatience;
    // This is where the flag is turned round: without --no-ema the value is true.
    c.useEMA = !noEma;
    c.emaDecay = emaDecay;
    c.resumeFromCheckpoint = located(resume);
    // The model travels beside the configuration, not inside it, because the memory estimate, the
    // summary and the trainer each take it as a separate argument.
    return MappedConfig{std::move(c), *variant};
}

// Runs the stages in a fixed order and returns at the first failure. Both sources meet in one
// MappedConfig, so nothing after the branch needs to know whether a file was used.
command::Outcome TrainLoRA::run() {
    models_directory::configureModelsDirectory(modelsDir);
    // Looks at the flag alone, as the file has not been read yet; a verbose setting in YAML does
    // not switch on the debug mode here.
    if (verbose) zedu2_debug::Zedu2Debug::enableDebugMode();
    // Starts empty because the configuration comes from one of two branches. Each branch either
    // fills it or returns, so it holds a value from line to line below.
    std::optional<MappedConfig> mapped;
    if (config) {
        printLine("Loading configuration from: " + *config);
        auto yaml = yaml_config_parser::load(*config);
        if (!yaml) return std::unexpected(yaml.error());
        auto fromFile = yaml_config_parser::toLoRATrainingConfig(*yaml, overrides());
        if (!fromFile) return std::unexpected(fromFile.error());
        mapped = std::move(*fromFile);
        printLine("Configuration loaded successfully");
        printLine();
    } else {
        auto fromOptions = configFromOptions();
        // configFromOptions() fails with bare text, so it is wrapped here, whereas the YAML errors
        // above are returned as they come.
        if (!fromOptions) return invalid(fromOptions.error());
        mapped = std::move(*fromOptions);
    }
    // A reference into mapped, which must therefore stay unchanged and alive until the trainer
    // returns.
    const LoRATrainingConfig& training = mapped->config;
    if (auto valid = training.validate(); !valid) {
        return invalid("Configuration error: " + command::readableDescription(valid.error()));
    }
    // Runs after the configuration's own validation and uses the same prefix, so the user cannot
    // tell the two checks apart. It also covers values that came from a file.
    if (auto problem = intervalProblem(training)) return invalid("Configuration error: " + *problem);
    training_summary::printConfigSummary(training, mapped->modelVariant);
    printMemory(training, mapped->modelVariant);

    printLine();
    printLine("Validating dataset...");
    // The parser is given the trigger word, so the dataset is checked with the same word the
    // training configuration holds.
    const caption_parser::CaptionParser parser(training.triggerWord);
    const auto report = parser.validateDataset(training.datasetPath, training.captionExtension);
    // The summary is printed before the verdict, so a refused dataset still shows what was found
    // in it.
    printLine(report.summary());
    if (!report.isValid()) return invalid("Dataset validation failed");
    // Placed after the last check and before the trainer: a dry run reports success only for a
    // valid configuration and dataset, and starts no training.
    if (dryRun) {
        printLine();
        printLine("Dry run complete. Configuration is valid.");
        return {};
    }
    // The trainer's outcome becomes the command's own, so a failure during training is reported
    // like one found above.
    return train_lora_run::runSimpleTrainer(training, mapped->modelVariant);
}

}  // namespace train_lora
