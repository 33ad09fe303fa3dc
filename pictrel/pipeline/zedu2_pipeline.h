#pragma once
// The generation pipeline of one FLUX.2 variant with one quantization and
// one memory configuration. Constructing it loads nothing; loadModels checks
// memory and fetches missing transformer and autoencoder folders; each
// component is loaded the first time a generation needs it. A generation
// runs three phases: text encoding (the encoder is unloaded again before
// the transformer loads), denoising with the flow-matching Euler schedule,
// and decoding into a picture. The transformer and the autoencoder stay
// loaded until clearAll. The transformer and the autoencoder take the
// architecture their folders describe (model_folders); a generation that
// has either still to load first checks that the folders on disk fit,
// before any encoding. One generation at a time; no locks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/flow_match_euler_scheduler.h"
#include "core/lora_adapter.h"
#include "core/lora_config.h"
#include "core/memory_config.h"
#include "core/model_downloader.h"
#include "core/model_registry.h"
#include "core/raster_image.h"
#include "flux2/autoencoder_kl_zedu2.h"
#include "flux2/quantization_config.h"
#include "flux2/zedu2_config.h"
#include "flux2/zedu2_transformer.h"
#include "mx/array.h"
#include "pipeline/klein_text_encoder.h"
#include "pipeline/zedu2_text_encoder.h"

namespace zedu2_pipeline {

using raster_image::RasterImage;
using zedu2_config::Zedu2Model;

// Text-to-image, or image-to-image conditioned on the reference pictures.
struct Zedu2GenerationMode {
    std::optional<std::vector<RasterImage>> referenceImages;

    static Zedu2GenerationMode textToImage() { return {}; }
    static Zedu2GenerationMode imageToImage(std::vector<RasterImage> images) { return {std::move(images)}; }
    bool isImageToImage() const { return referenceImages.has_value(); }
};

struct Zedu2GenerationResult {
    RasterImage image;
    std::string usedPrompt;  // after any enrichment and rewriting
    bool wasUpsampled = false;
    std::string originalPrompt;
};

// The arguments of one generation besides its mode.
struct GenerationRequest {
    std::string prompt;
    std::vector<std::string> interpretImagePaths;  // described and folded into the prompt
    // Pixels; absent: 1024 for text-to-image, the first reference
    // picture's size for image-to-image.
    std::optional<int> height;
    std::optional<int> width;
    int steps = 4;
    float guidance = 1.0f;  // reaches only guidance-distilled models
    std::optional<std::uint64_t> seed;
    bool upsamplePrompt = false;
    std::optional<mx::array> precomputedEmbeddings;  // [1, T, D]: skips text encoding
    std::optional<int> checkpointInterval;            // a preview every this many steps
    std::function<void(int step, int total)> onProgress;
    std::function<void(int step, const RasterImage& preview)> onCheckpoint;
};

class Zedu2Pipeline {
public:
    // Without a memory optimization, the one recommended for the machine.
    Zedu2Pipeline(Zedu2Model model, quantization_config::Zedu2QuantizationConfig quantization,
                  std::optional<memory_config::MemoryOptimizationConfig> memoryOptimization = std::nullopt,
                  std::optional<std::string> hfToken = std::nullopt);

    Zedu2Model model() const { return model_; }
    const quantization_config::Zedu2QuantizationConfig& quantization() const { return quantization_; }
    const memory_config::MemoryOptimizationConfig& memoryOptimization() const { return memoryOptimization_; }
    void setMemoryOptimization(const memory_config::MemoryOptimizationConfig& value) { memoryOptimization_ = value; }
    bool isLoaded() const { return isLoaded_; }
    memory_config::CacheProfile memoryProfile() const { return memoryProfile_; }
    void setMemoryProfile(memory_config::CacheProfile value) { memoryProfile_ = value; }
    int clearCacheEveryNSteps() const { return clearCacheEveryNSteps_; }
    void setClearCacheEveryNSteps(int value) { clearCacheEveryNSteps_ = value; }

