#pragma once
// The training material of a dataset folder: its captioned samples, their
// training sizes (square, or their aspect-ratio bucket), pictures decoded,
// covered and centre-cropped to that size as [H, W, 3] float arrays in 0…1,
// and epochs of batches, either in (shuffled) sample order or bucket by
// bucket so that a batch never mixes sizes.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/aspect_ratio_bucket_manager.h"
#include "core/caption_parser.h"
#include "core/captioned_sample.h"
#include "core/lora_training_config.h"
#include "mx/array.h"

namespace training_dataset {

using aspect_ratio_bucket_manager::ResolutionBucket;

struct ImageSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const ImageSize&) const = default;
};

struct TrainingSample {
    std::string filename;
    mx::array image;  // [height, width, 3] float32, 0…1
    std::string caption;
    ImageSize originalSize;  // the training size the picture was loaded at
};

struct TrainingBatch {
    mx::array images;  // [count, height, width, 3] float32, 0…1
    std::vector<std::string> captions;
    std::vector<std::string> filenames;
    std::optional<ResolutionBucket> resolution;  // bucketed batches only

    std::int64_t count() const { return static_cast<std::int64_t>(captions.size()); }
    std::int64_t width() const { return resolution ? resolution->width : images.shape().at(2); }
    std::int64_t height() const { return resolution ? resolution->height : images.shape().at(1); }
};

// Caption lengths in user-perceived characters.
struct DatasetStatistics {
    std::int64_t totalSamples = 0;
    std::int64_t minCaptionLength = 0;
    std::int64_t maxCaptionLength = 0;
    std::int64_t avgCaptionLength = 0;  // truncated mean

    // Three lines: "Dataset Statistics:", the total and the lengths.
    std::string summary() const;
};

// Errors are named indexOutOfBounds, failedToLoadImage and emptyDataset,
// with their descriptions as detail; parsing errors come from the caption
// parser unchanged.
class TrainingDataset {
public:
    // Parses the samples (a dataset without any is emptyDataset) and, with
    // bucketing on and base resolutions given, sorts them into buckets by
    // their stored pixel sizes. An empty resolution list turns bucketing off.
    static base::Result<TrainingDataset> create(const lora_training_config::LoRATrainingConfig& config);

    const lora_training_config::LoRATrainingConfig& config() const { return config_; }
    const std::filesystem::path& datasetPath() const { return config_.datasetPath; }
    std::int64_t count() const { return static_cast<std::int64_t>(samples_.size()); }
    const std::vector<captioned_sample::CaptionedSample>& sampleMetadata() const { return samples_; }
    std::vector<std::string> allCaptions() const;
    // The non-empty buckets in visiting order; empty without bucketing.
    const std::vector<ResolutionBucket>& buckets() const { return activeBuckets_; }
    std::int64_t currentEpoch() const { return currentEpoch_; }

    // The file's bucket size when it has one, else imageSize × imageSize.
    ImageSize getTargetDimensions(const std::string& filename) const;
    // ⌈count / batchSize⌉.
    std::int64_t batchesPerEpoch() const;
    // maxSteps when set, else batchesPerEpoch × epochs.
    std::int64_t totalSteps() const;

    // Counts the epoch and restarts the walk: shuffled sample order, or the
    // first bucket (buckets shuffled) with bucketing.
    void startEpoch();
    // The next batch of the epoch, none at its end. The position moves on
    // before the pictures load, so a batch that fails to load is skipped.
    base::Result<std::optional<TrainingBatch>> nextBatch();
    // The sample loaded at its training size; the batch walk is not moved.
    base::Result<TrainingSample> getSample(std::int64_t index) const;
    caption_parser::DatasetValidationResult validate() const;
    DatasetStatistics getStatistics() const;

    // Samples in order from the first; the walk ends at the first picture
    // that fails to load.
    class Iterator {
    public:
        explicit Iterator(const TrainingDataset& dataset) : dataset_(&dataset) {}
        std::optional<TrainingSample> next();

    private:
        const TrainingDataset* dataset_;
        std::int64_t index_ = 0;
    };
    Iterator makeIterator() const { return Iterator(*this); }

private:
    explicit TrainingDataset(const lora_training_config::LoRATrainingConfig& config) : config_(config) {}

    bool bucketed() const { return bucketManager_.has_value(); }
    // The configured batch size, at least 1 (a run checks it first).
    std::int64_t batchSize() const { return std::max<std::int64_t>(1, config_.batchSize); }
    void initializeBucketing();
    void resetOrder();
    base::Result<std::optional<TrainingBatch>> nextBucketedBatch();
    base::Result<std::optional<TrainingBatch>> nextUnbucketedBatch();
    base::Result<TrainingBatch> loadBatch(const std::vector<captioned_sample::CaptionedSample>& members,
                                          ImageSize size, std::optional<ResolutionBucket> resolution) const;
    base::Result<mx::array> loadImage(const std::filesystem::path& file, ImageSize size) const;

    lora_training_config::LoRATrainingConfig config_;
    std::vector<captioned_sample::CaptionedSample> samples_;
    std::int64_t currentEpoch_ = 0;
    std::int64_t currentIndex_ = 0;
    std::vector<std::int64_t> sampleOrder_;
    std::optional<aspect_ratio_bucket_manager::AspectRatioBucketManager> bucketManager_;
    std::size_t currentBucketIndex_ = 0;
    std::vector<ResolutionBucket> activeBuckets_;
    std::size_t currentBucketSampleIndex_ = 0;
};

}  // namespace training_dataset
