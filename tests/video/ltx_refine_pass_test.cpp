// The settle after a one-stage run and the repair of a supplied clip on the
// tiny pack: the refine ladder's progress, a repair that finds nothing to
// repaint, the bit-exact splice of kept tokens, and time smearing's
// refusals and exact recover.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ltx_run_support.h"
#include "video/ltx_generate_parts.h"
#include "video/ltx_text.h"
#include "video/ltx_tokens.h"
#include "video/ltx_vae_decoder.h"
#include "video/ltx_vae_encoder.h"

namespace ltx_refine_pass_test {

using ::testing::HasSubstr;

// 33 frames (5 latent frames) whose square jumps across the picture at frame 20.
mx::array brokenClip() {
    // The lambda maps a frame number to the square's position, which goes from 8 to 56 in one
    // step. Frame 20 falls in latent frame 3, which covers pixel frames 17 to 24.
    return ltxrun::clip(33, 64, 96, [](int f) { return f < 20 ? 8 : 56; });
}

std::vector<std::string> refiningLabels(const ltxrun::Recorder& hooks) {
    std::vector<std::string> labels;
    // Other stages report through the same hooks, so only labels with this prefix are kept, in the
    // order they arrived.
    for (const std::string& l : hooks.labels)
        if (l.starts_with("Refining")) labels.push_back(l);
    return labels;
}

TEST(LtxRefine, TheSettleRunsItsRungsAfterTheMainSteps) {
    ltx_video::OneStageRequest r = ltxrun::request();
    // The step count is not the number of rungs run: 5 here leaves a settle of 3, as the pass
    // count and the log show.
    r.refine.steps = 5;
    ltxrun::Recorder hooks;
    ltxrun::Run run = ltxrun::generate(r, &hooks);
    ASSERT_TRUE(run.frames) << run.frames.error().text();
    EXPECT_EQ(run.passes, 4u + 3u);
    // Progress carries on from the 4 main steps towards 4 + 3 = 7. Three rungs give four labels,
    // because one is sent before the first rung.
    EXPECT_EQ(refiningLabels(hooks), (std::vector<std::string>{"Refining 4/7", "Refining 5/7", "Refining 6/7", "Refining 7/7"}));
    EXPECT_THAT(run.log, HasSubstr("[ltx][refine] 3-step refine settled 3 frames at 2x3 latent"));

    ltx_video::OneStageRequest listed = ltxrun::request();
    listed.refine.steps = 1;
    // An explicit ladder wins over steps = 1. Three sigmas bound two rungs, so the total becomes
    // 6.
    listed.refine.sigmas = std::vector<float>{0.6f, 0.3f, 0.0f};
    ltxrun::Recorder listedHooks;
    ltxrun::Run l = ltxrun::generate(listed, &listedHooks);
    ASSERT_TRUE(l.frames) << l.frames.error().text();
    EXPECT_EQ(l.passes, 4u + 2u);
    EXPECT_EQ(refiningLabels(listedHooks), (std::vector<std::string>{"Refining 4/6", "Refining 5/6", "Refining 6/6"}));
    EXPECT_NE(l.frames->rgb, run.frames->rgb);
}

TEST(LtxRepair, AClipWithNothingToRepaintDecodesItsEncodedLatentWithoutSampling) {
    const mx::array clip = ltxrun::still(33);
    ltx_video::OneStageRequest r = ltxrun::request(33);
    r.resume_video = clip;
    r.refine.steps = 2;
    r.refine.repair_only = true;
    r.refine.repair_spatial = true;
    r.refine.repair_freeze_threshold = 1.0f;
    ltxrun::Recorder hooks;
    ltxrun::Run run = ltxrun::generate(r, &hooks);
    ASSERT_TRUE(run.frames) << run.frames.error().text();
    // Neither the main steps nor the refine ladder may call the model when the mask is empty.
    EXPECT_EQ(run.passes, 0u);
    EXPECT_THAT(run.log, HasSubstr("nothing to repaint, clip decodes unchanged"));
    // The total of 4 in these labels is still the main step count, although no step runs.
    EXPECT_EQ(hooks.labels.front(), "Encoding prompt 0/4");
    EXPECT_EQ(hooks.labels[1], "Encoding video for refine 0/4");
    const gen::LtxVideoEngine& e = *ltxrun::pack().engine;
    // The expected bytes are rebuilt by encoding and decoding the clip directly. An unchanged clip
    // therefore means its latent is untouched; the pixels still pass through the autoencoder and
    // are not compared with the source.
    auto latent = ltx_video::vaeEncode(*e.vaeEncoder, clip);
    ASSERT_TRUE(latent);
    auto decoded = ltx_video::vaeDecode(e.vaeDecoder, *latent);
    ASSERT_TRUE(decoded);
    auto bytes = ltx_video::framesToU8(*decoded);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(run.frames->rgb, *bytes);
}

TEST(LtxRepair, ABrokenClipRepaintsTheFramesItsOracleFlags) {
    ltx_video::OneStageRequest r = ltxrun::request(33);
    r.resume_video = brokenClip();
    r.refine.steps = 2;
    r.refine.repair_only = true;
    ltxrun::Run run = ltxrun::generate(r);
    ASSERT_TRUE(run.frames) << run.frames.error().text();
    // A repair skips the main steps, so only the two refine steps count.
    EXPECT_EQ(run.passes, 2u);
    const std::string oracle = "[ltx][repair] jerk oracle: ";
    const std::size_t at = run.log.find(oracle);
    ASSERT_NE(at, std::string::npos) << run.log;
    // Takes the number between the prefix and the next slash: a line ending in "2/5" would give
    // "2". The count is read from the log so that the later message can be checked against it
    // without fixing its value here.
    const std::string hot = run.log.substr(at + oracle.size(), run.log.find('/', at) - at - oracle.size());
    EXPECT_NE(hot, "0");
    EXPECT_THAT(run.log, HasSubstr("[ltx][repair] selective repaint settled: " + hot + " hot latent frames repainted"));
    EXPECT_THAT(run.log, HasSubstr("[ltx][refine] 2-step refine settled 5 frames at 2x3 latent"));
    EXPECT_EQ(run.frames->frames, 33u);
}

TEST(LtxRepair, ARepaintKeepsEveryTokenOutsideItsHardMaskBitForBit) {
    gen::LtxVideoEngine& e = *ltxrun::pack().engine;
    const ltx_video::LtxModels models = ltxrun::pack().models();
    const std::vector<std::uint32_t> ids = gen::ltxTokenizePadded(e.tokenizer, "a red fox");
    auto contexts = ltx_video::encodeTextLtx(e.connector, false, e.gemmaDir, ids);
    ASSERT_TRUE(contexts) << contexts.error().text();
    const mx::array latent = ltxrun::seededLatent(5, 2, 3);
    const mx::array audio = mx::zeros({1, 33, 128}, mx::bfloat16);
    // One position for each of the 33 audio tokens above.
    const std::vector<float> audioPositions = ltx_video::computeAudioPositions(33);
    ltx_video::LtxConfig sampler = e.config;
    sampler.seed = 9;
    const ltx_video::RefineContext context{sampler, contexts->video, contexts->audio, audioPositions, 4, 24.0f};
    ltx_video::RefineSettings settings;
    settings.steps = 2;
    settings.repair_only = true;
    settings.repair_feather = 1;
    // Latent frames 2 and 3 repaint, one of frame 2's cells at a feathered weight.
    std::vector<float> soft(30, 0.0f);
    // A latent frame has 2 × 3 = 6 tokens, so 12 up to 24 covers frames 2 and 3 of the five.
    std::fill(soft.begin() + 12, soft.begin() + 24, 1.0f);
    // This is the only weight strictly between 0 and 1, which is why the log must count one edge
    // token.
    soft[12] = 0.5f;
    // Descriptor 2 is stderr, where the log lines go. It is released by finish() before the ASSERT
    // that could leave the test.
    fixtures::OutputCapture capture(2);
    auto refined = ltx_video::refineLatent(models, settings, latent, audio, ltx_video::RepairMask{soft, 2}, context, nullptr);
    const std::string log = capture.finish();
    ASSERT_TRUE(refined) << refined.error().text();
    EXPECT_THAT(log, HasSubstr("[ltx][repair] feather: 1 edge tokens at fractional weight (radius 1)"));
    auto before = ltx_video::patchifyVideo(latent);
    auto after = ltx_video::patchifyVideo(refined->latent);
    ASSERT_TRUE(before && after);
    ASSERT_EQ(refined->latent.shape(), latent.shape());
    for (int t = 0; t < 30; ++t) {
        SCOPED_TRACE(t);
        const mx::array a = mx::slice(*after, {0, t, 0}, {1, t + 1, 128});
        // The source is cast to the result's type first, so a difference in precision is not taken
        // for a repaint.
        const mx::array b = mx::astype(mx::slice(*before, {0, t, 0}, {1, t + 1, 128}), a.dtype());
        // The check works both ways: the 18 tokens at weight 0 must be identical, and the 12
        // others must differ, the feathered one included.
        EXPECT_EQ(mx::array_equal(a, b).item<bool>(), soft[t] == 0.0f);
    }

    // 24 weights describe four latent frames while the latent has five, so the mask is refused
    // instead of being indexed out of step.
    auto refused = ltx_video::refineLatent(models, settings, latent, audio, ltx_video::RepairMask{std::vector<float>(24, 1.0f), 1}, context,
                                           nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().name, "SmearGeometryMismatch");
}

TEST(LtxSmear, ASmearedRepairRestoresTheSourceTimingAndRefusesWhatItCannotCarry) {
    ltx_video::OneStageRequest r = ltxrun::request(33);
    r.resume_video = brokenClip();
    r.refine.steps = 1;
    r.refine.repair_only = true;
    r.refine.repair_smear = true;
    r.refine.repair_hold = 2;
    ltxrun::Recorder hooks;
    ltxrun::Run run = ltxrun::generate(r, &hooks);
    ASSERT_TRUE(run.frames) << run.frames.error().text() << run.log;
    EXPECT_THAT(run.log, HasSubstr("[ltx][smear] 33 → "));
    // The clip is stretched for the repaint and brought back afterwards, so the log must end on
    // the source's 33 frames.
    EXPECT_THAT(run.log, HasSubstr(" → 33 frames"));
    EXPECT_EQ(run.frames->frames, 33u);
    // Three bytes per pixel. The buffer size is checked apart from the frame count, as the two are
    // separate fields.
    EXPECT_EQ(run.frames->rgb.size(), 33u * 64 * 96 * 3);
    EXPECT_EQ(run.passes, 1u);
    EXPECT_NE(std::find(hooks.labels.begin(), hooks.labels.end(), "Time-smearing + encoding 0/4"), hooks.labels.end());

    // Copied from the request that has just succeeded, so the sheet alone causes the refusal.
    ltx_video::OneStageRequest withSheet = r;
    withSheet.reference_sheet = ltxrun::still(1);
    EXPECT_EQ(ltxrun::errorName(ltxrun::generate(withSheet)), "SmearWithRefs");

    // A frame-doubled latent no longer has the plan's frames to hear the soundtrack on.
    ltx_video::OneStageRequest doubled = r;
    doubled.refine.repair_full_regen = true;
    // 34 tokens is what 33 frames at 24 fps round to: 33 / 24 × 25 = 34.4.
    doubled.supplied_audio = ltxrun::seededAudio(34);
    doubled.audio_frozen = true;
    doubled.temporal_upscale_2x = true;
    ltxrun::Run mismatch = ltxrun::generate(doubled);
    EXPECT_EQ(ltxrun::errorName(mismatch), "SmearGeometryMismatch") << mismatch.log;

    // The encoder is cleared on a local copy, which leaves the models of the shared pack usable by
    // other tests.
    ltx_video::LtxModels noEncoder = ltxrun::pack().models();
    noEncoder.vae_encoder = nullptr;
    EXPECT_EQ(ltxrun::errorName(ltxrun::generate(r, nullptr, &noEncoder)), "NoVaeEncoder");
}

}  // namespace ltx_refine_pass_test
