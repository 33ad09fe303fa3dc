// The latent cache: its files and memory keys, batched pre-encoding of a
// dataset, batch latents, control pictures, statistics and clearing.
#include "core/latent_cache.h"

#include <gtest/gtest.h>

#include "fixtures/flux2_checkpoint.h"
#include "fixtures/output_capture.h"
#include "flux2/flux2_test_models.h"
#include "flux2/weight_loader.h"
#include "mx/io.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "training_folders.h"

namespace latent_cache_test {

using latent_cache::LatentCache;
using training_dataset::TrainingDataset;
using autoencoder_kl_zedu2::AutoencoderKLZedu2;

// The pipeline's tiny autoencoder (32 latent channels). With `quiet` its
// log-variance outputs are held at −40, so a posterior draw is the mean
// within float rounding.
std::unique_ptr<AutoencoderKLZedu2> tinyVae(const fixtures::TempDir& dir, bool quiet) {
    // Both variants start from the same fixture weights, so a quiet model differs from the normal
    // one only in the second half of quant_conv.
    const auto g = pictrel_test::pipelineVaeGeometry();
    auto weights = fixtures::flux2VaeWeights(g);
    if (quiet) {
        for (auto& w : weights) {
            // Elements that belong to one output channel: all kernel values for the weight, a
            // single value for the bias. Multiplying by 32 therefore gives the offset of channel
            // 32 in either tensor.
            const std::size_t perRow = w.stored.values.size() / static_cast<std::size_t>(w.stored.rows());
            if (w.stored.name != "quant_conv.weight" && w.stored.name != "quant_conv.bias") continue;
            // Channels 0–31 carry the mean and stay as they are; from channel 32 on come the
            // log-variances. Zero weights with a bias of −40 make those outputs constant, whatever
            // picture is encoded. Zeroing the weights alone would leave the fixture's bias in
            // charge of the noise.
            for (std::size_t i = 32 * perRow; i < w.stored.values.size(); ++i)
                w.stored.values[i] = w.stored.name == "quant_conv.bias" ? -40.0f : 0.0f;
        }
    }
    // Each variant has its own folder, so one temporary directory can hold both checkpoints
    // without one overwriting the other.
    const auto folder = dir / (quiet ? "quiet_vae" : "vae");
    fixtures::writeFlux2VaeCheckpoint(folder, weights);
    auto vae = std::make_unique<AutoencoderKLZedu2>(pictrel_test::tinyVaeConfig(g));
    auto table = weight_loader::Zedu2WeightLoader::loadWeights(folder);
    EXPECT_TRUE(table);
    // The loader runs inside logOf for the sake of its check alone; the log lines that logOf
    // returns are dropped.
    pictrel_test::logOf([&] { EXPECT_TRUE(weight_loader::Zedu2WeightLoader::applyVAEWeights(*table, *vae)); },
                        zedu2_debug::Level::info);
    return vae;
}

std::vector<float> valuesOf(const mx::array& a) { return pictrel_test::values(a); }

// An encoder that records the batches it is given.
struct CountingEncoder {
    // The wrapped encoder is kept as a member, so a test can also call it directly without adding
    // to the record.
    explicit CountingEncoder(latent_cache::PictureEncoder wrapped) : inner(std::move(wrapped)) {}
    latent_cache::PictureEncoder inner;
    std::vector<mx::array> inputs;
    // The returned function holds a pointer to this object and not a copy. The CountingEncoder
    // must therefore outlive it and stay where it is while a cache is using it.
    latent_cache::PictureEncoder encoder() {
        return [this](const mx::array& images) {
            // The batch is recorded before the wrapped encoder runs, so it is listed even if
            // encoding then fails.
            inputs.push_back(images);
            return inner(images);
        };
    }
    // The first axis of each recorded input is the batch axis, so these are the picture counts in
    // call order.
    std::vector<int> batchSizes() const {
        std::vector<int> sizes;
        for (const mx::array& input : inputs) sizes.push_back(input.shape(0));
        return sizes;
    }
};

TEST(LatentCache, FilesAndMemoryKeys) {
    fixtures::TempDir dir;
    const auto config = pictrel_test::datasetConfig(dir / "cats", 512, 1);
    // No directory is given, so the cache places its own .latent_cache folder inside the dataset
    // folder and creates it during construction.
    LatentCache cache(config, std::nullopt, true);
    EXPECT_EQ(cache.cacheDirectory(), dir / "cats" / ".latent_cache");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "cats" / ".latent_cache"));

    const mx::array latent = mx::random::normal({32, 96, 64}, mx::float32, 0, 1, mx::random::key(3));
    // The size arguments are width, then height, while the latent is channels, height, width at an
    // eighth of the picture: 512 × 768 pictures belong to {32, 96, 64}, since 768 / 8 = 96 and 512
    // / 8 = 64.
    ASSERT_TRUE(cache.saveLatent(latent, "photo.png", 512, 768));
    const auto file = cache.cacheDirectory() / "photo_512x768_latent.safetensors";
    auto stored = mx::load_safetensors(file.string());
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->tensors.size(), 1u);
    EXPECT_EQ(stored->tensors[0].first, "latent");
    EXPECT_EQ(stored->tensors[0].second.shape(), (mx::Shape{32, 96, 64}));
    EXPECT_TRUE(stored->metadata.empty());
    // Saving fills both tiers: the file above and one memory entry.
    EXPECT_EQ(cache.getStatistics().memoryCacheCount, 1);
    EXPECT_FALSE(cache.isCached("photo.png"));  // only the size-less file or a bare key counts

    // The memory tier answers first; a fresh cache reads the file.
    LatentCache fresh(config, cache.cacheDirectory(), true);
    // The result has two layers. The outer one tells whether the lookup itself worked, the inner
    // one whether a latent was found, so a plain miss is a success that holds nothing.
    auto back = fresh.getLatent("photo.png", 512, 768);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(valuesOf(**back), valuesOf(latent));
    // Width and height are swapped here. The size is part of the key, so 768 × 512 must not be
    // answered with the 512 × 768 latent.
    auto transposed = fresh.getLatent("photo.png", 768, 512);
    ASSERT_TRUE(transposed);
    EXPECT_FALSE(*transposed);
    // The hit was copied from disk into memory; the miss left no entry behind.
    EXPECT_EQ(fresh.getStatistics().memoryCacheCount, 1);

    // Memory keys are the whole file name and the size: with the file gone
    // photo.png still answers from memory, photo.jpg (same stem) does not.
    std::filesystem::remove(file);
    auto remembered = fresh.getLatent("photo.png", 512, 768);
    ASSERT_TRUE(remembered && *remembered);
    // Both names lead to the same file, because file names use only the stem. That file is gone,
    // so a hit here could come only from a memory key that had dropped the extension.
    auto sameStem = fresh.getLatent("photo.jpg", 512, 768);
    ASSERT_TRUE(sameStem);
    EXPECT_FALSE(*sameStem);

    // A size-less file serves any size and fills that size's memory key.
    ASSERT_TRUE(mx::save_safetensors((cache.cacheDirectory() / "dog_latent.safetensors").string(), {{"latent", latent}}));
    EXPECT_TRUE(fresh.isCached("dog.jpg"));
    auto anySize = fresh.getLatent("dog.jpg", 320, 192);
    ASSERT_TRUE(anySize && *anySize);
    // One entry for photo.png at 512 × 768 and one for dog.jpg at 320 × 192.
    EXPECT_EQ(fresh.getStatistics().memoryCacheCount, 2);
    auto square = fresh.getLatent("dog.jpg");
    ASSERT_TRUE(square && *square);
    // A lookup without a size gets a memory key separate from the 320 × 192 one, although the same
    // file served both.
    EXPECT_EQ(fresh.getStatistics().memoryCacheCount, 3);

    // A file without "latent" is a miss, and so is an unreadable one: both are encoded again.
    ASSERT_TRUE(mx::save_safetensors((cache.cacheDirectory() / "other_latent.safetensors").string(), {{"pooled", latent}}));
    auto other = fresh.getLatent("other.png");
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    fixtures::writeFile(cache.cacheDirectory() / "bad_latent.safetensors", "garbage");
    auto bad = fresh.getLatent("bad.png");
    ASSERT_TRUE(bad);
    EXPECT_FALSE(*bad);

    // Without the memory tier nothing is kept in memory.
    LatentCache diskOnly(config, cache.cacheDirectory(), false);
    // The file of photo.png was removed above, so this is a miss; the assertion covers only that
    // the lookup succeeds.
    ASSERT_TRUE(diskOnly.getLatent("photo.png", 512, 768));
    // Without an explicit size the resolution of the configuration goes into the file name, which
    // is why x_512x512 is expected below.
    ASSERT_TRUE(diskOnly.saveLatent(latent, "x.png"));
    EXPECT_EQ(diskOnly.getStatistics().memoryCacheCount, 0);
    EXPECT_TRUE(std::filesystem::exists(cache.cacheDirectory() / "x_512x512_latent.safetensors"));
}

