#pragma once
// Training pictures encoded once into normalised autoencoder latents and
// kept in two tiers: one safetensors file per picture and training size in
// the cache folder ("<stem>_<W>x<H>_latent.safetensors", one tensor
// "latent" [32, H/8, W/8]), and an optional in-memory map keyed
// "<file name>_<W>x<H>". Control pictures of image-to-image runs are
// stretched to their target's size and kept in ".control_latent_cache"
// beside the cache folder. Size-less files "<stem>_latent.safetensors"
// are read as a fallback for any size.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "core/lora_training_config.h"
#include "core/training_dataset.h"
#include "flux2/autoencoder_kl_zedu2.h"
#include "mx/array.h"

namespace latent_cache {

// Pictures [N, 3, H, W] in −1…1 to latents [N, 32, H/8, W/8].
using PictureEncoder = std::function<mx::array(const mx::array& images)>;

// The autoencoder's posterior draw (a new random draw on every call).
PictureEncoder posteriorDraw(const autoencoder_kl_zedu2::AutoencoderKLZedu2& vae);

struct CacheStatistics {
    std::int64_t memoryCacheCount = 0;
    std::int64_t diskCacheCount = 0;  // safetensors files in the cache folder
    float diskCacheSizeMB = 0;        // their bytes / 1,048,576

    // "Latent Cache Statistics:", the memory line and the disk line.
    std::string summary() const;
};

// Fed (done, total) as pictures are encoded or found.
using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total)>;

// Misses are none, not errors; a cache file that does not read whole is a
// miss too, and is encoded again. Files are written under a temporary name
// and renamed. getLatents without an encoder fails with latentNotCached
// ("Latent not cached for: " and the file name). Writer and file-system
// errors pass through.
class LatentCache {
public:
    // The folder is created when missing (a failure shows later as misses
    // and write errors); without one it is ".latent_cache" in the dataset.
    LatentCache(const lora_training_config::LoRATrainingConfig& config,
                std::optional<std::filesystem::path> cacheDirectory, bool useMemoryCache);

    const std::filesystem::path& cacheDirectory() const { return cacheDirectory_; }
    const lora_training_config::LoRATrainingConfig& config() const { return config_; }
    bool useMemoryCache() const { return useMemoryCache_; }

    // The bare file name in memory, or its size-less file on disk.
    bool isCached(const std::string& filename) const;
    // At imageSize × imageSize.
    base::Result<std::optional<mx::array>> getLatent(const std::string& filename);
    base::Result<std::optional<mx::array>> getLatent(const std::string& filename, std::int64_t width,
                                                     std::int64_t height);
    base::Result<void> saveLatent(const mx::array& latent, const std::string& filename);
    base::Result<void> saveLatent(const mx::array& latent, const std::string& filename, std::int64_t width,
                                  std::int64_t height);
    // Empties the memory tier and removes the folder's safetensors files.
    base::Result<void> clearCache();
    void clearMemoryCache();

    // Encodes the dataset's pictures that have no latent yet, up to four of
    // one size per encoder call; returns how many latents are available.
    base::Result<std::int64_t> preEncodeDataset(const training_dataset::TrainingDataset& dataset,
                                                const PictureEncoder& encoder, const ProgressCallback& progress);
    // The batch's latents [B, 32, H/8, W/8] at its size; misses are encoded
    // and saved when an encoder is given.
    base::Result<mx::array> getLatents(const training_dataset::TrainingBatch& batch, const PictureEncoder& encoder);
    // The control latent of every target whose stem names a picture in the
    // control folder, keyed by the target's file name.
    base::Result<std::map<std::string, mx::array>> preEncodeControlImages(
        const std::filesystem::path& controlPath, const training_dataset::TrainingDataset& targetDataset,
        const PictureEncoder& encoder, const ProgressCallback& progress);

    CacheStatistics getStatistics() const;

private:
    std::filesystem::path sizedFile(const std::string& filename, std::int64_t width, std::int64_t height) const;
    std::filesystem::path cacheFilePath(const std::string& filename) const;
    std::set<std::string> loadCachedFilenameSet() const;
    std::filesystem::path controlCacheDirectory() const;

    std::filesystem::path cacheDirectory_;
    lora_training_config::LoRATrainingConfig config_;
    std::map<std::string, mx::array> memoryCache_;
    bool useMemoryCache_;
};

}  // namespace latent_cache
