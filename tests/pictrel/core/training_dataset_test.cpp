// The training dataset: batches with and without buckets, picture loading
// (cover and crop, transparency), samples, iteration and statistics.
#include "core/training_dataset.h"

#include <gtest/gtest.h>

#include <set>

#include "fixtures/output_capture.h"
#include "mx/ops.h"
#include "training_folders.h"

namespace training_dataset_test {

using training_dataset::ImageSize;
using training_dataset::TrainingBatch;
using training_dataset::TrainingDataset;

// Folder of `count` small pictures s0.png … listed in order, captions c0 ….
void writeSamples(const std::filesystem::path& folder, int count, int width = 24, int height = 16) {
    std::vector<std::pair<std::string, std::string>> samples;
    for (int i = 0; i < count; ++i) {
        const std::string name = "s" + std::to_string(i) + ".png";
        pictrel_test::writePicture(folder / name, width, height, pictrel_test::gradientRgba(width, height, i));
        // The metadata lists the samples by number, and the tests rely on this order to predict
        // which names make up a batch.
        samples.push_back({name, "c" + std::to_string(i)});
    }
    pictrel_test::writeMetadata(folder, samples);
}

TrainingDataset created(const lora_training_config::LoRATrainingConfig& config) {
    auto dataset = TrainingDataset::create(config);
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // dataset that was created successfully.
    EXPECT_TRUE(dataset) << dataset.error().text();
    return std::move(*dataset);
}

// Draws batches until the epoch ends; the file names of each.
std::vector<std::vector<std::string>> epochBatches(TrainingDataset& dataset) {
    std::vector<std::vector<std::string>> batches;
    for (;;) {
        auto batch = dataset.nextBatch();
        EXPECT_TRUE(batch) << batch.error().text();
        // nextBatch has three outcomes: an error, an empty value at the end of the epoch, or a
        // batch. Stopping on an error as well keeps a broken dataset from being drawn from without
        // end.
        if (!batch || !*batch) return batches;
        const TrainingBatch& b = **batch;
        // Images are laid out as count, height, width, channels, with the height before the width.
        EXPECT_EQ(b.images.shape(), (mx::Shape{static_cast<int>(b.count()), static_cast<int>(b.height()),
                                               static_cast<int>(b.width()), 3}));
        batches.push_back(b.filenames);
    }
}

std::vector<std::size_t> sizes(const std::vector<std::vector<std::string>>& batches) {
    std::vector<std::size_t> out;
    for (const auto& batch : batches) out.push_back(batch.size());
    return out;
}

TEST(TrainingDataset, UnbucketedBatches) {
    fixtures::TempDir dir;
    writeSamples(dir.path(), 10);
    auto config = pictrel_test::datasetConfig(dir.path(), 32, 4);
    TrainingDataset dataset = created(config);
    EXPECT_EQ(dataset.count(), 10);
    // Ten samples in batches of 4 give 4, 4 and 2. The count is rounded up because the short last
    // batch is served and not dropped.
    EXPECT_EQ(dataset.batchesPerEpoch(), 3);
    EXPECT_TRUE(dataset.buckets().empty());

    // Before the first epoch the construction order is served at once.
    const auto first = epochBatches(dataset);
    EXPECT_EQ(sizes(first), (std::vector<std::size_t>{4, 4, 2}));
    EXPECT_EQ(first[0], (std::vector<std::string>{"s0.png", "s1.png", "s2.png", "s3.png"}));
    EXPECT_EQ(first[2], (std::vector<std::string>{"s8.png", "s9.png"}));
    // Once the epoch is over, further calls keep returning an empty value. Nothing starts over by
    // itself; startEpoch has to be called.
    EXPECT_FALSE(*dataset.nextBatch());
    dataset.startEpoch();
    EXPECT_EQ(dataset.currentEpoch(), 1);
    // Without shuffling, a new epoch rewinds to the same batches in the same order.
    EXPECT_EQ(epochBatches(dataset), first);

    // Shuffled epochs visit every sample once.
    config.shuffleDataset = true;
    TrainingDataset shuffledSet = created(config);
    shuffledSet.startEpoch();
    // A multiset keeps duplicates, so a sample served twice would be noticed as well as one left
    // out.
    std::multiset<std::string> seen;
    for (const auto& batch : epochBatches(shuffledSet)) seen.insert(batch.begin(), batch.end());
    std::multiset<std::string> all;
    for (int i = 0; i < 10; ++i) all.insert("s" + std::to_string(i) + ".png");
    EXPECT_EQ(seen, all);

    config.epochs = 5;
    // Five epochs of three batches make 15 steps.
    EXPECT_EQ(created(config).totalSteps(), 15);
    // The limit replaces the computed number and is not a cap on it, as 500 is returned although
    // the epochs give only 15.
    config.maxSteps = 500;
    EXPECT_EQ(created(config).totalSteps(), 500);
}

TEST(TrainingDataset, BucketedBatchesNeverMixSizes) {
    fixtures::TempDir dir;
    std::vector<std::pair<std::string, std::string>> samples;
    for (int i = 0; i < 5; ++i) {
        samples.push_back({"wide" + std::to_string(i) + ".png", "w"});
        // 256x160 has the ratio 1.6, the same as 512x320, so these pictures fall into that bucket,
        // while the 64x64 one goes to 512x512. Both kinds are smaller than their target and have
        // to be enlarged.
        pictrel_test::writePicture(dir / samples.back().first, 256, 160, pictrel_test::gradientRgba(256, 160, i));
    }
    pictrel_test::writePicture(dir / "square.png", 64, 64, pictrel_test::gradientRgba(64, 64, 9));
    samples.push_back({"square.png", "s"});
    pictrel_test::writeMetadata(dir.path(), samples);
    auto config = pictrel_test::datasetConfig(dir.path(), 512, 4);
    config.enableBucketing = true;
    config.bucketResolutions = {512};
    TrainingDataset dataset = created(config);

    ASSERT_EQ(dataset.buckets().size(), 2u);
    // Buckets are ordered by area, 163840 pixels before 262144, and the batches of an unshuffled
    // epoch follow that order.
    EXPECT_EQ(dataset.buckets()[0].description(), "512x320");
    EXPECT_EQ(dataset.buckets()[1].description(), "512x512");
    EXPECT_EQ(dataset.getTargetDimensions("wide3.png"), (ImageSize{512, 320}));
    EXPECT_EQ(dataset.getTargetDimensions("square.png"), (ImageSize{512, 512}));
    // A name the dataset does not know gets the square size and no error.
    EXPECT_EQ(dataset.getTargetDimensions("elsewhere.png"), (ImageSize{512, 512}));
    // Six samples at four per batch give 2, a figure that takes no account of the buckets: the
    // loop below draws three batches, of 4 and 1 wide pictures and 1 square one.
    EXPECT_EQ(dataset.batchesPerEpoch(), 2);

    for (int epoch = 0; epoch < 2; ++epoch) {
        auto b1 = dataset.nextBatch();
        ASSERT_TRUE(b1 && *b1);
        EXPECT_EQ((*b1)->filenames, (std::vector<std::string>{"wide0.png", "wide1.png", "wide2.png", "wide3.png"}));
        EXPECT_EQ((*b1)->resolution, (aspect_ratio_bucket_manager::ResolutionBucket{512, 320}));
        // The bucket is written width first, 512x320, while the array has the height first, so the
        // two numbers appear swapped.
        EXPECT_EQ((*b1)->images.shape(), (mx::Shape{4, 320, 512, 3}));
        EXPECT_EQ((*b1)->captions, (std::vector<std::string>{"w", "w", "w", "w"}));
        auto b2 = dataset.nextBatch();
        ASSERT_TRUE(b2 && *b2);
        // The fifth wide picture gets a batch of its own. It is not filled up with the square one,
        // because all images of a batch share one array and need the same size.
        EXPECT_EQ((*b2)->filenames, std::vector<std::string>{"wide4.png"});
        auto b3 = dataset.nextBatch();
        ASSERT_TRUE(b3 && *b3);
        EXPECT_EQ((*b3)->filenames, std::vector<std::string>{"square.png"});
        EXPECT_EQ((*b3)->width(), 512);
        EXPECT_FALSE(*dataset.nextBatch());
        dataset.startEpoch();  // unshuffled: ascending area again
    }

    // A picture whose size cannot be read is bucketed as a square; its
    // batch fails to load and is skipped.
    fixtures::writeFile(dir / "broken.png", "no picture");
    samples.push_back({"broken.png", "b"});
    pictrel_test::writeMetadata(dir.path(), samples);
    fixtures::OutputCapture capture(1);
    // Construction reads picture sizes for the bucketing but a failure there is just a warning;
    // the sample stays in the dataset and the error comes later, when its batch is loaded.
    TrainingDataset withBroken = created(config);
    const std::string log = capture.finish();
    EXPECT_NE(log.find("[TrainingDataset] Warning: Could not get dimensions for broken.png"), std::string::npos);
    EXPECT_NE(log.find("[TrainingDataset] Bucketing complete:"), std::string::npos);
    EXPECT_EQ(withBroken.getTargetDimensions("broken.png"), (ImageSize{512, 512}));
    ASSERT_TRUE(withBroken.nextBatch());
    ASSERT_TRUE(withBroken.nextBatch());
    // The first two batches hold the wide pictures. The third holds square.png together with
    // broken.png, and as the batch fails as a whole, the good picture is not served in this epoch
    // either.
    auto failed = withBroken.nextBatch();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().name, "failedToLoadImage");
    EXPECT_EQ(failed.error().detail, "Failed to load image: broken.png");
    // The position has moved on past the failed batch, so the next call reaches the end of the
    // epoch and does not repeat the error.
    EXPECT_FALSE(*withBroken.nextBatch());

