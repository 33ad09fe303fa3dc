// The shape pipeline: the photo fitted into the canvas, the volume evaluated
// densely or coarse to fine over analytic fields (batches, reports, the
// hierarchical line, agreement with the dense grid, cancels), and whole
// generations on the ball pack (phases in order, a closed mesh, bad images);
// the load refusing a tensor of another shape than the pack's sizes give it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "mesh/hunyuan3d_pipeline.h"
#include "fixtures/safetensors_writer.h"
#include "mesh/marching_cubes.h"
#include "support.h"

namespace hunyuan3d_pipeline_test {

using mesh_test::Pack;
using mesh_test::Recorder;

// Values in one channel of the canvas. The canvas is planar, so channel c of pixel (x, y) is at c
// · kPlane + y · 512 + x.
constexpr std::size_t kPlane = 512 * 512;

// Width comes before height, and the sizes are not checked against the buffer, which lets the
// tests pass images that do not fit.
gen::RgbaImage view(const std::vector<std::uint8_t>& pixels, std::uint32_t w, std::uint32_t h) {
    return {pixels, w, h};
}

TEST(PhotoCanvas, OnePixelBecomesACentredSquareOfItsColour) {
    const std::vector<std::uint8_t> pixel = {200, 100, 50, 255};
    auto canvas = hunyuan3d::fitSubject(view(pixel, 1, 1));
    ASSERT_TRUE(canvas);
    ASSERT_EQ(canvas->size(), 3 * kPlane);
    // The probes sit on both sides of each border, so a square shifted or resized by one pixel
    // fails.
    for (std::uint32_t y : {0u, 37u, 38u, 255u, 472u, 473u, 511u})
        for (std::uint32_t x : {0u, 37u, 38u, 300u, 472u, 473u, 511u}) {
            // The square is 473 − 38 = 435 pixels wide. That leaves 77 pixels of margin, an odd
            // number: 38 before it and 39 after.
            const bool inside = x >= 38 && x < 473 && y >= 38 && y < 473;
            for (int c = 0; c < 3; ++c)
                EXPECT_FLOAT_EQ((*canvas)[c * kPlane + y * 512 + x], inside ? pixel[c] / 255.0f : 1.0f)
                    << x << "," << y << " channel " << c;
        }
}

TEST(PhotoCanvas, TheAlphaBoxIsTheSubjectAndATransparentImageStaysWhite) {
    // A 5 × 3 image, transparent but for one pixel: that pixel is the subject.
    std::vector<std::uint8_t> pixels(5 * 3 * 4, 0);
    for (std::size_t i = 0; i < 15; ++i) pixels[i * 4] = 255;  // red, though transparent
    // Row 1, column 3 of a 5-wide image is pixel 8, so its bytes start at 32.
    const std::size_t lone = (1 * 5 + 3) * 4;
    // With the red set above, green makes the pixel yellow; the alpha two lines down makes it the
    // one visible pixel.
    pixels[lone + 1] = 255;
    pixels[lone + 3] = 255;
    auto one = hunyuan3d::fitSubject(view(pixels, 5, 3));
    ASSERT_TRUE(one);
    // The one-pixel box is scaled up to the whole square, so the canvas centre shows its colour.
    // Red is 1 on the white background too; the blue value below is what tells the subject from
    // the background.
    EXPECT_FLOAT_EQ((*one)[0 * kPlane + 256 * 512 + 256], 1.0f);
    EXPECT_FLOAT_EQ((*one)[2 * kPlane + 256 * 512 + 256], 0.0f) << "yellow: no blue";

    // No visible pixel is left, so there is no box to fit. The red stored under zero alpha must
    // not show through.
    pixels[lone + 3] = 0;
    auto none = hunyuan3d::fitSubject(view(pixels, 5, 3));
    ASSERT_TRUE(none);
    for (float v : *none) ASSERT_FLOAT_EQ(v, 1.0f) << "composited over white";

    // An opaque 4 × 2 image keeps its frame: 435 × 218 (217.6 rounded), centred.
    const std::vector<std::uint8_t> opaque(4 * 2 * 4, 255);
    std::vector<std::uint8_t> dark = opaque;
    // Black with alpha still 255, so the subject stands out from the white around it.
    for (std::size_t i = 0; i < 8; ++i) dark[i * 4] = dark[i * 4 + 1] = dark[i * 4 + 2] = 0;
    auto wide = hunyuan3d::fitSubject(view(dark, 4, 2));
    ASSERT_TRUE(wide);
    // The margin above is (512 − 218) / 2 = 147 rows: row 147 is the first dark one and row 364
    // the last, with white at 146 and 365.
    EXPECT_FLOAT_EQ((*wide)[(512 - 218) / 2 * 512 + 256], 0.0f);
    EXPECT_FLOAT_EQ((*wide)[((512 - 218) / 2 - 1) * 512 + 256], 1.0f);
    EXPECT_FLOAT_EQ((*wide)[((512 - 218) / 2 + 218) * 512 + 256], 1.0f);
    EXPECT_FLOAT_EQ((*wide)[((512 - 218) / 2 + 217) * 512 + 256], 0.0f);
}

TEST(PhotoCanvas, AShortPixelBufferOrAnEmptySideIsABadImage) {
    // One byte short of the 16 that 2 × 2 RGBA needs. For the two sizes with an empty side the
    // buffer is long enough, so there the side is the cause of the refusal.
    const std::vector<std::uint8_t> pixels(2 * 2 * 4 - 1, 255);
    for (auto [w, h] : {std::pair{2u, 2u}, {0u, 1u}, {1u, 0u}}) {
        auto canvas = hunyuan3d::fitSubject(view(pixels, w, h));
        ASSERT_FALSE(canvas);
        EXPECT_EQ(canvas.error().name, "BadImage");
    }
}

TEST(PhotoCanvas, TheConditionerInputIsTheNormalisedCanvas) {
    std::vector<float> canvas(3 * kPlane, 1.0f);
    // The first half of the first plane is rows 0 to 255 of red; green and blue stay 1 throughout.
    for (std::size_t i = 0; i < kPlane / 2; ++i) canvas[i] = 0.0f;  // red off in the top half
    const std::vector<float> input = hunyuan3d::conditionerInput(canvas, 28);
    ASSERT_EQ(input.size(), 3u * 28 * 28);
    // Row 0 of the small image comes from the cleared half and row 27 from the full one, both far
    // from the edge between them, where resampling would blend the two. Red becomes about −2.12
    // and 2.25.
    EXPECT_FLOAT_EQ(input[0], (0.0f - 0.485f) / 0.229f);
    EXPECT_FLOAT_EQ(input[27 * 28], (1.0f - 0.485f) / 0.229f);
    // Green and blue have their own offset and divisor, and the cleared red must not affect them.
    EXPECT_FLOAT_EQ(input[28 * 28 + 5], (1.0f - 0.456f) / 0.224f);
    EXPECT_FLOAT_EQ(input[2 * 28 * 28 + 5], (1.0f - 0.406f) / 0.225f);
}

// An analytic field for the volume: the points' logits, and how many were asked.
struct AnalyticField {
    // A plain function pointer: it takes named functions and lambdas without captures.
    float (*f)(float, float, float);
    std::size_t evaluated = 0;
    // Filled when record is set. Equal coordinates collapse into one entry, so a point asked for
    // twice raises the count above but not the size of this set.
    std::set<std::array<float, 3>> points;
    bool record = false;