TEST(LatentCache, BatchLatentsAreTheNormalisedPosterior) {
    fixtures::TempDir dir;
    // A normal model would add random noise to each draw and could not be compared with a computed
    // mean.
    const auto quiet = tinyVae(dir, true);
    // The configured resolution is 64, yet the batch below has a 512 × 768 bucket. The expected
    // file name and latent shape show that the bucket decides the size.
    const auto config = pictrel_test::datasetConfig(dir / "data", 64, 1);
    LatentCache cache(config, dir / "cache", true);

    // Pictures in a batch are height, width, channels with values in 0…1, so the 512 × 768 bucket
    // needs {768, 512, 3}.
    const mx::array image = mx::random::uniform(mx::array(0.0f), mx::array(1.0f), {768, 512, 3}, mx::float32,
                                                mx::random::key(5));
    training_dataset::TrainingBatch batch{mx::expand_dims(image, 0), {"a photo"}, {"photo.png"},
                                          aspect_ratio_bucket_manager::ResolutionBucket{512, 768}};
    // Without an encoder a miss cannot be filled, so here it becomes an error that names the
    // picture, unlike the empty success of getLatent.
    auto missing = cache.getLatents(batch, nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "latentNotCached");
    EXPECT_EQ(missing.error().detail, "Latent not cached for: photo.png");

    auto latents = cache.getLatents(batch, latent_cache::posteriorDraw(*quiet));
    ASSERT_TRUE(latents) << latents.error().text();
    // The leading 1 is the batch axis. It exists only in the returned stack; the file holds the
    // single latent without it.
    EXPECT_EQ(latents->shape(), (mx::Shape{1, 32, 96, 64}));
    auto stored = mx::load_safetensors((dir / "cache" / "photo_512x768_latent.safetensors").string());
    ASSERT_TRUE(stored);
    const mx::array* latent = stored->find("latent");
    ASSERT_NE(latent, nullptr);
    ASSERT_EQ(latent->shape(), (mx::Shape{32, 96, 64}));
    EXPECT_EQ(latent->dtype(), mx::float32);

    // The reference: the posterior mean of the picture in −1…1, channels
    // first, shifted and scaled elementwise.
    const mx::array x = mx::transpose(mx::expand_dims(mx::subtract(mx::multiply(image, mx::array(2.0f)), mx::array(1.0f)), 0),
                                      {0, 3, 1, 2});
    const std::vector<float> mean = valuesOf(quiet->encode(x, false));
    const std::vector<float> got = valuesOf(*latent);
    ASSERT_EQ(got.size(), mean.size());
    // Largest deviation over all elements. A mean of 1.0, for example, must be stored as (1.0 −
    // 0.1159) · 0.3611 ≈ 0.3192, so a swapped order of shift and scale would show up far above the
    // bound.
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, std::abs(static_cast<double>(got[i]) - (mean[i] - 0.1159f) * 0.3611f));
    EXPECT_LT(worst, 1e-6);
    // The caller receives exactly the values that went to disk, so a first pass and a later one
    // read from the cache train on the same latent.
    EXPECT_EQ(valuesOf(mx::squeeze(*latents, 0)), got);

    // Read back from the memory tier the second time: no encoder needed.
    auto again = cache.getLatents(batch, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(valuesOf(*again), valuesOf(*latents));
}

