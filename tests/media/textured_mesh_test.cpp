// The textured mesh request over scripted stages: the paint folder check,
// the painter's options, and what each failing stage leaves behind.
#include "media/textured_mesh.h"

#include <gtest/gtest.h>

#include "scripted_engines.h"

namespace textured_mesh_test {

// Drives gen::paintedGlb through its stages (shape, painter load, paint, write) with a scripted
// generator in place of the models. The fixture's script is the shared state: tests set the stage
// that should fail, and the generator records runs, loads, options and the number of painters
// still alive. The hooks ignore progress and previews. Requests within a test reuse one engine,
// which shows whether a request leaves something behind for the next.
class SilentHooks : public gen::ProgressHooks {
public:
    void progress(std::string_view, std::uint32_t, std::uint32_t) override {}
    void preview(const Preview&) override {}
    // Cancellation is not requested here, so the "Cancelled" errors in these tests come from the
    // script.
    bool cancelled() override { return false; }
};

class TexturedMesh : public ::testing::Test {
protected:
    // Declared before engine, whose generator works on it, so it is destroyed after the engine.
    mediatest::MeshScript script;
    gen::MeshEngine engine;
    // Two by three pixels of four bytes, 24 bytes in all. Must stay above image, which is
    // initialized from it.
    const std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(2 * 3 * 4, 200);
    const gen::RgbaImage image{pixels, 2, 3};
    gen::MeshParams params;
    SilentHooks hooks;

    void SetUp() override {
        engine.generator = std::make_unique<mediatest::ScriptedMeshGenerator>(script);
        engine.paintFolder = "/packs/paint";
        params.seed = 1234;
    }
    base::Result<std::string> paint(std::string_view body = "{}") {
        return gen::paintedGlb(engine, image, params, body, hooks);
    }
};

// The missing folder is noticed before the shape stage, so no shape work is spent on a request
// that cannot be painted.
TEST_F(TexturedMesh, NoPaintFolderRunsNothing) {
    engine.paintFolder.reset();
    auto glb = paint();
    ASSERT_FALSE(glb);
    EXPECT_EQ(glb.error().name, "PaintUnavailable");
    EXPECT_EQ(script.shapeRuns, 0);
    EXPECT_EQ(script.painterLoads, 0);
}

// Step counts from 1 to 100 are taken and others fall back to 30, as does a body with the
// unrelated key "steps". Fractions are cut off, so 42.9 gives 42.
TEST_F(TexturedMesh, PainterGetsTheRequestSeedAndItsTextureSteps) {
    const std::pair<std::string, std::uint32_t> cases[] = {
        {R"({"texture_steps":0})", 30},  {R"({"texture_steps":101})", 30}, {R"({"texture_steps":-5})", 30},
        {R"({"steps":12})", 30},         {R"({"texture_steps":1})", 1},    {R"({"texture_steps":100})", 100},
        {R"({"texture_steps": 42.9})", 42},
    };
    for (const auto& [body, steps] : cases) {
        // Without the reset, options left from the previous case could pass for this one's.
        script.paintOptions.reset();
        auto glb = paint(body);
        ASSERT_TRUE(glb) << body << ": " << glb.error().name;
        EXPECT_EQ(*glb, script.glb + " textured: albedo PNG");
        ASSERT_TRUE(script.paintOptions.has_value());
        const gen::PaintOptions& o = *script.paintOptions;
        EXPECT_EQ(o.textureSteps, steps) << body;
        EXPECT_EQ(o.seed, 1234u);
        EXPECT_EQ(o.guidance, 3.0f);
        EXPECT_EQ(o.textureSize, 2048u);
        EXPECT_EQ(o.viewSize, 512u);
        EXPECT_EQ(script.params->seed, 1234u) << "the shape stage gets the parameters unchanged";
        EXPECT_EQ(script.paintedWith, "/packs/paint");
        EXPECT_EQ(script.livePainters, 0) << body;
    }
    EXPECT_EQ(script.painterLoads, static_cast<int>(std::size(cases))) << "loaded anew for every request";
}

// Each stage's error comes back as it was made, no painting model outlives the
// request, and the next request paints again.
TEST_F(TexturedMesh, StageFailuresComeBackUnchanged) {
    // A failing shape stage ends the request before a painter is loaded. A load that fails still
    // counts as one attempt.
    const struct {
        const char* stage;
        const char* error;
        int loads;  // painter loads the failing request made
    } cases[] = {
        {"shape", "Cancelled", 0}, {"shape", "MlxError", 0},    {"load", "MissingPaintWeight", 1},
        {"paint", "Cancelled", 1}, {"paint", "OutOfMemory", 1}, {"write", "OutOfMemory", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + " " + c.error);
        script.fails = {{c.stage, c.error}};
        // The successful request at the end of the previous round also loaded a painter, so the
        // count starts again.
        script.painterLoads = 0;
        auto failed = paint();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().name, c.error);
        EXPECT_EQ(failed.error().detail, std::string("scripted ") + c.stage + " failure");
        EXPECT_EQ(script.painterLoads, c.loads);
        EXPECT_EQ(script.livePainters, 0);

        // The same engine is used again, so a failure must leave it able to serve the next
        // request.
        script.fails.clear();
        auto next = paint();
        ASSERT_TRUE(next) << next.error().name;
        EXPECT_EQ(*next, script.glb + " textured: albedo PNG");
        EXPECT_EQ(script.livePainters, 0);
    }
}

}  // namespace textured_mesh_test
