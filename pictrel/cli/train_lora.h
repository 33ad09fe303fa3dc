#pragma once
// `pictrel train-lora`: a LoRA training configuration from a YAML file with
// command-line overrides, or from the options alone; validation, the summary,
// the memory estimate and the dataset check, then the training run unless it
// is a dry run (train_lora_run).
#include <cstdint>
#include <optional>
#include <string>

#include "cli/command.h"
#include "cli/yaml_config_parser.h"

namespace train_lora {

class TrainLoRA : public command::Command {
public:
    void declare(CLI::App& app) override;
    command::Outcome run() override;

    // The command-line values that replace a file's values: the given ones,
    // and those of the seven options whose value differs from its default.
    yaml_config_parser::CLIOverrides overrides() const;
    // The configuration of the options alone, checked in order; the failure
    // is a validation error's message.
    std::expected<yaml_config_parser::MappedConfig, std::string> configFromOptions() const;

    std::optional<std::string> config;
    std::optional<std::string> dataset;
    std::optional<std::string> validationDataset;
    std::optional<std::string> output;
    std::optional<std::string> triggerWord;
    std::string captionFormat = "txt";
    float captionDropout = 0.0f;
    std::string model = "klein-4b";
    std::string quantization = "int8";
    std::int64_t rank = 16;
    float alpha = 16.0f;
    std::string targetLayers = "attention";
    float dropout = 0.0f;
    float learningRate = 0.0001f;
    std::int64_t batchSize = 1;
    std::int64_t epochs = 10;
    std::optional<std::int64_t> maxSteps;
    std::int64_t warmupSteps = 100;
    std::string lrScheduler = "cosine";
    float weightDecay = 0.01f;
    std::int64_t gradientAccumulation = 1;
    float maxGradNorm = 1.0f;
    std::string timestepSampling = "uniform";
    float logitNormalMean = 0.0f;
    float logitNormalStd = 1.0f;
    float fluxShift = 1.0f;
    std::string lossWeighting = "none";
    bool gradientCheckpointing = false;
    bool cacheLatents = false;
    bool cacheTextEmbeddings = false;
    bool cpuOffload = false;
    std::int64_t saveEveryNSteps = 500;
    std::int64_t keepCheckpoints = 0;
    std::optional<std::string> validationPrompt;
    std::int64_t validateEveryNSteps = 500;
    std::uint64_t validationSeed = 42;
    std::int64_t imageSize = 512;
    bool bucketing = false;
    std::string bucketResolutions = "512,768,1024";
    bool earlyStop = false;
    std::int64_t earlyStopPatience = 5;
    float earlyStopMinDelta = 0.01f;
    bool earlyStopOnOverfit = false;
    float earlyStopMaxGap = 0.5f;
    std::int64_t earlyStopGapPatience = 3;
    bool earlyStopOnValStagnation = false;
    float earlyStopMinValImprovement = 0.1f;
    std::int64_t earlyStopValPatience = 2;
    bool noEma = false;
    float emaDecay = 0.99f;
    std::optional<std::string> resume;
    std::int64_t logEveryNSteps = 10;
    std::int64_t evalEveryNSteps = 10;
    bool verbose = false;
    bool dryRun = false;
    std::optional<std::string> modelsDir;
};

}  // namespace train_lora
