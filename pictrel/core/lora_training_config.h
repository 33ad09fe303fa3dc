#pragma once
// The complete description of one LoRA training run: dataset, adapter shape,
// optimizer and schedule, loss and timestep sampling, output preservation,
// memory options, checkpoints, validation, early stopping, EMA and resume.
// A plain value built once by its caller (every field given, or a preset);
// its JSON form is one object keyed by the field names, written sorted and
// pretty-printed, locations as file URLs, absent optionals left out.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "flux2/zedu2_config.h"

namespace lora_training_config {

// Precision of the frozen base model while training.
class TrainingQuantization {
public:
    enum Case : std::uint8_t { bf16, int8, int4, nf4 };

    constexpr TrainingQuantization(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    static std::optional<TrainingQuantization> fromRawValue(std::string_view raw);
    static const std::array<TrainingQuantization, 4>& allCases();
    std::string_view rawValue() const;
    std::string_view displayName() const;
    int bits() const;

private:
    Case value_;
};

// Which linear layers receive adapters.
class LoRATargetLayers {
public:
    enum Case : std::uint8_t { attention, attentionOutput, attentionFFN, all };

    constexpr LoRATargetLayers(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    static std::optional<LoRATargetLayers> fromRawValue(std::string_view raw);
    static const std::array<LoRATargetLayers, 4>& allCases();
    std::string_view rawValue() const;
    std::string_view displayName() const;
    bool includesFFN() const { return value_ == attentionFFN || value_ == all; }
    bool includesDoubleAttention() const { return true; }
    bool includesSingleAttention() const { return true; }
    bool includesOutputProjections() const { return true; }

private:
    Case value_;
};

// Learning-rate schedule.
class LRSchedulerType {
public:
    enum Case : std::uint8_t { constant, linear, cosine, cosineWithRestarts };

    constexpr LRSchedulerType(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    static std::optional<LRSchedulerType> fromRawValue(std::string_view raw);
    static const std::array<LRSchedulerType, 4>& allCases();
    std::string_view rawValue() const;
    std::string_view displayName() const;

private:
    Case value_;
};

// How training timesteps are drawn.
class TimestepSampling {
public:
    enum Case : std::uint8_t { uniform, logitNormal, fluxShift, content, style, balanced };

    constexpr TimestepSampling(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    static std::optional<TimestepSampling> fromRawValue(std::string_view raw);
    static const std::array<TimestepSampling, 6>& allCases();
    std::string_view rawValue() const;
    std::string_view displayName() const;

private:
    Case value_;
};

// Weighting of the loss over the timesteps.
class LossWeighting {
public:
    enum Case : std::uint8_t { none, bellShaped };

    constexpr LossWeighting(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    static std::optional<LossWeighting> fromRawValue(std::string_view raw);
    static const std::array<LossWeighting, 2>& allCases();
    std::string_view rawValue() const;
    std::string_view displayName() const;

private:
    Case value_;
};

struct LoRATrainingConfig {
    // One validation prompt; JSON keys "prompt", "is_512", "is_1024",
    // "apply_trigger", "seed", "reference_image".
    struct ValidationPromptConfig {
        std::string prompt;
        bool is512 = false;
        bool is1024 = false;
        bool applyTrigger = false;
        std::optional<std::uint64_t> seed;
        std::optional<std::filesystem::path> referenceImage;

        bool operator==(const ValidationPromptConfig&) const = default;
    };

