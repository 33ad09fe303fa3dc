// The training preparation helper: valid training sizes, the picture to
// array conversion, latents and caption embeddings in the resident and the
// memory-optimised forms, the caption functions, the memory estimate.
#include "core/lora_training_helper.h"

#include <gtest/gtest.h>

#include "core/model_downloader.h"
#include "core/model_registry.h"
#include "fixtures/flux2_checkpoint.h"
#include "fixtures/temp_dir.h"
#include "flux2/flux2_forward_models.h"
#include "flux2/flux2_test_models.h"
#include "mx/random.h"
#include "pictrel/sandbox.h"

namespace lora_training_helper_test {

namespace helper = lora_training_helper;
using helper::PixelSize;
using raster_image::RasterImage;
using zedu2_config::Zedu2Model;

// Drives the helper's free functions with small synthetic pictures, a tiny VAE and an encoder that
// records instead of encoding, so that expectations can be worked out by hand. Uniform RGBA
// pictures go in, alpha included, and a caption comes back as a tensor filled with its length. The
// preparation tests read the encoder's counters together with the progress calls to pin how often
// models are loaded and in what order captions are encoded. The last test instead writes a
// checkpoint into a sandboxed hub folder and follows it from download to loaded parameters.
RasterImage picture(int width, int height, std::uint8_t value = 128) {
    return {width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, value)};
}

// Records loads, unloads and encoded captions; an embedding [1, 2] holding
// the caption's length.
struct RecordingEncoder final : training_text_encoder::TrainingTextEncoder {
    // Public so that a test can preset it: with true the encoder poses as one already in memory,
    // and a correct caller then leaves loads at 0.
    bool loaded = false;
    int loads = 0, unloads = 0;
    std::vector<std::string> encoded;

    bool isLoaded() const override { return loaded; }
    int maxSequenceLength() const override { return 2; }
    int estimatedMemoryGB() const override { return 1; }
    base::Result<void> load() override {
        ++loads;
        loaded = true;
        return {};
    }
    base::Result<mx::array> encodeForTraining(std::string_view caption) const override {
        // The interface makes this method const, yet the record has to grow. The cast is well
        // defined because the encoders in these tests are created as non-const objects. The
        // caption is copied into a string, so the record outlives the view.
        const_cast<RecordingEncoder*>(this)->encoded.emplace_back(caption);
        // The length makes a result traceable to its caption without a model: "sks, cat" has 8
        // characters and gives {8, 8}.
        return mx::full({1, 2}, static_cast<float>(caption.size()));
    }
    void unload() override {
        ++unloads;
        loaded = false;
    }
};