TEST(LatentCache, PreEncodingBatchesUncachedPicturesByFour) {
    fixtures::TempDir dir;
    const auto vae = tinyVae(dir, false);
    std::vector<std::pair<std::string, std::string>> samples;
    // The index also goes into the gradient, so the ten pictures differ and their latents can be
    // told apart below.
    for (int i = 0; i < 10; ++i) {
        samples.push_back({"p" + std::to_string(i) + ".png", "c"});
        pictrel_test::writePicture(dir / "data" / samples.back().first, 40, 40, pictrel_test::gradientRgba(40, 40, i));
    }
    pictrel_test::writeMetadata(dir / "data", samples);
    auto dataset = TrainingDataset::create(pictrel_test::datasetConfig(dir / "data", 64, 1));
    ASSERT_TRUE(dataset);
    LatentCache cache(dataset->config(), dir / "out" / ".latent_cache", true);

    CountingEncoder counting{latent_cache::posteriorDraw(*vae)};
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    // The callback collects every report, which shows that progress advances by picture and not by
    // batch of four.
    auto encoded = cache.preEncodeDataset(*dataset, counting.encoder(),
                                          [&](std::int64_t done, std::int64_t total) { progress.push_back({done, total}); });
    ASSERT_TRUE(encoded) << encoded.error().text();
    EXPECT_EQ(*encoded, 10);
    // Ten pictures of one size split into 4 + 4 + 2; the last batch is simply smaller and is not
    // padded.
    EXPECT_EQ(counting.batchSizes(), (std::vector<int>{4, 4, 2}));
    // The encoder sees channels first, and the 40 × 40 pictures have been brought to the 64 × 64
    // resolution of the dataset.
    EXPECT_EQ(counting.inputs[0].shape(), (mx::Shape{4, 3, 64, 64}));
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;
    for (std::int64_t i = 1; i <= 10; ++i) expected.push_back({i, 10});
    EXPECT_EQ(progress, expected);
    EXPECT_EQ(cache.getStatistics().diskCacheCount, 10);
    EXPECT_EQ(cache.getStatistics().memoryCacheCount, 10);
    // Each picture has its own latent, and each draw its own noise.
    EXPECT_NE(valuesOf(**cache.getLatent("p0.png")), valuesOf(**cache.getLatent("p1.png")));
    const mx::array picture = counting.inputs[0];
    // Calling inner directly leaves the recorded inputs alone. The same batch encoded twice gives
    // different values because this model is not the quiet one.
    EXPECT_NE(valuesOf(counting.inner(picture)), valuesOf(counting.inner(picture)));

    // Five samples, two of them already cached (one sized, one size-less).
    samples.resize(5);
    pictrel_test::writeMetadata(dir / "data", samples);
    auto five = TrainingDataset::create(pictrel_test::datasetConfig(dir / "data", 64, 1));
    ASSERT_TRUE(five);
    fixtures::TempDir other;
    // A second cache in its own folder starts with both tiers empty, so the counts below come only
    // from the following steps.
    LatentCache second(five->config(), other.path(), true);
    const mx::array latent = **cache.getLatent("p1.png");
    ASSERT_TRUE(second.saveLatent(latent, "p1.png"));
    // Written straight to disk, so p3 is known to the file tier but has no memory entry.
    ASSERT_TRUE(mx::save_safetensors((other / "p3_latent.safetensors").string(), {{"latent", latent}}));
    // A torn file, as a broken run of an earlier version left one, counts as missing.
    const std::string whole = fixtures::readFile(other / "p1_64x64_latent.safetensors");
    // The first half of a valid file is a more demanding case than garbage, since its beginning
    // still looks like a real safetensors file.
    fixtures::writeFile(other / "p0_64x64_latent.safetensors", whole.substr(0, whole.size() / 2));
    EXPECT_FALSE(*second.getLatent("p0.png"));
    CountingEncoder rest{latent_cache::posteriorDraw(*vae)};
    fixtures::OutputCapture capture(1);
    auto total = second.preEncodeDataset(*five, rest.encoder(), nullptr);
    // The capture ends before the checks, so messages that gtest prints for a failure are not
    // mixed into the text being searched.
    const std::string log = capture.finish();
    ASSERT_TRUE(total);
    // The returned total covers cached and new latents alike: 2 + 3 = 5.
    EXPECT_EQ(*total, 5);
    // p1 and p3 are cached, so p0, p2 and p4 remain and fit into one batch.
    EXPECT_EQ(rest.batchSizes(), std::vector<int>{3});
    EXPECT_NE(log.find("[LatentCache] Found 2 already cached, 3 to encode"), std::string::npos) << log;
    EXPECT_NE(log.find("[LatentCache] Grouped into 1 resolution buckets"), std::string::npos) << log;
    EXPECT_NE(log.find("[LatentCache] Pre-encoded 5 latents (batched 3 new)"), std::string::npos) << log;
    // The four are p1 from its save and p0, p2 and p4 from encoding. p3 was found on disk but not
    // loaded, so it takes no memory.
    EXPECT_EQ(second.getStatistics().memoryCacheCount, 4);  // cached samples are only counted
    // The torn file has been replaced by one that can be read again.
    EXPECT_TRUE(mx::load_safetensors((other / "p0_64x64_latent.safetensors").string()));
    // A file still ending in .partial would mean that a write was begun and not brought to its
    // final name.
    for (const auto& entry : std::filesystem::directory_iterator(other.path()))
        EXPECT_FALSE(entry.path().string().ends_with(".partial")) << entry.path();
}