    // The callback keeps a pointer to this object, so the field must outlive the evaluation and
    // stay where it is.
    hunyuan3d::OccupancyBatch batch() {
        return [this](std::span<const float> xyz, std::span<float> logits) -> base::Result<void> {
            // The logits span sets the number of points; xyz holds three floats for each.
            for (std::size_t p = 0; p < logits.size(); ++p) {
                logits[p] = f(xyz[3 * p], xyz[3 * p + 1], xyz[3 * p + 2]);
                if (record) points.insert({xyz[3 * p], xyz[3 * p + 1], xyz[3 * p + 2]});
            }
            evaluated += logits.size();
            return {};
        };
    }
};

// Positive inside a sphere of radius 0.6, zero on it and negative outside, so level 0 is the
// surface.
float ball(float x, float y, float z) { return 0.6f - std::sqrt(x * x + y * y + z * z); }

TEST(Volume, ResolutionsNotDivisibleByFourAreEvaluatedDensely) {
    AnalyticField field{ball};
    Recorder hooks;
    // 250 leaves 2 when divided by 4. The dense grid has 251³ = 15813251 points, which is 482 full
    // batches of 32768 and a part of one: 483 reports.
    auto grid = hunyuan3d::evaluateVolume(field.batch(), 250, 32768, 0.0f, &hooks);
    ASSERT_TRUE(grid);
    ASSERT_EQ(hooks.events.size(), 483u);
    for (std::uint32_t b = 0; b < 483; ++b) ASSERT_EQ(hooks.events[b], (Recorder::Event{"volume", b + 1, 483}));
    EXPECT_EQ(hooks.polls, 483);
    EXPECT_EQ(field.evaluated, 251u * 251 * 251);
    const float d = 2.02f / 250;
    // The last index runs fastest, and 250 is the final sample on its axis. The comparison is
    // exact, so coordinates must come from index times spacing; adding up the spacing step by step
    // would round differently.
    EXPECT_EQ((*grid)[(7 * 251 + 100) * 251 + 250], ball(-1.01f + 7 * d, -1.01f + 100 * d, -1.01f + 250 * d));
}

TEST(Volume, CoarseToFineReportsItsTwoPassesAndLogsOnce) {
    AnalyticField field{ball};
    Recorder hooks;
    fixtures::OutputCapture log(2);
    auto grid = hunyuan3d::evaluateVolume(field.batch(), 256, 32768, 0.0f, &hooks);
    const std::string text = log.finish();
    ASSERT_TRUE(grid);
    // The coarse pass samples each fourth point: 256 / 4 + 1 = 65 per axis, 274625 in all, or 9
    // batches. What was evaluated beyond that is the refinement.
    const std::size_t refined = field.evaluated - 65 * 65 * 65;
    // Division rounded up, as a last partial batch reports too.
    const std::uint32_t fine = static_cast<std::uint32_t>((refined + 32767) / 32768);
    ASSERT_GT(fine, 0u);
    ASSERT_EQ(hooks.events.size(), 9 + fine);
    // The number of points to refine is known once the coarse pass is done, so the total is 9 at
    // first and grows to 9 + fine, while the step count runs on.
    for (std::uint32_t b = 0; b < 9; ++b) EXPECT_EQ(hooks.events[b], (Recorder::Event{"volume", b + 1, 9}));
    for (std::uint32_t b = 0; b < fine; ++b) EXPECT_EQ(hooks.events[9 + b], (Recorder::Event{"volume", 10 + b, 9 + fine}));
    // 16974593 is 257³, the size of the dense grid.
    const std::string line = "[hy3d] hierarchical volume decode: " + std::to_string(field.evaluated) + "/16974593";
    const auto at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    // Searching on from just past the first match proves that the line is logged once.
    EXPECT_EQ(text.find("[hy3d] hierarchical", at + 1), std::string::npos);
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, " points evaluated (%.1fx fewer)\n", 16974593.0 / double(field.evaluated));
    EXPECT_EQ(text.substr(at + line.size(), std::strlen(ratio)), ratio);
}