TEST(LoRATrainingHelper, ValidTrainingSizes) {
    struct Case {
        int width, height;
        std::optional<int> max;
        PixelSize expected;
    };
    // Each side is cut down to a multiple of 16 and then raised to at least 256: 1000 gives 62 *
    // 16 = 992, and 271 gives 256 although 272 is nearer. A maximum first scales the longer side
    // to it and keeps the ratio, so 700 * 512 / 1000 = 358.4 becomes 352. The minimum wins over
    // the ratio: 2000x100 at 512 scales to 512x25.6 and ends as 512x256.
    const Case cases[] = {
        {1000, 700, std::nullopt, {992, 688}}, {1000, 700, 512, {512, 352}}, {100, 100, std::nullopt, {256, 256}},
        {512, 768, std::nullopt, {512, 768}},  {512, 768, 512, {336, 512}},  {2000, 100, 512, {512, 256}},
        {271, 272, std::nullopt, {256, 272}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(helper::validTrainingSize(c.width, c.height, c.max), c.expected);
        // The resize has to agree with the size function for the same maximum, since a latent's
        // shape follows from the resized picture.
        const RasterImage resized = helper::resizeToValidDimensions(picture(c.width, c.height), c.max);
        EXPECT_EQ(resized.width, c.expected.width);
        EXPECT_EQ(resized.height, c.expected.height);
        EXPECT_EQ(resized.rgba.size(), static_cast<std::size_t>(c.expected.width) * c.expected.height * 4);
    }
    // A picture at a valid size comes back as it is, alpha included.
    const RasterImage translucent = picture(512, 768, 100);
    // Alpha 100 would show any blending or resampling on this path, because the bytes could then
    // not all stay at 100.
    EXPECT_EQ(helper::resizeToValidDimensions(translucent).rgba, translucent.rgba);
}

TEST(LoRATrainingHelper, PicturesBecomeChannelFirstArraysOverBlack) {
    // Two pixels: opaque (0, 255, 51) and a half-transparent white.
    const RasterImage image{2, 1, {0, 255, 51, 255, 255, 255, 255, 128}};
    const mx::array a = helper::imageToArray(image);
    EXPECT_EQ(a.shape(), (std::vector<int>{1, 3, 1, 2}));
    const std::vector<float> v = pictrel_test::values(a);
    // White at alpha 128 over black leaves 128 in each channel, and bytes map to [-1, 1] by v /
    // 127.5 - 1, so this is about 0.004. Had alpha been ignored, the second pixel would give 1.0.
    const float half = 128.0f / 127.5f - 1.0f;
    // Plane by plane, not pixel by pixel: red of both pixels, then green, then blue. The first
    // pixel's 0, 255 and 51 therefore stand at indices 0, 2 and 4 as -1, 1 and -0.6.
    const std::vector<float> expected = {-1.0f, half, 1.0f, half, 51.0f / 127.5f - 1.0f, half};
    ASSERT_EQ(v.size(), expected.size());
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], expected[i], 1e-6f) << i;
}

TEST(LoRATrainingHelper, LatentsAreThePosteriorDrawShiftedAndScaled) {
    const autoencoder_kl_zedu2::AutoencoderKLZedu2 vae(pictrel_test::tinyVaeConfig(pictrel_test::pipelineVaeGeometry()));
    RasterImage image = picture(16, 24);
    // A varied pattern, since a uniform picture could hide swapped axes or channels. 37 shares no
    // factor with 256, so the bytes run through all 256 values before they repeat.
    for (std::size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = static_cast<std::uint8_t>(i * 37 % 256);
    mx::random::seed(11);
    const std::vector<float> raw = pictrel_test::values(vae.encode(helper::imageToArray(image), true));
    // The draw takes its noise from the global generator, so the same seed has to be set again
    // right before the second encode. Without it the two latents would hold different samples and
    // could not be compared value by value.
    mx::random::seed(11);
    const mx::array latent = helper::encodeImageToLatent(image, vae);
    // The batch axis is gone and height comes before width: a picture 16 wide and 24 high gives 24
    // / 8 = 3 rows and 16 / 8 = 2 columns.
    EXPECT_EQ(latent.shape(), (std::vector<int>{32, 3, 2}));
    const std::vector<float> v = pictrel_test::values(latent);
    ASSERT_EQ(v.size(), raw.size());
    // The shift is subtracted before the scale is applied. In the other order the offset would be
    // 0.1159 instead of 0.1159 * 0.3611, far outside the tolerance.
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], (raw[i] - 0.1159f) * 0.3611f, 1e-5f) << i;
}

