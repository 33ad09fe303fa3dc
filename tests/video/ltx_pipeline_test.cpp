// The one-stage pipeline's latent geometry and its latent checkpoints.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include <unistd.h>

#include "fixtures/host_values.h"
#include "mx/io.h"
#include "mx/ops.h"
#include "video/ltx_pipeline.h"
#include "video/ltx_tokens.h"

namespace ltx_pipeline_test {

namespace fs = std::filesystem;

// Checks the rules a one-stage request passes through before sampling, and the latent checkpoint
// that lets a later run skip denoising. Geometry comes first, because keyframe and reference
// checks take the latent size computed from the request. The checkpoint tests share a fixture that
// gives them a scratch directory and a small video and audio latent. They save through the
// pipeline's own writer, then load with an expected geometry and compare tokens, error names and
// log lines.
TEST(LtxPipeline, GeometryFollowsTheRequestsSize) {
    const struct {
        std::uint32_t n, h, w;
        float fps;
        std::uint32_t f, lh, lw, na;
    } cases[] = {
        {121, 512, 768, 24.0f, 16, 16, 24, 126},
        {17, 64, 96, 24.0f, 3, 2, 3, 18},  // 17.7 rounds up
        {1, 63, 95, 24.0f, 1, 1, 2, 1},    // sizes floor; 1.04 rounds down
        {2, 32, 32, 100.0f, 1, 1, 1, 1},   // 0.5 rounds away from zero
    };
    for (const auto& c : cases) {
        // Latent frames are (n − 1) / 8 + 1 in whole numbers, and height and width are divided by
        // 32. Audio tokens are n / fps × 25, rounded: 121 / 24 × 25 = 126.04 gives 126, and 17 /
        // 24 × 25 = 17.7 gives 18.
        const auto g = ltx_video::latentGeometry(c.n, c.h, c.w, c.fps);
        EXPECT_EQ(g.frames, c.f) << c.n;
        EXPECT_EQ(g.height, c.lh) << c.n;
        EXPECT_EQ(g.width, c.lw) << c.n;
        // The first factor is widened so that the product is computed in 64 bits.
        EXPECT_EQ(g.video_tokens, std::uint64_t{c.f} * c.lh * c.lw) << c.n;
        EXPECT_EQ(g.audio_tokens, c.na) << c.n;
    }
    EXPECT_EQ(ltx_video::geometryLine(ltx_video::latentGeometry(121, 512, 768, 24.0f), 30, false),
              "[ltx] latent F=16 H=16 W=24 (Nv=6144, Na=126) steps=30 distilled=false");
}

TEST(LtxPipeline, ConditioningRulesNameWhatCannotBeCombined) {
    using K = ltx_video::ConditioningKinds;
    // The refused pairs set has_encoder, so a missing encoder cannot be the cause of their error.
    // Kinds that a row leaves out keep their defaults.
    const struct {
        K kinds;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {{.first_frame = true, .reference_sheet = true, .has_encoder = true}, "IncompatibleVideoConditioning"},
        {{.first_frame = true, .reference_streams = true, .has_encoder = true}, "IncompatibleVideoConditioning"},
        {{.reference_sheet = true, .reference_streams = true, .has_encoder = true}, "IncompatibleVideoConditioning"},
        {{.reference_streams = true, .moving_reference = true, .has_encoder = true}, "IncompatibleVideoConditioning"},
        {{.first_frame = true, .moving_reference = true, .has_encoder = true}, nullptr},
        {{.reference_sheet = true, .moving_reference = true, .has_encoder = true}, nullptr},
        {{.moving_reference = true}, "NoVaeEncoder"},
        {{.first_frame = true}, nullptr},  // not applied without an encoder, not refused
    };
    for (const auto& c : cases) {
        auto checked = ltx_video::checkConditioning(c.kinds);
        if (c.error == nullptr) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on an accepted result.
            EXPECT_TRUE(checked) << checked.error().describe();
        } else {
            ASSERT_FALSE(checked) << c.error;
            EXPECT_EQ(checked.error().name, c.error);
        }
    }
    // A value of 2 needs negative embeddings and none are cached. At 1 they are not needed, and
    // 1.00005 still counts as 1.
    auto negatives = ltx_video::checkCachedNegatives(2.0f, 1.0f, false);
    ASSERT_FALSE(negatives);
    EXPECT_EQ(negatives.error().name, "MissingNegativeEmbeds");
    EXPECT_TRUE(ltx_video::checkCachedNegatives(2.0f, 1.0f, true));
    EXPECT_TRUE(ltx_video::checkCachedNegatives(1.0f, 1.00005f, false));
    // NaN has to be refused too. A plain "differs from 1 by more than the tolerance" test is false
    // for NaN and would let it through.
    EXPECT_FALSE(ltx_video::checkCachedNegatives(1.0f, std::numeric_limits<float>::quiet_NaN(), false));
}

