#pragma once
// Preparing LoRA training inputs from captioned pictures without the
// training command's dataset and caches: normalised autoencoder latents and
// caption embeddings in the trainer's cached-entry form (both encoders
// resident, from picture files, or one encoder at a time), caption functions
// over a resident or lazily loaded encoder, the transformer loaded for
// training, and the peak memory estimate of a run.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/raster_image.h"
#include "core/simple_lora_trainer.h"
#include "core/training_text_encoder.h"
#include "flux2/autoencoder_kl_zedu2.h"
#include "flux2/zedu2_config.h"
#include "flux2/zedu2_transformer.h"
#include "mx/array.h"

namespace lora_training_helper {

using autoencoder_kl_zedu2::AutoencoderKLZedu2;
using raster_image::RasterImage;
using simple_lora_trainer::CachedEmbeddingEntry;
using simple_lora_trainer::CachedLatentEntry;
using training_text_encoder::TrainingTextEncoder;
using zedu2_config::Zedu2Model;

// "Failed to load image: " + the file name.
base::Error failedToLoadImage(const std::string& fileName);
// "Failed to encode: " + the text.
base::Error failedToEncode(const std::string& text);
// "Invalid dimensions WxH. Must be at least 256x256."
base::Error invalidDimensions(std::int64_t width, std::int64_t height);

struct TrainingImage {
    std::string filename;
    RasterImage image;
    std::string caption;
};

struct PreparedData {
    std::vector<CachedLatentEntry> latents;  // one per picture, in order
    std::map<std::string, CachedEmbeddingEntry> embeddings;  // by composed caption
};

using CountProgress = std::function<void(int done, int total)>;
using PhaseProgress = std::function<void(const std::string& phase, int done, int total)>;
using VAELoader = std::function<base::Result<std::shared_ptr<AutoencoderKLZedu2>>()>;
using TextEncoderLoader = std::function<base::Result<std::shared_ptr<TrainingTextEncoder>>()>;
using DownloadProgress = std::function<void(double fraction, const std::string& message)>;
using CaptionEncoder = std::function<base::Result<mx::array>(const std::string& caption)>;

struct PixelSize {
    int width = 0;
    int height = 0;
    bool operator==(const PixelSize&) const = default;
};

// Scaled down to fit the maximum side when one is given, then each side the
// largest multiple of 16 not above it but at least 256.
PixelSize validTrainingSize(int width, int height, std::optional<int> maxResolution);
// The picture drawn at its valid training size over black; itself when it
// already has that size.
RasterImage resizeToValidDimensions(const RasterImage& image, std::optional<int> maxResolution = std::nullopt);
// [1, 3, H, W] float32 in [−1, 1] of the picture drawn over black.
mx::array imageToArray(const RasterImage& image);
// The posterior draw, normalised ((z − 0.1159) × 0.3611) and evaluated, [C, H/8, W/8].
mx::array encodeImageToLatent(const RasterImage& image, const AutoencoderKLZedu2& vae);
// "trigger, caption" for a non-empty trigger word, else the caption.
std::string composedCaption(const std::string& caption, const std::optional<std::string>& triggerWord);

// Both encoders resident, one picture and then its caption at a time; the
// text encoder is loaded first when it is not. Each distinct caption is
// encoded once.
base::Result<PreparedData> prepareTrainingData(const std::vector<TrainingImage>& images,
                                               const AutoencoderKLZedu2& vae, TrainingTextEncoder& textEncoder,
                                               const std::optional<std::string>& triggerWord = std::nullopt,
                                               std::optional<int> maxResolution = std::nullopt,
                                               const CountProgress& progress = {});
// The same from picture files with their captions; a file that cannot be
// decoded fails with failedToLoadImage naming it before anything is encoded.
base::Result<PreparedData> prepareTrainingData(
    const std::vector<std::pair<std::filesystem::path, std::string>>& files, const AutoencoderKLZedu2& vae,
    TrainingTextEncoder& textEncoder, const std::optional<std::string>& triggerWord = std::nullopt,
    std::optional<int> maxResolution = std::nullopt, const CountProgress& progress = {});
// Two phases, one model at a time: the autoencoder is loaded and every
// latent made, then the text encoder is loaded (ready: it is not asked to
// load), every caption encoded and the encoder unloaded.
base::Result<PreparedData> prepareTrainingDataMemoryOptimized(const std::vector<TrainingImage>& images,
                                                              const VAELoader& vaeLoader,
                                                              const TextEncoderLoader& textEncoderLoader,
                                                              const std::optional<std::string>& triggerWord = std::nullopt,
                                                              std::optional<int> maxResolution = std::nullopt,
                                                              const PhaseProgress& progress = {});

// Captions through the encoder, loading it first whenever it is not loaded.
CaptionEncoder createTextEncoderClosure(std::shared_ptr<TrainingTextEncoder> textEncoder);
// Captions through an encoder the loader makes on first use, and again
// whenever the one it made has been unloaded since.
CaptionEncoder createLazyTextEncoderClosure(TextEncoderLoader loader);

// The model's training transformer (dev, klein-4b-base or klein-9b-base)
// with the aggressive memory preset, built from the folder (model_folders),
// evaluated.
base::Result<std::shared_ptr<zedu2_transformer::Zedu2Transformer2DModel>> loadTransformerForTraining(
    Zedu2Model modelType, const std::filesystem::path& weightsPath);
// The same from the training checkpoint on disk, downloaded when missing.
base::Result<std::shared_ptr<zedu2_transformer::Zedu2Transformer2DModel>> loadTransformerForTraining(
    Zedu2Model modelType, const DownloadProgress& progress = {});

// Gigabytes: the model's base, the latents of n pictures of the size and
// 15 MiB of embeddings per picture.
float estimateMemoryGB(Zedu2Model modelType, int imageCount, PixelSize averageImageSize);

// Log switches: verbose lines on; back to the normal mode (warnings and errors).
void enableDebugMode();
void disableDebugMode();

}  // namespace lora_training_helper
