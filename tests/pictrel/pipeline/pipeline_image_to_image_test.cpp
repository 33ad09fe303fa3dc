// Image-to-image: reference sizing and ids, the reference-count checks of
// the entry points, the KV-cached loop and picture conversions.
#include <gtest/gtest.h>

#include "fixtures/image_files.h"
#include "mx/ops.h"
#include "pipeline_models.h"

namespace pipeline_image_to_image_test {

using pictrel_test::indexOf;
using pictrel_test::indexStarting;
using pictrel_test::logOf;
using pictrel_test::picture;
using pictrel_test::PipelineWorld;
using pictrel_test::TransformerVariant;
using pictrel_test::Zedu2Model;
using raster_image::RasterImage;
using zedu2_pipeline::GenerationRequest;
using zedu2_pipeline::Zedu2Pipeline;

// The size is 32 × 32 unless a test resets it. The seed and the conditioning are both fixed, so
// repeated requests ask for the same picture, and handing in embeddings lets the KV-cached test
// below run with no text encoder on disk.
GenerationRequest request(const PipelineWorld& world, int steps = 2) {
    GenerationRequest r;
    r.prompt = "make it blue";
    r.height = r.width = 32;
    r.steps = steps;
    r.seed = 5;
    r.precomputedEmbeddings = world.embeddings();
    return r;
}

// Arrays are lazy and may be strided views, so the copy is made contiguous and evaluated before
// its raw pointer is read; the vector then holds the elements in row order.
std::vector<int> ints(const mx::array& a) {
    mx::array c = mx::contiguous(mx::astype(a, mx::int32));
    c.eval();
    return {c.data<int>(), c.data<int>() + c.size()};
}

// Encoding needs a loaded autoencoder and at least one picture, and each condition has its own
// message. The three sizes then cover a large picture scaled down, one trimmed to fit, and one
// used as it is.
TEST(PipelineReferences, EachPictureKeepsItsOwnSizeAndCoordinate) {
    PipelineWorld world;
    world.writeVae();
    auto pipeline = world.pipeline(Zedu2Model::klein4B);
    auto refused = pipeline->encodeReferenceImages({picture(32, 32)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, "Model component not loaded: VAE");
    pictrel_test::logOf([&] { ASSERT_TRUE(pipeline->loadVAE()); });
    refused = pipeline->encodeReferenceImages({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, "Invalid configuration: No reference images provided");

    // Declared outside the lambda because an ASSERT inside one leaves only the lambda; checking
    // the result afterwards stops the test itself.
    base::Result<Zedu2Pipeline::ReferenceLatents> refs;
    const auto log = logOf(
        [&] { refs = pipeline->encodeReferenceImages({picture(2048, 1536), picture(40, 100), picture(32, 32)}); },
        zedu2_debug::Level::info);
    ASSERT_TRUE(refs) << refs.error().detail;
    // 1152 × 864: 72 · 54 = 3888 tokens; 32 × 96: 2 · 6 = 12; 32 × 32: 4.
    EXPECT_EQ(refs->latents.shape(), (mx::Shape{1, 3888 + 12 + 4, 128}));
    // indexOf returns the log's size when a line is absent, so "less than size" means present and
    // "equal to size" means absent. One token covers 16 × 16 pixels: 1152 / 16 = 72 and 864 / 16 =
    // 54.
    EXPECT_LT(indexOf(log, "[Zedu2]   -> Resized to 1152x864"), log.size());
    EXPECT_LT(indexOf(log, "[Zedu2]   -> Encoded to 3888 tokens (T-coordinate will be 10)"), log.size());
    // Both sides land on multiples of 32: 40 becomes 32 and 100 becomes 96, so the proportions
    // change slightly.
    EXPECT_LT(indexOf(log, "[Zedu2]   -> Resized to 32x96"), log.size());
    EXPECT_EQ(indexStarting(log, "[Zedu2] Resizing image from 32x32"), log.size()) << "an exact size is read directly";
    // Flattened, each token takes four consecutive ids, so ids[4 * n] is the first coordinate of
    // token n. That coordinate tells the pictures apart: 10, 20 and 30 in list order, whatever
    // their sizes.
    const auto ids = ints(refs->positionIds);
    ASSERT_EQ(ids.size(), 4u * (3888 + 12 + 4));
    EXPECT_EQ(ids[0], 10);
    EXPECT_EQ(ids[4 * 3888], 20);
    EXPECT_EQ(ids[4 * (3888 + 12)], 30);
    // The second picture's last token sits at block row 5, column 1.
    EXPECT_EQ(std::vector<int>(ids.begin() + 4 * (3888 + 11), ids.begin() + 4 * (3888 + 12)),
              (std::vector<int>{20, 5, 1, 0}));
}

// No component is written to disk here: both conversions work without a loaded autoencoder.
TEST(PipelineReferences, ConversionsKeepStoredColoursAndCompositeResizedOnes) {
    PipelineWorld world;
    auto pipeline = world.pipeline(Zedu2Model::klein4B);
    // At the target size the stored colours are read: half-transparent red stays red.
    const RasterImage red{1, 1, {255, 0, 0, 128}};
    // Bytes 0 to 255 map onto −1 to 1, and alpha is ignored on this path. Drawn over black, the
    // red would come out near 0 instead of 1, since 128 / 255 is about a half.
    auto direct = pipeline->preprocessImageForVAE(red, 1, 1);
    ASSERT_TRUE(direct);
    EXPECT_EQ(pictrel_test::values(*direct), (std::vector<float>{1.0f, -1.0f, -1.0f}));
    // Resized pictures are drawn over black: transparent becomes −1.
    const RasterImage clear{2, 2, std::vector<std::uint8_t>(16, 0)};
    // The hidden colour is deliberately not black: if alpha were dropped while scaling, the red
    // value 200 would give about 0.57 instead of −1.
    auto drawn = pipeline->preprocessImageForVAE(RasterImage{2, 2, {200, 10, 10, 0, 200, 10, 10, 0, 200, 10, 10, 0,
                                                                    200, 10, 10, 0}},
                                                 4, 4);
    ASSERT_TRUE(drawn);
    for (float v : pictrel_test::values(*drawn)) EXPECT_EQ(v, -1.0f);
    // A picture that cannot be resized fails instead of becoming noise.
    auto broken = pipeline->preprocessImageForVAE(RasterImage{5, 5, {}}, 32, 32);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().name, "imageProcessingFailed");

    // One pixel with the channels on the second axis. Values are clamped to −1 to 1 before
    // scaling, so −3 gives 0 and 3 gives 255; 0 lands on 127.5 and is cut to 127. The alpha byte
    // is added as 255.
    const mx::array x({-3.0f, 0.0f, 3.0f}, {1, 3, 1, 1});
    auto image = Zedu2Pipeline::postprocessVAEOutput(x);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{0, 127, 255, 255}));
}

