// Aspect-ratio buckets: generation, best fit, assignment and the report.
#include "core/aspect_ratio_bucket_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "fixtures/output_capture.h"

namespace aspect_ratio_bucket_manager_test {

using aspect_ratio_bucket_manager::AspectRatioBucketManager;
using aspect_ratio_bucket_manager::ResolutionBucket;

using Group = std::set<std::string>;

// The buckets as groups of equal area, in ascending area; the order inside a
// group is not fixed.
std::vector<Group> areaGroups(const std::vector<ResolutionBucket>& buckets) {
    std::vector<Group> groups;
    // No area is negative, so the first bucket always differs from this start value and opens a
    // group; groups.back() below therefore has an element to refer to.
    std::int64_t area = -1;
    for (const ResolutionBucket& bucket : buckets) {
        // An ASSERT macro needs a function returning void, so a wrong order is reported here and
        // the grouping goes on.
        EXPECT_GE(bucket.totalPixels(), area) << "not in ascending area";
        // For example, 512x192 and 192x512 both have 98304 pixels and share a group. Only
        // neighbours are compared, which is enough as long as the areas ascend.
        if (bucket.totalPixels() != area) groups.emplace_back();
        area = bucket.totalPixels();
        groups.back().insert(bucket.description());
    }
    return groups;
}

TEST(AspectRatioBuckets, GeneratedSets) {
    struct Case {
        std::vector<std::int64_t> bases;
        std::vector<Group> groups;
    };
    // Groups follow area, not shape: 768x768 and 1024x576 both have 589824 pixels and so stand
    // together. The fourth case takes its expectation from another manager, showing that neither
    // the order of the bases nor a repeated base changes the buckets.
    const std::vector<Case> cases{
        {{512}, {{"512x192", "192x512"}, {"512x320", "320x512"}, {"512x384", "384x512"}, {"512x512"}}},
        {{1024},
         {{"1024x448", "448x1024"}, {"1024x576", "576x1024"}, {"1024x704", "704x1024"}, {"1024x768", "768x1024"},
          {"1024x1024"}}},
        {{512, 768, 1024},
         {{"768x320", "320x768"}, {"576x448", "448x576"}, {"512x512"}, {"704x384", "384x704"}, {"640x448", "448x640"},
          {"1024x448", "448x1024"}, {"896x640", "640x896"}, {"768x768", "1024x576", "576x1024"},
          {"960x640", "640x960"}, {"1024x704", "704x1024"}, {"1024x768", "768x1024"}, {"1024x1024"}}},
        {{1024, 512, 512}, areaGroups(AspectRatioBucketManager({512, 1024}).buckets())},
        // Sides are capped at a base that is not a multiple of 64.
        {{800},
         {{"800x320", "320x800"}, {"800x448", "448x800"}, {"800x512", "512x800"}, {"800x576", "576x800"}, {"800x800"}}},
    };
    for (const Case& c : cases) {
        AspectRatioBucketManager manager(c.bases);
        EXPECT_EQ(areaGroups(manager.buckets()), c.groups) << c.bases.size();
    }
    // A group is a set and would swallow a duplicate bucket, so the counts are checked separately.
    // For 512 that is three pairs and one square, 7 in all.
    EXPECT_EQ(AspectRatioBucketManager({512}).buckets().size(), 7u);
    EXPECT_EQ(AspectRatioBucketManager({1024}).buckets().size(), 9u);
    EXPECT_EQ(AspectRatioBucketManager({512, 768, 1024}).buckets().size(), 23u);
    // The bases come back sorted, but the repeated 512 is kept although it adds no bucket.
    EXPECT_EQ(AspectRatioBucketManager({1024, 512, 512}).baseResolutions(), (std::vector<std::int64_t>{512, 512, 1024}));
    // The last bucket is the one with the largest area, and no other bucket of this manager shares
    // that area, so its position is fixed.
    EXPECT_EQ(AspectRatioBucketManager({512}).buckets().back(), (ResolutionBucket{512, 512}));
}

TEST(AspectRatioBuckets, BestFit) {
    AspectRatioBucketManager manager({512, 768, 1024});
    struct Case {
        std::int64_t width, height;
        const char* bucket;
    };
    // The ratio is not the only criterion: 800x600 and 400x300 are both 4:3, yet the first gets
    // 1024x768 and the smaller one 576x448. Three square buckets exist, and every square listed
    // here, from 1x1 to 5000x5000, gets the smallest. For 20x10 no bucket has the ratio 2.00;
    // 704x384 with 1.83 is nearer than 1024x448 with 2.29.
    for (const Case& c : {Case{3000, 2000, "960x640"}, Case{1920, 1080, "1024x576"}, Case{1080, 1920, "576x1024"},
                          Case{800, 600, "1024x768"}, Case{400, 300, "576x448"}, Case{1, 1, "512x512"},
                          Case{512, 512, "512x512"}, Case{5000, 5000, "512x512"}, Case{20, 10, "704x384"}}) {
        auto bucket = manager.findBestBucket(c.width, c.height);
        ASSERT_TRUE(bucket);
        EXPECT_EQ(bucket->description(), c.bucket) << c.width << "x" << c.height;
    }
    // Without bases there are no buckets to choose from, and the answer is an empty optional.
    EXPECT_EQ(AspectRatioBucketManager({}).findBestBucket(10, 10), std::nullopt);
}

TEST(AspectRatioBuckets, AssignmentAndStatistics) {
    AspectRatioBucketManager manager({512, 768, 1024});
    manager.assignSample("wide.png", "w", 1920, 1080);
    manager.assignSample("square.png", "s", 600, 600);
    manager.assignSample("tall.png", "t", 1080, 1920);
    manager.assignSample("wide2.png", "w2", 3840, 2160);
    // The name now maps to 1024x576, but the sample lists are only added to: 512x512 keeps the
    // entry "s" and 1024x576 gains "again". The counts in the statistics therefore sum to five for
    // four file names.
    manager.assignSample("square.png", "again", 1920, 1080);  // a second assignment replaces the bucket

    EXPECT_EQ(manager.getBucket("square.png"), (ResolutionBucket{1024, 576}));
    EXPECT_EQ(manager.getBucket("never.png"), std::nullopt);
    using Sample = captioned_sample::CaptionedSample;
    // Samples are listed in the order they were assigned.
    EXPECT_EQ(manager.getSamples({1024, 576}),
              (std::vector<Sample>{{"wide.png", "w"}, {"wide2.png", "w2"}, {"square.png", "again"}}));
    EXPECT_EQ(manager.getSamples({512, 512}), (std::vector<Sample>{{"square.png", "s"}}));
    // 896x640 is a bucket that received nothing, 3x3 is no bucket of this manager; both give an
    // empty list.
    EXPECT_EQ(manager.getSamples({896, 640}), std::vector<Sample>{});
    EXPECT_EQ(manager.getSamples({3, 3}), std::vector<Sample>{});

    const auto nonEmpty = manager.getNonEmptyBuckets();
    ASSERT_EQ(nonEmpty.size(), 3u);
    EXPECT_EQ(nonEmpty[0], (ResolutionBucket{512, 512}));
    // 1024x576 and 576x1024 have equal area, so their order is not fixed. The expected report is
    // built to follow the order that getNonEmptyBuckets returned.
    const bool wideFirst = nonEmpty[1] == ResolutionBucket{1024, 576};
    const std::string wide = "  - 1024x576: 3 samples\n", tall = "  - 576x1024: 1 samples\n";
    EXPECT_EQ(manager.statistics(), "Bucket Statistics:\n  Total buckets: 23\n  Non-empty buckets: 3\n"
                                    "  - 512x512: 1 samples\n" + (wideFirst ? wide + tall : tall + wide));

    // Clearing drops the samples and the assignments by name but keeps the generated buckets, so
    // the manager can be filled again.
    manager.clear();
    EXPECT_TRUE(manager.getNonEmptyBuckets().empty());
    EXPECT_EQ(manager.getBucket("wide.png"), std::nullopt);
    EXPECT_EQ(manager.statistics(), "Bucket Statistics:\n  Total buckets: 23\n  Non-empty buckets: 0\n");
    EXPECT_EQ(manager.buckets().size(), 23u);
}

TEST(AspectRatioBuckets, GenerationIsLogged) {
    // The constructors write the log, so the capture has to begin before the managers are made.
    fixtures::OutputCapture capture(1);
    AspectRatioBucketManager many({512, 768, 1024});
    AspectRatioBucketManager none({});
    std::istringstream lines(capture.finish());
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) seen.push_back(line);
    // The first manager gives a heading, ten buckets and a closing line for the other 23 - 10 =
    // 13; the empty one gives its heading alone. That makes 12 + 1 lines.
    ASSERT_EQ(seen.size(), 13u);
    EXPECT_EQ(seen[0], "[Zedu2] [Bucketing] Generated 23 resolution buckets:");
    // The first ten: the five smallest area groups, each in either order.
    const std::map<std::string, std::string> ratios{{"768x320", "2.40"}, {"320x768", "0.42"}, {"576x448", "1.29"},
                                                    {"448x576", "0.78"}, {"512x512", "1.00"}, {"704x384", "1.83"},
                                                    {"384x704", "0.55"}, {"640x448", "1.43"}, {"448x640", "0.70"},
                                                    {"1024x448", "2.29"}, {"448x1024", "0.44"}};
    // The five smallest areas hold 2 + 2 + 1 + 2 + 2 = 9 buckets. The tenth line is therefore one
    // of the pair 1024x448 and 448x1024, whichever comes first, which is why the map has eleven
    // entries for ten lines.
    std::set<std::string> logged;
    for (std::size_t i = 0; i < 10; ++i) {
        // Taking the description from the manager ties the log to the order of buckets(). The
        // check on the map comes before at(), which throws for an unknown key.
        const std::string description = many.buckets()[i].description();
        ASSERT_TRUE(ratios.contains(description)) << description;
        EXPECT_EQ(seen[1 + i], "[Zedu2]   - " + description + " (AR: " + ratios.at(description) + ")");
        logged.insert(description);
    }
    EXPECT_EQ(logged.size(), 10u);
    EXPECT_EQ(seen[11], "[Zedu2]   ... and 13 more");
    EXPECT_EQ(seen[12], "[Zedu2] [Bucketing] Generated 0 resolution buckets:");
}

}  // namespace aspect_ratio_bucket_manager_test
