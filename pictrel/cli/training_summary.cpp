/*
 * Prints the settings of a LoRA run to the console and lists those the trainer leaves out.
 * printConfigSummary first asks unappliedSettings for that list and prints it as one warning, then
 * calls three printing functions in reading order: model and adapter, training, sampling and
 * memory. Several optional features get a line only when they are set. The code only reads the
 * configuration and keeps no state between calls.
 */
#include "cli/training_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/console_output.h"
#include "base/float_text.h"
#include "base/utf8.h"
#include "core/lora_targets.h"

namespace training_summary {
namespace {

using lora_training_config::LoRATargetLayers;
using lora_training_config::LoRATrainingConfig;
using lora_training_config::LRSchedulerType;
using lora_training_config::TimestepSampling;
using console_output::printLine;
using float_text::floatText;

// Expects a format with a single double; output longer than 63 characters is cut by snprintf
// rather than overrunning the buffer. For a learning rate of 0.0001, %.2e gives 1.00e-04.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The first `count` characters (code points) of a UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t taken = 0; taken < count && end < text.size(); ++taken) {
        // Moves one whole character at a time so a multi-byte one is not split: the first two
        // characters of "né!" end at byte 3. The minimum of 1 keeps the loop advancing should
        // utf8SequenceAt report 0.
        end += std::max<std::size_t>(1, base::utf8SequenceAt(text, end));
    }
    return text.substr(0, end);
}

std::string onOff(bool on) { return on ? "enabled" : "disabled"; }

std::string joined(const std::vector<std::int64_t>& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(values[i]);
    return text;
}

// A percentage cut toward zero; one that is not a finite 64-bit number shows
// as the float's own text.
std::string wholePercent(float fraction) {
    const float percent = fraction * 100.0f;
    // Casting NaN or a float outside the 64-bit range to an integer is undefined, so those values
    // are caught before the cast. The limit lies just below 2^63, about 9.22e18. An ordinary 0.125
    // becomes 12.5 and shows as 12.
    if (!std::isfinite(percent) || std::fabs(percent) >= 9.2e18f) return floatText(percent);
    return std::to_string(static_cast<std::int64_t>(percent));
}

void printModelAndAdapter(const LoRATrainingConfig& config, zedu2_config::Zedu2Model model) {
    printLine();
    printLine("LoRA Training Configuration");
    printLine(std::string(40, '-'));
    printLine();
    printLine("Model: " + std::string(model.displayName()));
    printLine("  Transformer: BASE bf16 (required for LoRA training)");
    printLine("  Text encoder: " + std::string(config.quantization.displayName()));
    printLine();
    printLine("LoRA:");
    printLine("  Rank: " + std::to_string(config.rank));
    printLine("  Alpha: " + floatText(config.alpha));
    // The rank is converted to float before dividing; alpha 16 with rank 32 shows 0.50.
    printLine("  Scale: " + formatted("%.2f", config.alpha / static_cast<float>(config.rank)));
    // Shows the all-layers name whatever the configuration says, because that is what gets
    // trained; a narrower choice appears in the warning from unappliedSettings.
    printLine("  Target layers: " + std::string(lora_training_config::LoRATargetLayers(LoRATargetLayers::all).displayName()));
    if (config.dropout > 0) printLine("  Dropout: " + floatText(config.dropout));
    printLine();
    if (config.isImageToImage()) {
        printLine("Mode: Image-to-Image");
        printLine("  Control path: " + config.controlPath->string());
        printLine("  Control dropout: " + wholePercent(config.controlDropout) + "%");
        printLine();
    }
}