    // An empty resolution list trains at the square size.
    config.bucketResolutions = {};
    TrainingDataset unbucketed = created(config);
    EXPECT_TRUE(unbucketed.buckets().empty());
    EXPECT_EQ(unbucketed.getTargetDimensions("wide0.png"), (ImageSize{512, 512}));
}

TEST(TrainingDataset, PicturesCoverTheTargetAndCropTheMiddle) {
    fixtures::TempDir dir;
    // Red outer quarters around a blue middle holding a transparent square.
    auto wide = pictrel_test::solidRgba(1000, 500, 0, 0, 255);
    for (int y = 0; y < 500; ++y)
        for (int x = 0; x < 1000; ++x) {
            std::uint8_t* p = &wide[(static_cast<std::size_t>(y) * 1000 + x) * 4];
            if (x < 250 || x >= 750) p[0] = 255, p[2] = 0;
            // The square keeps the colour 200 under an alpha of 0. A loader that ignored alpha
            // would show grey at about 0.78, and the check for exactly 0 would catch it.
            if (x >= 450 && x < 550 && y >= 200 && y < 300) p[0] = 200, p[1] = 200, p[2] = 200, p[3] = 0;
        }
    pictrel_test::writePicture(dir / "wide.png", 1000, 500, wide);
    // The tall picture is the wide one with rows and columns exchanged: its pixel in row y, column
    // x comes from row x, column y. It tests the crop along the other axis.
    std::vector<std::uint8_t> tall(wide.size());
    for (int y = 0; y < 1000; ++y)
        for (int x = 0; x < 500; ++x)
            std::copy_n(&wide[(static_cast<std::size_t>(x) * 1000 + y) * 4], 4, &tall[(static_cast<std::size_t>(y) * 500 + x) * 4]);
    pictrel_test::writePicture(dir / "tall.png", 500, 1000, tall);
    pictrel_test::writeMetadata(dir.path(), {{"wide.png", "w"}, {"tall.png", "t"}});
    TrainingDataset dataset = created(pictrel_test::datasetConfig(dir.path(), 512, 1));

    for (std::int64_t index : {0, 1}) {
        auto sample = dataset.getSample(index);
        ASSERT_TRUE(sample) << sample.error().text();
        // originalSize holds the size after scaling and cropping, 512x512, and not the 1000x500 of
        // the file.
        EXPECT_EQ(sample->originalSize, (ImageSize{512, 512}));
        ASSERT_EQ(sample->image.shape(), (mx::Shape{512, 512, 3}));
        // Turning the tall picture back lets the same coordinates be checked for both
        // orientations.
        const mx::array image = index == 0 ? sample->image : mx::transpose(sample->image, {1, 0, 2});
        // A transposed array may be a view with other strides, which a raw pointer would read in
        // the wrong order, so it is made contiguous first. Arrays are computed lazily, hence the
        // eval before data() is used.
        mx::array contiguous = mx::contiguous(image);
        mx::eval(contiguous);
        const float* v = contiguous.data<float>();
        auto at = [&](int y, int x, int c) { return v[(static_cast<std::size_t>(y) * 512 + x) * 3 + c]; };
        // Red only within the filter's reach of the cut edges.
        for (int y = 0; y < 512; y += 7)
            for (int x = 3; x < 509; ++x) ASSERT_LT(at(y, x, 0), 0.02f) << index << " " << y << "," << x;
        // The transparent square (205…307 after scaling by 1.024) is black.
        for (int y = 210; y < 303; ++y)
            for (int x = 210; x < 303; ++x)
                for (int c = 0; c < 3; ++c) ASSERT_EQ(at(y, x, c), 0.0f) << y << "," << x;
        // A full blue of 255 arrives as exactly 1, so pixel values are scaled to the range 0 to 1.
        EXPECT_EQ(at(100, 100, 2), 1.0f);
        EXPECT_EQ(at(100, 100, 1), 0.0f);
    }
}

