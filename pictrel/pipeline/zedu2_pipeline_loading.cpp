// Bringing the pipeline's components into memory and releasing them: the
// text encoder of the variant, the transformer (quantized on the fly and
// fused with pending LoRA adapters) and the autoencoder.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/memory_manager.h"
#include "core/model_folders.h"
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

// Gathers the whole parameter tree and computes it in one call, so that lazy loading, quantizing
// or merging is done at a known point.
void evalParameters(const mx::nn::Module& module) {
    std::vector<mx::array> arrays;
    for (auto& [path, value] : mx::nn::flatten(module.parameters())) arrays.push_back(value);
    mx::eval(arrays);
}

// The base models share the encoder of their size. Whatever is not a 4B model maps to 9B, dev
// included, so this must be called for Klein models only.
klein_embeddings::KleinVariant kleinVariant(Zedu2Model model) {
    return model == Zedu2Model::klein4B || model == Zedu2Model::klein4BBase ? klein_embeddings::KleinVariant::klein4B
                                                                            : klein_embeddings::KleinVariant::klein9B;
}

// Supplies the hint in the error for absent transformer weights. The quantization matters for dev
// alone.
std::string downloadCommand(Zedu2Model model, TransformerQuantization quantization) {
    switch (model) {
        case Zedu2Model::dev: return "pictrel download --transformer " + std::string(quantization.rawValue());
        case Zedu2Model::klein4B:
        case Zedu2Model::klein4BBase: return "pictrel download --model klein-4b";
        case Zedu2Model::klein9B:
        case Zedu2Model::klein9BBase: return "pictrel download --model klein-9b";
        case Zedu2Model::klein9BKV: return "pictrel download --model klein-9b-kv";
    }
    // Reached by a value outside the cases above. With no default label, a compiler can warn when
    // a new model lacks a case.
    return "pictrel download";
}

// Zero means that the weights stay as they were loaded, and loadTransformer uses it as its
// condition for skipping the quantizing step.
int quantizationBits(TransformerQuantization quantization) {
    return quantization == TransformerQuantization::qint8 ? 8 : quantization == TransformerQuantization::int4 ? 4 : 0;
}

}  // namespace

// Does nothing if the variant's encoder exists and its model is loaded. Otherwise it builds a new
// encoder object, which replaces the old one.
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
        // A failed load leaves no half-ready encoder behind, so the next call starts from the
        // beginning.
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

// The models live in the shared facade, so each is dropped there first; resetting the pointer
// alone would release just the pipeline's handle. Pending array work is waited for around each
// release, so the memory figures logged at the end follow finished work.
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
    // Klein variants are done here. The others block the calling thread for half a second and
    // clean up a second time, and this happens in each run that encodes text.
    if (isKlein()) return;
    Zedu2Debug::info("Waiting for memory reclamation (Dev model)...");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    memory().fullCleanup();
    synchronise();
}

// Looks up the folder for the model and quantization set in this pipeline. The error carries the
// command that fetches the weights.
base::Result<std::filesystem::path> Zedu2Pipeline::transformerFolder() const {
    const auto component = ModelComponent::transformer(
        model_registry::TransformerVariant::variant(model_, quantization_.transformer));
    if (const auto folder = model_downloader::Zedu2ModelDownloader::findModelPath(component)) return *folder;
    return std::unexpected(zedu2_error::modelNotLoaded(std::string(model_.displayName()) +
                                                      " transformer weights not found. Run: " +
                                                      downloadCommand(model_, quantization_.transformer)));
}

// The component takes no model, so the variants share one autoencoder.
base::Result<std::filesystem::path> Zedu2Pipeline::vaeFolder() const {
    if (const auto folder = model_downloader::Zedu2ModelDownloader::findModelPath(ModelComponent::vae())) return *folder;
    return std::unexpected(zedu2_error::modelNotLoaded("VAE weights not found"));
}

// A trial build whose networks are thrown away; just the success or the error counts. A folder
// that is not found goes in as an empty entry instead of ending the check, and loadTransformer or
// loadVAE reports it by name later.
base::Result<void> Zedu2Pipeline::checkModelFolders() const {
    std::optional<std::filesystem::path> transformer, vae;
    if (auto found = transformerFolder()) transformer = *found;
    if (auto found = vaeFolder()) vae = *found;
    auto built = model_folders::build({transformer, vae}, model_, memoryOptimization_);
    if (!built) return std::unexpected(built.error());
    return {};
}

