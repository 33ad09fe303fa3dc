/*
 * Turns a YAML training file into a complete training configuration in two separate steps. The
 * first reads and parses the file and copies the keys it knows into records, whose members stay
 * absent when the file does not give them. The second lays command-line values over those records
 * and fills the remaining gaps with defaults. One reader object is shared by all sections and
 * holds the first failure, so the records mean something only after that failure has been checked.
 * Keys that no read asks for are passed over without a message.
 */
#include "cli/yaml_config_parser.h"

#include <filesystem>
#include <limits>
#include <type_traits>

#include "base/error_names.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "cli/training_words.h"
#include "cli/typed_path.h"
#include "cli/yaml_document.h"

namespace yaml_config_parser {
namespace {

using typed_path::located;

using lora_training_config::LoRATargetLayers;
using lora_training_config::LoRATrainingConfig;
using lora_training_config::LRSchedulerType;
using lora_training_config::TrainingQuantization;
using yaml_document::Node;
using zedu2_config::Zedu2Model;

// 16 * 1,048,576 = 16,777,216 bytes, the size limit handed to the file reader.
constexpr std::size_t kMaxConfigBytes = 16 << 20;

// Shared by broken YAML syntax and by values of the wrong type, so both reach the caller under the
// same error name.
std::unexpected<base::Error> parseFailure(const std::string& text) {
    return std::unexpected(base::Error{"parseError", "Failed to parse YAML configuration: " + text});
}

// For values that were read correctly but name no known choice, and for required ones that neither
// the file nor the command line gives.
std::unexpected<base::Error> validationFailure(const std::string& text) {
    return std::unexpected(base::Error{"validationError", "Configuration validation error: " + text});
}

// Describes what was found, for error messages: a scalar appears in quotes with its text as it is,
// a mapping or list only as "a collection".
std::string quoted(const Node& node) {
    return node.kind == Node::Kind::scalar ? "\"" + node.text + "\"" : "a collection";
}

// Reads keys onto record members; after the first failure it reads nothing
// more and keeps that failure.
class Reader {
public:
    // Set by the first read that fails and not cleared afterwards. Read it after the last section,
    // before using any record.
    const std::optional<std::string>& failure() const { return failure_; }

    // The mapping under `key` of `parent`; none when absent or null.
    const Node* section(const Node& parent, std::string_view key, const std::string& where) {
        // Null also comes back after an earlier failure, so later sections are skipped and the
        // first message stands.
        const Node* node = present(parent, key);
        if (node == nullptr) return nullptr;
        // A section written as "memory: 3" fails here with the message: memory: expected a
        // mapping, found "3".
        if (node->kind != Node::Kind::mapping) {
            fail(where + ": expected a mapping, found " + quoted(*node));
            return nullptr;
        }
        return node;
    }

    // Leaves the member untouched when the key is absent or null. T is deduced from the record
    // member, so changing the type of a member changes what the file may contain for that key.
    template <class T>
    void field(const Node& map, std::string_view key, const std::string& where, std::optional<T>& out) {
        const Node* node = present(map, key);
        if (node == nullptr) return;
        // The section name and the key make up the location in the message, such as
        // "training.epochs".
        out = convert<T>(*node, where + "." + std::string(key));
    }

    // Separate from field because the items are mappings, not single values. An empty list gives a
    // present but empty vector, which validationPromptsOf treats differently from an absent key.
    std::optional<std::vector<YAMLValidationPrompt>> prompts(const Node& map, const std::string& where) {
        const Node* node = present(map, "prompts");
        if (node == nullptr) return std::nullopt;
        if (node->kind != Node::Kind::sequence) {
            fail(where + ": expected a list of prompt items, found " + quoted(*node));
            return std::nullopt;
        }
        std::vector<YAMLValidationPrompt> items;
        // Stops at the first bad item. The shortened list is still returned, but load discards it
        // because failure_ is set by then.
        for (std::size_t i = 0; i < node->items.size() && !failure_; ++i) {
            items.push_back(promptItem(node->items[i], where + "[" + std::to_string(i) + "]"));
        }
        return items;
    }

private:
    // Each lookup by key passes through here, which is how one failure silences the reads that
    // follow. A key with a null value counts as missing, so it falls through to the command line
    // or the default.
    const Node* present(const Node& map, std::string_view key) const {
        if (failure_) return nullptr;
        const Node* node = map.find(key);
        return node == nullptr || node->isNull() ? nullptr : node;
    }