TEST(TrainingDataset, SamplesIterationAndStatistics) {
    fixtures::TempDir dir;
    pictrel_test::writePicture(dir / "a.png", 40, 30, pictrel_test::gradientRgba(40, 30, 1));
    // This picture cannot be decoded, yet creating the dataset succeeds, since without buckets no
    // sizes have to be read from the files.
    fixtures::writeFile(dir / "b.png", "unreadable");
    pictrel_test::writePicture(dir / "c.webp", 30, 40, pictrel_test::gradientRgba(30, 40, 2));
    // Three, six and four user-perceived characters ("é" as e and an accent).
    pictrel_test::writeMetadata(dir.path(), {{"a.png", "e\u0301e\u0301e\u0301"}, {"b.png", "sixsix"}, {"c.webp", "four"}});
    TrainingDataset dataset = created(pictrel_test::datasetConfig(dir.path(), 256, 2));

    // Valid indexes run from 0 to 2. The index is signed, so the lower bound needs a check of its
    // own.
    for (std::int64_t index : {-1, 3}) {
        auto sample = dataset.getSample(index);
        ASSERT_FALSE(sample);
        EXPECT_EQ(sample.error().name, "indexOutOfBounds");
        EXPECT_EQ(sample.error().detail, "Sample index " + std::to_string(index) + " out of bounds");
    }
    auto third = dataset.getSample(2);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->filename, "c.webp");
    EXPECT_EQ(third->caption, "four");

    auto iterator = dataset.makeIterator();
    auto first = iterator.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->filename, "a.png");
    EXPECT_EQ(first->image.shape(), (mx::Shape{256, 256, 3}));
    // The second sample is the unreadable one, and the iterator answers with an empty value and no
    // error. An empty value therefore does not prove that all samples were seen; getSample is the
    // call that reports why one failed.
    EXPECT_FALSE(iterator.next());

    const auto statistics = dataset.getStatistics();
    EXPECT_EQ(statistics.totalSamples, 3);
    EXPECT_EQ(statistics.minCaptionLength, 3);
    EXPECT_EQ(statistics.maxCaptionLength, 6);
    EXPECT_EQ(statistics.avgCaptionLength, 4);
    EXPECT_EQ(statistics.summary(), "Dataset Statistics:\n  Total samples: 3\n  Caption length: min=3, max=6, avg=4");
    EXPECT_EQ(dataset.allCaptions().size(), 3u);
    // The unreadable picture is included in this count, so it says nothing about whether the files
    // can be decoded.
    EXPECT_EQ(dataset.validate().imageCount, 3);
}

