// The painting pipeline on the tiny paint folder: a whole painting with its
// progress in order, its failures before any model runs and its cancels, the
// photo preparation, the DDIM schedule against numpy, and the
// metallic-roughness bytes as python3-pil reads their PNG.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fixtures/ball_grid.h"
#include "fixtures/torch_reference.h"
#include "mesh/hunyuan3d_paint.h"
#include "mesh/marching_cubes.h"
#include "support.h"
#include "vision/png_encoder.h"

namespace hunyuan3d_paint_pipeline_test {

using mesh_test::Recorder;
using mesh_test::valuesOf;

// The pattern repeats through byte wrap, so neighbouring pixels differ and a wrong index shows up
// in a resampled value. The casts keep the low eight bits: pixel 37 has red 37 · 7 = 259, stored
// as 3, and pixel 201 has blue 200 − 201, stored as 255. Alpha is the same for the whole image,
// which lets a test ask for a fully opaque or a fully clear photo.
std::vector<std::uint8_t> photo(std::uint32_t w, std::uint32_t h, std::uint8_t alpha) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < p.size() / 4; ++i) {
        p[4 * i] = static_cast<std::uint8_t>(i * 7);
        p[4 * i + 1] = static_cast<std::uint8_t>(i * 3 + 40);
        p[4 * i + 2] = static_cast<std::uint8_t>(200 - i);
        p[4 * i + 3] = alpha;
    }
    return p;
}

// The grid side 8 goes to both calls and must agree, because the extraction walks the samples with
// the side it is told. The surface is taken where the field crosses 0.
gen::TriangleMesh ball() { return marching_cubes::extract(fixtures::ballGrid(8, 0.8f), 8, 0.0f); }

// GoogleTest builds a new fixture object for each test, so a test may change its options without
// touching the next one. The engine and the pack come from the base class.
class Painting : public mesh_test::PaintEngineTest {
protected:
    // The seed is fixed so that a run can be repeated, and both sides are read from the pack so
    // that they fit the tiny model. Tests vary the step count here and overwrite a field when they
    // want a refusal.
    gen::PaintOptions options(std::uint32_t steps) const {
        gen::PaintOptions o;
        o.seed = 7;
        o.textureSteps = steps;
        o.textureSize = pack->geometry.textureSide;
        o.viewSize = pack->geometry.viewSide();
        return o;
    }

    // This member must stay above the image: members are initialised in the order they are
    // declared, and the image is built from these bytes.
    std::vector<std::uint8_t> pixels = photo(30, 20, 255);
    gen::RgbaImage image{pixels, 30, 20};
};

// The pixels python3-pil decodes from a PNG file: (width, height, RGB bytes).
std::tuple<int, int, std::string> pilPixels(const std::string& png) {
    // The directory object has to live until the last read below, as the PNG, the raw pixels and
    // the printed size all pass through it.
    fixtures::TempDir dir;
    fixtures::writeFile(dir / "in.png", png);
    // The paths travel as arguments and not inside the Python text. The raw pixels go to their own
    // file, so standard output carries nothing but the two sizes.
    const std::string command =
        "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "assert im.mode == 'RGB'; open(sys.argv[2], 'wb').write(im.tobytes()); print(im.size[0], im.size[1])\" " +
        (dir / "in.png").string() + " " + (dir / "out.rgb").string() + " > " + (dir / "size.txt").string();
    // Python's assert on the mode ends with a non-zero exit code, so a PNG with a palette or an
    // alpha channel fails here too.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    // A failed command does not stop the function; the zeros then come back as the size if nothing
    // can be parsed.
    int w = 0, h = 0;
    std::sscanf(fixtures::readFile(dir / "size.txt").c_str(), "%d %d", &w, &h);
    return {w, h, fixtures::readFile(dir / "out.rgb")};
}

// Only neighbouring repeats are merged: unwrap, unwrap, render gives unwrap, render. A stage that
// came back after another had started would be listed twice, so comparing the result also proves
// that stages do not interleave.
std::vector<std::string> stagesOf(const Recorder& r) {
    std::vector<std::string> stages;
    for (const auto& e : r.events)
        if (stages.empty() || stages.back() != std::get<0>(e)) stages.push_back(std::get<0>(e));
    return stages;
}

