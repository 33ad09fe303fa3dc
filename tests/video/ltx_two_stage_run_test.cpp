// The two-stage LTX run on the tiny pack: both stages' progress and passes,
// the full-size frames, the swap to the distilled transformer (and a swap
// that fails), image conditioning only on clips of more than one latent
// frame, and audio conditioning's neutral stage-1 guidance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ltx_run_support.h"
#include "video/ltx_text.h"

namespace ltx_two_stage_run_test {

using ::testing::HasSubstr;
using ::testing::Not;

// 17 frames of 128 × 192 (stage 1 at 64 × 96), 3 stage-1 steps, unguided.
ltx_video::TwoStageRequest twoStage(gen::LtxVideoEngine& engine, std::uint32_t frames = 17) {
    ltx_video::TwoStageRequest r;
    r.config = engine.config;
    // A fixed seed lets two runs of the same request be compared byte for byte.
    r.config.seed = 7;
    r.prompt_ids = gen::ltxTokenizePadded(engine.tokenizer, "a red fox in the snow");
    // Given in each request, guided or not; the count of prompt encodes shows whether the run used
    // it.
    r.negative_ids = gen::ltxTokenizePadded(engine.tokenizer, "blurry");
    r.frames = frames;
    r.height = 128;
    r.width = 192;
    r.plan.stage1_steps = 3;
    // The lambda holds a reference, so the engine must outlive the request. The run calls it
    // between the stages.
    r.plan.swap = [&engine] { return gen::Stage2Swap{&engine}.swap(); };
    return r;
}

// How many times the run loaded the Gemma text model: once per prompt encode.
std::size_t promptEncodes(const std::string& log) {
    // Counts by the file name in the captured log, so it depends on that loading line being
    // printed for each load.
    std::size_t n = 0;
    for (std::size_t at = log.find("Loading model.safetensors"); at != std::string::npos;
         at = log.find("Loading model.safetensors", at + 1))
        ++n;
    return n;
}

// The run as the job starts it: the dev transformer in the slot.
ltxrun::Run run(gen::LtxVideoEngine& engine, ltx_video::TwoStageRequest r, gen::ProgressHooks* hooks = nullptr) {
    // A finished run leaves the distilled transformer in the slot, so the dev one has to be put
    // back before each run, not just the first.
    EXPECT_TRUE(engine.ensureTransformer(false));
    auto upsampler = engine.ensureUpsampler();
    EXPECT_TRUE(upsampler);
    r.plan.spatial_upsampler = *upsampler;
    const ltx_video::LtxModels models = gen::ltxModels(engine);
    // Capturing starts after the transformer and the upsampler are loaded, so the log holds only
    // the lines of the run itself.
    fixtures::OutputCapture capture(2);
    // The counter keeps growing from run to run, so the passes of this one are the difference.
    const std::uint64_t before = ltx_video::ditForwardCount();
    auto frames = ltx_video::generateVideoFramesTwoStage(models, std::move(r), hooks);
    const std::uint64_t passes = ltx_video::ditForwardCount() - before;
    // A braced list is evaluated from left to right, so the frames are moved out first and the
    // capture is finished after the run.
    return {std::move(frames), capture.finish(), passes};
}

TEST(LtxTwoStageRun, StageOneAtAQuarterOfTheTokensThenStageTwoOnTheDistilledTransformer) {
    gen::LtxVideoEngine& e = *ltxrun::pack().engine;
    ltxrun::Recorder hooks;
    ltxrun::Run r = run(e, twoStage(e), &hooks);
    ASSERT_TRUE(r.frames) << r.frames.error().text() << r.log;
    // A token covers 32 × 32 pixels, and 17 frames make 3 latent frames: 2 × 3 × 3 = 18 tokens at
    // 64 × 96, and 4 × 6 × 3 = 72 at twice the height and width.
    EXPECT_THAT(r.log, HasSubstr("[ltx] two-stage: stage1 64x96 (Nv=18) 3 steps, stage2 128x192 (Nv=72) 3 steps"));
    // The total is the steps of both stages, 3 + 3. Encoding, upscaling and decoding are not
    // steps, so they show the count reached so far.
    EXPECT_EQ(hooks.labels, (std::vector<std::string>{"Encoding prompt 0/6", "Stage 1 1/6", "Stage 1 2/6", "Stage 1 3/6",
                                                      "Upscaling 3/6", "Stage 2 4/6", "Stage 2 5/6", "Stage 2 6/6",
                                                      "Decoding video 6/6"}));
    EXPECT_EQ(r.passes, 6u);  // CFG 1: no negative prompt, no negative pass in either stage
    EXPECT_EQ(promptEncodes(r.log), 1u);
    EXPECT_EQ(r.frames->rgb.size(), 17u * 128 * 192 * 3);
    EXPECT_EQ(r.frames->height, 128u);
    EXPECT_EQ(r.frames->width, 192u);
    ASSERT_TRUE(r.frames->audio);
    EXPECT_EQ(r.frames->audio->shape(), (mx::Shape{1, 17, 128}));
    EXPECT_TRUE(e.distilled && e.transformerResident);
    // The second run starts with the distilled transformer resident; equal frames show that
    // neither this nor other state left by the first run reaches the result.
    ltxrun::Run again = run(e, twoStage(e));
    ASSERT_TRUE(again.frames);
    EXPECT_EQ(again.frames->rgb, r.frames->rgb);

    struct Case {
        const char* name;
        std::function<void(ltx_video::TwoStageRequest&)> change;
        std::uint64_t passes;
        std::size_t encodes;
    };
    // Passes are written as stage 1 plus stage 2. CFG 2 needs a positive and a negative pass in
    // each of the 3 first steps and one pass in each of the last 3, so 9, and the negative prompt
    // makes the second encode.
    const std::vector<Case> cases = {
        {"CFG 2 guides stage 1 only", [](auto& q) { q.video_guider.cfg_scale = 2.0f; }, 3 * 2 + 3, 2},
        {"stage 2 of two steps", [](auto& q) { q.plan.stage2_steps = 2; }, 3 + 2, 1},
        {"stage 2 of seven steps runs three", [](auto& q) { q.plan.stage2_steps = 7; }, 3 + 3, 1},
        // HQ: two guided evaluations a stage-1 step, and the estimate at the terminal sigma.
        {"HQ evaluates twice a stage-1 step", [](auto& q) { q.plan.hq = true; }, 3 * 2 + 1 + 3, 1},
        {"audio conditioning: neutral stage-1 audio guidance",
         [](auto& q) {
             // Audio CFG above 1 still has the negative prompt encoded, hence 2 encodes, but no
             // negative pass follows, so the passes stay at 6.
             q.audio_guider.cfg_scale = 2.0f;
             q.audio_conditioning = ltxrun::seededAudio(20);
         },
         3 + 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh request for each case, so that no change carries over into the next.
        ltx_video::TwoStageRequest q = twoStage(e);
        c.change(q);
        ltxrun::Run out = run(e, std::move(q));
        ASSERT_TRUE(out.frames) << out.frames.error().text();
        EXPECT_EQ(out.passes, c.passes);
        EXPECT_EQ(promptEncodes(out.log), c.encodes);
    }
    ltx_video::TwoStageRequest withSound = twoStage(e);
    withSound.audio_conditioning = ltxrun::seededAudio(20);
    ltxrun::Run sound = run(e, std::move(withSound));
    ASSERT_TRUE(sound.frames);
    // The length follows the conditioning audio, 20, and not the 17 that the same clip has without
    // it.
    EXPECT_EQ(sound.frames->audio->shape(1), 20);
}

TEST(LtxTwoStageRun, AFirstFrameConditionsOnlyClipsOfMoreThanOneLatentFrame) {
    gen::LtxVideoEngine& e = *ltxrun::pack().engine;
    // 17 frames give 3 latent frames and 8 give only one, which the image would cover entirely.
    for (std::uint32_t frames : {17u, 8u}) {
        SCOPED_TRACE(frames);
        ltx_video::TwoStageRequest q = twoStage(e, frames);
        // One still for each stage, at that stage's own size.
        q.half_image = ltxrun::still(1, 64, 96);
        q.full_image = ltxrun::still(1, 128, 192);
        ltxrun::Run out = run(e, std::move(q));
        ASSERT_TRUE(out.frames) << out.frames.error().text();
        // The first of 3 latent frames holds 2 × 3 = 6 of the 18 stage-1 tokens. The short clip
        // still has to succeed, only without conditioning.
        if (frames == 17)
            EXPECT_THAT(out.log, HasSubstr("[ltx] two-stage I2V: conditioned first frame (6 of 18 tokens)"));
        else
            EXPECT_THAT(out.log, Not(HasSubstr("I2V")));
    }
}

TEST(LtxTwoStageRun, AFailingSwapEndsAfterStageOneWithTheLoadersError) {
    // A pack of its own, because a file is deleted from it; the shared one must stay whole for the
    // other tests.
    ltxrun::PackEngine own;
    gen::LtxVideoEngine& e = *own.engine;
    ASSERT_TRUE(e.ensureTransformer(false));
    // Deleted once the dev transformer is loaded, so stage 1 can run and the first thing to fail
    // is the swap.
    std::filesystem::remove(own.pack() / "transformer-distilled.safetensors");
    ltxrun::Recorder hooks;
    ltxrun::Run r = run(e, twoStage(e), &hooks);
    ASSERT_FALSE(r.frames);
    EXPECT_EQ(r.frames.error().name, "MlxError") << r.frames.error().text();
    // The swap comes after the upscaling label and before any stage-2 step, so this is the last
    // progress reported.
    EXPECT_EQ(hooks.labels.back(), "Upscaling 3/6");
    // The three passes are stage 1's: after a failed swap, stage 2 does not go on with the dev
    // transformer.
    EXPECT_EQ(r.passes, 3u);
}

}  // namespace ltx_two_stage_run_test
