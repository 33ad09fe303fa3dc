#pragma once
// The YAML training configuration file: its records (what the file gives,
// every member absent until given), the values the command line puts in their
// place, and the mapping onto a LoRA training configuration with defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/lora_training_config.h"
#include "flux2/zedu2_config.h"

namespace yaml_config_parser {

struct YAMLModelConfig {
    std::optional<std::string> name;
    std::optional<std::string> quantization;
    std::optional<bool> useBase;  // read for its type only
};

struct YAMLLoRAConfig {
    std::optional<std::int64_t> rank;
    std::optional<float> alpha;
    std::optional<float> dropout;
    std::optional<std::string> targetLayers;
};

struct DatasetConfig {
    std::optional<std::string> path;
    std::optional<std::string> validationPath;
    std::optional<std::string> triggerWord;
    std::optional<std::string> captionFormat;
    std::optional<std::int64_t> imageSize;
    std::optional<std::string> controlPath;
    std::optional<float> controlDropout;
};

struct TrainingParams {
    std::optional<std::int64_t> batchSize;
    std::optional<std::int64_t> gradientAccumulation;
    std::optional<std::int64_t> epochs;
    std::optional<std::int64_t> maxSteps;
    std::optional<std::int64_t> warmupSteps;
    std::optional<float> learningRate;
    std::optional<float> weightDecay;
    std::optional<float> captionDropout;
    std::optional<float> maxGradNorm;
    std::optional<std::string> lrScheduler;
    std::optional<std::int64_t> evalEveryNSteps;
    std::optional<std::int64_t> logEveryNSteps;
};

struct LossConfig {
    std::optional<std::string> weighting;
    std::optional<std::string> timestepSampling;
    std::optional<float> logitNormalMean;
    std::optional<float> logitNormalStd;
    std::optional<float> fluxShift;
    std::optional<bool> diffOutputPreservation;
    std::optional<std::string> diffOutputPreservationClass;
    std::optional<float> diffOutputPreservationMultiplier;
    std::optional<std::int64_t> diffOutputPreservationEveryNSteps;
};

struct BucketingConfig {
    std::optional<bool> enabled;
    std::optional<std::vector<std::int64_t>> resolutions;
};

struct MemoryConfig {
    std::optional<bool> gradientCheckpointing;
    std::optional<bool> cacheLatents;
    std::optional<bool> cacheTextEmbeddings;
    std::optional<bool> cpuOffload;
    std::optional<bool> compileTraining;
    std::optional<BucketingConfig> bucketing;
};

struct CheckpointsConfig {
    std::optional<std::string> output;
    std::optional<std::int64_t> saveEvery;
    std::optional<std::int64_t> keepLast;
    std::optional<bool> learningCurve;
    std::optional<std::int64_t> learningCurveSmoothingWindow;
};

struct YAMLValidationPrompt {
    std::string prompt;
    std::optional<bool> is512;
    std::optional<bool> is1024;
    std::optional<bool> applyTrigger;
    std::optional<std::uint64_t> seed;
    std::optional<std::string> referenceImage;
};

struct YAMLValidationConfig {
    std::optional<std::string> prompt;
    std::optional<std::vector<YAMLValidationPrompt>> prompts;
    std::optional<std::int64_t> everyNSteps;
    std::optional<std::uint64_t> seed;
    std::optional<float> guidance;  // read for its type only
    std::optional<std::int64_t> steps;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
};

struct EMAConfig {
    std::optional<bool> enabled;
    std::optional<float> decay;
};

struct EarlyStopConfig {
    std::optional<bool> enabled;
    std::optional<std::int64_t> patience;
    std::optional<float> minDelta;
    std::optional<bool> onOverfit;
    std::optional<float> maxGap;
    std::optional<std::int64_t> gapPatience;
    std::optional<bool> onValStagnation;
    std::optional<float> minValImprovement;
    std::optional<std::int64_t> valPatience;
};

struct TrainingConfigYAML {
    std::optional<YAMLModelConfig> model;
    std::optional<YAMLLoRAConfig> lora;
    std::optional<DatasetConfig> dataset;
    std::optional<TrainingParams> training;
    std::optional<LossConfig> loss;
    std::optional<MemoryConfig> memory;
    std::optional<CheckpointsConfig> checkpoints;
    std::optional<YAMLValidationConfig> validation;
    std::optional<EMAConfig> ema;
    std::optional<EarlyStopConfig> earlyStop;
};

// Command-line values; a present member replaces the file's key.
struct CLIOverrides {
    std::optional<std::string> dataset;
    std::optional<std::string> validationDataset;
    std::optional<std::string> output;
    std::optional<std::string> triggerWord;
    std::optional<std::string> model;
    std::optional<std::string> quantization;
    std::optional<std::int64_t> rank;
    std::optional<float> alpha;
    std::optional<std::string> targetLayers;
    std::optional<float> learningRate;
    std::optional<std::int64_t> batchSize;
    std::optional<std::int64_t> maxSteps;
    std::optional<std::string> validationPrompt;
    std::optional<bool> verbose;
};

struct MappedConfig {
    lora_training_config::LoRATrainingConfig config;
    zedu2_config::Zedu2Model modelVariant;
};

// Reads the configuration file. Errors: "fileNotFound" when nothing is at the
// path, "parseError" for text that is not one YAML document mapping onto the
// records; a failure to read the file (a folder, no access, not UTF-8) comes
// as the reader's own error. The detail is the readable description
// ("Configuration file not found: run.yaml").
base::Result<TrainingConfigYAML> load(const std::string& path);

// The one validation prompt of `validation.prompt` or --validation-prompt:
// drawn at 512 and at 1024, with the trigger word applied.
lora_training_config::LoRATrainingConfig::ValidationPromptConfig singleValidationPrompt(const std::string& prompt);

// The training configuration and model variant of a file and the command
// line: override, else file, else default. Fails with "validationError"
// ("Configuration validation error: Dataset path is required").
base::Result<MappedConfig> toLoRATrainingConfig(const TrainingConfigYAML& yaml, const CLIOverrides& overrides);

}  // namespace yaml_config_parser