    // The fields in their fixed order. The initial values only make an
    // unset record well-defined; callers give every field.
    std::filesystem::path datasetPath;
    std::optional<std::filesystem::path> validationDatasetPath;
    std::string captionExtension;
    std::optional<std::string> triggerWord;
    std::int64_t imageSize = 0;
    bool enableBucketing = false;
    std::vector<std::int64_t> bucketResolutions;
    bool shuffleDataset = false;
    float captionDropoutRate = 0;
    std::optional<std::filesystem::path> controlPath;
    float controlDropout = 0;
    std::int64_t rank = 0;
    float alpha = 0;
    float dropout = 0;
    LoRATargetLayers targetLayers = LoRATargetLayers::attention;
    float learningRate = 0;
    std::int64_t batchSize = 0;
    std::int64_t epochs = 0;
    std::optional<std::int64_t> maxSteps;
    std::int64_t warmupSteps = 0;
    LRSchedulerType lrScheduler = LRSchedulerType::constant;
    float weightDecay = 0;
    float adamBeta1 = 0;
    float adamBeta2 = 0;
    float adamEpsilon = 0;
    float maxGradNorm = 0;
    std::int64_t gradientAccumulationSteps = 0;
    TimestepSampling timestepSampling = TimestepSampling::uniform;
    float logitNormalMean = 0;
    float logitNormalStd = 0;
    float fluxShiftValue = 0;
    LossWeighting lossWeighting = LossWeighting::none;
    bool diffOutputPreservation = false;
    std::optional<std::string> diffOutputPreservationClass;
    float diffOutputPreservationMultiplier = 0;
    std::int64_t diffOutputPreservationEveryNSteps = 0;
    TrainingQuantization quantization = TrainingQuantization::bf16;
    bool gradientCheckpointing = false;
    bool cacheLatents = false;
    bool cacheTextEmbeddings = false;
    bool cpuOffloadTextEncoder = false;
    bool compileTraining = false;
    bool mixedPrecision = false;
    std::filesystem::path outputPath;
    std::int64_t saveEveryNSteps = 0;
    std::int64_t keepOnlyLastNCheckpoints = 0;
    bool generateLearningCurve = false;
    std::int64_t learningCurveSmoothingWindow = 0;
    std::optional<std::string> validationPrompt;
    std::vector<ValidationPromptConfig> validationPrompts;
    std::int64_t validationEveryNSteps = 0;
    std::int64_t numValidationImages = 0;
    std::optional<std::uint64_t> validationSeed;
    std::int64_t validationWidth = 0;
    std::int64_t validationHeight = 0;
    std::int64_t validationSteps = 0;
    std::int64_t logEveryNSteps = 0;
    std::int64_t evalEveryNSteps = 0;
    bool verbose = false;
    bool enableEarlyStopping = false;
    std::int64_t earlyStoppingPatience = 0;
    float earlyStoppingMinDelta = 0;
    bool earlyStoppingOnOverfit = false;
    float earlyStoppingMaxValGap = 0;
    std::int64_t earlyStoppingGapPatience = 0;
    bool earlyStoppingOnValStagnation = false;
    float earlyStoppingMinValImprovement = 0;
    std::int64_t earlyStoppingValStagnationPatience = 0;
    bool useEMA = false;
    float emaDecay = 0;
    std::optional<std::filesystem::path> resumeFromCheckpoint;

    // alpha / rank.
    float scale() const { return alpha / static_cast<float>(rank); }
    std::int64_t effectiveBatchSize() const { return batchSize * gradientAccumulationSteps; }
    // A control folder is set (whether or not it exists).
    bool isImageToImage() const { return controlPath.has_value(); }

    // The presets for machines of about 8, 16 and 32 GB.
    static LoRATrainingConfig minimal8GB(const std::filesystem::path& datasetPath,
                                         const std::filesystem::path& outputPath,
                                         std::optional<std::string> triggerWord);
    static LoRATrainingConfig balanced16GB(const std::filesystem::path& datasetPath,
                                           const std::filesystem::path& outputPath,
                                           std::optional<std::string> triggerWord);
    static LoRATrainingConfig quality32GB(const std::filesystem::path& datasetPath,
                                          const std::filesystem::path& outputPath,
                                          std::optional<std::string> triggerWord);

    // The checks before a run, in order, the first failure returned: dataset
    // present, rank 1…256, alpha > 0, learning rate strictly between 0 and 1,
    // batch size and epochs at least 1, image size 256…2048, control folder
    // present when set; then a missing output folder is created with its
    // parents ("fileSystemError" when that fails). Error names are the cases
    // of LoRATrainingConfigError, their detail its description
    // ("Invalid LoRA rank 257. Must be between 1 and 256.").
    base::Result<void> validate() const;
    // Closed-form estimate of a run's memory on the model, in GB (32-bit
    // arithmetic): base weights + adapter + optimizer state + activations +
    // the autoencoder and text encoder when their caches are off.
    float estimateMemoryGB(zedu2_config::Zedu2Model model) const;
    bool canFitInMemory(zedu2_config::Zedu2Model model, std::int64_t availableGB) const;
    // Advice for a run that does not fit; empty when it fits.
    std::vector<std::string> suggestAdjustments(zedu2_config::Zedu2Model model, std::int64_t availableGB) const;

    // Fails with "encodingError" naming the first Float that is not finite.
    base::Result<nlohmann::json> toJson() const;
    // Every non-optional key present with a value of its type; optional keys
    // may be missing or null. Fails with "decodingError".
    static base::Result<LoRATrainingConfig> fromJson(const nlohmann::json& json);
    // Writes the file in place. An encoding failure ("encodingError") writes
    // nothing; a write failure is "fileWriteError".
    base::Result<void> save(const std::filesystem::path& path) const;
    // Errors: "fileReadError", "decodingError".
    static base::Result<LoRATrainingConfig> load(const std::filesystem::path& path);

    bool operator==(const LoRATrainingConfig&) const = default;
};

// The training module's version, features and recommended machine memory.
struct Training {
    static constexpr std::string_view version = "0.3.0";
    static const std::vector<std::string_view>& features();
    // Whole GB for a model trained with a quantization of its base weights.
    static int recommendedMemoryGB(zedu2_config::Zedu2Model model, TrainingQuantization quantization);
};

}  // namespace lora_training_config