TEST(TrainingDataset, EveryPictureFormatBesideItsCaptionFile) {
    fixtures::TempDir dir;
    // The upper-case ending of g.PNG is accepted like the others. The sizes differ in shape, so
    // the pictures do not all land in one bucket.
    const std::vector<std::pair<std::string, std::pair<int, int>>> pictures{
        {"a.png", {60, 40}}, {"b.jpg", {40, 60}}, {"c.jpeg", {64, 64}}, {"d.bmp", {90, 40}},
        {"e.webp", {40, 90}}, {"f.tiff", {80, 60}}, {"g.PNG", {30, 40}}};
    for (const auto& [name, size] : pictures) {
        pictrel_test::writePicture(dir / name, size.first, size.second,
                                   pictrel_test::gradientRgba(size.first, size.second, 3));
        // The caption file has the picture's name with the ending replaced, a.png and a.txt. Its
        // [trigger] placeholder is filled with the trigger word, giving "a sks picture".
        fixtures::writeFile(dir / std::filesystem::path(name).replace_extension("txt"), "a [trigger] picture");
    }
    // With no caption file beside it this picture is left out without an error, so the count below
    // is 7 and not 8.
    pictrel_test::writePicture(dir / "uncaptioned.png", 16, 16, pictrel_test::gradientRgba(16, 16, 1));
    auto config = pictrel_test::datasetConfig(dir.path(), 512, 2);
    config.captionExtension = "txt";
    config.triggerWord = "sks";
    config.enableBucketing = true;
    config.bucketResolutions = {512};
    TrainingDataset dataset = created(config);
    ASSERT_EQ(dataset.count(), 7);
    // A separate bucket manager with the same resolutions supplies the expected values, so the
    // test holds no table of bucket sizes of its own.
    aspect_ratio_bucket_manager::AspectRatioBucketManager reference({512});
    for (std::int64_t i = 0; i < dataset.count(); ++i) {
        const auto& [name, caption] = dataset.sampleMetadata()[static_cast<std::size_t>(i)];
        EXPECT_EQ(caption, "a sks picture");
        // The size is looked up by name, so the test does not depend on the order in which the
        // folder was listed.
        const auto size = std::find_if(pictures.begin(), pictures.end(), [&](const auto& p) { return p.first == name; });
        ASSERT_NE(size, pictures.end()) << name;
        // The bucket of the picture's own size, read without decoding it.
        const auto bucket = *reference.findBestBucket(size->second.first, size->second.second);
        EXPECT_EQ(dataset.getTargetDimensions(name), (ImageSize{bucket.width, bucket.height})) << name;
        auto sample = dataset.getSample(i);
        ASSERT_TRUE(sample) << name << ": " << sample.error().text();
        // Loading goes through the same bucket as the size lookup; if the two disagreed, the
        // images of a batch would not fit together.
        EXPECT_EQ(sample->image.shape(), (mx::Shape{static_cast<int>(bucket.height), static_cast<int>(bucket.width), 3}));
    }
}

TEST(TrainingDataset, ConstructionFailures) {
    fixtures::TempDir dir;
    // The first line is valid JSON but no object, and the second is an object that names no file.
    // Both are passed over, and the error comes from having no sample left, not from a line that
    // could not be used.
    fixtures::writeFile(dir / "metadata.jsonl", "[1]\n{\"prompt\": \"no file\"}\n");
    auto empty = TrainingDataset::create(pictrel_test::datasetConfig(dir.path(), 256, 1));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().name, "emptyDataset");
    EXPECT_EQ(empty.error().detail, "Dataset contains no valid samples");

    auto config = pictrel_test::datasetConfig(dir.path(), 256, 1);
    config.captionExtension = "csv";
    // A caption ending that is not supported is refused by name. It does not lead to an empty
    // dataset, which would hide the wrong setting behind another message.
    EXPECT_EQ(TrainingDataset::create(config).error().name, "unsupportedFormat");
}

}  // namespace training_dataset_test
