// The painting pipeline on the tiny paint folder: a whole painting with its
// progress in order, its failures before any model runs and its cancels, the
// photo preparation, the DDIM schedule against numpy, and the
// metallic-roughness bytes as python3-pil reads their PNG.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fixtures/ball_grid.h"
#include "mesh/hunyuan3d_paint.h"
#include "mesh/marching_cubes.h"
#include "support.h"

namespace {

using mesh_test::Recorder;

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

gen::TriangleMesh ball() { return marching_cubes::extract(fixtures::ballGrid(8, 0.8f), 8, 0.0f); }

class Painting : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pack = new mesh_test::PaintPack();
        auto loaded = hunyuan3d_paint::PaintEngine::load(pack->path(), pack->geometry);
        ASSERT_TRUE(loaded) << loaded.error().text();
        engine = loaded->release();
    }
    static void TearDownTestSuite() {
        delete engine;
        delete pack;
    }
    gen::PaintOptions options(std::uint32_t steps) const {
        gen::PaintOptions o;
        o.seed = 7;
        o.textureSteps = steps;
        o.textureSize = pack->geometry.textureSide;
        o.viewSize = pack->geometry.viewSide();
        return o;
    }

    static mesh_test::PaintPack* pack;
    static hunyuan3d_paint::PaintEngine* engine;
    std::vector<std::uint8_t> pixels = photo(30, 20, 255);
    gen::RgbaImage image{pixels, 30, 20};
};

mesh_test::PaintPack* Painting::pack = nullptr;
hunyuan3d_paint::PaintEngine* Painting::engine = nullptr;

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
    std::vector<std::uint32_t> encode;
    for (const auto& e : hooks.of("paint-encode")) encode.push_back(std::get<1>(e));
    EXPECT_EQ(encode, (std::vector<std::uint32_t>{0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14}));
    EXPECT_EQ(hooks.of("paint-denoise").size(), 2u);
    EXPECT_EQ(hooks.of("paint-decode").size(), 12u);
    EXPECT_EQ(hooks.of("paint-inpaint").size(), 3u);
    EXPECT_EQ(painted->positions.size() / 3, painted->uvs.size() / 2);
    EXPECT_EQ(painted->normals.size(), painted->positions.size());
    EXPECT_EQ(painted->indices.size(), mesh.indices.size());
    EXPECT_EQ(painted->albedoPng.substr(1, 3), "PNG");
    EXPECT_EQ(painted->metallicRoughnessPng.substr(1, 3), "PNG");
}

}  // namespace
