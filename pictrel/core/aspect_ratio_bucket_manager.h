#pragma once
// Aspect-ratio buckets of a training dataset: training sizes made from base
// side lengths and nine standard ratios (each side snapped to a multiple of
// 64 and capped at the largest base), the best-fitting bucket of a picture
// size, and which file sits in which bucket.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/captioned_sample.h"

namespace aspect_ratio_bucket_manager {

struct ResolutionBucket {
    std::int64_t width = 0;
    std::int64_t height = 0;

    float aspectRatio() const { return static_cast<float>(width) / static_cast<float>(height); }
    std::int64_t totalPixels() const { return width * height; }
    // "768x512".
    std::string description() const;

    auto operator<=>(const ResolutionBucket&) const = default;
};

struct AspectRatio {
    float ratio;  // width over height
    std::string_view label;
};

// 1:1, 4:3, 3:4, 16:9, 9:16, 3:2, 2:3, 21:9, 9:21, in this order.
extern const std::array<AspectRatio, 9> standardAspectRatios;

class AspectRatioBucketManager {
public:
    // Generates the buckets of the base side lengths and logs them.
    explicit AspectRatioBucketManager(std::vector<std::int64_t> resolutions);

    // Sorted ascending.
    const std::vector<std::int64_t>& baseResolutions() const { return baseResolutions_; }
    // Ascending area; equal areas in ascending (width, height).
    const std::vector<ResolutionBucket>& buckets() const { return buckets_; }

    // The bucket nearest in aspect ratio, with a penalty for upscaling by
    // more than 1.5; the smaller bucket on a tie. None only without buckets.
    std::optional<ResolutionBucket> findBestBucket(std::int64_t width, std::int64_t height) const;
    // Records the file in its best bucket (a repeated name replaces its
    // bucket and is listed again). Nothing without buckets.
    void assignSample(const std::string& filename, const std::string& caption, std::int64_t originalWidth,
                      std::int64_t originalHeight);
    std::optional<ResolutionBucket> getBucket(const std::string& filename) const;
    // In assignment order; empty for a bucket without samples.
    std::vector<captioned_sample::CaptionedSample> getSamples(const ResolutionBucket& bucket) const;
    // The buckets holding samples, in bucket order.
    std::vector<ResolutionBucket> getNonEmptyBuckets() const;
    // "Bucket Statistics:", the totals and one line per non-empty bucket,
    // each line ending in a line feed.
    std::string statistics() const;
    // Forgets every assignment; the buckets stay.
    void clear();

private:
    std::vector<std::int64_t> baseResolutions_;
    std::vector<ResolutionBucket> buckets_;
    std::map<std::string, ResolutionBucket> assignments_;
    std::map<ResolutionBucket, std::vector<captioned_sample::CaptionedSample>> bucketedSamples_;
};

}  // namespace aspect_ratio_bucket_manager
