/*
 * Manages what a pipeline holds between generations: which model folders are needed, how much
 * memory to expect, what is released, and which LoRA adapters apply. loadModels only puts folders
 * on disk, while the networks stay null until their own loaders run. Adapters wait in the manager
 * until a transformer exists, or are merged at once when there is one. Scheduler overrides sit
 * beside them and are read when the next denoising run is prepared.
 */
#include "pipeline/zedu2_pipeline.h"

#include <algorithm>

#include "base/float_text.h"
#include "core/memory_manager.h"
#include "flux2/weight_loader.h"
#include "flux2/zedu2_debug.h"
#include "platform/system_memory.h"

namespace zedu2_pipeline {
namespace {

using model_registry::ModelComponent;
using quantization_config::MistralQuantization;
using quantization_config::TransformerQuantization;
using zedu2_debug::Zedu2Debug;

int textEncoderEstimateGB(MistralQuantization q) {
    switch (q) {
        case MistralQuantization::bf16: return 48;
        case MistralQuantization::mlx8bit: return 25;
        case MistralQuantization::mlx6bit: return 19;
        case MistralQuantization::mlx4bit: return 16;
    }
    // Reached only for a value outside the listed enumerators; the largest estimate is returned so
    // that the result errs on the high side.
    return 48;
}

int transformerEstimateGB(TransformerQuantization q) {
    switch (q) {
        case TransformerQuantization::bf16: return 64;
        case TransformerQuantization::qint8: return 32;
        case TransformerQuantization::int4: return 16;
    }
    return 64;
}

ModelComponent transformerComponent(Zedu2Model model, TransformerQuantization q) {
    return ModelComponent::transformer(model_registry::TransformerVariant::variant(model, q));
}

// The family an adapter must target and the names the warning writes.
lora_config::LoRAInfo::TargetModel family(Zedu2Model model) {
    switch (model) {
        case Zedu2Model::dev: return lora_config::LoRAInfo::TargetModel::dev;
        case Zedu2Model::klein4B:
        case Zedu2Model::klein4BBase: return lora_config::LoRAInfo::TargetModel::klein4B;
        // Every variant not named above counts as klein 9B, so a new variant of another family
        // needs its own case here or the mismatch warning will compare against the wrong family.
        default: return lora_config::LoRAInfo::TargetModel::klein9B;
    }
}

std::string targetName(lora_config::LoRAInfo::TargetModel target) {
    switch (target) {
        case lora_config::LoRAInfo::TargetModel::klein4B: return "klein-4b";
        case lora_config::LoRAInfo::TargetModel::klein9B: return "klein-9b";
        case lora_config::LoRAInfo::TargetModel::dev: return "dev";
        case lora_config::LoRAInfo::TargetModel::unknown: break;
    }
    return "unknown";
}

void logOverrides(const lora_config::SchedulerOverrides& o) {
    Zedu2Debug::info("[LoRA] Scheduler overrides detected:");
    if (o.customSigmas) Zedu2Debug::info("  - Custom sigmas: " + std::to_string(o.customSigmas->size()) + " values");
    if (o.numSteps) Zedu2Debug::info("  - Recommended steps: " + std::to_string(*o.numSteps));
    if (o.guidance) Zedu2Debug::info("  - Recommended guidance: " + float_text::floatText(*o.guidance));
}

}  // namespace

// The shift by 30 turns bytes into whole GiB, rounding down: 17179869184 bytes give 16. The
// argument of value_or is evaluated even when the caller passes a configuration, so the installed
// memory is read in both cases.
Zedu2Pipeline::Zedu2Pipeline(Zedu2Model model, quantization_config::Zedu2QuantizationConfig quantization,
                             std::optional<memory_config::MemoryOptimizationConfig> memoryOptimization,
                             std::optional<std::string> hfToken)
    : model_(model),
      quantization_(quantization),
      memoryOptimization_(memoryOptimization.value_or(memory_config::MemoryOptimizationConfig::recommended(
          static_cast<int>(system_memory::installedBytes() >> 30)))),
      downloader_(std::make_unique<model_downloader::Zedu2ModelDownloader>(std::move(hfToken))) {}

bool Zedu2Pipeline::hasRequiredModels() const { return missingModels().empty(); }

std::vector<ModelComponent> Zedu2Pipeline::missingModels() const {
    std::vector<ModelComponent> missing;
    // The component depends on both variant and quantization, so a transformer on disk in another
    // quantization does not satisfy this check.
    const auto transformer = transformerComponent(model_, quantization_.transformer);
    if (!model_downloader::Zedu2ModelDownloader::isDownloaded(transformer)) missing.push_back(transformer);
    if (!model_downloader::Zedu2ModelDownloader::isDownloaded(ModelComponent::vae())) missing.push_back(ModelComponent::vae());
    return missing;
}

base::Result<void> Zedu2Pipeline::loadModels(const model_downloader::Progress& progress) {
    // The memory check is advisory: a bad result is logged and loading goes on.
    const auto check = memory_manager::Zedu2MemoryManager::shared().checkTextEncodingPhase(quantization_);
    if (!check.isOk()) Zedu2Debug::info("Memory warning: " + check.message());
    // Text encoders are never listed: their framework fetches them on first use.
    for (const auto& component : missingModels()) {
        if (auto fetched = downloader_->download(component, progress); !fetched)
            return std::unexpected(fetched.error());
    }
    // Set only after every download has succeeded; the first failure returns earlier and leaves
    // the flag as it was. It says nothing about transformer_ or vae_, which may still be null.
    isLoaded_ = true;
    Zedu2Debug::info("Pipeline ready for generation");
    return {};
}

// Takes the larger of the two phases, not their sum, because the text encoder is unloaded before
// the transformer loads. With mlx8bit (25) and qint8 (32) the result is 32 + 8 = 40.
int Zedu2Pipeline::estimatedMemoryGB() const {
    return std::max(textEncoderEstimateGB(quantization_.textEncoder), transformerEstimateGB(quantization_.transformer)) +
           8;
}

void Zedu2Pipeline::clearAll() {
    unloadTextEncoder();
    const auto& memory = memory_manager::Zedu2MemoryManager::shared();
    // The network is dropped before the cache is cleared because MLX keeps freed buffers in its
    // cache; clearing first would leave the transformer's memory held there. The autoencoder's
    // buffers are left to the full cleanup at the end.
    transformer_.reset();
    memory.clearCache();
    vae_.reset();
    isLoaded_ = false;
    memory.fullCleanup();
}

base::Result<lora_config::LoRAInfo> Zedu2Pipeline::loadLoRA(const lora_config::LoRAConfig& config) {
    if (!loraManager_) loraManager_ = std::make_unique<lora_adapter::LoRAManager>();
    auto info = loraManager_->loadLoRA(config);
    if (!info) return info;
    // There is one slot for overrides, not one per adapter: a later adapter with overrides
    // replaces the earlier ones, and an adapter without them leaves the slot untouched.
    if (config.schedulerOverrides && config.schedulerOverrides->hasOverrides()) {
        loraSchedulerOverrides_ = config.schedulerOverrides;
        logOverrides(*config.schedulerOverrides);
    }
    // A family mismatch only logs a warning and the adapter stays loaded. An unknown target is not
    // compared at all.
    if (info->targetModel != lora_config::LoRAInfo::TargetModel::unknown && info->targetModel != family(model_))
        Zedu2Debug::info("[LoRA] Warning: LoRA was trained for " + targetName(info->targetModel) + ", but using " +
                         std::string(model_.rawValue()));
    // With no transformer yet, the weights stay in the manager until it loads. Otherwise they are
    // merged now, and may be dropped only after the merge has read them.
    if (transformer_) {
        weight_loader::Zedu2WeightLoader::mergeLoRAWeights(*loraManager_, *transformer_);
        loraManager_->clearWeightsAfterFusion();
    }
    return info;
}

void Zedu2Pipeline::unloadLoRA(const std::string& name) {
    if (!loraManager_) return;
    loraManager_->unloadLoRA(name);
    // The overrides outlive the removal of a single adapter and are cleared once the last one is
    // gone.
    if (loraManager_->count() == 0) loraSchedulerOverrides_.reset();
}

void Zedu2Pipeline::unloadAllLoRAs() {
    if (loraManager_) loraManager_->unloadAll();
    loraSchedulerOverrides_.reset();
}

bool Zedu2Pipeline::hasLoRA() const { return loraManager_ && loraManager_->count() > 0; }

}  // namespace zedu2_pipeline
