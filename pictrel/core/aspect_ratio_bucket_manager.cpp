#include "core/aspect_ratio_bucket_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "flux2/zedu2_debug.h"

namespace aspect_ratio_bucket_manager {
namespace {

using zedu2_debug::Zedu2Debug;

// The nearest multiple of 64 (halves up), at most `maxSide`.
std::int64_t snapped(std::int64_t side, std::int64_t maxSide) { return std::min((side + 32) / 64 * 64, maxSide); }

ResolutionBucket candidate(std::int64_t base, float ratio, std::int64_t maxSide) {
    const float area = static_cast<float>(base * base);
    auto h = static_cast<std::int64_t>(std::sqrt(area / ratio));
    auto w = static_cast<std::int64_t>(ratio * static_cast<float>(h));
    if (w > maxSide) {
        h = static_cast<std::int64_t>(static_cast<float>(maxSide) / ratio);
        w = maxSide;
    }
    if (h > maxSide) {
        w = static_cast<std::int64_t>(ratio * static_cast<float>(maxSide));
        h = maxSide;
    }
    return {snapped(w, maxSide), snapped(h, maxSide)};
}

std::vector<ResolutionBucket> generated(const std::vector<std::int64_t>& bases) {
    if (bases.empty()) return {};
    const std::int64_t maxSide = bases.back();
    std::set<ResolutionBucket> unique;
    for (const std::int64_t base : bases)
        for (const AspectRatio& ratio : standardAspectRatios) unique.insert(candidate(base, ratio.ratio, maxSide));
    std::vector<ResolutionBucket> buckets(unique.begin(), unique.end());
    std::stable_sort(buckets.begin(), buckets.end(),
                     [](const auto& a, const auto& b) { return a.totalPixels() < b.totalPixels(); });
    return buckets;
}

void logBuckets(const std::vector<ResolutionBucket>& buckets) {
    Zedu2Debug::info("[Bucketing] Generated " + std::to_string(buckets.size()) + " resolution buckets:");
    for (std::size_t i = 0; i < buckets.size() && i < 10; ++i) {
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.2f", static_cast<double>(buckets[i].aspectRatio()));
        Zedu2Debug::info("  - " + buckets[i].description() + " (AR: " + ratio + ")");
    }
    if (buckets.size() > 10) Zedu2Debug::info("  ... and " + std::to_string(buckets.size() - 10) + " more");
}

}  // namespace

const std::array<AspectRatio, 9> standardAspectRatios{{{1.0f, "1:1"},
                                                       {4.0f / 3.0f, "4:3"},
                                                       {0.75f, "3:4"},
                                                       {16.0f / 9.0f, "16:9"},
                                                       {0.5625f, "9:16"},
                                                       {1.5f, "3:2"},
                                                       {2.0f / 3.0f, "2:3"},
                                                       {7.0f / 3.0f, "21:9"},
                                                       {3.0f / 7.0f, "9:21"}}};

std::string ResolutionBucket::description() const { return std::to_string(width) + "x" + std::to_string(height); }

AspectRatioBucketManager::AspectRatioBucketManager(std::vector<std::int64_t> resolutions)
    : baseResolutions_(std::move(resolutions)) {
    std::sort(baseResolutions_.begin(), baseResolutions_.end());
    buckets_ = generated(baseResolutions_);
    logBuckets(buckets_);
}

std::optional<ResolutionBucket> AspectRatioBucketManager::findBestBucket(std::int64_t width, std::int64_t height) const {
    if (buckets_.empty()) return std::nullopt;
    const float imageRatio = static_cast<float>(width) / static_cast<float>(height);
    ResolutionBucket best = buckets_.front();
    float bestDistance = std::numeric_limits<float>::infinity();
    for (const ResolutionBucket& bucket : buckets_) {
        float distance = std::fabs(bucket.aspectRatio() - imageRatio);
        const float scale = std::max(static_cast<float>(bucket.width) / static_cast<float>(width),
                                     static_cast<float>(bucket.height) / static_cast<float>(height));
        if (scale > 1.5f) distance += (scale - 1.5f) * 0.5f;
        if (distance < bestDistance) {
            best = bucket;
            bestDistance = distance;
        }
    }
    return best;
}

void AspectRatioBucketManager::assignSample(const std::string& filename, const std::string& caption,
                                            std::int64_t originalWidth, std::int64_t originalHeight) {
    const auto bucket = findBestBucket(originalWidth, originalHeight);
    if (!bucket) return;
    assignments_[filename] = *bucket;
    bucketedSamples_[*bucket].push_back({filename, caption});
}

std::optional<ResolutionBucket> AspectRatioBucketManager::getBucket(const std::string& filename) const {
    const auto it = assignments_.find(filename);
    if (it == assignments_.end()) return std::nullopt;
    return it->second;
}

std::vector<captioned_sample::CaptionedSample> AspectRatioBucketManager::getSamples(const ResolutionBucket& bucket) const {
    const auto it = bucketedSamples_.find(bucket);
    if (it == bucketedSamples_.end()) return {};
    return it->second;
}

std::vector<ResolutionBucket> AspectRatioBucketManager::getNonEmptyBuckets() const {
    std::vector<ResolutionBucket> nonEmpty;
    for (const ResolutionBucket& bucket : buckets_)
        if (bucketedSamples_.contains(bucket)) nonEmpty.push_back(bucket);
    return nonEmpty;
}

std::string AspectRatioBucketManager::statistics() const {
    const std::vector<ResolutionBucket> nonEmpty = getNonEmptyBuckets();
    std::string text = "Bucket Statistics:\n";
    text += "  Total buckets: " + std::to_string(buckets_.size()) + "\n";
    text += "  Non-empty buckets: " + std::to_string(nonEmpty.size()) + "\n";
    for (const ResolutionBucket& bucket : nonEmpty)
        text += "  - " + bucket.description() + ": " + std::to_string(bucketedSamples_.at(bucket).size()) + " samples\n";
    return text;
}

void AspectRatioBucketManager::clear() {
    assignments_.clear();
    bucketedSamples_.clear();
}

}  // namespace aspect_ratio_bucket_manager