    void fail(std::string text) {
        // The first message wins, so a general complaint from an outer call cannot replace the
        // precise one from a nested value.
        if (!failure_) failure_ = std::move(text);
    }

    // The branch is chosen at compile time: a list type goes to integerList, which calls back here
    // for each element, while other types need a scalar node.
    template <class T>
    std::optional<T> convert(const Node& node, const std::string& where) {
        if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
            return integerList(node, where);
        } else {
            if (node.kind != Node::Kind::scalar) {
                fail(where + ": expected a single value, found a collection");
                return std::nullopt;
            }
            // An empty result means the text does not read as T. The message then names both
            // sides, for example: lora.rank: expected an integer, found "abc".
            std::optional<T> value = scalar<T>(node.text);
            if (!value) fail(where + ": expected " + typeName<T>() + ", found " + quoted(node));
            return value;
        }
    }

    // One return remains for each type listed. A record member of a new type needs a branch both
    // here and in typeName, since without one the function would end without returning a value.
    template <class T>
    static std::optional<T> scalar(const std::string& text) {
        if constexpr (std::is_same_v<T, std::string>) return text;
        if constexpr (std::is_same_v<T, bool>) return yaml_document::toBool(text);
        if constexpr (std::is_same_v<T, std::int64_t>) return yaml_document::toInt(text);
        if constexpr (std::is_same_v<T, std::uint64_t>) return yaml_document::toUInt(text);
        if constexpr (std::is_same_v<T, float>) return yaml_document::toFloat(text);
    }

    template <class T>
    static std::string typeName() {
        if constexpr (std::is_same_v<T, std::string>) return "text";
        if constexpr (std::is_same_v<T, bool>) return "a boolean";
        if constexpr (std::is_same_v<T, std::int64_t>) return "an integer";
        if constexpr (std::is_same_v<T, std::uint64_t>) return "an unsigned integer";
        if constexpr (std::is_same_v<T, float>) return "a number";
    }

    // All or nothing: a single bad element fails the whole list, and the message carries its
    // zero-based index. With "resolutions: [512, x]" the location is
    // "memory.bucketing.resolutions[1]". No range is applied, unlike the 256 to 2048 filter in
    // parseBucketResolutions.
    std::optional<std::vector<std::int64_t>> integerList(const Node& node, const std::string& where) {
        if (node.kind != Node::Kind::sequence) {
            fail(where + ": expected a list of integers, found " + quoted(node));
            return std::nullopt;
        }
        std::vector<std::int64_t> values;
        for (std::size_t i = 0; i < node.items.size(); ++i) {
            auto value = convert<std::int64_t>(node.items[i], where + "[" + std::to_string(i) + "]");
            if (!value) return std::nullopt;
            values.push_back(*value);
        }
        return values;
    }

    // Hands back an item even on failure, since the recorded failure, not the return value, tells
    // the caller to stop.
    YAMLValidationPrompt promptItem(const Node& node, const std::string& where) {
        YAMLValidationPrompt item;
        if (node.kind != Node::Kind::mapping) {
            fail(where + ": expected a prompt item mapping, found " + quoted(node));
            return item;
        }
        std::optional<std::string> prompt;
        field(node, "prompt", where, prompt);
        // A prompt written as null also ends here, because field leaves it empty. A prompt of the
        // wrong kind has already set failure_ with a more exact message.
        if (!prompt && !failure_) fail(where + ": the item has no prompt");
        item.prompt = prompt.value_or("");
        field(node, "is_512", where, item.is512);
        field(node, "is_1024", where, item.is1024);
        field(node, "apply_trigger", where, item.applyTrigger);
        field(node, "seed", where, item.seed);
        field(node, "reference_image", where, item.referenceImage);
        return item;
    }

