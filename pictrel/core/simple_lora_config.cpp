#include "core/simple_lora_config.h"

#include "base/raw_value.h"

namespace simple_lora_config {
namespace {

struct Row {
    std::string_view raw;
};

constexpr std::array<Row, 4> kSamplings{{{"uniform"}, {"content"}, {"style"}, {"balanced"}}};
constexpr std::array<Row, 2> kWeightings{{{"none"}, {"bellShaped"}}};

using Mode = SimpleLoRAConfig::TimestepSamplingMode;
using Weighting = SimpleLoRAConfig::LossWeightingMode;

Mode samplingMode(lora_training_config::TimestepSampling sampling) {
    using lora_training_config::TimestepSampling;
    switch (sampling) {
        case TimestepSampling::uniform: return Mode::uniform;
        case TimestepSampling::content: return Mode::content;
        case TimestepSampling::style: return Mode::style;
        case TimestepSampling::balanced:
        case TimestepSampling::logitNormal:
        case TimestepSampling::fluxShift: return Mode::balanced;
    }
    return Mode::balanced;
}

}  // namespace

std::optional<Mode> Mode::fromRawValue(std::string_view raw) { return raw_value::parse<Mode>(kSamplings, raw); }
std::string_view Mode::rawValue() const { return kSamplings[static_cast<std::size_t>(value_)].raw; }

std::optional<Weighting> Weighting::fromRawValue(std::string_view raw) {
    return raw_value::parse<Weighting>(kWeightings, raw);
}
std::string_view Weighting::rawValue() const { return kWeightings[static_cast<std::size_t>(value_)].raw; }

SimpleLoRAConfig SimpleLoRAConfig::fromTrainingConfig(const lora_training_config::LoRATrainingConfig& c) {
    SimpleLoRAConfig s(c.outputPath);
    s.rank = c.rank;
    s.alpha = c.alpha;
    s.learningRate = c.learningRate;
    s.weightDecay = c.weightDecay;
    s.batchSize = c.batchSize;
    s.maxSteps = c.maxSteps.value_or(c.epochs * 100);
    s.timestepSampling = samplingMode(c.timestepSampling);
    s.lossWeighting = c.lossWeighting == lora_training_config::LossWeighting::bellShaped ? Weighting::bellShaped
                                                                                       : Weighting::none;
    s.triggerWord = c.triggerWord;
    s.dopEnabled = c.triggerWord.has_value() && c.diffOutputPreservation;
    if (s.dopEnabled) {
        s.dopMultiplier = c.diffOutputPreservationMultiplier;
        s.dopPreservationClass = c.diffOutputPreservationClass.value_or("object");
        s.dopEveryNSteps = c.diffOutputPreservationEveryNSteps;
    }
    s.gradientAccumulationSteps = c.gradientAccumulationSteps;
    s.controlDropout = c.controlDropout;
    s.gradientCheckpointing = c.gradientCheckpointing;
    s.compileTraining = c.compileTraining;
    s.saveEveryNSteps = c.saveEveryNSteps;
    s.logEveryNSteps = c.logEveryNSteps;
    s.generateLearningCurve = c.generateLearningCurve;
    s.learningCurveSmoothingWindow = c.learningCurveSmoothingWindow;
    s.validationPrompts = c.validationPrompts;
    s.validationEveryNSteps = c.validationEveryNSteps;
    s.validationSeed = c.validationSeed.value_or(42);
    s.validationSteps = c.validationSteps;
    return s;
}

}  // namespace simple_lora_config
