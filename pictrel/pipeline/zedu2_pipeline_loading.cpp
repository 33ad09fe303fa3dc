// Bringing the pipeline's components into memory and releasing them: the
// text encoder of the variant, the transformer (quantized on the fly and
// fused with pending LoRA adapters) and the autoencoder.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/memory_manager.h"
#include "encoders/duri_varu_rozirizi.h"
#include "flux2/weight_loader.h"
#include "flux2/zedu2_debug.h"
#include "flux2/zedu2_error.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "pipeline/zedu2_pipeline.h"

namespace zedu2_pipeline {
namespace {

using model_registry::ModelComponent;
using quantization_config::TransformerQuantization;
using zedu2_debug::Zedu2Debug;

const memory_manager::Zedu2MemoryManager& memory() { return memory_manager::Zedu2MemoryManager::shared(); }

void logMemory() { Zedu2Debug::info(memory().memorySummary()); }

// Waits for pending array work.
void synchronise() { mx::eval(std::vector<mx::array>{}); }

void evalParameters(const mx::nn::Module& module) {
    std::vector<mx::array> arrays;
    for (auto& [path, value] : mx::nn::flatten(module.parameters())) arrays.push_back(value);
    mx::eval(arrays);
}

klein_embeddings::KleinVariant kleinVariant(Zedu2Model model) {
    return model == Zedu2Model::klein4B || model == Zedu2Model::klein4BBase ? klein_embeddings::KleinVariant::klein4B
                                                                            : klein_embeddings::KleinVariant::klein9B;
}

std::string downloadCommand(Zedu2Model model, TransformerQuantization quantization) {
    switch (model) {
        case Zedu2Model::dev: return "pictrel download --transformer " + std::string(quantization.rawValue());
        case Zedu2Model::klein4B:
        case Zedu2Model::klein4BBase: return "pictrel download --model klein-4b";
        case Zedu2Model::klein9B:
        case Zedu2Model::klein9BBase: return "pictrel download --model klein-9b";
        case Zedu2Model::klein9BKV: return "pictrel download --model klein-9b-kv";
    }
    return "pictrel download";
}

int quantizationBits(TransformerQuantization quantization) {
    return quantization == TransformerQuantization::qint8 ? 8 : quantization == TransformerQuantization::int4 ? 4 : 0;
}

}  // namespace

base::Result<void> Zedu2Pipeline::loadTextEncoder() {
    // An encoder whose model a failed detour left out of the facade loads again.
    if (isKlein() ? kleinEncoder_ && kleinEncoder_->isLoaded() : textEncoder_ && textEncoder_->isLoaded()) return {};
    logMemory();
    Zedu2Debug::info("Loading text encoder for " + std::string(model_.displayName()) + "...");
    base::Result<void> loaded;
    if (isKlein()) {
        kleinEncoder_ =
            std::make_unique<klein_text_encoder::KleinTextEncoder>(kleinVariant(model_), quantization_.textEncoder);
        loaded = kleinEncoder_->load();
        if (!loaded) kleinEncoder_.reset();
    } else {
        textEncoder_ = std::make_unique<zedu2_text_encoder::Zedu2TextEncoder>(quantization_.textEncoder);
        loaded = textEncoder_->load();
        if (!loaded) textEncoder_.reset();
    }
    if (!loaded) return std::unexpected(loaded.error());
    logMemory();
    return {};
}

void Zedu2Pipeline::unloadTextEncoder() {
    Zedu2Debug::info("Unloading text encoder...");
    auto& facade = duri_varu_rozirizi::DuriVaruRozirizi::shared();
    if (kleinEncoder_) {
        facade.unloadKleinModel();
        synchronise();
        Zedu2Debug::info("Klein text encoder unloaded");
        kleinEncoder_.reset();
    }
    if (textEncoder_) {
        facade.unloadModel();
        synchronise();
        Zedu2Debug::info("Text encoder unloaded");
        textEncoder_.reset();
    }
    synchronise();
    memory().fullCleanup();
    synchronise();
    logMemory();
    if (isKlein()) return;
    Zedu2Debug::info("Waiting for memory reclamation (Dev model)...");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    memory().fullCleanup();
    synchronise();
}

base::Result<void> Zedu2Pipeline::loadTransformer() {
    if (transformer_) return {};
    mx::reset_peak_memory();
    logMemory();
    const std::string name(model_.displayName());
    Zedu2Debug::info("Loading transformer for " + name + "...");
    const auto component = ModelComponent::transformer(
        model_registry::TransformerVariant::variant(model_, quantization_.transformer));
    const auto folder = model_downloader::Zedu2ModelDownloader::findModelPath(component);
    if (!folder)
        return std::unexpected(zedu2_error::modelNotLoaded(
            name + " transformer weights not found. Run: " + downloadCommand(model_, quantization_.transformer)));
    auto model = std::make_unique<zedu2_transformer::Zedu2Transformer2DModel>(geometry_.transformerFor(model_),
                                                                            memoryOptimization_);
    Zedu2Debug::info("Memory optimization: " + memoryOptimization_.description());
    Zedu2Debug::info("Loading transformer weights from disk...");
    {
        auto weights = weight_loader::Zedu2WeightLoader::loadWeights(*folder);
        if (!weights) return std::unexpected(weights.error());
        Zedu2Debug::info("Applying weights to model...");
        if (auto applied = weight_loader::Zedu2WeightLoader::applyTransformerWeights(*weights, *model); !applied)
            return std::unexpected(applied.error());
    }
    synchronise();
    memory().fullCleanup();
    Zedu2Debug::info("Raw weights released from memory");
    if (const int bits = quantizationBits(quantization_.transformer)) {
        Zedu2Debug::info("Quantizing transformer on-the-fly to " + std::to_string(bits) + "-bit (groupSize=64)...");
        logMemory();
        mx::nn::quantize(*model, 64, bits, "affine");
        evalParameters(*model);
        memory().fullCleanup();
        logMemory();
        Zedu2Debug::info("Transformer quantized to QuantizedLinear (" + std::to_string(bits) + "-bit)");
    }
    if (loraManager_ && loraManager_->count() > 0) {
        mx::reset_peak_memory();
        Zedu2Debug::info("[LoRA] Before merge:");
        logMemory();
        weight_loader::Zedu2WeightLoader::mergeLoRAWeights(*loraManager_, *model);
        loraManager_->clearWeightsAfterFusion();
        memory().fullCleanup();
        Zedu2Debug::info("[LoRA] After merge:");
        logMemory();
    }
    evalParameters(*model);
    transformer_ = std::move(model);
    logMemory();
    Zedu2Debug::info("Transformer loaded successfully");
    return {};
}

base::Result<void> Zedu2Pipeline::loadVAE() {
    if (vae_) return {};
    Zedu2Debug::info("Loading VAE...");
    const auto folder = model_downloader::Zedu2ModelDownloader::findModelPath(ModelComponent::vae());
    if (!folder) return std::unexpected(zedu2_error::modelNotLoaded("VAE weights not found"));
    std::error_code error;
    const auto path = std::filesystem::is_directory(*folder / "vae", error) ? *folder / "vae" : *folder;
    auto vae = std::make_unique<autoencoder_kl_zedu2::AutoencoderKLZedu2>(geometry_.vae);
    auto weights = weight_loader::Zedu2WeightLoader::loadWeights(path);
    if (!weights) return std::unexpected(weights.error());
    if (auto applied = weight_loader::Zedu2WeightLoader::applyVAEWeights(*weights, *vae); !applied)
        return std::unexpected(applied.error());
    // The pipeline normalises patchified latents: the statistics must cover
    // every patchified channel, which the creation placeholders do not.
    const auto channels = vae->batchNormRunningMean().size();
    if (channels != static_cast<std::size_t>(4 * geometry_.vae.latentChannels))
        return std::unexpected(zedu2_error::weightLoadingFailed(
            "the VAE checkpoint holds no latent statistics for the " +
            std::to_string(4 * geometry_.vae.latentChannels) + " patchified channels"));
    evalParameters(*vae);
    vae_ = std::move(vae);
    Zedu2Debug::info("VAE loaded successfully");
    return {};
}

}  // namespace zedu2_pipeline