    std::optional<std::string> failure_;
};

// Keeps an absent section (no record) apart from one that is present but gives no known keys (a
// record with all its members absent). The fill function runs only when the mapping was found, and
// it receives the key as the location prefix.
template <class Record, class Fill>
std::optional<Record> readSection(Reader& reader, const Node& root, std::string_view key, Fill fill) {
    const std::string where(key);
    const Node* node = reader.section(root, key, where);
    if (node == nullptr) return std::nullopt;
    Record record;
    fill(*node, where, record);
    return record;
}

// The sections are read in a fixed order, so when a file has several mistakes the one reported is
// first in this order, not first in the file: a bad ema.decay written above a bad lora.rank still
// reports lora.rank.
TrainingConfigYAML readRecords(Reader& reader, const Node& root) {
    TrainingConfigYAML yaml;
    yaml.model = readSection<YAMLModelConfig>(reader, root, "model", [&](const Node& n, auto& w, auto& r) {
        reader.field(n, "name", w, r.name);
        reader.field(n, "quantization", w, r.quantization);
        reader.field(n, "use_base", w, r.useBase);
    });
    yaml.lora = readSection<YAMLLoRAConfig>(reader, root, "lora", [&](const Node& n, auto& w, auto& r) {
        reader.field(n, "rank", w, r.rank);
        reader.field(n, "alpha", w, r.alpha);
        reader.field(n, "dropout", w, r.dropout);
        reader.field(n, "target_layers", w, r.targetLayers);
    });
    yaml.dataset = readSection<DatasetConfig>(reader, root, "dataset", [&](const Node& n, auto& w, auto& r) {
        reader.field(n, "path", w, r.path);
        reader.field(n, "validation_path", w, r.validationPath);
        reader.field(n, "trigger_word", w, r.triggerWord);
        reader.field(n, "caption_format", w, r.captionFormat);
        reader.field(n, "image_size", w, r.imageSize);
        reader.field(n, "control_path", w, r.controlPath);
        reader.field(n, "control_dropout", w, r.controlDropout);
    });
    yaml.training = readSection<TrainingParams>(reader, root, "training", [&](const Node& n, auto& w, auto& r) {
        reader.field(n, "batch_size", w, r.batchSize);
        reader.field(n, "gradient_accumulation", w, r.gradientAccumulation);
        reader.field(n, "epochs", w, r.epochs);
        reader.field(n, "max_steps", w, r.maxSteps);
        reader.field(n, "warmup_steps", w, r.warmupSteps);
        reader.field(n, "learning_rate", w, r.learningRate);
        reader.field(n, "weight_decay", w, r.weightDecay);
        reader.field(n, "caption_dropout", w, r.captionDropout);
        reader.field(n, "max_grad_norm", w, r.maxGradNorm);
        reader.field(n, "lr_scheduler", w, r.lrScheduler);
        reader.field(n, "eval_every_n_steps", w, r.evalEveryNSteps);
        reader.field(n, "log_every_n_steps", w, r.logEveryNSteps);
    });
    yaml.loss = readSection<LossConfig>(reader, root, "loss", [&](const Node& n, auto& w, auto& r) {
        reader.field(n, "weighting", w, r.weighting);
        reader.field(n, "timestep_sampling", w, r.timestepSampling);
        reader.field(n, "logit_normal_mean", w, r.logitNormalMean);
        reader.field(n, "logit_normal_std", w, r.logitNormalStd);
        reader.field(n, "flux_shift", w, r.fluxShift);
        reader.field(n, "diff_output_preservation", w, r.diffOutputPreservation);
        reader.field(n, "diff_output_preservation_class", w, r.diffOutputPreservationClass);
        reader.field(n, "diff_output_preservation_multiplier", w, r.diffOutputPreservationMultiplier);
        reader.field(n, "diff_output_preservation_every_n_steps", w, r.diffOutputPreservationEveryNSteps);
    });
    yaml.memory = readSection<MemoryConfig>(reader, root, "memory", [&](const Node& n, auto& w, auto& r) {
        reader.field(n, "gradient_checkpointing", w, r.gradientCheckpointing);
        reader.field(n, "cache_latents", w, r.cacheLatents);
        reader.field(n, "cache_text_embeddings", w, r.cacheTextEmbeddings);
        reader.field(n, "cpu_offload", w, r.cpuOffload);
        reader.field(n, "compile_training", w, r.compileTraining);
        // The nested section is looked up in the memory mapping under its short key, so a wrong
        // kind is reported as "bucketing". The members get the full prefix "memory.bucketing"
        // written out by hand.
        r.bucketing = readSection<BucketingConfig>(reader, n, "bucketing", [&](const Node& b, auto&, auto& br) {
            reader.field(b, "enabled", "memory.bucketing", br.enabled);
            reader.field(b, "resolutions", "memory.bucketing", br.resolutions);
        });
    });
    yaml.checkpoints = readSection<CheckpointsConfig>(reader, root, "checkpoints", [&](const Node& n, auto& w, auto& r) {
        reader.field(n, "output", w, r.output);
        reader.field(n, "save_every", w, r.saveEvery);
        reader.field(n, "keep_last", w, r.keepLast);
        reader.field(n, "learning_curve", w, r.learningCurve);
        reader.field(n, "learning_curve_smoothing", w, r.learningCurveSmoothingWindow);
    });
    yaml.validation = readSection<YAMLValidationConfig>(reader, root, "validation", [&](const Node& n, auto& w, auto& r) {
        reader.field(n, "prompt", w, r.prompt);
        // The location includes ".prompts" because the method appends only the index: a bad seed
        // in the second item is reported at "validation.prompts[1].seed".
        r.prompts = reader.prompts(n, w + ".prompts");
        reader.field(n, "every_n_steps", w, r.everyNSteps);
        reader.field(n, "seed", w, r.seed);
        reader.field(n, "guidance", w, r.guidance);
        reader.field(n, "steps", w, r.steps);
        reader.field(n, "width", w, r.width);
        reader.field(n, "height", w, r.height);
    });
    yaml.ema = readSection<EMAConfig>(reader, root, "ema", [&](const Node& n, auto& w, auto& r) {
        reader.field(n, "enabled", w, r.enabled);
        reader.field(n, "decay", w, r.decay);
    });
    yaml.earlyStop = readSection<EarlyStopConfig>(reader, root, "early_stop", [&](const Node& n, auto& w, auto& r) {
        reader.field(n, "enabled", w, r.enabled);
        reader.field(n, "patience", w, r.patience);
        reader.field(n, "min_delta", w, r.minDelta);
        reader.field(n, "on_overfit", w, r.onOverfit);
        reader.field(n, "max_gap", w, r.maxGap);
        reader.field(n, "gap_patience", w, r.gapPatience);
        reader.field(n, "on_val_stagnation", w, r.onValStagnation);
        reader.field(n, "min_val_improvement", w, r.minValImprovement);
        reader.field(n, "val_patience", w, r.valPatience);
    });
    return yaml;
}

// The first present of the command line's value, the file's value, the default.
template <class T>
T pick(const std::optional<T>& override_value, const std::optional<T>& file_value, T fallback) {
    // T is deduced from all three arguments, so the fallback must have exactly the type of the
    // optionals; callers therefore write std::int64_t{16} or std::string("int8") rather than plain
    // literals.
    if (override_value) return *override_value;
    return file_value.value_or(std::move(fallback));
}

// The same precedence as pick but without a default. It serves settings that may stay absent and
// required ones, whose absence the caller then reports.
template <class T>
std::optional<T> firstOf(const std::optional<T>& override_value, const std::optional<T>& file_value) {
    return override_value ? override_value : file_value;
}

std::vector<LoRATrainingConfig::ValidationPromptConfig> validationPromptsOf(
    const std::optional<std::vector<YAMLValidationPrompt>>& items, const std::optional<std::string>& single) {
    std::vector<LoRATrainingConfig::ValidationPromptConfig> prompts;
    // A list in the file shuts out the single prompt altogether, even when the list is empty: in
    // that case there are no validation prompts.
    if (items) {
        for (const YAMLValidationPrompt& item : *items) {
            // An item that gives only its text gets the 512 flag, not the 1024 one, and has the
            // trigger word applied. The single prompt differs by setting both size flags. A
            // missing seed or reference image stays absent.
            prompts.push_back({item.prompt, item.is512.value_or(true), item.is1024.value_or(false),
                               item.applyTrigger.value_or(true), item.seed, located(item.referenceImage)});
        }
    } else if (single) {
        prompts.push_back(singleValidationPrompt(*single));
    }
    return prompts;
}

}  // namespace