TEST_F(Painting, PaintsABallReportingEveryPhaseInOrder) {
    Recorder hooks;
    const gen::TriangleMesh mesh = ball();
    auto painted = engine->paintMesh(mesh, image, options(2), hooks);
    ASSERT_TRUE(painted) << painted.error().text();
    EXPECT_EQ(stagesOf(hooks), (std::vector<std::string>{"paint-unwrap", "paint-render", "paint-encode", "paint-denoise",
                                                          "paint-decode", "paint-bake", "paint-bake-mr", "paint-inpaint"}));
    // An event is (stage, step, total); this keeps the step numbers of one stage in the order they
    // were reported.
    auto steps = [&](const char* stage) {
        std::vector<std::uint32_t> out;
        for (const auto& e : hooks.of(stage)) out.push_back(std::get<1>(e));
        return out;
    };
    const std::vector<std::uint32_t> views{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(steps("paint-unwrap"), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(steps("paint-render"), views);
    // The steps are not a plain count: 1 comes twice and 13 is skipped before the closing 14. Code
    // that shows progress must accept an equal step and a jump.
    EXPECT_EQ(steps("paint-encode"), (std::vector<std::uint32_t>{0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14}));
    EXPECT_EQ(steps("paint-denoise"), (std::vector<std::uint32_t>{1, 2}));
    // Twelve decodes are twice the six views, matching the two bakes of six views each that
    // follow.
    EXPECT_EQ(steps("paint-decode"), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(steps("paint-bake"), views);
    EXPECT_EQ(steps("paint-bake-mr"), views);
    EXPECT_EQ(steps("paint-inpaint"), (std::vector<std::uint32_t>{0, 1, 2}));
    // The step lists above ignore the total, so one whole event is compared: step 1 of the 2 steps
    // asked for.
    EXPECT_EQ(hooks.of("paint-denoise")[0], (Recorder::Event{"paint-denoise", 1, 2}));
    // Positions have three floats per vertex and UVs two, so the quotients are both vertex counts.
    // They are compared with each other and not with the input, since an unwrap may split vertices
    // along seams; the index count must stay the same because triangles are neither added nor
    // dropped.
    EXPECT_EQ(painted->positions.size() / 3, painted->uvs.size() / 2);
    EXPECT_EQ(painted->normals.size(), painted->positions.size());
    EXPECT_EQ(painted->indices.size(), mesh.indices.size());
    const auto [w, h, albedo] = pilPixels(painted->albedoPng);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 128);
    EXPECT_TRUE(std::any_of(albedo.begin(), albedo.end(), [](char c) { return c != 0; })) << "something was painted";
    const auto [mw, mh, mr] = pilPixels(painted->metallicRoughnessPng);
    // The size must hold before the loop reads in threes: 128 · 128 texels of 3 bytes are 49152.
    ASSERT_EQ(mr.size(), 3u * 128 * 128);
    for (std::size_t i = 0; i < mr.size(); i += 3) ASSERT_EQ(mr[i], 0) << "red is 0 at texel " << i / 3;
    // The index moves one pair at a time, and i + 1 picks the v coordinate of each vertex.
    for (std::size_t i = 0; i < painted->uvs.size(); i += 2) {
        ASSERT_GE(painted->uvs[i + 1], 0.0f);
        ASSERT_LE(painted->uvs[i + 1], 1.0f);
    }
}

TEST_F(Painting, FailuresBeforeAnyModelRuns) {
    // A view side other than 8 × the latent side: nothing is reported.
    gen::PaintOptions wrong = options(1);
    // The tiny folder's latent side is 8, so the one view side it takes is 64.
    wrong.viewSize = 512;
    Recorder none;
    auto refused = engine->paintMesh(ball(), image, wrong, none);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "BadPaintConfig");
    EXPECT_TRUE(none.events.empty());
    // No vertices, or four indices: the unwrap's first report alone.
    gen::TriangleMesh empty;
    gen::TriangleMesh four = ball();
    // Four indices are one triangle and a stray corner, while the vertices themselves remain
    // valid.
    four.indices.resize(4);
    for (const gen::TriangleMesh* mesh : {&empty, &four}) {
        Recorder hooks;
        auto failed = engine->paintMesh(*mesh, image, options(1), hooks);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().name, "UnwrapFailed");
        // Step 0 of 1 is sent before the unwrap looks at the mesh, and step 1 is never reached.
        EXPECT_EQ(hooks.events, (std::vector<Recorder::Event>{{"paint-unwrap", 0, 1}}));
    }
    // A photo shorter than its size: after the views, before the reference is made.
    Recorder hooks;
    // The photo needs 30 · 20 · 4 = 2400 bytes and gets 2399, so a single missing byte must be
    // enough for a refusal.
    const std::vector<std::uint8_t> shortPhoto(30 * 20 * 4 - 1, 255);
    auto bad = engine->paintMesh(ball(), {shortPhoto, 30, 20}, options(1), hooks);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().name, "BadImage");
    EXPECT_EQ(hooks.events.back(), (Recorder::Event{"paint-encode", 0, 14}));
}