TEST(LatentCache, ControlPicturesMatchByStemAndAreStretched) {
    fixtures::TempDir dir;
    const auto vae = tinyVae(dir, false);
    for (const char* name : {"a.jpg", "b.png", "c.png"})
        pictrel_test::writePicture(dir / "data" / name, 48, 48, pictrel_test::gradientRgba(48, 48, 1));
    // Each name here is a target; a control picture is looked up for it by the part before the
    // extension.
    pictrel_test::writeMetadata(dir / "data", {{"a.jpg", "a"}, {"b.png", "b"}, {"c.png", "c"}});
    // a.PNG matches a.jpg; A.png and B.png match nothing; c.bmp is 200 × 100
    // with a green left quarter that only a stretch keeps.
    pictrel_test::writePicture(dir / "control" / "a.PNG", 32, 32, pictrel_test::solidRgba(32, 32, 0, 0, 255));
    // a.PNG and A.png have to exist side by side, so this test needs a file system that tells
    // upper and lower case apart.
    pictrel_test::writePicture(dir / "control" / "A.png", 32, 32, pictrel_test::solidRgba(32, 32, 255, 0, 0));
    pictrel_test::writePicture(dir / "control" / "B.png", 32, 32, pictrel_test::solidRgba(32, 32, 255, 0, 0));
    auto wide = pictrel_test::solidRgba(200, 100, 255, 0, 0);
    // Turns columns 0–49 from red to green. Each pixel takes four bytes, so y = 1, x = 2 starts at
    // (200 + 2) · 4 = 808: byte 808 (red) becomes 0 and byte 809 (green) 255.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 50; ++x) wide[(static_cast<std::size_t>(y) * 200 + x) * 4] = 0, wide[(static_cast<std::size_t>(y) * 200 + x) * 4 + 1] = 255;
    pictrel_test::writePicture(dir / "control" / "c.bmp", 200, 100, wide);
    // A file that is no picture must not enter the count, so the log below reports 4 control
    // images and not 5.
    fixtures::writeFile(dir / "control" / "notes.txt", "not a picture");

    auto dataset = TrainingDataset::create(pictrel_test::datasetConfig(dir / "data", 64, 1));
    ASSERT_TRUE(dataset);
    LatentCache cache(dataset->config(), dir / "out" / ".latent_cache", true);
    CountingEncoder counting{latent_cache::posteriorDraw(*vae)};
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    fixtures::OutputCapture capture(1);
    auto controls = cache.preEncodeControlImages(dir / "control", *dataset, counting.encoder(),
                                                 [&](std::int64_t d, std::int64_t t) { progress.push_back({d, t}); });
    const std::string log = capture.finish();
    ASSERT_TRUE(controls) << controls.error().text();
    ASSERT_EQ(controls->size(), 2u);
    // Keys are the file names of the targets: the control picture c.bmp is found under c.png.
    EXPECT_TRUE(controls->contains("a.jpg") && controls->contains("c.png"));
    EXPECT_EQ(controls->at("a.jpg").shape(), (mx::Shape{32, 8, 8}));
    // The total is the four pictures found in the folder, while only the two matched ones are
    // reported as done.
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 4}, {2, 4}}));
    // The control cache lies beside the latent cache folder, under the same parent. Its files
    // carry the stem and the target size.
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / ".control_latent_cache" / "a_64x64_control.safetensors"));
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / ".control_latent_cache" / "c_64x64_control.safetensors"));
    EXPECT_NE(log.find("[LatentCache] Found 4 control images in " + (dir / "control").string()), std::string::npos) << log;
    EXPECT_NE(log.find("[LatentCache] Pre-encoded 2 control latents (0 from cache, 2 new)"), std::string::npos) << log;
    EXPECT_NE(log.find("[LatentCache] Warning: Only 2/3 targets have matching control images"), std::string::npos);
    // Control latents are handed back in the map and do not enter the memory tier.
    EXPECT_EQ(cache.getStatistics().memoryCacheCount, 0);

    // The 200 × 100 picture fills 64 × 64: its green quarter is the left 16 columns.
    ASSERT_EQ(counting.inputs.size(), 2u);
    const std::vector<float> input = valuesOf(counting.inputs[1]);  // [1, 3, 64, 64] in −1…1
    // Finds a value in the flat channel, row, column order: channel 1, row 0, column 4 is at 1 ·
    // 64 · 64 + 4 = 4100.
    auto at = [&](int c, int y, int x) { return input[(static_cast<std::size_t>(c) * 64 + y) * 64 + x]; };
    // Columns 4 and 40 lie well away from the colour edge at 16, where resampling may blend. A
    // centre crop to 100 × 100 would keep source columns 50–149 and lose the green entirely.
    for (int y = 0; y < 64; y += 9) {
        EXPECT_NEAR(at(1, y, 4), 1.0f, 1e-6f);
        EXPECT_NEAR(at(0, y, 4), -1.0f, 1e-6f);
        EXPECT_NEAR(at(0, y, 40), 1.0f, 1e-6f);
    }

    // A second run serves both from the control cache.
    CountingEncoder idle{latent_cache::posteriorDraw(*vae)};
    fixtures::OutputCapture again(1);
    auto cached = cache.preEncodeControlImages(dir / "control", *dataset, idle.encoder(), nullptr);
    EXPECT_NE(again.finish().find("(2 from cache, 0 new)"), std::string::npos);
    ASSERT_TRUE(cached);
    // With both latents read from files, the encoder is not called at all.
    EXPECT_TRUE(idle.inputs.empty());
    EXPECT_EQ(valuesOf(cached->at("c.png")), valuesOf(controls->at("c.png")));

    // An unreadable control picture is skipped; a missing folder gives nothing.
    fixtures::writeFile(dir / "control2" / "b.png", "broken");
    fixtures::OutputCapture broken(1);
    // The encoder that stayed idle above serves again; the broken file cannot be decoded, so b.png
    // gets no entry in the map.
    auto none = cache.preEncodeControlImages(dir / "control2", *dataset, idle.encoder(), nullptr);
    const std::string brokenLog = broken.finish();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_NE(brokenLog.find("[LatentCache] Failed to load control image: b.png"), std::string::npos);
    EXPECT_NE(brokenLog.find("(0 from cache, 1 new)"), std::string::npos);
    auto absent = cache.preEncodeControlImages(dir / "nowhere", *dataset, idle.encoder(), nullptr);
    ASSERT_TRUE(absent);
    EXPECT_TRUE(absent->empty());
}