    // The transformer of the variant for this quantization and the
    // autoencoder, both on disk (read at each call).
    bool hasRequiredModels() const;
    // Those of the two that are not on disk, transformer first.
    std::vector<model_registry::ModelComponent> missingModels() const;
    // Checks memory (a warning is only logged) and downloads what is missing.
    base::Result<void> loadModels(const model_downloader::Progress& progress = {});
    int estimatedMemoryGB() const;
    // Releases the text encoder, transformer and autoencoder; LoRA state stays.
    void clearAll();

    // Component loading; each does nothing when its component is loaded.
    base::Result<void> loadTextEncoder();
    void unloadTextEncoder();
    base::Result<void> loadTransformer();
    base::Result<void> loadVAE();
    bool isTransformerLoaded() const { return transformer_ != nullptr; }
    bool isVAELoaded() const { return vae_ != nullptr; }

    // LoRA adapters: loaded now, fused when the transformer loads (at once
    // when it is loaded already).
    base::Result<lora_config::LoRAInfo> loadLoRA(const lora_config::LoRAConfig& config);
    void unloadLoRA(const std::string& name);
    void unloadAllLoRAs();
    bool hasLoRA() const;
    std::optional<lora_config::SchedulerOverrides> activeSchedulerOverrides() const { return loraSchedulerOverrides_; }

    // The generation road.
    base::Result<Zedu2GenerationResult> generateWithResult(const Zedu2GenerationMode& mode,
                                                           const GenerationRequest& request);
    base::Result<RasterImage> generate(const Zedu2GenerationMode& mode, const GenerationRequest& request);
    // The public entry points: text-to-image, image-to-image with 1 to 6
    // reference pictures (8 on the klein variants), or encoded image files.
    base::Result<RasterImage> generateTextToImage(const GenerationRequest& request);
    base::Result<Zedu2GenerationResult> generateTextToImageWithResult(const GenerationRequest& request);
    base::Result<RasterImage> generateImageToImage(const std::vector<RasterImage>& images,
                                                   const GenerationRequest& request);
    base::Result<Zedu2GenerationResult> generateImageToImageWithResult(const std::vector<RasterImage>& images,
                                                                       const GenerationRequest& request);
    base::Result<RasterImage> generateImageToImage(const std::vector<std::vector<std::uint8_t>>& imageData,
                                                   const GenerationRequest& request);
    base::Result<Zedu2GenerationResult> generateImageToImageWithResult(
        const std::vector<std::vector<std::uint8_t>>& imageData, const GenerationRequest& request);
    // An encoded picture (PNG, JPEG, WebP, …) decoded to RGBA; none when it
    // cannot be read.
    static std::optional<RasterImage> cgImage(const std::vector<std::uint8_t>& data);

    const flow_match_euler_scheduler::FlowMatchEulerScheduler& scheduler() const { return scheduler_; }
    // The loaded components, for the callers that inspect them.
    zedu2_transformer::Zedu2Transformer2DModel* transformer() const { return transformer_.get(); }
    autoencoder_kl_zedu2::AutoencoderKLZedu2* vae() const { return vae_.get(); }