TEST(LoRATrainingHelper, ResidentPreparationEncodesEachCaptionOnce) {
    const autoencoder_kl_zedu2::AutoencoderKLZedu2 vae(pictrel_test::tinyVaeConfig(pictrel_test::pipelineVaeGeometry()));
    RecordingEncoder encoder;
    // Two sizes but one caption: latents are made per picture, embeddings per distinct caption.
    // The second picture is not on the grid of 16, so 300x260 has to be recorded as 288x256.
    const std::vector<helper::TrainingImage> images = {
        {"a.png", picture(512, 768), "a cat"}, {"b.png", picture(300, 260), "a cat"}};
    std::vector<std::pair<int, int>> progress;
    // The encoder is passed in unloaded, so the helper has to load it itself, and one load must
    // serve the whole list.
    auto data = helper::prepareTrainingData(images, vae, encoder, std::string("ohwx"), std::nullopt,
                                            [&](int done, int total) { progress.emplace_back(done, total); });
    ASSERT_TRUE(data) << data.error().text();
    ASSERT_EQ(data->latents.size(), 2u);
    EXPECT_EQ(data->latents[0].filename, "a.png");
    // Channels, height, width: 768 / 8 = 96 comes before 512 / 8 = 64, while the width and height
    // fields keep the pixel size.
    EXPECT_EQ(data->latents[0].latent.shape(), (std::vector<int>{32, 96, 64}));
    EXPECT_EQ(data->latents[0].width, 512);
    EXPECT_EQ(data->latents[0].height, 768);
    EXPECT_EQ(data->latents[1].width, 288);
    EXPECT_EQ(data->latents[1].height, 256);
    EXPECT_FALSE(data->latents[1].controlLatent);
    ASSERT_EQ(data->embeddings.size(), 1u);
    // The key is the caption with the trigger word already in front. A lookup by the bare "a cat"
    // would miss.
    EXPECT_EQ(data->embeddings.begin()->first, "ohwx, a cat");
    EXPECT_EQ(data->embeddings.begin()->second.caption, "ohwx, a cat");
    EXPECT_EQ(encoder.encoded, std::vector<std::string>{"ohwx, a cat"});
    EXPECT_EQ(encoder.loads, 1);
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));

    // An empty trigger word leaves captions alone; an empty list reports nothing.
    EXPECT_EQ(helper::composedCaption("a cat", std::string()), "a cat");
    progress.clear();
    // The element type is spelled out because the function is also called with path and caption
    // pairs, and a bare {} would not say which list is meant.
    auto none = helper::prepareTrainingData(std::vector<helper::TrainingImage>{}, vae, encoder, std::nullopt,
                                            std::nullopt, [&](int done, int total) { progress.emplace_back(done, total); });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->latents.empty() && none->embeddings.empty() && progress.empty());
}

TEST(LoRATrainingHelper, FilesThatAreNoPicturesFailByName) {
    fixtures::TempDir dir;
    const auto text = dir / "notes.png";
    fixtures::writeFile(text, "not a picture");
    const autoencoder_kl_zedu2::AutoencoderKLZedu2 vae(pictrel_test::tinyVaeConfig(pictrel_test::pipelineVaeGeometry()));
    RecordingEncoder encoder;
    // This form takes paths and reads the pictures itself. The error names just the file, not its
    // folder, and it comes before any caption reaches the encoder.
    auto data = helper::prepareTrainingData(std::vector<std::pair<std::filesystem::path, std::string>>{{text, "x"}},
                                            vae, encoder);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().detail, "Failed to load image: notes.png");
    EXPECT_TRUE(encoder.encoded.empty());
}

TEST(LoRATrainingHelper, MemoryOptimisedFormReportsItsPhasesOnAnEmptyList) {
    int vaeLoads = 0, encoderLoads = 0;
    auto encoder = std::make_shared<RecordingEncoder>();
    std::vector<std::tuple<std::string, int, int>> progress;
    auto data = helper::prepareTrainingDataMemoryOptimized(
        {},
        [&]() -> base::Result<std::shared_ptr<autoencoder_kl_zedu2::AutoencoderKLZedu2>> {
            ++vaeLoads;
            return std::make_shared<autoencoder_kl_zedu2::AutoencoderKLZedu2>(pictrel_test::tinyVaeConfig(pictrel_test::pipelineVaeGeometry()));
        },
        [&]() -> base::Result<std::shared_ptr<training_text_encoder::TrainingTextEncoder>> {
            ++encoderLoads;
            return encoder;
        },
        std::nullopt, std::nullopt,
        [&](const std::string& phase, int done, int total) { progress.emplace_back(phase, done, total); });
    ASSERT_TRUE(data);
    // Both loaders run even with no pictures, and the encoder is still unloaded once. The five
    // phases are therefore reported in full, each with zero counts.
    EXPECT_EQ(vaeLoads, 1);
    EXPECT_EQ(encoderLoads, 1);
    EXPECT_EQ(encoder->unloads, 1);
    EXPECT_EQ(progress, (std::vector<std::tuple<std::string, int, int>>{{"Loading VAE...", 0, 0},
                                                                        {"Encoding latents", 0, 0},
                                                                        {"Loading text encoder...", 0, 0},
                                                                        {"Encoding embeddings", 0, 0},
                                                                        {"Ready", 0, 0}}));
}