TEST(LatentCache, StatisticsAndClearing) {
    fixtures::TempDir dir;
    const auto config = pictrel_test::datasetConfig(dir / "data", 64, 1);
    LatentCache cache(config, dir / "out" / ".latent_cache", true);
    // 1048576 bytes are 1024 · 1024, so each of these two files counts as exactly 1 MB. The
    // content is no valid latent, which shows that counting does not parse the files.
    fixtures::writeFile(cache.cacheDirectory() / "x_latent.safetensors", std::string(1048576, 'x'));
    fixtures::writeFile(cache.cacheDirectory() / "y_64x64_latent.safetensors", std::string(1048576, 'y'));
    fixtures::writeFile(cache.cacheDirectory() / "notes.txt", "kept");
    // The extension is compared with its case, so this file is neither counted nor cleared.
    fixtures::writeFile(cache.cacheDirectory() / "upper.SAFETENSORS", "kept too");
    fixtures::writeFile(dir / "out" / ".control_latent_cache" / "a_64x64_control.safetensors", "kept");
    const auto statistics = cache.getStatistics();
    EXPECT_EQ(statistics.diskCacheCount, 2);
    EXPECT_EQ(statistics.diskCacheSizeMB, 2.0f);
    EXPECT_EQ(statistics.memoryCacheCount, 0);
    EXPECT_EQ(statistics.summary(), "Latent Cache Statistics:\n  Memory cache: 0 entries\n  Disk cache: 2 files (2.0 MB)");

    // Gives the memory tier an entry, so that clearing has something to remove from both tiers.
    ASSERT_TRUE(cache.saveLatent(mx::zeros({32, 8, 8}), "z.png"));
    ASSERT_EQ(cache.getStatistics().memoryCacheCount, 1);
    ASSERT_TRUE(cache.clearCache());
    EXPECT_EQ(cache.getStatistics().diskCacheCount, 0);
    EXPECT_EQ(cache.getStatistics().memoryCacheCount, 0);
    // Clearing removes the latent files one by one and not the whole folder, so foreign files in
    // it survive, as does the neighbouring control cache.
    EXPECT_TRUE(std::filesystem::exists(cache.cacheDirectory() / "notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(cache.cacheDirectory() / "upper.SAFETENSORS"));
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / ".control_latent_cache" / "a_64x64_control.safetensors"));

    // Linux does not let ordinary directories be created under /proc. Construction still succeeds,
    // and the statistics report an empty cache.
    LatentCache nowhere(config, std::filesystem::path("/proc/none/.latent_cache"), false);
    EXPECT_EQ(nowhere.getStatistics().summary(),
              "Latent Cache Statistics:\n  Memory cache: 0 entries\n  Disk cache: 0 files (0.0 MB)");
    // The missing directory surfaces only when the cache has to clear or write.
    EXPECT_FALSE(nowhere.clearCache());
    EXPECT_FALSE(nowhere.saveLatent(mx::zeros({32, 8, 8}), "a.png"));
}

}  // namespace latent_cache_test