LoRATrainingConfig::ValidationPromptConfig singleValidationPrompt(const std::string& prompt) {
    // Filled by position in the same order as in validationPromptsOf: text, 512, 1024, trigger
    // word, seed, reference image.
    return {prompt, true, true, true, std::nullopt, std::nullopt};
}

base::Result<TrainingConfigYAML> load(const std::string& path) {
    std::error_code error;
    // The error_code overload returns false instead of throwing when the path cannot be examined,
    // so that case also ends as "fileNotFound".
    if (!std::filesystem::exists(path, error)) {
        return base::fail("fileNotFound", "Configuration file not found: " + path);
    }
    auto text = base::readFileLimited(path, kMaxConfigBytes);
    if (!text) {
        // The reader's error name is kept as the name of the new error and repeated in the text,
        // so callers can still tell the causes apart.
        return base::fail(text.error().name, "The configuration file " + path + " could not be read (" +
                                                 text.error().name + ")");
    }
    // Checked before parsing, so that the parser and the messages that quote the file work on
    // valid UTF-8.
    if (!base::isValidUtf8(*text)) {
        return base::fail(base::errors::kReadFailed, "The configuration file " + path + " is not UTF-8 text");
    }
    auto root = yaml_document::parse(*text);
    if (!root) return parseFailure(root.error().detail);
    // The sections are found by key, so a file whose top level is a list or a single value has
    // nothing to look them up in.
    if (root->kind != Node::Kind::mapping) {
        return parseFailure("the top level is not a mapping");
    }
    Reader reader;
    TrainingConfigYAML yaml = readRecords(reader, *root);
    // This check has to come before the return: after a failure the remaining keys look absent,
    // and toLoRATrainingConfig would fill them with defaults without a word.
    if (reader.failure()) return parseFailure(*reader.failure());
    return yaml;
}