TEST(Volume, CoarseToFineAgreesWithTheDenseGridWhereverItEvaluatesAndMeshesTheSame) {
    const std::uint32_t r = 64, n = r + 1;
    const float d = 2.02f / r;
    std::vector<float> full(static_cast<std::size_t>(n) * n * n);
    // The dense reference uses the same float expression for coordinates as the lookups below, so
    // values can be compared bit for bit.
    for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t j = 0; j < n; ++j)
            for (std::uint32_t k = 0; k < n; ++k)
                full[(static_cast<std::size_t>(i) * n + j) * n + k] = ball(-1.01f + i * d, -1.01f + j * d, -1.01f + k * d);
    AnalyticField coarse{ball};
    coarse.record = true;
    auto fine = hunyuan3d::evaluateVolume(coarse.batch(), r, 4096, 0.0f, nullptr);
    ASSERT_TRUE(fine);
    EXPECT_LT(coarse.evaluated, full.size() / 2);
    std::size_t agreed = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t j = 0; j < n; ++j)
            for (std::uint32_t k = 0; k < n; ++k) {
                const std::size_t at = (static_cast<std::size_t>(i) * n + j) * n + k;
                // Points the field was not asked for hold interpolated values and are skipped. The
                // lookup works because the coordinates are rebuilt with exactly the rounding of
                // the recorded ones.
                if (!coarse.points.contains({-1.01f + i * d, -1.01f + j * d, -1.01f + k * d})) continue;
                EXPECT_EQ((*fine)[at], full[at]);
                ++agreed;
            }
    // The left side counts distinct grid points, the right side requests. They are equal when no
    // request was repeated and none fell off the grid.
    EXPECT_EQ(agreed, coarse.evaluated) << "no point evaluated twice";
    // Away from the surface the grid is interpolated: the centre lies inside either way.
    EXPECT_GT((*fine)[(32 * n + 32) * n + 32], 0.0f);
    // Vertices are interpolated from corner values, so identical positions mean that the cells the
    // surface crosses hold evaluated values, not interpolated ones.
    const gen::TriangleMesh a = marching_cubes::extract(full, r, 0.0f), b = marching_cubes::extract(*fine, r, 0.0f);
    EXPECT_EQ(a.indices, b.indices);
    EXPECT_EQ(a.positions, b.positions);
}