TEST(LtxPipeline, KeyframesAndReferenceDownscaleMustFitTheClip) {
    const auto g = ltx_video::latentGeometry(17, 512, 768, 24.0f);  // 3 latent frames of 16 x 24
    // A keyframe must sit on a multiple of 8 inside the clip; 16 is the last frame of 17.
    for (std::uint32_t index : {0u, 8u, 16u}) EXPECT_TRUE(ltx_video::checkKeyframePosition(index, 17, g)) << index;
    // 12 is inside the clip but off the grid, 24 is on the grid but past the end, and 17 is both
    // off the grid and past the end.
    for (std::uint32_t index : {12u, 17u, 24u}) {
        auto refused = ltx_video::checkKeyframePosition(index, 17, g);
        ASSERT_FALSE(refused) << index;
        EXPECT_EQ(refused.error().name, "InvalidKeyframePosition");
    }
    EXPECT_TRUE(ltx_video::checkReferenceDownscale(g, 2));
    EXPECT_TRUE(ltx_video::checkReferenceDownscale(g, 1));
    // The factor must divide both latent sides. 3 divides 24 but not 16, and 0 has to be caught
    // before it is used as a divisor.
    for (std::uint32_t d : {3u, 0u}) {
        auto refused = ltx_video::checkReferenceDownscale(g, d);
        ASSERT_FALSE(refused) << d;
        EXPECT_EQ(refused.error().name, "ReferenceVideoShapeMismatch");
    }
}

TEST(LtxPipeline, LipDubAudioEndsBeforeTimeZeroAndFrozenTracksFitTheSlots) {
    const auto positions = ltx_video::lipDubAudioPositions(50);
    ASSERT_EQ(positions.size(), 50u);
    // Plain positions for 50 tokens end at 0.03 + 48 × 0.04 = 1.95 s, so the whole track moves
    // back by 1.99 s.
    EXPECT_NEAR(positions.back(), -0.04f, 1e-6);
    const auto plain = ltx_video::computeAudioPositions(50);
    EXPECT_NEAR(positions[1] - positions[0], plain[1] - plain[0], 1e-6);  // only moved
    const mx::array track = mx::reshape(mx::arange(1.0, 7.0, 1.0, mx::float32), {1, 3, 2});
    // Two missing tokens of two channels are filled with four zeros at the end. The shorter cut
    // below keeps the leading tokens.
    auto padded = ltx_video::carriedAudio(track, 5);
    ASSERT_TRUE(padded);
    EXPECT_EQ(fixtures::valuesOf(*padded), (std::vector<float>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0}));
    auto cut = ltx_video::carriedAudio(track, 2);
    ASSERT_TRUE(cut);
    EXPECT_EQ(fixtures::valuesOf(*cut), (std::vector<float>{1, 2, 3, 4}));
}