TEST(LoRATrainingHelper, MemoryOptimisedFormEncodesDistinctCaptionsWithoutLoading) {
    auto encoder = std::make_shared<RecordingEncoder>();
    // The loader hands over an encoder that is already loaded, so load() must not be called again.
    // It is still unloaded afterwards, which frees its memory before training.
    encoder->loaded = true;
    const std::vector<helper::TrainingImage> images = {
        {"a.png", picture(256, 256), "dog"}, {"b.png", picture(256, 256), "cat"}, {"c.png", picture(256, 256), "dog"}};
    std::vector<std::tuple<std::string, int, int>> progress;
    auto data = helper::prepareTrainingDataMemoryOptimized(
        images,
        []() -> base::Result<std::shared_ptr<autoencoder_kl_zedu2::AutoencoderKLZedu2>> {
            return std::make_shared<autoencoder_kl_zedu2::AutoencoderKLZedu2>(pictrel_test::tinyVaeConfig(pictrel_test::pipelineVaeGeometry()));
        },
        [&]() -> base::Result<std::shared_ptr<training_text_encoder::TrainingTextEncoder>> { return encoder; },
        std::string("sks"), std::nullopt,
        [&](const std::string& phase, int done, int total) { progress.emplace_back(phase, done, total); });
    ASSERT_TRUE(data);
    EXPECT_EQ(data->latents.size(), 3u);
    // Three pictures, two distinct captions, encoded in the order of first appearance and with the
    // trigger word in front.
    EXPECT_EQ(encoder->encoded, (std::vector<std::string>{"sks, dog", "sks, cat"}));
    EXPECT_EQ(encoder->loads, 0);
    EXPECT_EQ(encoder->unloads, 1);
    // Index 5 follows from the calls before it: the VAE phase, the opening report of the latent
    // phase, then one report for each of the three pictures. The totals change meaning here, from
    // 3 pictures to 2 distinct captions in the next entry.
    EXPECT_EQ(progress[5], std::make_tuple(std::string("Loading text encoder..."), 0, 3));
    EXPECT_EQ(progress[6], std::make_tuple(std::string("Encoding embeddings"), 0, 2));
    EXPECT_EQ(progress.back(), std::make_tuple(std::string("Ready"), 3, 3));
    EXPECT_EQ(pictrel_test::values(data->embeddings.at("sks, cat").embedding), (std::vector<float>{8, 8}));
}

TEST(LoRATrainingHelper, CaptionFunctionsLoadWhenNeeded) {
    auto resident = std::make_shared<RecordingEncoder>();
    // The encoder starts unloaded and the first caption that needs it triggers the load. The
    // second call finds it loaded, so the count stays at 1.
    const auto encode = helper::createTextEncoderClosure(resident);
    ASSERT_TRUE(encode("a"));
    ASSERT_TRUE(encode("b"));
    EXPECT_EQ(resident->loads, 1);

    int loaderCalls = 0;
    auto lazyEncoder = std::make_shared<RecordingEncoder>();
    const auto lazy = helper::createLazyTextEncoderClosure(
        [&]() -> base::Result<std::shared_ptr<training_text_encoder::TrainingTextEncoder>> {
            ++loaderCalls;
            return lazyEncoder;
        });
    // Creating the closure must cost nothing; the loader waits for the first caption.
    EXPECT_EQ(loaderCalls, 0);
    ASSERT_TRUE(lazy("one"));
    ASSERT_TRUE(lazy("two"));
    ASSERT_TRUE(lazy("three"));
    EXPECT_EQ(loaderCalls, 1);
    // The loader returned an encoder that was not loaded yet, so the closure has to load it as
    // well as keep it for later calls.
    EXPECT_EQ(lazyEncoder->loads, 1);
    // Unloading behind the closure's back must not break it: the next call notices and asks the
    // loader again instead of using the encoder it kept.
    lazyEncoder->unload();
    auto again = lazy("four");
    ASSERT_TRUE(again);
    EXPECT_EQ(loaderCalls, 2);
    EXPECT_EQ(pictrel_test::values(*again), (std::vector<float>{4, 4}));
}