void printTraining(const LoRATrainingConfig& config) {
    printLine("Image Processing:");
    if (config.enableBucketing) {
        printLine("  Bucketing: enabled (resolutions: " + joined(config.bucketResolutions) + ")");
    } else {
        printLine("  Image size: " + std::to_string(config.imageSize) + "x" + std::to_string(config.imageSize));
    }
    printLine();
    printLine("Training:");
    printLine("  Learning rate: " + formatted("%.2e", config.learningRate));
    if (config.captionDropoutRate > 0) {
        printLine("  Caption dropout: " + formatted("%.1f", config.captionDropoutRate * 100.0f) + "%");
    }
    printLine("  Batch size: " + std::to_string(config.batchSize));
    printLine("  Gradient accumulation: " + std::to_string(config.gradientAccumulationSteps));
    std::int64_t effective = 0;
    // The product is computed with an overflow check because both factors come from the
    // configuration and signed overflow is undefined. Batch size 2 with 4 accumulation steps shows
    // 8; a product beyond 64 bits shows as too large.
    const bool overflows = __builtin_mul_overflow(config.batchSize, config.gradientAccumulationSteps, &effective);
    printLine("  Effective batch size: " + (overflows ? std::string("too large") : std::to_string(effective)));
    printLine("  Epochs: " + std::to_string(config.epochs));
    if (config.maxSteps) printLine("  Max steps: " + std::to_string(*config.maxSteps));
    if (config.enableEarlyStopping) {
        printLine("  Early stopping: enabled (patience=" + std::to_string(config.earlyStoppingPatience) +
                  ", minDelta=" + floatText(config.earlyStoppingMinDelta) + ")");
    }
    if (config.earlyStoppingOnOverfit) {
        printLine("  Overfitting detection: enabled (maxGap=" + floatText(config.earlyStoppingMaxValGap) +
                  ", patience=" + std::to_string(config.earlyStoppingGapPatience) + ")");
    }
}

void printSamplingAndMemory(const LoRATrainingConfig& config) {
    printLine();
    printLine("Timestep Sampling:");
    printLine("  Strategy: " + std::string(config.timestepSampling.displayName()));
    // Shift, mean and std are printed only for the strategy that uses them, so a value set for
    // another strategy does not look active.
    if (config.timestepSampling == TimestepSampling::fluxShift) printLine("  Shift: " + floatText(config.fluxShiftValue));
    if (config.timestepSampling == TimestepSampling::logitNormal) {
        printLine("  Mean: " + floatText(config.logitNormalMean) + ", Std: " + floatText(config.logitNormalStd));
    }
    printLine();
    printLine("Loss Weighting:");
    printLine("  Strategy: " + std::string(config.lossWeighting.displayName()));
    printLine();
    printLine("Memory optimizations:");
    printLine("  Gradient checkpointing: " + onOff(config.gradientCheckpointing));
    printLine("  Cache latents: " + onOff(config.cacheLatents));
    printLine("  Cache text embeddings: " + onOff(config.cacheTextEmbeddings));
    printLine("  CPU offload: " + onOff(config.cpuOffloadTextEncoder));
    printLine(std::string("  Compile training: ") + (config.compileTraining ? "enabled (experimental)" : "disabled"));
    printLine();
    printLine("Output: " + config.outputPath.string());
    if (config.saveEveryNSteps > 0) printLine("  Checkpoint every " + std::to_string(config.saveEveryNSteps) + " steps");
    if (config.validationPrompt) {
        printLine("  Validation prompt: \"" + firstCharacters(*config.validationPrompt, 50) + "...\"");
    }
}

}  // namespace

// Each check compares a setting with the trainer's fixed behaviour: all linear layers, constant
// rate, no warmup, no EMA. If the trainer comes to apply one of them, its check must go and the
// warning text in printConfigSummary must change with it.
std::vector<std::string> unappliedSettings(const LoRATrainingConfig& config) {
    std::vector<std::string> unapplied;
    const auto targets = lora_targets::LoRATargetBlocks::fromTargetLayers(config.targetLayers);
    // Compares the blocks a choice resolves to, not its name, so any choice that covers all blocks
    // goes unreported.
    if (targets != lora_targets::LoRATargetBlocks::all) {
        unapplied.push_back("target layers " + std::string(config.targetLayers.displayName()));
    }
    if (config.lrScheduler != LRSchedulerType::constant) {
        unapplied.push_back("LR scheduler " + std::string(config.lrScheduler.displayName()));
    }
    if (config.warmupSteps > 0) unapplied.push_back(std::to_string(config.warmupSteps) + " warmup steps");
    if (config.useEMA) unapplied.push_back("EMA (decay " + floatText(config.emaDecay) + ")");
    return unapplied;
}

void printConfigSummary(const LoRATrainingConfig& config, zedu2_config::Zedu2Model model) {
    if (const auto unapplied = unappliedSettings(config); !unapplied.empty()) {
        std::string list;
        for (const std::string& item : unapplied) list += (list.empty() ? "" : ", ") + item;
        printLine();
        printLine("⚠️  Not applied: " + list + ". The trainer adapts all linear layers at a constant learning rate, "
                  "without warmup or EMA.");
    }
    printModelAndAdapter(config, model);
    printTraining(config);
    printSamplingAndMemory(config);
}

}  // namespace training_summary
