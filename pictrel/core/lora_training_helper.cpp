/*
 * Turns images and captions into the latents and text embeddings that training reads, and loads
 * the transformer to be trained. Images are resized, encoded by the autoencoder and normalised,
 * while captions are joined with the trigger word and encoded once per distinct text. The
 * preparation can run with both encoders at hand, or in two phases that release the autoencoder
 * before the text encoder is loaded. Because arrays are computed lazily, results and weights are
 * evaluated explicitly before memory is given back. Two closures encode further captions on
 * demand, and failures are passed to the caller as error results.
 */
#include "core/lora_training_helper.h"

#include <algorithm>
#include <cmath>

#include "core/memory_config.h"
#include "core/model_downloader.h"
#include "core/model_registry.h"
#include "core/model_folders.h"
#include "flux2/zedu2_debug.h"
#include "image/image_decoding.h"
#include "image/image_resize.h"
#include "mx/memory.h"
#include "mx/nn.h"
#include "mx/ops.h"

namespace lora_training_helper {
namespace {

using zedu2_debug::Zedu2Debug;

// The shift is subtracted first and the scale multiplied afterwards, so undoing it means dividing
// by the scale and then adding the shift.
constexpr float kLatentShift = 0.1159f;
constexpr float kLatentScale = 0.3611f;

// Rounds down to a multiple of 16 and then applies the minimum: 1000 becomes 992, while 100
// becomes 96 and is raised to 256. The minimum is itself a multiple of 16, so the result stays
// aligned.
int validSide(int side) { return std::max(256, side / 16 * 16); }

// Array operations are lazy, so freshly loaded weights may still be pending work. Evaluating them
// together here puts that cost at a known point instead of inside the first encoding or training
// step.
void evaluateParameters(const mx::nn::Module& module) {
    std::vector<mx::array> arrays;
    for (auto& [path, value] : mx::nn::flatten(module.parameters())) arrays.push_back(value);
    mx::eval(arrays);
}

CachedLatentEntry latentEntry(const TrainingImage& item, const AutoencoderKLZedu2& vae,
                              std::optional<int> maxResolution) {
    const RasterImage sized = resizeToValidDimensions(item.image, maxResolution);
    mx::array latent = encodeImageToLatent(sized, vae);
    // The batch axis is already gone, so axis 1 is the height and axis 2 the width, at 8 pixels
    // per latent cell. The entry thus records the size after resizing, not that of the source
    // image: a latent 64 cells wide gives 512.
    return {item.filename, latent, static_cast<int>(latent.shape(2)) * 8, static_cast<int>(latent.shape(1)) * 8,
            std::nullopt};
}

}  // namespace

base::Error failedToLoadImage(const std::string& fileName) {
    return {"failedToLoadImage", "Failed to load image: " + fileName};
}

base::Error failedToEncode(const std::string& text) { return {"failedToEncode", "Failed to encode: " + text}; }

base::Error invalidDimensions(std::int64_t width, std::int64_t height) {
    return {"invalidDimensions", "Invalid dimensions " + std::to_string(width) + "x" + std::to_string(height) +
                                     ". Must be at least 256x256."};
}

// Shrinks to the limit first and aligns each side afterwards. With a limit of 1024, 2048x1000 is
// scaled by 0.5 to 1024x500 and aligned to 1024x496. The sides are rounded separately, so the
// aspect ratio can shift slightly. The limit never enlarges an image, but the 256 minimum can, and
// it also wins over a smaller limit.
PixelSize validTrainingSize(int width, int height, std::optional<int> maxResolution) {
    if (maxResolution && (width > *maxResolution || height > *maxResolution)) {
        const double scale = std::min(static_cast<double>(*maxResolution) / height,
                                      static_cast<double>(*maxResolution) / width);
        width = static_cast<int>(scale * width);
        height = static_cast<int>(scale * height);
    }
    return {validSide(width), validSide(height)};
}

RasterImage resizeToValidDimensions(const RasterImage& image, std::optional<int> maxResolution) {
    const PixelSize size = validTrainingSize(image.width, image.height, maxResolution);
    // An image that already has a valid size is returned with its pixels untouched, which avoids a
    // needless resampling.
    if (size.width == image.width && size.height == image.height) return image;
    return image_resize::resizeOverBlack(image, size.width, size.height);
}

// Gives a batch of one in the order batch, channel, height, width, with values from -1 to 1. Alpha
// is folded into the colours and then dropped, so a fully transparent pixel becomes black, -1 in
// each channel.
mx::array imageToArray(const RasterImage& image) {
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    std::vector<float> values(pixels * 3);
    for (std::size_t p = 0; p < pixels; ++p) {
        const unsigned alpha = image.rgba[p * 4 + 3];
        for (std::size_t c = 0; c < 3; ++c) {
            // Premultiplied, as a drawing into a zero-filled bitmap leaves it.
            const unsigned byte = (image.rgba[p * 4 + c] * alpha + 127) / 255;
            values[p * 3 + c] = static_cast<float>(byte) / 127.5f - 1.0f;
        }
    }
    const mx::array hwc(values.data(), {image.height, image.width, 3}, mx::float32);
    return mx::expand_dims(mx::transpose(hwc, {2, 0, 1}), 0);
}

mx::array encodeImageToLatent(const RasterImage& image, const AutoencoderKLZedu2& vae) {
    const mx::array z = vae.encode(imageToArray(image), true);
    mx::array normalised = mx::multiply(mx::subtract(z, mx::array(kLatentShift)), mx::array(kLatentScale));
    // Evaluated before returning so that the latent no longer depends on pending work that refers
    // to the autoencoder. Without this, releasing the autoencoder after the latent phase would not
    // free its weights.
    mx::eval(normalised);
    return mx::squeeze(normalised, 0);
}

// The result is also the key of the embeddings map, so a lookup has to compose its caption the
// same way. Trigger "sks" and caption "a dog" give "sks, a dog"; an empty trigger counts as none.
std::string composedCaption(const std::string& caption, const std::optional<std::string>& triggerWord) {
    if (triggerWord && !triggerWord->empty()) return *triggerWord + ", " + caption;
    return caption;
}

base::Result<PreparedData> prepareTrainingData(const std::vector<TrainingImage>& images,
                                               const AutoencoderKLZedu2& vae, TrainingTextEncoder& textEncoder,
                                               const std::optional<std::string>& triggerWord,
                                               std::optional<int> maxResolution, const CountProgress& progress) {
    PreparedData data;
    const int n = static_cast<int>(images.size());
    // Counts from 1 so that progress and the cache interval below refer to finished images.
    for (int i = 1; i <= n; ++i) {
        const TrainingImage& item = images[i - 1];
        data.latents.push_back(latentEntry(item, vae, maxResolution));
        const std::string caption = composedCaption(item.caption, triggerWord);
        // Images with the same composed caption share one embedding, while latents keep one entry
        // per image in input order. The text encoder is loaded only when a caption needs it, and
        // this function leaves it loaded.
        if (!data.embeddings.contains(caption)) {
            if (!textEncoder.isLoaded()) {
                if (auto loaded = textEncoder.load(); !loaded) return std::unexpected(loaded.error());
            }
            auto embedding = textEncoder.encodeForTraining(caption);
            if (!embedding) return std::unexpected(embedding.error());
            data.embeddings.emplace(caption, CachedEmbeddingEntry{caption, *embedding});
        }
        if (progress) progress(i, n);
        if (i % 10 == 0) mx::clear_cache();
    }
    return data;
}

base::Result<PreparedData> prepareTrainingData(const std::vector<std::pair<std::filesystem::path, std::string>>& files,
                                               const AutoencoderKLZedu2& vae, TrainingTextEncoder& textEncoder,
                                               const std::optional<std::string>& triggerWord,
                                               std::optional<int> maxResolution, const CountProgress& progress) {
    // All files are decoded before the first one is encoded, so an unreadable file fails early, at
    // the cost of holding every bitmap in memory at once. The decoder's own error is replaced by
    // one naming the file.
    std::vector<TrainingImage> images;
    for (const auto& [file, caption] : files) {
        auto decoded = image_decoding::decodeImageFile(file);
        if (!decoded) return std::unexpected(failedToLoadImage(file.filename().string()));
        images.push_back({file.filename().string(), {decoded->width, decoded->height, std::move(decoded->rgba)},
                          caption});
    }
    return prepareTrainingData(images, vae, textEncoder, triggerWord, maxResolution, progress);
}

base::Result<PreparedData> prepareTrainingDataMemoryOptimized(const std::vector<TrainingImage>& images,
                                                              const VAELoader& vaeLoader,
                                                              const TextEncoderLoader& textEncoderLoader,
                                                              const std::optional<std::string>& triggerWord,
                                                              std::optional<int> maxResolution,
                                                              const PhaseProgress& progress) {
    const auto report = [&](const std::string& phase, int done, int total) {
        if (progress) progress(phase, done, total);
    };
    const int n = static_cast<int>(images.size());
    PreparedData data;

    report("Loading VAE...", 0, n);
    auto vae = vaeLoader();
    if (!vae) return std::unexpected(vae.error());
    // Weights are evaluated before the first image, so loading is finished before the encoding
    // phase reports progress.
    evaluateParameters(**vae);
    report("Encoding latents", 0, n);
    for (int k = 1; k <= n; ++k) {
        data.latents.push_back(latentEntry(images[k - 1], **vae, maxResolution));
        report("Encoding latents", k, n);
        if (k % 5 == 0) mx::clear_cache();
    }
    // The reference has to be dropped before the cache is cleared, since clearing returns only
    // buffers that are no longer in use. The weights are freed only if the loader kept no
    // reference of its own.
    vae->reset();
    mx::clear_cache();
    Zedu2Debug::info("[LoRATrainingHelper] VAE phase complete, memory released");

    report("Loading text encoder...", 0, n);
    auto encoder = textEncoderLoader();
    if (!encoder) return std::unexpected(encoder.error());
    // Distinct captions are gathered first, in order of first appearance, so that progress has a
    // correct total. Three images of which two share a caption report 3 latents but 2 embeddings.
    std::vector<std::string> captions;
    for (const TrainingImage& item : images) {
        const std::string caption = composedCaption(item.caption, triggerWord);
        if (std::find(captions.begin(), captions.end(), caption) == captions.end()) captions.push_back(caption);
    }
    const int distinct = static_cast<int>(captions.size());
    report("Encoding embeddings", 0, distinct);
    for (int j = 1; j <= distinct; ++j) {
        const std::string& caption = captions[j - 1];
        auto embedding = (*encoder)->encodeForTraining(caption);
        if (!embedding) return std::unexpected(embedding.error());
        data.embeddings.emplace(caption, CachedEmbeddingEntry{caption, *embedding});
        report("Encoding embeddings", j, distinct);
        if (j % 3 == 0) mx::clear_cache();
    }
    (*encoder)->unload();
    mx::clear_cache();
    Zedu2Debug::info("[LoRATrainingHelper] Text encoder phase complete, memory released");
    report("Ready", n, n);
    return data;
}

// The closure shares ownership, so the encoder lives at least as long as the closure. The loaded
// state is tested on each call, so an encoder unloaded in between is loaded again.
CaptionEncoder createTextEncoderClosure(std::shared_ptr<TrainingTextEncoder> textEncoder) {
    return [textEncoder](const std::string& caption) -> base::Result<mx::array> {
        if (!textEncoder->isLoaded()) {
            if (auto loaded = textEncoder->load(); !loaded) return std::unexpected(loaded.error());
        }
        return textEncoder->encodeForTraining(caption);
    };
}

CaptionEncoder createLazyTextEncoderClosure(TextEncoderLoader loader) {
    // The extra level of sharing lets copies of the closure use one slot, so an encoder loaded
    // through one copy serves the others. It also allows the assignment below, as captures of a
    // non-mutable lambda are const.
    auto cached = std::make_shared<std::shared_ptr<TrainingTextEncoder>>();
    return [cached, loader = std::move(loader)](const std::string& caption) -> base::Result<mx::array> {
        // An encoder that was unloaded since the last call is not revived: the loader runs again
        // and its result replaces the old one. If the loader fails, the slot keeps what it had and
        // the next call tries again.
        if (*cached && (*cached)->isLoaded()) return (*cached)->encodeForTraining(caption);
        Zedu2Debug::info("[LazyTextEncoderCache] Loading text encoder for DOP...");
        auto encoder = loader();
        if (!encoder) return std::unexpected(encoder.error());
        *cached = *encoder;
        if (!(*cached)->isLoaded()) {
            if (auto loaded = (*cached)->load(); !loaded) return std::unexpected(loaded.error());
        }
        return (*cached)->encodeForTraining(caption);
    };
}

base::Result<std::shared_ptr<zedu2_transformer::Zedu2Transformer2DModel>> loadTransformerForTraining(
    Zedu2Model modelType, const std::filesystem::path& weightsPath) {
    // The requested model is mapped to its training variant here, so callers pass the model they
    // have and need not map it first.
    const Zedu2Model training = modelType.trainingVariant();
    Zedu2Debug::info("[LoRATrainingHelper] Loading transformer with aggressive memory optimization");
    auto built = model_folders::build({weightsPath, std::nullopt}, training,
                                      memory_config::MemoryOptimizationConfig::aggressive);
    if (!built) return std::unexpected(built.error());
    std::shared_ptr<zedu2_transformer::Zedu2Transformer2DModel> model = std::move(built->transformer);
    // Evaluate first, clear second: buffers used only while loading become free once the weights
    // are computed, and clearing the cache then gives them back.
    evaluateParameters(*model);
    mx::clear_cache();
    Zedu2Debug::info("[LoRATrainingHelper] Transformer loaded: " + std::string(training.displayName()));
    return model;
}

base::Result<std::shared_ptr<zedu2_transformer::Zedu2Transformer2DModel>> loadTransformerForTraining(
    Zedu2Model modelType, const DownloadProgress& progress) {
    const auto variant = model_registry::TransformerVariant::trainingVariant(modelType);
    const auto component = model_registry::ModelComponent::transformer(*variant);
    // A copy already on disk is preferred; the download, and with it any progress report, happens
    // only when none is found.
    std::optional<std::filesystem::path> folder = model_downloader::Zedu2ModelDownloader::findModelPath(component);
    if (!folder) {
        Zedu2Debug::info("[LoRATrainingHelper] Downloading transformer...");
        auto downloaded = model_downloader::Zedu2ModelDownloader().download(component, progress);
        if (!downloaded) return std::unexpected(downloaded.error());
        folder = *downloaded;
    }
    return loadTransformerForTraining(modelType, *folder);
}

// Covers the base model and the cached training data. Latents of 1024x1024 take 128 * 128 * 32 * 4
// bytes, or 2 MiB, per image, and embeddings 15 MiB per image, even where captions repeat. For
// klein4B, 512 such images give 25 + 1 + 7.5 = 33.5.
float estimateMemoryGB(Zedu2Model modelType, int imageCount, PixelSize averageImageSize) {
    const zedu2_config::ModelFamily family = zedu2_config::modelFamily(modelType);
    const float base = family == zedu2_config::ModelFamily::dev ? 60.0f
                       : family == zedu2_config::ModelFamily::klein4B ? 25.0f
                                                                      : 50.0f;
    const float n = static_cast<float>(imageCount);
    const float perGiB = 1.0f / 1073741824.0f;
    const float latents = static_cast<float>(averageImageSize.width) / 8.0f *
                          (static_cast<float>(averageImageSize.height) / 8.0f * 32.0f) * 4.0f * n * perGiB;
    const float embeddings = n * 15728640.0f * perGiB;
    return embeddings + (latents + base);
}

void enableDebugMode() { Zedu2Debug::enableDebugMode(); }

void disableDebugMode() { Zedu2Debug::setNormalMode(); }

}  // namespace lora_training_helper