TEST(LoRATrainingHelper, MemoryEstimate) {
    // 25 is the model's fixed part, as the zero-picture case for its base variant shows. The
    // remaining 0.1513671875 is 155 / 1024, or 15.5 / 1024 for each of the 10 pictures. The sum is
    // exact in a float, so plain equality works.
    EXPECT_EQ(helper::estimateMemoryGB(Zedu2Model::klein4B, 10, {512, 512}), 25.1513671875f);
    EXPECT_EQ(helper::estimateMemoryGB(Zedu2Model::dev, 0, {512, 512}), 60.0f);
    // With no pictures the size has no effect: 1024x768 still gives the bare 25.
    EXPECT_EQ(helper::estimateMemoryGB(Zedu2Model::klein4BBase, 0, {1024, 768}), 25.0f);
    EXPECT_EQ(helper::estimateMemoryGB(Zedu2Model::klein9BKV, 0, {512, 512}), 50.0f);
}

// The klein-4b-base checkpoint is only on the hub stand-in: it is fetched,
// then loaded into the architecture its config.json gives.
TEST(LoRATrainingHelper, TheTrainingTransformerIsFetchedWhenMissing) {
    // Comes first because the hub folder below is taken from it, and it has to outlive the load
    // that reads from there.
    pictrel_test::Sandbox sandbox;
    const auto geometry = fixtures::flux2ForwardGeometry(false);
    // The base variant, although the load below asks for klein4B: training that model uses the
    // base weights, as the last log line confirms.
    const auto variant = model_registry::TransformerVariant(model_registry::TransformerVariant::klein4B_base_bf16);
    std::filesystem::path folder = sandbox.hubRoot() / std::string(variant.huggingFaceRepo());
    if (const auto sub = variant.huggingFaceSubfolder()) folder /= std::string(*sub);
    std::filesystem::create_directories(folder);
    fixtures::writeFile(folder / "config.json", pictrel_test::forwardConfig(geometry).toJson().dump());
    fixtures::writeFlux2OwnCheckpoint(folder, fixtures::flux2TransformerWeights(geometry));

    base::Result<std::shared_ptr<zedu2_transformer::Zedu2Transformer2DModel>> model;
    // The model is assigned inside the captured call, so that the log and the result come from one
    // and the same load.
    const auto log = pictrel_test::logOf(
        [&] { model = helper::loadTransformerForTraining(Zedu2Model::klein4B, helper::DownloadProgress{}); },
        zedu2_debug::Level::info);
    ASSERT_TRUE(model) << model.error().text();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "[Zedu2] [LoRATrainingHelper] Downloading transformer...");
    EXPECT_EQ(log.back(), "[Zedu2] [LoRATrainingHelper] Transformer loaded: Flux.2 Klein 4B Base");
    EXPECT_TRUE(model_downloader::Zedu2ModelDownloader::findModelPath(model_registry::ModelComponent::transformer(variant)));
    const auto loaded = mx::nn::flatten((*model)->parameters());
    const auto stored = fixtures::flux2TransformerWeights(geometry);
    // Guards the front() calls below, which are undefined on an empty vector.
    ASSERT_FALSE(stored.empty());
    const auto found = std::find_if(loaded.begin(), loaded.end(),
                                    [&](const auto& entry) { return entry.first == stored.front().name; });
    ASSERT_NE(found, loaded.end());
    const std::vector<float> values = pictrel_test::values(found->second);
    ASSERT_EQ(values.size(), stored.front().values.size());
    // The tolerance is mostly relative because bf16 keeps only 8 significant bits, which moves a
    // value by up to about 0.4%. The small absolute part covers values near zero.
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_NEAR(values[i], stored.front().values[i], 1e-2f * std::abs(stored.front().values[i]) + 1e-3f);
}

}  // namespace lora_training_helper_test
