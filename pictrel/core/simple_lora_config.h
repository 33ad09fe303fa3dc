#pragma once
// The settings a LoRA trainer runs with, their defaults, and how a training
// configuration becomes them. The record checks nothing; a run needs its
// accumulation and DOP periods to be at least 1, while a save, log or
// validation period below 1 switches that action off.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lora_training_config.h"

namespace simple_lora_config {

struct SimpleLoRAConfig {
    // How noise levels are drawn: "uniform", "content" (mostly low noise),
    // "style" (mostly high noise), "balanced" (either, evenly).
    class TimestepSamplingMode {
    public:
        enum Case : std::uint8_t { uniform, content, style, balanced };
        constexpr TimestepSamplingMode(Case value) : value_(value) {}
        constexpr operator Case() const { return value_; }
        // Exact, case-sensitive.
        static std::optional<TimestepSamplingMode> fromRawValue(std::string_view raw);
        std::string_view rawValue() const;

    private:
        Case value_;
    };

    // Weighting of the main loss over noise levels: "none", "bellShaped".
    class LossWeightingMode {
    public:
        enum Case : std::uint8_t { none, bellShaped };
        constexpr LossWeightingMode(Case value) : value_(value) {}
        constexpr operator Case() const { return value_; }
        static std::optional<LossWeightingMode> fromRawValue(std::string_view raw);
        std::string_view rawValue() const;

    private:
        Case value_;
    };

    // The configuration's validation prompt, as it is.
    using ValidationPromptConfig = lora_training_config::LoRATrainingConfig::ValidationPromptConfig;

    explicit SimpleLoRAConfig(std::filesystem::path outputDir) : outputDir(std::move(outputDir)) {}

    std::int64_t rank = 32;
    float alpha = 32.0f;
    float learningRate = 0.0001f;
    float weightDecay = 0.0001f;
    std::int64_t batchSize = 1;
    std::int64_t maxSteps = 3000;
    TimestepSamplingMode timestepSampling = TimestepSamplingMode::balanced;
    LossWeightingMode lossWeighting = LossWeightingMode::bellShaped;
    bool dopEnabled = true;
    float dopMultiplier = 1.0f;
    std::string dopPreservationClass = "person";
    std::optional<std::string> triggerWord;
    std::int64_t dopEveryNSteps = 1;
    std::int64_t gradientAccumulationSteps = 1;
    float controlDropout = 0.0f;
    bool gradientCheckpointing = false;
    bool compileTraining = false;
    std::int64_t saveEveryNSteps = 250;
    std::int64_t logEveryNSteps = 1;
    bool generateLearningCurve = true;
    std::int64_t learningCurveSmoothingWindow = 20;
    std::filesystem::path outputDir;
    std::vector<ValidationPromptConfig> validationPrompts;
    std::int64_t validationEveryNSteps = 250;
    std::uint64_t validationSeed = 42;  // also the run's seed (rngSeed)
    std::int64_t validationSteps = 4;

    // The trainer's settings of a training configuration: maxSteps or
    // epochs × 100; logit-normal and flux-shift sampling become balanced;
    // DOP only with a trigger word (its class "object" when none is given);
    // validationSeed 42 when unset.
    static SimpleLoRAConfig fromTrainingConfig(const lora_training_config::LoRATrainingConfig& config);

    bool operator==(const SimpleLoRAConfig&) const = default;
};

}  // namespace simple_lora_config