TEST_F(Painting, ACancelWhileDenoisingEndsThePainting) {
    // Polls: 1 after the unwrap, 6 after the views, 12 between the map
    // encodings, 1 after the conditioning; then one per denoising step.
    Recorder hooks(22);
    // The polls ahead of the loop add up to 1 + 6 + 12 + 1 = 20, so numbers 21 and 22 belong to
    // the first two denoising steps. Step 1 of 3 is reported and step 2 is not. A poll added to or
    // removed from an earlier stage shifts this count, and the recorder's number must then move
    // with it.
    auto cancelled = engine->paintMesh(ball(), image, options(3), hooks);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().name, "Cancelled");
    EXPECT_EQ(hooks.of("paint-denoise"), (std::vector<Recorder::Event>{{"paint-denoise", 1, 3}}));
    EXPECT_TRUE(hooks.of("paint-decode").empty());
}

TEST_F(Painting, AMeshNoViewSeesLeavesTheTexturesBlack) {
    // One triangle with its corners at one point: the paint space keeps
    // scale 1, no view draws it and the inpainter has nothing to spread.
    const gen::TriangleMesh point{{0.2f, 0.1f, 0.3f, 0.2f, 0.1f, 0.3f, 0.2f, 0.1f, 0.3f}, {0, 0, 1, 0, 0, 1, 0, 0, 1},
                                  {0, 1, 2}};
    Recorder hooks;
    auto painted = engine->paintMesh(point, image, options(1), hooks);
    // A mesh with zero extent still has three valid indices, so painting it is a success and not
    // an unwrap failure.
    ASSERT_TRUE(painted) << painted.error().text();
    const auto [w, h, albedo] = pilPixels(painted->albedoPng);
    // The size is asserted first because all_of is true for an empty range, which would let a PNG
    // that could not be read pass as black.
    ASSERT_EQ(albedo.size(), 3u * 128 * 128);
    EXPECT_TRUE(std::all_of(albedo.begin(), albedo.end(), [](char c) { return c == 0; }));
}

TEST(PaintPhoto, TheReferenceIsStretchedAndTheConditionerImageResizedThenCropped) {
    const std::vector<std::uint8_t> pixels = photo(300, 200, 255);
    const gen::RgbaImage image{pixels, 300, 200};
    // Sampling uses pixel centres: a column step is 300 / 64 = 4.6875, so output column 0 lies at
    // 0.5 · 4.6875 − 0.5 = 1.84375, and a row step of 3.125 gives 1.0625. The two axes scale
    // separately, which is the stretching.
    const std::vector<float> reference = hunyuan3d_paint::referenceImage(image, 64);
    ASSERT_EQ(reference.size(), 3u * 64 * 64);
    // Output pixel (0, 0) samples source row 1.0625 and column 1.84375: red of
    // pixels (1, 1), (1, 2), (2, 1), (2, 2) is 59, 66, 111, 118 (i · 7 mod 256).
    const float fy = 0.0625f, fx = 0.84375f;
    // The bilinear blend comes to 68.15625, or about 0.267 once divided by 255.
    const float red = (1 - fy) * (1 - fx) * 59 + (1 - fy) * fx * 66 + fy * (1 - fx) * 111 + fy * fx * 118;
    EXPECT_NEAR(reference[0], red / 255.0f, 1e-6f);
    // The shorter side becomes 256 and the longer one follows the ratio, 300 · 256 / 200 = 384; a
    // 224 × 224 square is then cut from that.
    const hunyuan3d_paint::DinoImage dino = hunyuan3d_paint::dinoImage(image);
    EXPECT_EQ(dino.resizedWidth, 384u);
    EXPECT_EQ(dino.resizedHeight, 256u);
    EXPECT_EQ(dino.pixels.size(), 3u * 224 * 224);

    // With alpha 0 the colours must vanish completely and leave a white background, exactly 1.0 in
    // each channel.
    const std::vector<std::uint8_t> clear = photo(300, 200, 0);
    const std::vector<float> white = hunyuan3d_paint::referenceImage({clear, 300, 200}, 64);
    EXPECT_TRUE(std::all_of(white.begin(), white.end(), [](float v) { return v == 1.0f; }));
    const hunyuan3d_paint::DinoImage dinoWhite = hunyuan3d_paint::dinoImage({clear, 300, 200});
    const float means[3] = {0.485f, 0.456f, 0.406f}, deviations[3] = {0.229f, 0.224f, 0.225f};
    // The pixels are planar, so c · 224 · 224 jumps to a channel, and offset 1000 is row 4, column
    // 104. White in the first channel becomes (1 − 0.485) / 0.229, about 2.249.
    for (int c = 0; c < 3; ++c)
        EXPECT_FLOAT_EQ(dinoWhite.pixels[c * 224 * 224 + 1000], (1.0f - means[c]) / deviations[c]);
}

