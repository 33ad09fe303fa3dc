/*
 * Turns a parsed dataset folder into pictures, captions and batches for training. create fills the
 * sample list first, then sorts the files into buckets if asked, and finally builds the sample
 * order. After that, startEpoch rewinds the walk and repeated nextBatch calls consume it until an
 * empty optional marks the end. Two separate sets of cursors exist, one for the plain walk and one
 * for the bucket walk, and the presence of the bucket manager decides which is used. Batches and
 * single samples share loadImage, so both get their pixels the same way.
 */
#include "core/training_dataset.h"

#include <algorithm>
#include <random>

#include "core/caption_text.h"
#include "core/image_array.h"
#include "flux2/zedu2_debug.h"
#include "image/image_decoding.h"
#include "image/image_resize.h"
#include "mx/ops.h"

namespace training_dataset {
namespace {

using captioned_sample::CaptionedSample;
using zedu2_debug::Zedu2Debug;

// Unseeded Fisher–Yates from the operating system's random source.
template <class T>
void shuffled(std::vector<T>& items) {
    // Lists of zero or one item have no other order, so no random source is opened for them.
    if (items.size() < 2) return;
    std::random_device source;
    const std::size_t n = items.size();
    // Position j takes a random item from those not yet placed, itself included. With n = 4 the
    // draws cover 4, 3 and 2 candidates; the last item is left without a choice, so the loop stops
    // at n - 1.
    for (std::size_t j = 0; j + 1 < n; ++j) {
        std::uniform_int_distribution<std::size_t> pick(0, n - 1 - j);
        std::swap(items[j], items[j + pick(source)]);
    }
}

}  // namespace

std::string DatasetStatistics::summary() const {
    return "Dataset Statistics:\n  Total samples: " + std::to_string(totalSamples) +
           "\n  Caption length: min=" + std::to_string(minCaptionLength) + ", max=" + std::to_string(maxCaptionLength) +
           ", avg=" + std::to_string(avgCaptionLength);
}

// The order of the steps matters: bucketing and resetOrder both read samples_, so the list has to
// be in place before either runs. Parser errors return unchanged, and an empty result becomes an
// error here, so later code can count on at least one sample.
base::Result<TrainingDataset> TrainingDataset::create(const lora_training_config::LoRATrainingConfig& config) {
    TrainingDataset dataset(config);
    auto samples = caption_parser::CaptionParser(config.triggerWord).parseDataset(config.datasetPath,
                                                                                 config.captionExtension);
    if (!samples) return std::unexpected(samples.error());
    if (samples->empty()) return base::fail("emptyDataset", "Dataset contains no valid samples");
    dataset.samples_ = std::move(*samples);
    Zedu2Debug::info("[TrainingDataset] Loaded " + std::to_string(dataset.samples_.size()) + " samples");
    if (config.enableBucketing) {
        if (config.bucketResolutions.empty()) {
            Zedu2Debug::info("[TrainingDataset] No bucket resolutions given; training at " +
                             std::to_string(config.imageSize) + "x" + std::to_string(config.imageSize));
        } else {
            dataset.initializeBucketing();
        }
    }
    // Makes the plain walk usable even before the first startEpoch, and gives sampleOrder_ one
    // index per sample.
    dataset.resetOrder();
    return dataset;
}

void TrainingDataset::initializeBucketing() {
    bucketManager_.emplace(config_.bucketResolutions);
    Zedu2Debug::info("[TrainingDataset] Analyzing images for bucketing...");
    for (const CaptionedSample& sample : samples_) {
        auto size = image_decoding::imageFileSize(config_.datasetPath / sample.filename);
        // A picture whose size can't be read is assigned as an imageSize square instead of being
        // dropped. This is only a warning; a picture that also fails to decode is reported when
        // its batch loads.
        if (!size) {
            Zedu2Debug::info("[TrainingDataset] Warning: Could not get dimensions for " + sample.filename);
            size = image_decoding::PixelSize{static_cast<int>(config_.imageSize), static_cast<int>(config_.imageSize)};
        }
        bucketManager_->assignSample(sample.filename, sample.caption, size->width, size->height);
    }
    // Keeps a copy of the bucket list, so startEpoch can reorder the visits without touching the
    // manager's assignments.
    activeBuckets_ = bucketManager_->getNonEmptyBuckets();
    Zedu2Debug::info("[TrainingDataset] Bucketing complete:");
    Zedu2Debug::info(bucketManager_->statistics());
}

// Starts again from 0, 1, 2 and so on before shuffling, so no epoch's order depends on the one
// before. Only indices are shuffled; samples_ keeps its parsed order, which getSample relies on.
void TrainingDataset::resetOrder() {
    sampleOrder_.resize(samples_.size());
    for (std::size_t i = 0; i < sampleOrder_.size(); ++i) sampleOrder_[i] = static_cast<std::int64_t>(i);
    if (config_.shuffleDataset) shuffled(sampleOrder_);
    currentIndex_ = 0;
}

std::vector<std::string> TrainingDataset::allCaptions() const {
    std::vector<std::string> captions;
    for (const CaptionedSample& sample : samples_) captions.push_back(sample.caption);
    return captions;
}

// Falls through to the square both without bucketing and for a filename the manager has no bucket
// for.
ImageSize TrainingDataset::getTargetDimensions(const std::string& filename) const {
    if (bucketed()) {
        if (auto bucket = bucketManager_->getBucket(filename)) return {bucket->width, bucket->height};
    }
    return {config_.imageSize, config_.imageSize};
}

// Rounds up so that a short last batch counts: 10 samples in batches of 4 give (10 + 3) / 4 = 3.
// batchSize() is at least 1, so the division is defined.
std::int64_t TrainingDataset::batchesPerEpoch() const { return (count() + batchSize() - 1) / batchSize(); }

std::int64_t TrainingDataset::totalSteps() const {
    return config_.maxSteps ? *config_.maxSteps : batchesPerEpoch() * config_.epochs;
}

// With bucketing, the order of the buckets is shuffled but not the samples inside a bucket.
void TrainingDataset::startEpoch() {
    ++currentEpoch_;
    if (bucketed()) {
        currentBucketIndex_ = 0;
        currentBucketSampleIndex_ = 0;
        if (config_.shuffleDataset) shuffled(activeBuckets_);
    } else {
        resetOrder();
    }
    Zedu2Debug::info("[TrainingDataset] Starting epoch " + std::to_string(currentEpoch_));
}

base::Result<std::optional<TrainingBatch>> TrainingDataset::nextBatch() {
    return bucketed() ? nextBucketedBatch() : nextUnbucketedBatch();
}

// With 10 samples and batches of 4 the slices are 0 to 4, 4 to 8 and 8 to 10, so the last batch
// holds 2. Once the index reaches the count, every further call returns an empty optional, which
// is a normal result and not an error, until the order is reset.
base::Result<std::optional<TrainingBatch>> TrainingDataset::nextUnbucketedBatch() {
    if (currentIndex_ >= count()) return std::nullopt;
    const std::int64_t end = std::min(currentIndex_ + batchSize(), count());
    std::vector<CaptionedSample> members;
    for (std::int64_t i = currentIndex_; i < end; ++i) members.push_back(samples_[sampleOrder_[i]]);
    currentIndex_ = end;
    auto batch = loadBatch(members, {config_.imageSize, config_.imageSize}, std::nullopt);
    if (!batch) return std::unexpected(batch.error());
    return std::move(*batch);
}

base::Result<std::optional<TrainingBatch>> TrainingDataset::nextBucketedBatch() {
    // An exhausted bucket is left and the next one tried within the same call, so the caller never
    // gets an empty batch in between. Buckets of 5 and 2 samples with batches of 4 give batches of
    // 4, 1 and 2, since a remainder isn't filled up from the next bucket.
    while (currentBucketIndex_ < activeBuckets_.size()) {
        const ResolutionBucket bucket = activeBuckets_[currentBucketIndex_];
        const std::vector<CaptionedSample> bucketSamples = bucketManager_->getSamples(bucket);
        if (currentBucketSampleIndex_ < bucketSamples.size()) {
            const std::size_t end = std::min(currentBucketSampleIndex_ + static_cast<std::size_t>(batchSize()),
                                             bucketSamples.size());
            const std::vector<CaptionedSample> members(bucketSamples.begin() + currentBucketSampleIndex_,
                                                       bucketSamples.begin() + end);
            currentBucketSampleIndex_ = end;
            auto batch = loadBatch(members, {bucket.width, bucket.height}, bucket);
            if (!batch) return std::unexpected(batch.error());
            return std::move(*batch);
        }
        ++currentBucketIndex_;
        // The sample index counts within one bucket, so it must return to 0 whenever the bucket
        // changes.
        currentBucketSampleIndex_ = 0;
    }
    return std::nullopt;
}

// One picture that fails to load fails the whole batch. All members are loaded at the same size
// because stacking needs equal shapes; the new first axis is the batch, and captions and filenames
// follow the same order.
base::Result<TrainingBatch> TrainingDataset::loadBatch(const std::vector<CaptionedSample>& members, ImageSize size,
                                                       std::optional<ResolutionBucket> resolution) const {
    TrainingBatch batch;
    std::vector<mx::array> images;
    for (const CaptionedSample& member : members) {
        auto image = loadImage(config_.datasetPath / member.filename, size);
        if (!image) return std::unexpected(image.error());
        images.push_back(std::move(*image));
        batch.captions.push_back(member.caption);
        batch.filenames.push_back(member.filename);
    }
    batch.images = mx::stack(images, 0);
    batch.resolution = resolution;
    return batch;
}

// The index refers to the parsed order, not the shuffled one, so the same index names the same
// sample in every epoch.
base::Result<TrainingSample> TrainingDataset::getSample(std::int64_t index) const {
    if (index < 0 || index >= count())
        return base::fail("indexOutOfBounds", "Sample index " + std::to_string(index) + " out of bounds");
    const CaptionedSample& sample = samples_[static_cast<std::size_t>(index)];
    const ImageSize size = getTargetDimensions(sample.filename);
    auto image = loadImage(config_.datasetPath / sample.filename, size);
    if (!image) return std::unexpected(image.error());
    return TrainingSample{sample.filename, std::move(*image), sample.caption, size};
}

base::Result<mx::array> TrainingDataset::loadImage(const std::filesystem::path& file, ImageSize size) const {
    auto decoded = image_decoding::decodeImageFile(file);
    // The decoder's own error is replaced by one that names just the file, without its folder.
    if (!decoded) return base::fail("failedToLoadImage", "Failed to load image: " + file.filename().string());
    const raster_image::RasterImage picture{decoded->width, decoded->height, std::move(decoded->rgba)};
    return image_array::rgbFloatArray(
        image_resize::coverOverBlack(picture, static_cast<int>(size.width), static_cast<int>(size.height)));
}

// Goes back to the dataset folder with a new parser instead of checking the samples already held.
caption_parser::DatasetValidationResult TrainingDataset::validate() const {
    return caption_parser::CaptionParser(config_.triggerWord).validateDataset(config_.datasetPath,
                                                                             config_.captionExtension);
}

DatasetStatistics TrainingDataset::getStatistics() const {
    DatasetStatistics statistics;
    statistics.totalSamples = count();
    // Returns the zeros before the minimum is set to its starting value, which also keeps the
    // average from dividing by zero.
    if (samples_.empty()) return statistics;
    std::int64_t sum = 0;
    statistics.minCaptionLength = INT64_MAX;
    for (const CaptionedSample& sample : samples_) {
        const auto length = static_cast<std::int64_t>(caption_text::characterCount(sample.caption));
        statistics.minCaptionLength = std::min(statistics.minCaptionLength, length);
        statistics.maxCaptionLength = std::max(statistics.maxCaptionLength, length);
        sum += length;
    }
    // Integer division drops the fraction: lengths 3, 4 and 4 sum to 11 and give 3.
    statistics.avgCaptionLength = sum / count();
    return statistics;
}

// The end of the dataset and a failed load both come back as an empty optional, and the error
// itself is dropped; call getSample directly to learn the reason.
std::optional<TrainingSample> TrainingDataset::Iterator::next() {
    if (index_ >= dataset_->count()) return std::nullopt;
    auto sample = dataset_->getSample(index_++);
    if (!sample) return std::nullopt;
    return std::move(*sample);
}

}  // namespace training_dataset