// Builds, quantizes, merges adapters and evaluates on a local model, and sets transformer_ last.
// An early error therefore leaves the member empty and the next call tries again.
base::Result<void> Zedu2Pipeline::loadTransformer() {
    if (transformer_) return {};
    // Restarts the peak figure so that it describes this load rather than earlier phases.
    mx::reset_peak_memory();
    logMemory();
    Zedu2Debug::info("Loading transformer for " + std::string(model_.displayName()) + "...");
    const auto folder = transformerFolder();
    if (!folder) return std::unexpected(folder.error());
    Zedu2Debug::info("Memory optimization: " + memoryOptimization_.description());
    Zedu2Debug::info("Loading transformer weights from disk...");
    // The empty second entry leaves the autoencoder out; loadVAE does the reverse with an empty
    // first entry.
    auto built = model_folders::build({*folder, std::nullopt}, model_, memoryOptimization_);
    if (!built) return std::unexpected(built.error());
    auto model = std::move(built->transformer);
    synchronise();
    memory().fullCleanup();
    Zedu2Debug::info("Raw weights released from memory");
    // Declares and tests in one step: 8 or 4 enters the block, 0 skips it.
    if (const int bits = quantizationBits(quantization_.transformer)) {
        Zedu2Debug::info("Quantizing transformer on-the-fly to " + std::to_string(bits) + "-bit (groupSize=64)...");
        logMemory();
        mx::nn::quantize(*model, 64, bits, "affine");
        // Quantizing is lazy as well. The packed weights have to be computed before the cleanup,
        // or the full-size weights they come from would still be held.
        evalParameters(*model);
        memory().fullCleanup();
        logMemory();
        Zedu2Debug::info("Transformer quantized to QuantizedLinear (" + std::to_string(bits) + "-bit)");
    }
    // Adapters are merged during a load only: once transformer_ is set, the early return above
    // skips this block. The merge comes after quantizing, so it works on the layers as they will
    // be used.
    if (loraManager_ && loraManager_->count() > 0) {
        mx::reset_peak_memory();
        Zedu2Debug::info("[LoRA] Before merge:");
        logMemory();
        weight_loader::Zedu2WeightLoader::mergeLoRAWeights(*loraManager_, *model);
        // The adapter weights are part of the model after the merge, so the manager's own hold on
        // them is dropped.
        loraManager_->clearWeightsAfterFusion();
        memory().fullCleanup();
        Zedu2Debug::info("[LoRA] After merge:");
        logMemory();
    }
    // Needed for each path: without quantizing the parameters have not been evaluated yet, and a
    // merge changes them after the earlier evaluation.
    evalParameters(*model);
    transformer_ = std::move(model);
    logMemory();
    Zedu2Debug::info("Transformer loaded successfully");
    return {};
}

// Loads the autoencoder once and keeps it. It is stored after the statistics check, so a set vae_
// can be relied on to normalise reference pictures.
base::Result<void> Zedu2Pipeline::loadVAE() {
    if (vae_) return {};
    Zedu2Debug::info("Loading VAE...");
    const auto folder = vaeFolder();
    if (!folder) return std::unexpected(folder.error());
    auto built = model_folders::build({std::nullopt, *folder}, model_);
    if (!built) return std::unexpected(built.error());
    auto vae = std::move(built->autoencoder);
    // The pipeline normalises patchified latents: the statistics must cover
    // every patchified channel, which the creation placeholders do not.
    const auto channels = vae->batchNormRunningMean().size();
    // The factor 4 comes from patches of 2 by 2 latents: 32 latent channels, for example, need 128
    // values.
    if (channels != static_cast<std::size_t>(4 * vae->config().latentChannels))
        return std::unexpected(zedu2_error::weightLoadingFailed(
            "the VAE checkpoint holds no latent statistics for the " +
            std::to_string(4 * vae->config().latentChannels) + " patchified channels"));
    evalParameters(*vae);
    vae_ = std::move(vae);
    Zedu2Debug::info("VAE loaded successfully");
    return {};
}

}  // namespace zedu2_pipeline