TEST(Volume, AFieldThatNeverCrossesTheLevelRefinesNothingAndMeshesEmpty) {
    // The unary plus turns both lambdas into function pointers, giving the list a single element
    // type.
    for (auto constant : {+[](float, float, float) { return 1.0f; }, +[](float, float, float) { return -1.0f; }}) {
        AnalyticField field{constant};
        Recorder hooks;
        auto grid = hunyuan3d::evaluateVolume(field.batch(), 64, 32768, 0.0f, &hooks);
        ASSERT_TRUE(grid);
        // 64 / 4 + 1 = 17 per axis, 4913 points, which fit in one batch. With no crossing, no
        // second pass follows.
        EXPECT_EQ(field.evaluated, 17u * 17 * 17);
        EXPECT_EQ(hooks.events, (std::vector<Recorder::Event>{{"volume", 1, 1}}));
        EXPECT_TRUE(marching_cubes::extract(*grid, 64, 0.0f).indices.empty());
    }
}

TEST(Volume, ACancelBetweenBatchesEndsTheEvaluation) {
    AnalyticField field{ball};
    // The coarse pass has 33³ = 35937 points, 9 batches of 4096, so a cancel at the third poll
    // falls well inside it.
    Recorder hooks(3);
    auto grid = hunyuan3d::evaluateVolume(field.batch(), 128, 4096, 0.0f, &hooks);
    ASSERT_FALSE(grid);
    EXPECT_EQ(grid.error().name, "Cancelled");
    EXPECT_EQ(hooks.events.size(), 2u);
    // The third batch was evaluated in full but not reported: the poll stands between the
    // evaluation and the report.
    EXPECT_EQ(field.evaluated, 3u * 4096);
}

class BallEngine : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = hunyuan3d::Engine::load(pack.path(), pack.config);
        ASSERT_TRUE(loaded) << loaded.error().name << " " << loaded.error().detail;
        engine = std::move(*loaded);
    }
    gen::MeshParams params() const {
        gen::MeshParams p;
        // Two steps lead to a single denoise report, 1 of 2.
        p.steps = 2;
        // Gives a coarse grid of 17³ = 4913 points, which is 5 batches at the raised size of 1024.
        p.octreeResolution = 64;
        p.volumeQueryBatch = 500;  // raised to 1024
        return p;
    }

    // Declared before the engine, so it is built first and destroyed last, and the pack's folder
    // outlives the engine loaded from it.
    Pack pack{{.ball = true}};
    std::unique_ptr<hunyuan3d::Engine> engine;
    // 6 × 4 pixels with all four channels at 180, so the photo is partly transparent as well as
    // grey.
    std::vector<std::uint8_t> photo = std::vector<std::uint8_t>(6 * 4 * 4, 180);
};