// Works from the records alone and does not touch the configuration file again. The checks stop at
// the first problem, in the order model, quantization, dataset, target layers, scheduler, output.
// Sections may all be absent, provided the overrides give the dataset and the output.
base::Result<MappedConfig> toLoRATrainingConfig(const TrainingConfigYAML& yaml, const CLIOverrides& overrides) {
    // An absent section becomes an empty record, so a missing section and a missing key reach the
    // same default below.
    const YAMLModelConfig model = yaml.model.value_or(YAMLModelConfig{});
    const YAMLLoRAConfig lora = yaml.lora.value_or(YAMLLoRAConfig{});
    const DatasetConfig dataset = yaml.dataset.value_or(DatasetConfig{});
    const TrainingParams training = yaml.training.value_or(TrainingParams{});
    const LossConfig loss = yaml.loss.value_or(LossConfig{});
    const MemoryConfig memory = yaml.memory.value_or(MemoryConfig{});
    const BucketingConfig bucketing = memory.bucketing.value_or(BucketingConfig{});
    const CheckpointsConfig checkpoints = yaml.checkpoints.value_or(CheckpointsConfig{});
    const YAMLValidationConfig validation = yaml.validation.value_or(YAMLValidationConfig{});
    const EMAConfig ema = yaml.ema.value_or(EMAConfig{});
    const EarlyStopConfig stop = yaml.earlyStop.value_or(EarlyStopConfig{});

    // The precedence is settled before the check, so the message names the word that won. A bad
    // word in the file goes unnoticed when the command line replaces it.
    const std::string model_word = pick(overrides.model, model.name, std::string("klein-4b"));
    const auto variant = Zedu2Model::fromRawValue(model_word);
    if (!variant) return validationFailure("Invalid model: " + model_word);
    const std::string quantization_word = pick(overrides.quantization, model.quantization, std::string("int8"));
    const auto quantization = TrainingQuantization::fromRawValue(quantization_word);
    if (!quantization) return validationFailure("Invalid quantization: " + quantization_word);
    const auto dataset_path = firstOf(overrides.dataset, dataset.path);
    if (!dataset_path) return validationFailure("Dataset path is required");

    LoRATrainingConfig config;
    // Relative paths, including those written in the file, are taken against the working folder
    // and not the folder that holds the YAML file.
    config.datasetPath = located(*dataset_path);
    config.validationDatasetPath = located(firstOf(overrides.validationDataset, dataset.validationPath));
    config.controlPath = located(dataset.controlPath);
    config.controlDropout = dataset.controlDropout.value_or(0.0f);
    config.rank = pick(overrides.rank, lora.rank, std::int64_t{16});
    // Needs config.rank to be set first, because alpha defaults to the final rank: with a rank of
    // 32 from either source and no alpha, alpha becomes 32.0.
    config.alpha = pick(overrides.alpha, lora.alpha, static_cast<float>(config.rank));
    config.dropout = lora.dropout.value_or(0.0f);
    const std::string layers_word = pick(overrides.targetLayers, lora.targetLayers, std::string("attention"));
    const auto layers = LoRATargetLayers::fromRawValue(layers_word);
    if (!layers) return validationFailure("Invalid target layers: " + layers_word);
    config.targetLayers = *layers;

    config.batchSize = pick(overrides.batchSize, training.batchSize, std::int64_t{1});
    config.gradientAccumulationSteps = training.gradientAccumulation.value_or(1);
    config.epochs = training.epochs.value_or(10);
    // Stays absent when neither source gives it, whereas epochs falls back to 10.
    config.maxSteps = firstOf(overrides.maxSteps, training.maxSteps);
    config.warmupSteps = training.warmupSteps.value_or(100);
    config.learningRate = pick(overrides.learningRate, training.learningRate, 0.0001f);
    config.weightDecay = training.weightDecay.value_or(0.01f);
    config.captionDropoutRate = training.captionDropout.value_or(0.0f);
    config.maxGradNorm = training.maxGradNorm.value_or(1.0f);
    const std::string scheduler_word = training.lrScheduler.value_or("cosine");
    const auto scheduler = LRSchedulerType::fromRawValue(scheduler_word);
    if (!scheduler) return validationFailure("Invalid LR scheduler: " + scheduler_word);
    config.lrScheduler = *scheduler;

    // These two words are read leniently, unlike the scheduler and the target layers: an unknown
    // weighting becomes none and an unknown sampling becomes uniform, with no validation error.
    config.lossWeighting = training_words::parseLossWeighting(loss.weighting.value_or("none"));
    config.timestepSampling = training_words::parseTimestepSampling(loss.timestepSampling.value_or("uniform"));
    config.logitNormalMean = loss.logitNormalMean.value_or(0.0f);
    config.logitNormalStd = loss.logitNormalStd.value_or(1.0f);
    config.fluxShiftValue = loss.fluxShift.value_or(1.0f);
    config.diffOutputPreservation = loss.diffOutputPreservation.value_or(false);
    config.diffOutputPreservationClass = loss.diffOutputPreservationClass;
    config.diffOutputPreservationMultiplier = loss.diffOutputPreservationMultiplier.value_or(1.0f);
    config.diffOutputPreservationEveryNSteps = loss.diffOutputPreservationEveryNSteps.value_or(1);

    config.gradientCheckpointing = memory.gradientCheckpointing.value_or(false);
    config.cacheLatents = memory.cacheLatents.value_or(false);
    config.cacheTextEmbeddings = memory.cacheTextEmbeddings.value_or(false);
    config.cpuOffloadTextEncoder = memory.cpuOffload.value_or(false);
    config.compileTraining = memory.compileTraining.value_or(false);
    config.enableBucketing = bucketing.enabled.value_or(false);
    // The default applies only when the key is absent. A list from the file is taken as it stands,
    // even an empty one, and it is stored whether or not bucketing is enabled.
    config.bucketResolutions = bucketing.resolutions.value_or(std::vector<std::int64_t>{512, 768, 1024});
    config.imageSize = dataset.imageSize.value_or(512);

    const auto output_path = firstOf(overrides.output, checkpoints.output);
    if (!output_path) return validationFailure("Output path is required");
    config.outputPath = located(*output_path);
    config.saveEveryNSteps = checkpoints.saveEvery.value_or(500);
    config.keepOnlyLastNCheckpoints = checkpoints.keepLast.value_or(0);
    config.generateLearningCurve = checkpoints.learningCurve.value_or(true);
    config.learningCurveSmoothingWindow = checkpoints.learningCurveSmoothingWindow.value_or(20);

    config.validationPrompt = firstOf(overrides.validationPrompt, validation.prompt);
    config.validationEveryNSteps = validation.everyNSteps.value_or(500);
    config.validationSeed = validation.seed.value_or(42);
    config.validationSteps = validation.steps.value_or(4);
    config.validationWidth = validation.width.value_or(768);
    config.validationHeight = validation.height.value_or(768);
    // Must follow the assignment of config.validationPrompt, which already holds the command
    // line's prompt if there is one. That prompt enters this list only when the file has no
    // prompts list.
    config.validationPrompts = validationPromptsOf(validation.prompts, config.validationPrompt);

    // On unless the file turns it off, so a file without an ema section still trains with a decay
    // of 0.99. Early stopping below works the other way round and has to be enabled.
    config.useEMA = ema.enabled.value_or(true);
    config.emaDecay = ema.decay.value_or(0.99f);
    config.enableEarlyStopping = stop.enabled.value_or(false);
    // The limits are filled in even while the flags are off, so a file that gives only "enabled:
    // true" gets a patience of 5 and a minimum delta of 0.01.
    config.earlyStoppingPatience = stop.patience.value_or(5);
    config.earlyStoppingMinDelta = stop.minDelta.value_or(0.01f);
    config.earlyStoppingOnOverfit = stop.onOverfit.value_or(false);
    config.earlyStoppingMaxValGap = stop.maxGap.value_or(0.5f);
    config.earlyStoppingGapPatience = stop.gapPatience.value_or(3);
    config.earlyStoppingOnValStagnation = stop.onValStagnation.value_or(false);
    config.earlyStoppingMinValImprovement = stop.minValImprovement.value_or(0.1f);
    config.earlyStoppingValStagnationPatience = stop.valPatience.value_or(2);

    config.triggerWord = firstOf(overrides.triggerWord, dataset.triggerWord);
    // Copied without a check; the default is written without a leading dot.
    config.captionExtension = dataset.captionFormat.value_or("txt");
    config.evalEveryNSteps = training.evalEveryNSteps.value_or(10);
    config.logEveryNSteps = training.logEveryNSteps.value_or(10);
    // Comes from the command line only; the file has no key for it.
    config.verbose = overrides.verbose.value_or(false);

    // These settings have neither a key nor an override. Opening one to the file takes a record
    // member, a field call in readRecords and a fallback here.
    config.shuffleDataset = true;
    config.adamBeta1 = 0.9f;
    config.adamBeta2 = 0.999f;
    config.adamEpsilon = 1e-8f;
    config.mixedPrecision = true;
    config.numValidationImages = 1;
    config.quantization = *quantization;
    // The variant travels beside the configuration, and the configuration is moved because it is
    // not used again here.
    return MappedConfig{std::move(config), *variant};
}

}  // namespace yaml_config_parser