    // Reference pictures to normalised tokens [1, R, 128] and their ids
    // [R, 4], each within a megapixel at sides that are multiples of 32.
    struct ReferenceLatents {
        mx::array latents, positionIds;
    };
    base::Result<ReferenceLatents> encodeReferenceImages(const std::vector<RasterImage>& images);
    // A picture at the target size as planes [1, 3, th, tw] in [−1, 1];
    // resized pictures are composited over black.
    base::Result<mx::array> preprocessImageForVAE(const RasterImage& image, int targetHeight, int targetWidth) const;
    // Decoder output [1, 3, H, W] to an opaque picture; none (and a log
    // line) for another shape.
    static std::optional<RasterImage> postprocessVAEOutput(const mx::array& x);

private:
    struct Encoded {
        mx::array embeddings;
        std::string usedPrompt;
        bool wasUpsampled;
    };
    // Phase 1: the encoder loaded, the image files interpreted into the
    // prompt, the prompt rewritten (with the reference pictures for
    // image-to-image) and encoded, the encoder unloaded.
    base::Result<Encoded> encodePrompt(const Zedu2GenerationMode& mode, const GenerationRequest& request);
    // The prompt enriched with the vision-language descriptions of the files
    // (unchanged when there are none).
    base::Result<std::string> interpretImages(const GenerationRequest& request);
    // The prompt rewritten with the reference pictures, then encoded as it is.
    base::Result<Encoded> encodeWithImages(const std::string& prompt, const std::vector<RasterImage>& images);
    // The klein detour: Qwen3 unloaded, a temporary Mistral encoder loaded
    // for `work` and unloaded, Qwen3 reloaded. A failure leaves Qwen3 out.
    template <class T>
    base::Result<T> withTemporaryVisionLanguageEncoder(
        const std::string& loading,
        const std::function<base::Result<T>(zedu2_text_encoder::Zedu2TextEncoder&)>& work);
    // Denoising and decoding, with the transformer and autoencoder loaded.
    struct Denoising;
    base::Result<RasterImage> denoiseAndDecode(const Zedu2GenerationMode& mode, const GenerationRequest& request,
                                               int height, int width, const mx::array& embeddings,
                                               const memory_config::PhaseLimits& limits);
    // Noise, tokens, ids, reference tokens and the schedule.
    base::Result<Denoising> prepareDenoising(const Zedu2GenerationMode& mode, const GenerationRequest& request,
                                             int height, int width, const mx::array& embeddings);
    // One transformer call per step on the image tokens (and the reference
    // tokens of image-to-image).
    base::Result<void> runLoop(Denoising& d);
    // Reference keys and values taken at the first step and reused after.
    base::Result<void> runKVCachedLoop(Denoising& d);
    // The schedule's steps (from 1) as both loops take them: each timed from
    // its start, the latents kept in d after it, a missing transformer a cancel.
    using StepVelocity = std::function<base::Result<mx::array>(const mx::array& latents, int step)>;
    using StepDone = std::function<void(int step, std::chrono::steady_clock::time_point start)>;
    base::Result<void> runSteps(Denoising& d, const StepVelocity& velocity, const StepDone& done);
    base::Result<RasterImage> decodeTextToImage(const Denoising& d, const memory_config::PhaseLimits& limits);
    base::Result<RasterImage> decodeImageToImage(const Denoising& d);
    // The decoder's picture [1, 3, H, W] of a token sequence.
    mx::array decodeTokens(const Denoising& d, const mx::array& tokens) const;
    void clearCachePeriodically(int step) const;
    // The reference count limit of the variant and the pictures' checks.
    base::Result<void> checkReferenceImages(std::size_t count) const;
    bool isKlein() const { return model_ != Zedu2Model::dev; }
    // The folders on disk, or "modelNotLoaded" naming the download command.
    base::Result<std::filesystem::path> transformerFolder() const;
    base::Result<std::filesystem::path> vaeFolder() const;
    // Builds the networks whose folders are on disk (mapped, not evaluated)
    // and drops them: a folder that does not fit fails here; a missing one
    // is left to its loader.
    base::Result<void> checkModelFolders() const;

    Zedu2Model model_;
    quantization_config::Zedu2QuantizationConfig quantization_;
    memory_config::MemoryOptimizationConfig memoryOptimization_;
    std::unique_ptr<zedu2_text_encoder::Zedu2TextEncoder> textEncoder_;   // dev
    std::unique_ptr<klein_text_encoder::KleinTextEncoder> kleinEncoder_;  // the klein variants
    std::unique_ptr<zedu2_transformer::Zedu2Transformer2DModel> transformer_;
    std::unique_ptr<autoencoder_kl_zedu2::AutoencoderKLZedu2> vae_;
    flow_match_euler_scheduler::FlowMatchEulerScheduler scheduler_{1000, 1.0f};
    std::unique_ptr<model_downloader::Zedu2ModelDownloader> downloader_;
    std::unique_ptr<lora_adapter::LoRAManager> loraManager_;
    std::optional<lora_config::SchedulerOverrides> loraSchedulerOverrides_;
    bool isLoaded_ = false;
    memory_config::CacheProfile memoryProfile_ = memory_config::CacheProfile::automatic;
    int clearCacheEveryNSteps_ = 5;
};

}  // namespace zedu2_pipeline