TEST_F(BallEngine, GeneratesAClosedMeshThroughTheFourPhasesInOrder) {
    Recorder hooks;
    auto mesh = engine->generateMeshRaw(view(photo, 6, 4), params(), hooks);
    ASSERT_TRUE(mesh) << mesh.error().name << " " << mesh.error().detail;
    const auto volume = hooks.of("volume");
    // Five coarse batches and at least one of refinement, since the ball's surface crosses the
    // grid.
    ASSERT_GE(volume.size(), 6u);
    for (std::uint32_t b = 0; b < 5; ++b) EXPECT_EQ(volume[b], (Recorder::Event{"volume", b + 1, 5})) << "17³ in 1024s";
    // The number of refinement batches depends on the surface, so the recorded volume reports are
    // spliced in; what is checked is that the other phases surround them in order, with nothing in
    // between.
    std::vector<Recorder::Event> phases = {{"encode", 0, 1}, {"encode", 1, 1}, {"denoise", 1, 2}};
    phases.insert(phases.end(), volume.begin(), volume.end());
    phases.insert(phases.end(), {{"mesh", 0, 1}, {"mesh", 1, 1}});
    EXPECT_EQ(hooks.events, phases);
    ASSERT_FALSE(mesh->indices.empty());
    // The grid spans −1.01 to 1.01 on each axis, and no vertex may leave it.
    for (float c : mesh->positions) {
        EXPECT_GE(c, -1.01f);
        EXPECT_LE(c, 1.01f);
    }
    auto glb = engine->generateGlb(view(photo, 6, 4), params(), hooks);
    ASSERT_TRUE(glb);
    // A binary glTF file begins with these four bytes.
    EXPECT_EQ(glb->substr(0, 4), "glTF");
}

TEST_F(BallEngine, ABadImageFailsAfterTheFirstReportAndACancelStopsTheVolume) {
    Recorder hooks;
    // 95 bytes where 6 × 4 RGBA needs 96.
    auto bad = engine->generateMeshRaw(view(std::vector<std::uint8_t>(6 * 4 * 4 - 1, 1), 6, 4), params(), hooks);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().name, "BadImage");
    EXPECT_EQ(hooks.events, (std::vector<Recorder::Event>{{"encode", 0, 1}}));

    // Polls: after encoding, before the one step, then after each volume batch.
    Recorder leaving(5);
    auto cancelled = engine->generateMeshRaw(view(photo, 6, 4), params(), leaving);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().name, "Cancelled");
    EXPECT_EQ(leaving.of("volume").size(), 2u);
    EXPECT_TRUE(leaving.of("mesh").empty());
    // Asked of the same engine after the cancelled run: a missing folder is an error to return,
    // not a crash.
    auto painter = engine->loadPainter("/nowhere");
    ASSERT_FALSE(painter);
    EXPECT_EQ(painter.error().name, "FileNotFound");
}

TEST(ShapePackLoad, ATensorOfAnotherShapeThanThePacksSizesGiveIsRefusedNamingIt) {
    struct Case {
        const char* file;
        const char* tensor;  // "" for none reshaped
        std::vector<std::int64_t> stored;
        std::uint32_t experts;             // the configuration's expert count
        const char* said;
    };
    // The stored shapes keep the element count (2 · 8 = 16, 16 · 32 = 32 · 16), so comparing sizes
    // alone would let them pass. The last case leaves the file alone and changes the
    // configuration, so the mismatch comes from the other side.
    const Case cases[] = {
        {"conditioner.safetensors", "layers.1.norm2.weight", {2, 8}, 4,
         "tensor layers.1.norm2.weight has shape [2, 8]; the layer takes [16]"},
        {"dit.safetensors", "blocks.2.attn2.k.weight", {16, 32}, 4,
         "tensor blocks.2.attn2.k.weight has shape [16, 32]; the layer takes [32, 16]"},
        {"vae.safetensors", "geo.ln2.weight", {2, 16}, 4, "tensor geo.ln2.weight has shape [2, 16]; the layer takes [32]"},
        {"dit.safetensors", "", {}, 8, "tensor blocks.2.moe.gate.weight has shape [4, 32]; the layer takes [8, 32]"},
    };
    for (const Case& c : cases) {
        // A fresh pack for each case, so a tensor reshaped in one does not reach the next.
        const Pack pack;
        // Must come before the load, which reads the changed file.
        if (*c.tensor) fixtures::reshapeSafetensors(pack.dir.path() / c.file, {{c.tensor, c.stored}});
        hunyuan3d::Config config = pack.config;
        config.numExperts = c.experts;
        auto engine = hunyuan3d::Engine::load(pack.path(), config);
        ASSERT_FALSE(engine) << c.said;
        EXPECT_EQ(engine.error().name, "WeightShapeMismatch");
        // The text is compared whole: it has to name the tensor, the shape found and the shape
        // wanted.
        EXPECT_EQ(engine.error().detail, c.said);
    }
}

}  // namespace hunyuan3d_pipeline_test