TEST(PaintPhoto, TheMetallicRoughnessTextureTakesGreenAndBlueFromChannelsOneAndZero) {
    // Four texels of three floats. The values beyond 0 and 1 test the clamping, and the third
    // channel of each texel must not reach the output.
    const std::vector<float> texture = {0.2f, 0.6f, 0.9f, 1.5f, -0.5f, 0.5f, 0.0f, 1.0f, 0.3f, 0.1f, 0.002f, 0.7f};
    auto png = png::encodeRgb(hunyuan3d_paint::metallicRoughnessBytes(texture), 2, 2);
    ASSERT_TRUE(png);
    const auto [w, h, rgb] = pilPixels(*png);
    ASSERT_EQ(rgb.size(), 12u);
    // Texel 0 turns (0.2, 0.6, 0.9) into red 0, green 0.6 · 255 = 153 and blue 0.2 · 255 = 51.
    // Texel 1 clamps −0.5 to 0 and 1.5 to 255. Texel 3 rounds 0.51 up to 1 and 25.5 up to 26.
    const std::uint8_t want[12] = {0, 153, 51, 0, 0, 255, 0, 255, 0, 0, 1, 26};
    // Plain char may be signed, so the cast is needed for bytes above 127 such as 153 to compare
    // equal.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(static_cast<std::uint8_t>(rgb[i]), want[i]) << i;
    EXPECT_EQ(hunyuan3d_paint::albedoBytes(std::vector<float>{0.5f, 1.0f / 510.0f})[0], 128) << "half away from zero";
}

TEST(PaintSchedule, TheSchedulerFollowsTheFormulasAsNumpyComputesThem) {
    fixtures::TempDir work;
    const hunyuan3d_paint::Scheduler s = hunyuan3d_paint::makeScheduler(30);
    // The last value must be exactly 0, not merely small: at step 999 nothing of the image is left
    // in the latent, and the single-step case below relies on it.
    EXPECT_EQ(s.alphasCumprod.back(), 0.0f);
    // The ratio is the whole part of 1000 / 30, yet the timesteps do not simply go down by 33.
    // Each is round(1000 − k · 1000 / 30) − 1: k = 1 gives 967 − 1 = 966, k = 2 gives 933 − 1 =
    // 932, and k = 29 gives 33 − 1 = 32.
    EXPECT_EQ(s.ratio, 33);
    ASSERT_EQ(s.timesteps.size(), 30u);
    EXPECT_EQ(std::vector<std::int32_t>(s.timesteps.begin(), s.timesteps.begin() + 3),
              (std::vector<std::int32_t>{999, 966, 932}));
    EXPECT_EQ(s.timesteps.back(), 32);
    // Neither 30 nor 7 divides 1000, so the rounding of the timesteps is exercised in both runs.
    for (std::uint32_t steps : {30u, 7u}) {
        const hunyuan3d_paint::Scheduler mine = hunyuan3d_paint::makeScheduler(steps);
        const auto expected = fixtures::runTorchReference("mesh/hunyuan3d_paint_reference.py", "schedule", work.path(),
                                                          "-", {}, std::to_string(steps));
        const std::vector<float> alphas = valuesOf(fixtures::referenceOutput(expected, "alphas"));
        const std::vector<float> timesteps = valuesOf(fixtures::referenceOutput(expected, "timesteps"));
        ASSERT_EQ(alphas.size(), 1000u);
        for (std::size_t i = 0; i < 1000; ++i) ASSERT_NEAR(mine.alphasCumprod[i], alphas[i], 2e-6f) << i;
        ASSERT_EQ(timesteps.size(), steps);
        // The timesteps come back from the reference as floats; whole numbers below 1000 are exact
        // in a float, so the cast loses nothing.
        for (std::size_t k = 0; k < steps; ++k) EXPECT_EQ(mine.timesteps[k], static_cast<std::int32_t>(timesteps[k]));
    }
    // One step: t = 999 has alpha 0 and its previous alpha is 1, so the latent becomes the x0 prediction −g.
    const hunyuan3d_paint::Scheduler one = hunyuan3d_paint::makeScheduler(1);
    EXPECT_EQ(one.timesteps, (std::vector<std::int32_t>{999}));
    std::vector<float> x = {0.3f, -1.2f}, g = {0.5f, 2.0f};
    // The step writes into x. With alpha 0 the prediction is 0 · x − 1 · g, so the starting values
    // 0.3 and −1.2 leave no trace, and −2 shows that the prediction is not clipped to the range −1
    // to 1.
    hunyuan3d_paint::ddimStep(one, 999, x, g);
    EXPECT_EQ(x, (std::vector<float>{-0.5f, -2.0f}));
}

}  // namespace hunyuan3d_paint_pipeline_test
