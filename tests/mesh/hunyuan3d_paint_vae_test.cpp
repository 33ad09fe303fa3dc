// The paint autoencoder on the tiny paint folder: encoder and decoder against
// the torch reference, the latent shapes, and the view-map encoder's
// progress and cancel.
#include <gtest/gtest.h>

#include "fixtures/torch_reference.h"
#include "mesh/hunyuan3d_paint.h"
#include "mx/random.h"
#include "support.h"

namespace hunyuan3d_paint_vae_test {

using mesh_test::Recorder;
using mesh_test::relativeError;
using mesh_test::valuesOf;

// The engine and the pack come from the base fixture; this one adds seeded images, a folder for
// the reference runs and one image side for all the tests.
class PaintVae : public mesh_test::PaintEngineTest {
protected:
    // Uniform values from 0 to 1 drawn from a fixed key, so the same seed gives the same image in
    // each run.
    static std::vector<float> pixels(std::uint32_t count, std::uint64_t seed) {
        return valuesOf(mx::random::uniform({static_cast<int>(count)}, mx::float32, mx::random::key(seed)));
    }

    fixtures::TempDir work;
    // The latent is an eighth of this on each side: 64 pixels give the 8 × 8 the shape checks
    // expect.
    const std::uint32_t side = 64;
};

TEST_F(PaintVae, EncoderAndDecoderMatchTorch) {
    const std::vector<float> image = pixels(3 * side * side, 3);
    auto latent = engine->encodeChw(image, side);
    ASSERT_TRUE(latent) << latent.error().text();
    EXPECT_EQ(latent->shape(), (mx::Shape{1, 4, 8, 8}));
    const int s = static_cast<int>(side);
    const auto encoded = fixtures::runTorchReference("mesh/hunyuan3d_paint_reference.py", "vae-encode", work.path(),
                                                     pack->path(), {{"image", mx::array(image.data(), {1, 3, s, s})}},
                                                     "0.18215");
    // The two implementations may differ by rounding, so the bound is relative, not an exact
    // match.
    EXPECT_LT(relativeError(valuesOf(*latent), valuesOf(fixtures::referenceOutput(encoded, "latent"))), 0.02);

    // A latent drawn on its own, not the one encoded above, so the decoder's result does not
    // depend on the encoder's.
    const mx::array z = mx::random::normal({1, 4, 8, 8}, mx::float32, 0.0f, 0.2f, mx::random::key(4));
    auto view = engine->decodeLatent(z);
    ASSERT_TRUE(view) << view.error().text();
    ASSERT_EQ(view->size(), 3u * side * side);
    const auto decoded = fixtures::runTorchReference("mesh/hunyuan3d_paint_reference.py", "vae-decode", work.path(),
                                                     pack->path(), {{"latent", z}}, "0.18215");
    // The reference is planar, the decoded view pixel-interleaved.
    const std::vector<float> planar = valuesOf(fixtures::referenceOutput(decoded, "image"));
    // Stops here on a size mismatch, since the loop below indexes both layouts by the same pixel
    // count.
    ASSERT_EQ(planar.size(), view->size());
    std::vector<float> interleaved(planar.size());
    // Pixel 65 (row 1, column 1), channel 2: planar index 2 · 4096 + 65 = 8257 goes to interleaved
    // index 3 · 65 + 2 = 197.
    for (std::size_t p = 0; p < side * side; ++p)
        for (std::size_t c = 0; c < 3; ++c) interleaved[3 * p + c] = planar[c * side * side + p];
    EXPECT_LT(relativeError(*view, interleaved), 0.02);
}

TEST_F(PaintVae, AMidGreyImageEntersAsZeros) {
    // Zeros make the first convolution its bias alone: another weight there
    // changes nothing for grey, and everything for any other image.
    hunyuan3d_paint::PaintEngine other;
    other.vae = engine->vae;
    // Replaces the weight in the second engine alone; its bias and all later layers stay those of
    // the fixture's engine.
    other.vae.encoderIn.weight = mx::random::normal(engine->vae.encoderIn.weight.shape(), mx::float16, 0.0f, 0.3f,
                                                    mx::random::key(12));
    // 0.5 is the middle of the pixel range and 0.6 lies just off it, so the second image does
    // reach the changed weight.
    const std::vector<float> grey(3 * side * side, 0.5f), light(3 * side * side, 0.6f);
    auto a = engine->encodeChw(grey, side), b = other.encodeChw(grey, side);
    auto c = engine->encodeChw(light, side), d = other.encodeChw(light, side);
    ASSERT_TRUE(a && b && c && d);
    // Exact equality is fair here: the differing weight is multiplied by zeros, and the rest of
    // the computation is the same.
    EXPECT_EQ(valuesOf(*a), valuesOf(*b));
    EXPECT_NE(valuesOf(*c), valuesOf(*d));
}

TEST_F(PaintVae, ViewMapsReportTheirStepsAndStopAtACancel) {
    // Six planar images back to back, 3 · 64 · 64 = 12288 floats each.
    const std::vector<float> maps = pixels(6 * 3 * side * side, 5);
    // The first step number is the caller's, within a total of 14: starting at 1 the maps report 1
    // to 6, starting at 7 they report 7 to 12.
    for (std::uint32_t first : {1u, 7u}) {
        Recorder hooks;
        auto latents = engine->encodeViewMaps(maps, side, &hooks, first);
        ASSERT_TRUE(latents) << latents.error().text();
        EXPECT_EQ(latents->shape(), (mx::Shape{6, 4, 8, 8}));
        std::vector<Recorder::Event> want;
        for (std::uint32_t m = 0; m < 6; ++m) want.emplace_back("paint-encode", first + m, 14);
        EXPECT_EQ(hooks.events, want);
        if (first == 1) {
            // Map 3 starts at float 3 · 12288 = 36864. Encoding it alone must give the same latent
            // as encoding it among the six, which shows that the maps neither mix nor change
            // order.
            auto single = engine->encodeChw(std::span(maps).subspan(3 * 3 * side * side, 3 * side * side), side);
            ASSERT_TRUE(single);
            const std::vector<float> all = valuesOf(*latents);
            // A latent holds 4 · 8 · 8 = 256 values, so the fourth one is the range 768 to 1023.
            const std::vector<float> fourth(all.begin() + 3 * 4 * 64, all.begin() + 4 * 4 * 64);
            EXPECT_LT(relativeError(fourth, valuesOf(*single)), 1e-3) << "map 3 is latent 3";
        }
    }
    EXPECT_EQ(engine->encodeChw(std::span(maps).first(3 * side * side - 1), side).error().name, "BadPaintInput");
    // The length does fit a side of 60 here, so it is the side itself that is refused: 60 is not a
    // multiple of 8.
    EXPECT_EQ(engine->encodeChw(std::span(maps).first(3 * 60 * 60), 60).error().name, "BadPaintInput");
    // Five whole maps where six are required; the null hooks show that a caller need not listen.
    EXPECT_EQ(engine->encodeViewMaps(std::span(maps).first(5 * 3 * side * side), side, nullptr, 1).error().name,
              "BadPaintInput");
    Recorder leaving(3);  // the poll after the third map
    auto cancelled = engine->encodeViewMaps(maps, side, &leaving, 1);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().name, "Cancelled");
    // The third map is encoded, but the poll comes before its report, so two reports are all that
    // went out.
    EXPECT_EQ(leaving.events.size(), 2u);
}

}  // namespace hunyuan3d_paint_vae_test