class LtxLatentCheckpoint : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's
        // directory.
        dir_ = fs::path(testing::TempDir()) / ("ltx_latent_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    // TearDown also runs after a failed ASSERT in the test body, so the directory does not outlive
    // the test.
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    fs::path dir_;
    // 128 channels × 2 frames × 2 rows × 3 columns make 1536 different values, so a wrong axis
    // order changes the comparison.
    const mx::array video_ = mx::reshape(mx::arange(0.0, 128.0 * 2 * 6, 1.0, mx::float32), {1, 128, 2, 2, 3});
    const mx::array audio_ = mx::full({1, 5, 128}, 0.5f);
};

TEST_F(LtxLatentCheckpoint, SavedLatentResumesAsTokens) {
    // Capturing starts before the save because the log checks cover both the save line and the
    // resume line.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ltx_video::saveLatentCheckpoint(path("run.safetensors"), video_, audio_, 24.0f));
    auto file = mx::load_safetensors(path("run.safetensors"));
    ASSERT_TRUE(file);
    ASSERT_EQ(file->metadata.size(), 1u);
    EXPECT_EQ(file->metadata[0], (std::pair<std::string, std::string>{"geometry", "2x2x3@24.000"}));
    auto resumed = ltx_video::loadLatentCheckpoint(path("run.safetensors"), 2, 2, 3);
    // The capture ends before the next ASSERT can leave the test.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(resumed) << resumed.error().describe();
    // The file takes the video as [1, C, F, H, W], but loading returns it as tokens, hence the
    // patchified expectation. Audio comes back in the layout it was given.
    EXPECT_EQ(fixtures::valuesOf(resumed->first), fixtures::valuesOf(*ltx_video::patchifyVideo(video_)));
    EXPECT_EQ(fixtures::valuesOf(resumed->second), fixtures::valuesOf(audio_));
    EXPECT_NE(log.find("[ltx][latent] checkpoint saved (2x2x3): "), std::string::npos) << log;
    EXPECT_NE(log.find("resumed from checkpoint (2x2x3) — denoise SKIPPED"), std::string::npos) << log;
}

TEST_F(LtxLatentCheckpoint, RefusesOtherGeometryAndMissingParts) {
    ASSERT_TRUE(ltx_video::saveLatentCheckpoint(path("run.safetensors"), video_, audio_, 24.0f));
    ASSERT_TRUE(ltx_video::saveLatentCheckpoint(path("silent.safetensors"), video_, std::nullopt, 24.0f));
    // This video has as many elements as the good one but only four dimensions, so an element
    // count alone would not catch it.
    ASSERT_TRUE(mx::save_safetensors(path("flat.safetensors"), {{"video_latent", mx::zeros({1, 128, 2, 6})}, {"audio_latent", audio_}}));
    testing::internal::CaptureStderr();
    const struct {
        std::string file;
        std::uint32_t f;
        const char* error;
    } cases[] = {
        {"run.safetensors", 3, "LatentCheckpointShapeMismatch"},
        {"silent.safetensors", 2, "MissingLatentCheckpoint"},
        {"flat.safetensors", 2, "LatentCheckpointShapeMismatch"},
        {"absent.safetensors", 2, "MissingLatentCheckpoint"},
    };
    for (const auto& c : cases) {
        // Only the first row asks for a wrong frame count. The others ask for 2x2x3, so their
        // errors come from the file: no audio, a flat video, or no file.
        auto resumed = ltx_video::loadLatentCheckpoint(path(c.file.c_str()), c.f, 2, 3);
        ASSERT_FALSE(resumed) << c.file;
        EXPECT_EQ(resumed.error().name, c.error) << c.file;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ltx][latent] checkpoint is 2x2x3 but this request is 3x2x3"), std::string::npos) << log;
}

TEST_F(LtxLatentCheckpoint, UnwritablePathIsOnlyAWarning) {
    testing::internal::CaptureStderr();
    // The parent directories do not exist. The failure is reported through the result and the log,
    // so a caller can carry on without the checkpoint.
    EXPECT_FALSE(ltx_video::saveLatentCheckpoint(path("no/such/dir/run.safetensors"), video_, audio_, 24.0f));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ltx][latent] checkpoint write FAILED: "), std::string::npos) << log;
}

}  // namespace ltx_pipeline_test