// The world is left empty, so a check that ran after loading would report a missing model instead
// of the messages expected here.
TEST(PipelineEntryPoints, ReferenceCountsAndDataAreCheckedBeforeLoading) {
    PipelineWorld world;
    auto dev = world.pipeline(Zedu2Model::dev);
    auto kv = world.pipeline(Zedu2Model::klein9BKV);
    // One picture more than each model accepts: dev takes up to 6, the KV model up to 8.
    const std::vector<RasterImage> seven(7, picture(32, 32)), nine(9, picture(32, 32));
    auto refused = dev->generateImageToImage(seven, request(world));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, "Invalid configuration: Provide 1-6 reference images");
    // The element type is spelled out because the same entry point also takes encoded image bytes,
    // as used below.
    refused = dev->generateImageToImage(std::vector<RasterImage>{}, request(world));
    EXPECT_EQ(refused.error().detail, "Invalid configuration: Provide 1-6 reference images");
    refused = kv->generateImageToImage(nine, request(world));
    EXPECT_EQ(refused.error().detail, "Invalid configuration: Provide 1-8 reference images");

    const auto png = fixtures::pngFile(2, 2, 4, std::vector<std::uint8_t>(16, 200));
    const std::vector<std::uint8_t> good(png.begin(), png.end()), bad = {1, 2, 3, 4};
    // Nine items also exceed the limit of 8, yet the decoding error is the one reported, so the
    // data is decoded before the pictures are counted. The index in the message counts from zero.
    std::vector<std::vector<std::uint8_t>> data(9, good);
    data[1] = bad;
    refused = kv->generateImageToImage(data, request(world));
    EXPECT_EQ(refused.error().detail, "Invalid configuration: Failed to decode image data at index 1");
    EXPECT_FALSE(kv->isTransformerLoaded());
    EXPECT_FALSE(dev->isTransformerLoaded());

    // Alpha is 200 as well, so this also shows that colours come back as stored: multiplied by
    // alpha they would be about 157.
    auto decoded = Zedu2Pipeline::cgImage(good);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 2);
    EXPECT_EQ(decoded->rgba, std::vector<std::uint8_t>(16, 200));
    EXPECT_FALSE(Zedu2Pipeline::cgImage(bad));
}

