/*
 * Encodes training pictures into latents once and keeps them in safetensors files, with an
 * optional copy in memory. Pre-encoding walks the dataset, skips pictures whose files still load,
 * and encodes the rest in batches of equal size. Batches for training then look in memory, next on
 * disk, and last call the encoder if one was given. Control pictures take the same path through
 * the encoder but have a folder of their own and bypass the memory map. Files are written through
 * a replacing write, and one that cannot be read counts as missing.
 */
#include "core/latent_cache.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "core/cache_files.h"
#include "core/image_array.h"
#include "core/replacing_write.h"
#include "flux2/latent_utils.h"
#include "flux2/zedu2_debug.h"
#include "image/image_decoding.h"
#include "image/image_resize.h"
#include "mx/io.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "platform/folder_listing.h"

namespace latent_cache {
namespace {

using zedu2_debug::Zedu2Debug;

// Upper bound on the pictures sent through the encoder at once during pre-encoding; it limits peak
// memory.
constexpr std::size_t kEncodeBatch = 4;

// The error code overload does not throw for a failed lookup; such a path counts as absent.
bool fileExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// The file name without its last extension.
std::string stemOf(const std::string& filename) { return std::filesystem::path(filename).replace_extension().string(); }

std::string sizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Keeps the extension, unlike the names on disk: "cat.png" at 512 by 768 gives "cat.png_512x768".
std::string memoryKey(const std::string& filename, std::int64_t width, std::int64_t height) {
    return filename + "_" + sizeText(width, height);
}

// The "latent" tensor of a file, none when the file holds no such tensor.
base::Result<std::optional<mx::array>> readLatentFile(const std::filesystem::path& file) {
    auto contents = mx::load_safetensors(file.string());
    if (!contents) return std::unexpected(contents.error());
    const mx::array* latent = contents->find("latent");
    if (latent == nullptr) return std::nullopt;
    return *latent;
}

// Written under a temporary name and renamed, so a broken run never leaves
// a torn file under the cache's name.
base::Result<void> writeLatentFile(const std::filesystem::path& file, const mx::array& latent) {
    return replacing_write::writeReplacing(
        file, [&](const std::string& partial) { return mx::save_safetensors(partial, {{"latent", latent}}); });
}

// The latent of a cache file a run may use: one that reads whole and holds
// "latent". Anything else (a file torn by an earlier version, or damaged)
// counts as missing, so it is encoded again.
std::optional<mx::array> usableLatent(const std::filesystem::path& file) {
    if (!fileExists(file)) return std::nullopt;
    auto latent = readLatentFile(file);
    if (latent && *latent) return **latent;
    Zedu2Debug::info("[LatentCache] " + file.filename().string() + " is unreadable or holds no latent; encoding it again");
    return std::nullopt;
}

// Pictures [H, W, 3] in 0…1 of one size → normalised latents [N, 32, H/8, W/8].
mx::array encodePictures(const std::vector<mx::array>& pictures, const PictureEncoder& encoder) {
    // Stacking needs equal shapes, which is why pre-encoding groups pictures by size first.
    const mx::array batch = mx::stack(pictures, 0);
    // Maps 0…1 to -1…1: 0 becomes -1, 0.5 becomes 0 and 1 stays 1.
    const mx::array centred = mx::subtract(mx::multiply(batch, mx::array(2.0f)), mx::array(1.0f));
    // The encoder takes channels first, so [N, H, W, 3] is reordered to [N, 3, H, W].
    const mx::array latents = encoder(mx::transpose(centred, {0, 3, 1, 2}));
    return latent_utils::normalizeZedu2Latents(latents);
}

// Member i of an evaluated batch, as an array of its own.
mx::array member(const mx::array& batch, int i) {
    // Selects one entry on the first axis and the full range on the others. For i = 2 in a batch
    // of [4, 32, 64, 64] it slices {2, 0, 0, 0} to {3, 32, 64, 64} and squeezes that to [32, 64,
    // 64].
    mx::Shape start(batch.ndim(), 0), stop = batch.shape();
    start[0] = i;
    stop[0] = i + 1;
    mx::array one = mx::contiguous(mx::squeeze(mx::slice(batch, start, stop), 0));
    // Evaluated here so that the caller holds a finished array and not a pending slice of the
    // batch.
    one.eval();
    return one;
}

void report(const ProgressCallback& progress, std::int64_t done, std::int64_t total) {
    if (progress) progress(done, total);
}

// A sample still to be encoded, with its place in the dataset walk, because grouping by size
// changes the order and progress reports use the original place.
struct PendingSample {
    std::int64_t position;
    training_dataset::TrainingSample sample;
};

// Samples of one exact size; width and height also name the files their latents are saved under.
struct SizeGroup {
    std::string key;
    std::int64_t width, height;
    std::vector<PendingSample> members;
};

}  // namespace

// The returned function holds a reference to the model, so the model must outlive every use of the
// encoder.
PictureEncoder posteriorDraw(const autoencoder_kl_zedu2::AutoencoderKLZedu2& vae) {
    return [&vae](const mx::array& images) { return vae.encode(images, true); };
}

std::string CacheStatistics::summary() const {
    char size[64];
    std::snprintf(size, sizeof size, "%.1f", static_cast<double>(diskCacheSizeMB));
    return "Latent Cache Statistics:\n  Memory cache: " + std::to_string(memoryCacheCount) +
           " entries\n  Disk cache: " + std::to_string(diskCacheCount) + " files (" + size + " MB)";
}

LatentCache::LatentCache(const lora_training_config::LoRATrainingConfig& config,
                         std::optional<std::filesystem::path> cacheDirectory, bool useMemoryCache)
    : cacheDirectory_(cacheDirectory ? *cacheDirectory : config.datasetPath / ".latent_cache"),
      config_(config),
      useMemoryCache_(useMemoryCache) {
    // A failure to create the folder is not reported here, since a constructor has no result to
    // carry it.
    std::error_code ignored;
    std::filesystem::create_directories(cacheDirectory_, ignored);
}

std::filesystem::path LatentCache::sizedFile(const std::string& filename, std::int64_t width,
                                             std::int64_t height) const {
    return cacheDirectory_ / (stemOf(filename) + "_" + sizeText(width, height) + "_latent.safetensors");
}

std::filesystem::path LatentCache::cacheFilePath(const std::string& filename) const {
    return cacheDirectory_ / (stemOf(filename) + "_latent.safetensors");
}

// A sibling of the latent folder, so clearing the latent cache leaves control latents alone.
std::filesystem::path LatentCache::controlCacheDirectory() const {
    // A path with a trailing slash has no file name, and its parent is the same folder without the
    // slash. Without this step "/data/.latent_cache/" would put the control folder inside the
    // latent cache instead of beside it in "/data".
    const std::filesystem::path folder = cacheDirectory_.has_filename() ? cacheDirectory_ : cacheDirectory_.parent_path();
    return folder.parent_path() / ".control_latent_cache";
}

bool LatentCache::isCached(const std::string& filename) const {
    if (useMemoryCache_ && memoryCache_.contains(filename)) return true;
    return fileExists(cacheFilePath(filename));
}

base::Result<std::optional<mx::array>> LatentCache::getLatent(const std::string& filename) {
    return getLatent(filename, config_.imageSize, config_.imageSize);
}

// Looks in memory, then for the file named with the size, then for the one without. Unreadable
// files come back from usableLatent as missing, so a damaged cache leads to encoding again and not
// to an error.
base::Result<std::optional<mx::array>> LatentCache::getLatent(const std::string& filename, std::int64_t width,
                                                              std::int64_t height) {
    const std::string key = memoryKey(filename, width, height);
    if (useMemoryCache_) {
        if (const auto it = memoryCache_.find(key); it != memoryCache_.end()) return it->second;
    }
    for (const std::filesystem::path& file : {sizedFile(filename, width, height), cacheFilePath(filename)}) {
        auto latent = usableLatent(file);
        if (!latent) continue;
        // Stored under the sized key whichever file supplied it, so the next request for this size
        // needs no disk access.
        if (useMemoryCache_) memoryCache_.insert_or_assign(key, *latent);
        return latent;
    }
    return std::nullopt;
}

base::Result<void> LatentCache::saveLatent(const mx::array& latent, const std::string& filename) {
    return saveLatent(latent, filename, config_.imageSize, config_.imageSize);
}

// New files get the sized name, which getLatent tries first. The memory entry is set before the
// write, so a returned error concerns the disk only.
base::Result<void> LatentCache::saveLatent(const mx::array& latent, const std::string& filename, std::int64_t width,
                                           std::int64_t height) {
    if (useMemoryCache_) memoryCache_.insert_or_assign(memoryKey(filename, width, height), latent);
    return writeLatentFile(sizedFile(filename, width, height), latent);
}

base::Result<void> LatentCache::clearCache() {
    // Memory goes first, so its entries are gone even if removing the files fails.
    memoryCache_.clear();
    if (auto removed = cache_files::removeSafetensorsFiles(cacheDirectory_); !removed) return removed;
    Zedu2Debug::info("[LatentCache] Cleared all cached latents");
    return {};
}

void LatentCache::clearMemoryCache() {
    memoryCache_.clear();
    Zedu2Debug::info("[LatentCache] Cleared memory cache");
}

std::set<std::string> LatentCache::loadCachedFilenameSet() const {
    std::set<std::string> stems;
    for (const std::string& name : folder_listing::entryNames(cacheDirectory_)) {
        if (!cache_files::isSafetensorsName(name)) continue;
        const std::string base = std::filesystem::path(name).stem().string();
        // Cuts the seven characters of "_latent": "cat_latent.safetensors" gives "cat". Files with
        // a size in their name give "cat_512x512", so a plain stem is found only for files without
        // one.
        if (base.ends_with("_latent")) stems.insert(base.substr(0, base.size() - 7));
    }
    return stems;
}

// Runs in two passes: the first sorts samples into cached and pending, the second encodes the
// pending ones by size. A later run picks up after a failure, because latents already saved are
// found in the first pass. The returned count includes those that were cached before.
base::Result<std::int64_t> LatentCache::preEncodeDataset(const training_dataset::TrainingDataset& dataset,
                                                         const PictureEncoder& encoder,
                                                         const ProgressCallback& progress) {
    const std::int64_t total = dataset.count();
    Zedu2Debug::info("[LatentCache] Pre-encoding " + std::to_string(total) + " images...");
    // Listed once up front, so a picture without an unsized file costs no second lookup on disk.
    const std::set<std::string> cachedStems = loadCachedFilenameSet();

    std::int64_t cached = 0;
    std::vector<SizeGroup> groups;
    auto walk = dataset.makeIterator();
    for (std::int64_t position = 0; auto sample = walk.next(); ++position) {
        const std::int64_t width = sample->originalSize.width, height = sample->originalSize.height;
        // The file is actually read, not just looked for, so a damaged one is encoded again now
        // and not found out during training.
        if (usableLatent(sizedFile(sample->filename, width, height)) ||
            (cachedStems.contains(stemOf(sample->filename)) && usableLatent(cacheFilePath(sample->filename)))) {
            ++cached;
            // Cached pictures report during the walk and encoded ones later with their own place,
            // so the numbers need not rise steadily: if only the first of three is pending, the
            // reports are 2, 3, 1.
            report(progress, position + 1, total);
            continue;
        }
        const std::string key = sizeText(width, height);
        // Groups keep the order in which their sizes first appear. The search is linear in the
        // number of distinct sizes.
        auto group = std::find_if(groups.begin(), groups.end(), [&](const SizeGroup& g) { return g.key == key; });
        // Uses the iterator that insert returns, since growing the vector invalidates the old one.
        if (group == groups.end()) group = groups.insert(groups.end(), SizeGroup{key, width, height, {}});
        // The whole sample moves into the group, so pending pictures are held until the function
        // returns.
        group->members.push_back({position, std::move(*sample)});
    }
    std::int64_t pending = 0;
    for (const SizeGroup& group : groups) pending += static_cast<std::int64_t>(group.members.size());
    Zedu2Debug::info("[LatentCache] Found " + std::to_string(cached) + " already cached, " + std::to_string(pending) +
                     " to encode");
    Zedu2Debug::info("[LatentCache] Grouped into " + std::to_string(groups.size()) + " resolution buckets");

    for (const SizeGroup& group : groups) {
        Zedu2Debug::info("[LatentCache] Encoding " + std::to_string(group.members.size()) + " images at resolution " +
                         group.key);
        for (std::size_t start = 0; start < group.members.size(); start += kEncodeBatch) {
            // Ten pictures give batches of 4, 4 and 2; the last may be short.
            const std::size_t end = std::min(start + kEncodeBatch, group.members.size());
            std::vector<mx::array> pictures;
            for (std::size_t i = start; i < end; ++i) pictures.push_back(group.members[i].sample.image);
            mx::array latents = encodePictures(pictures, encoder);
            // Arrays are lazy, so the batch is computed once here before it is cut into members
            // and saved.
            latents.eval();
            for (std::size_t i = start; i < end; ++i) {
                auto saved = saveLatent(member(latents, static_cast<int>(i - start)), group.members[i].sample.filename,
                                        group.width, group.height);
                // The first failed write ends the run; files saved earlier stay.
                if (!saved) return std::unexpected(saved.error());
            }
            // Reported only after the whole batch is saved, so progress never counts a latent that
            // failed to reach the disk.
            for (std::size_t i = start; i < end; ++i) report(progress, group.members[i].position + 1, total);
            // Gives buffers kept for reuse back between batches; sizes change from group to group,
            // and old buffers would otherwise pile up.
            mx::clear_cache();
        }
    }
    Zedu2Debug::info("[LatentCache] Pre-encoded " + std::to_string(cached + pending) + " latents (batched " +
                     std::to_string(pending) + " new)");
    return cached + pending;
}

// Returns the latents in the order of the batch's file names, whatever mix of cached and new they
// are. Missing ones are encoded singly and saved, so the next request finds them.
base::Result<mx::array> LatentCache::getLatents(const training_dataset::TrainingBatch& batch,
                                                const PictureEncoder& encoder) {
    // A batch without a resolution is taken as square at the configured image size; these values
    // choose the cache entry and do not resize the images.
    const std::int64_t width = batch.resolution ? batch.resolution->width : config_.imageSize;
    const std::int64_t height = batch.resolution ? batch.resolution->height : config_.imageSize;
    std::vector<mx::array> latents;
    for (std::size_t i = 0; i < batch.filenames.size(); ++i) {
        const std::string& filename = batch.filenames[i];
        auto latent = getLatent(filename, width, height);
        if (!latent) return std::unexpected(latent.error());
        if (!*latent) {
            // An empty encoder means cached latents only, and a miss is then an error.
            if (!encoder) return base::fail("latentNotCached", "Latent not cached for: " + filename);
            mx::array encoded = member(encodePictures({member(batch.images, static_cast<int>(i))}, encoder), 0);
            if (auto saved = saveLatent(encoded, filename, width, height); !saved) return std::unexpected(saved.error());
            *latent = encoded;
        }
        latents.push_back(**latent);
    }
    mx::array stacked = mx::stack(latents, 0);
    stacked.eval();
    return stacked;
}

// Pairs control pictures with targets by file stem, so "cat.png" serves the target "cat.jpg". The
// result is keyed by the target's full file name; targets without a partner or with an undecodable
// one are left out.
base::Result<std::map<std::string, mx::array>> LatentCache::preEncodeControlImages(
    const std::filesystem::path& controlPath, const training_dataset::TrainingDataset& targetDataset,
    const PictureEncoder& encoder, const ProgressCallback& progress) {
    const std::filesystem::path controlCache = controlCacheDirectory();
    std::error_code created;
    std::filesystem::create_directories(controlCache, created);
    // Unlike the constructor, this reports the failure at once, before time is spent encoding.
    if (created) return base::fail("fileSystemError", "Cannot create " + controlCache.string() + ": " + created.message());

    // A control folder that cannot be listed gives an empty map, not an error.
    auto names = folder_listing::listEntryNames(controlPath);
    if (!names) {
        Zedu2Debug::info("[LatentCache] No files found in control path: " + controlPath.string());
        return std::map<std::string, mx::array>{};
    }
    std::map<std::string, std::filesystem::path> controls;
    for (const std::string& name : *names)
        if (caption_parser::hasImageExtension(name)) controls[std::filesystem::path(name).stem().string()] = controlPath / name;
    const auto indexed = static_cast<std::int64_t>(controls.size());
    Zedu2Debug::info("[LatentCache] Found " + std::to_string(indexed) + " control images in " + controlPath.string());

    std::int64_t matched = 0, fromCache = 0;
    std::map<std::string, mx::array> result;
    for (const captioned_sample::CaptionedSample& target : targetDataset.sampleMetadata()) {
        const std::string stem = stemOf(target.filename);
        // The control picture takes the target's size, so both latents have the same height and
        // width; the size is also part of the cache file's name.
        const training_dataset::ImageSize size = targetDataset.getTargetDimensions(target.filename);
        const auto control = controls.find(stem);
        if (control == controls.end()) continue;
        ++matched;
        const std::filesystem::path cacheFile =
            controlCache / (stem + "_" + sizeText(size.width, size.height) + "_control.safetensors");
        if (auto latent = usableLatent(cacheFile)) {
            result.insert_or_assign(target.filename, *latent);
            ++fromCache;
            report(progress, matched, indexed);
            continue;
        }
        // A picture that cannot be decoded is logged and skipped, while a failed write below ends
        // the run.
        auto decoded = image_decoding::decodeImageFile(control->second);
        if (!decoded) {
            Zedu2Debug::info("[LatentCache] Failed to load control image: " + control->second.filename().string());
            continue;
        }
        const raster_image::RasterImage picture{decoded->width, decoded->height, std::move(decoded->rgba)};
        // The stretch ignores the control picture's own proportions and composites transparency
        // over black.
        const mx::array pixels = image_array::rgbFloatArray(
            image_resize::resizeOverBlack(picture, static_cast<int>(size.width), static_cast<int>(size.height)));
        // A batch of one goes through the encoder and the batch axis is removed again.
        mx::array latent = member(encodePictures({pixels}, encoder), 0);
        if (auto written = writeLatentFile(cacheFile, latent); !written) return std::unexpected(written.error());
        result.insert_or_assign(target.filename, latent);
        report(progress, matched, indexed);
        mx::clear_cache();
    }
    Zedu2Debug::info("[LatentCache] Pre-encoded " + std::to_string(result.size()) + " control latents (" +
                     std::to_string(fromCache) + " from cache, " + std::to_string(matched - fromCache) + " new)");
    if (matched < targetDataset.count())
        Zedu2Debug::info("[LatentCache] Warning: Only " + std::to_string(matched) + "/" +
                         std::to_string(targetDataset.count()) + " targets have matching control images");
    return result;
}

CacheStatistics LatentCache::getStatistics() const {
    CacheStatistics statistics;
    statistics.memoryCacheCount = static_cast<std::int64_t>(memoryCache_.size());
    auto names = folder_listing::listEntryNames(cacheDirectory_);
    // A folder that cannot be listed leaves the disk figures at their defaults; the memory count
    // is already set.
    if (!names) return statistics;
    std::uintmax_t bytes = 0;
    for (const std::string& name : *names) {
        if (!cache_files::isSafetensorsName(name)) continue;
        ++statistics.diskCacheCount;
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(cacheDirectory_ / name, error);
        // A file whose size cannot be read still counts as a file but adds no bytes.
        if (!error) bytes += size;
    }
    // 3145728 bytes come out as 3.0.
    statistics.diskCacheSizeMB = static_cast<float>(bytes) / 1048576.0f;
    return statistics;
}

}  // namespace latent_cache
