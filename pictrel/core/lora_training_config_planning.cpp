// The checks of a training configuration before a run and its memory plan.
#include <cmath>
#include <system_error>

#include "base/float_text.h"
#include "core/lora_training_config.h"

namespace lora_training_config {
namespace {

using zedu2_config::Zedu2Model;
using zedu2_config::modelFamily;

// Uses the error_code overload, so a failed lookup, such as a parent folder that may not be read,
// comes back as false instead of throwing. Callers cannot tell such a path from one that is
// absent.
bool pathExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

std::unexpected<base::Error> configError(const char* name, std::string description) {
    return base::fail(name, std::move(description));
}

// Base weights in GB by family (rows) and bf16, int8, 4-bit (columns).
float baseWeightsGB(Zedu2Model model, TrainingQuantization quantization) {
    // The row is the numeric value of the model family and the column is picked below, where int4
    // and nf4 share the last one. Reordering the family enum without reordering the rows would
    // silently give a model another family's weights.
    static constexpr float kTable[3][3] = {{30, 18, 13}, {10, 6, 4}, {15, 10, 6}};
    const int column = quantization == TrainingQuantization::bf16 ? 0 : quantization == TrainingQuantization::int8 ? 1 : 2;
    return kTable[static_cast<int>(modelFamily(model))][column];
}

}  // namespace

base::Result<void> LoRATrainingConfig::validate() const {
    if (!pathExists(datasetPath)) return configError("datasetNotFound", "Dataset directory not found: " + datasetPath.string());
    if (rank < 1 || rank > 256)
        return configError("invalidRank", "Invalid LoRA rank " + std::to_string(rank) + ". Must be between 1 and 256.");
    // Written as a negated comparison so that NaN, for which every comparison is false, is
    // rejected together with zero and negative values. The learning rate test below relies on the
    // same form.
    if (!(alpha > 0))
        return configError("invalidAlpha", "Invalid LoRA alpha " + float_text::floatText(alpha) + ". Must be positive.");
    if (!(learningRate > 0 && learningRate < 1))
        return configError("invalidLearningRate", "Invalid learning rate " + float_text::floatText(learningRate) +
                                                      ". Must be between 0 and 1.");
    if (batchSize < 1)
        return configError("invalidBatchSize", "Invalid batch size " + std::to_string(batchSize) + ". Must be at least 1.");
    if (epochs < 1) return configError("invalidEpochs", "Invalid epochs " + std::to_string(epochs) + ". Must be at least 1.");
    if (imageSize < 256 || imageSize > 2048)
        return configError("invalidImageSize",
                           "Invalid image size " + std::to_string(imageSize) + ". Must be between 256 and 2048.");
    // An unset control folder passes; only one that was given has to exist.
    if (controlPath && !pathExists(*controlPath))
        return configError("controlPathNotFound", "Control images directory not found: " + controlPath->string());
    // This is the one step that changes the disk, and it comes last so that a configuration
    // refused by an earlier check leaves no new folder behind.
    if (!pathExists(outputPath)) {
        std::error_code error;
        std::filesystem::create_directories(outputPath, error);
        if (error) return base::fail("fileSystemError", "Cannot create " + outputPath.string() + ": " + error.message());
    }
    return {};
}

float LoRATrainingConfig::estimateMemoryGB(Zedu2Model model) const {
    const float base = baseWeightsGB(model, quantization);
    // Rank 16 gives 2 * 16 * 0.001 = 0.032 GB, and the optimizer state is counted as twice that,
    // 0.064 GB.
    const float adapter = static_cast<float>(2 * rank) * 0.001f;
    const float optimizer = adapter + adapter;
    // 0x1p-18 is 1 / (512 * 512), so one 512 pixel image counts as 1 and is doubled to 2 GB below.
    // At 1024 pixels it is 4, doubled to 8 GB, and gradient checkpointing brings that down to 8 *
    // 0.65 = 5.2 GB.
    float activations = static_cast<float>(imageSize * imageSize) * static_cast<float>(batchSize) * 0x1p-18f;
    activations = activations + activations;
    activations = activations * (gradientCheckpointing ? 1.0f - 0.35f : 1.0f);
    const float autoencoder = cacheLatents ? 0.0f : 2.0f;
    const float textEncoder = cacheTextEmbeddings ? 0.0f : 5.0f;
    // Float addition is not associative, so the brackets fix the order of summing. Regrouping the
    // terms can change the last digits, and with them a fit decision that sits right at the limit.
    return textEncoder + ((((base + adapter) + optimizer) + activations) + autoencoder);
}

bool LoRATrainingConfig::canFitInMemory(Zedu2Model model, std::int64_t availableGB) const {
    // The limit is inclusive: an estimate exactly equal to the available memory still fits.
    return estimateMemoryGB(model) <= static_cast<float>(availableGB);
}

// Each hint depends only on the current value of its own field. The estimate is not repeated with
// the hint applied, so following one hint, or all of them, does not promise a fit, and the list
// can be empty for a run that is still too large.
std::vector<std::string> LoRATrainingConfig::suggestAdjustments(Zedu2Model model, std::int64_t availableGB) const {
    if (canFitInMemory(model, availableGB)) return {};
    std::vector<std::string> advice;
    if (!gradientCheckpointing) advice.emplace_back("Enable gradient checkpointing (saves ~30% memory)");
    if (quantization == TrainingQuantization::bf16) advice.emplace_back("Use int8 or int4 quantization");
    if (quantization == TrainingQuantization::int8) advice.emplace_back("Use int4 or nf4 quantization");
    if (!cacheLatents) advice.emplace_back("Enable latent caching (pre-encode with VAE)");
    if (batchSize > 1) advice.emplace_back("Reduce batch size to 1");
    if (imageSize > 512) advice.emplace_back("Reduce image size to 512x512");
    if (rank > 16) advice.emplace_back("Reduce LoRA rank to 16 or 8");
    if (targetLayers.includesFFN()) advice.emplace_back("Target only attention layers");
    return advice;
}

const std::vector<std::string_view>& Training::features() {
    // Built on the first call and shared afterwards. The views point at string literals, so they
    // stay valid for the whole program.
    static const std::vector<std::string_view> list{
        "LoRA training for Flux.2 models",
        "Support for Klein 4B and Klein 9B models",
        "Training compatible with other LoRA trainers (no EMA)",
        "Differential Output Preservation (DOP)",
        "Gradient accumulation",
        "Bell-shaped loss weighting",
        "Content/Style/Balanced timestep sampling",
        "Multi-resolution bucketing",
        "Latent and text embedding caching",
        "Checkpoint resume with optimizer state",
        "Pause/Resume with automatic checkpoint",
        "File-based cross-process control (.pause, .stop files)",
        "High-level TrainingSession API for app integration",
        "TrainingObserver protocol for UI updates",
    };
    return list;
}

int Training::recommendedMemoryGB(Zedu2Model model, TrainingQuantization quantization) {
    // Columns bf16, int8, int4, nf4; base and KV models ignore the quantization.
    static constexpr int kTable[6][4] = {{48, 24, 18, 18}, {16, 12, 8, 8},    {16, 16, 16, 16},
                                         {24, 16, 12, 12}, {24, 24, 24, 24}, {24, 24, 24, 24}};
    // Both indexes are raw enum values, so the rows and columns must keep the declaration order of
    // the two enums. Row 0 with int8, for example, gives 24. These figures are fixed and
    // independent of estimateMemoryGB.
    return kTable[static_cast<int>(static_cast<Zedu2Model::Case>(model))]
                 [static_cast<int>(static_cast<TrainingQuantization::Case>(quantization))];
}

}  // namespace lora_training_config