// With height and width unset, the output takes the reference's 48 × 32 rather than a default
// size.
TEST(PipelineEntryPoints, ImageToImageTakesTheFirstPicturesSize) {
    PipelineWorld world;
    world.writeComponents(TransformerVariant::klein4B_bf16, true);
    auto pipeline = world.pipeline(Zedu2Model::klein4B);
    auto r = request(world);
    r.height.reset();
    r.width.reset();
    base::Result<zedu2_pipeline::Zedu2GenerationResult> result;
    const auto log = logOf([&] { result = pipeline->generateImageToImageWithResult({picture(48, 32)}, r); },
                           zedu2_debug::Level::info);
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(result->image.width, 48);
    EXPECT_EQ(result->image.height, 32);
    EXPECT_LT(indexOf(log, "[Zedu2] Starting I2I denoising loop (2 steps)..."), log.size());
    // The output contributes 3 · 2 = 6 tokens; the other 4 are the reference, as many as a 32 × 32
    // picture makes, because 48 is not a multiple of 32.
    EXPECT_LT(indexOf(log, "[Zedu2] Combined latents (output + refs): [1, 10, 128]"), log.size());
    EXPECT_EQ(indexOf(log, "[Zedu2] === PHASE 3: VAE Decoding ==="), log.size());
}

// The first step runs the references through the transformer and stores their keys and values; the
// later steps reuse them. References of different sizes share one cache.
TEST(PipelineEntryPoints, KvCachedImageToImage) {
    PipelineWorld world;
    world.writeComponents(TransformerVariant::klein9B_kv_bf16);
    auto pipeline = world.pipeline(Zedu2Model::klein9BKV);
    auto r = request(world, 4);
    std::vector<int> previews;
    r.checkpointInterval = 1;
    r.onCheckpoint = [&](int k, const RasterImage&) { previews.push_back(k); };
    const std::vector<RasterImage> refs = {picture(32, 32, 10), picture(32, 64, 200)};
    base::Result<RasterImage> image;
    const auto mode = zedu2_pipeline::Zedu2GenerationMode::imageToImage(refs);
    const auto log = logOf([&] { image = pipeline->generate(mode, r); }, zedu2_debug::Level::info);
    ASSERT_TRUE(image) << image.error().detail;
    EXPECT_LT(indexOf(log, "[Zedu2] Using KV-cached denoising (4 steps, ~2.66x speedup)"), log.size());
    // The duration in the middle of this line varies between runs, so only its start and end are
    // compared. The ASSERT keeps the index valid for the lookup that follows.
    const auto extraction = indexStarting(log, "[Zedu2] Step 0 (KV extraction): ");
    ASSERT_LT(extraction, log.size());
    EXPECT_TRUE(log[extraction].ends_with("s, cached 4 layers")) << log[extraction];
    EXPECT_LT(indexOf(log, "[Zedu2] KV-cached denoising complete"), log.size());
    // Checkpoints are numbered from 1, and an interval of 1 asks for one at each step, but the
    // extraction step gives none: four steps yield 2, 3 and 4.
    EXPECT_EQ(previews, (std::vector<int>{2, 3, 4}));

}

}  // namespace pipeline_image_to_image_test
