// The one-stage LTX run on the tiny pack, served by the shipped engine
// loader: the frames a client receives, progress and cancellation, latent
// checkpoints against the torch reference's decoder, the conditioning's
// refusals and log lines, and latent upsampling before decoding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "fixtures/child_process.h"
#include "fixtures/torch_reference.h"
#include "ltx_run_support.h"
#include "mx/io.h"
#include "mx/memory.h"
#include "video/ltx_tokens.h"
#include "video/ltx_vae_encoder.h"

namespace ltx_generate_test {

using ::testing::HasSubstr;
using ::testing::Not;

// Binary mode keeps byte values that look like line endings from being translated, so the file
// holds exactly the bytes passed in. An existing file at the path is replaced.
void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Checks one default render from several sides: buffer sizes, log and step labels, an outside
// reader's view of the bytes, then repeat, reseeded and tiled runs compared with the first clip.
TEST(LtxOneStage, ARenderIsRawRgb24OfItsSizeSeedAndLabels) {
    ltxrun::Recorder hooks;
    ltxrun::Run run = ltxrun::generate(ltxrun::request(), &hooks);
    // Asserted before the dereference below, since a failed run has no clip to read. The error
    // text and the run's log are printed on failure to show where it stopped.
    ASSERT_TRUE(run.frames) << run.frames.error().text() << run.log;
    const ltx_video::VideoFrames& clip = *run.frames;
    EXPECT_EQ(clip.rgb.size(), 17u * 64 * 96 * 3);
    EXPECT_EQ(clip.frames, 17u);
    EXPECT_EQ(clip.height, 64u);
    EXPECT_EQ(clip.width, 96u);
    ASSERT_TRUE(clip.audio);
    EXPECT_EQ(clip.audio->shape(), (mx::Shape{1, 18, 128}));
    // The latent sizes follow from the 17 x 64 x 96 clip: (17 - 1) / 8 + 1 = 3 frames, 64 / 32 = 2
    // rows and 96 / 32 = 3 columns, so Nv = 3 * 2 * 3 = 18 video tokens.
    EXPECT_THAT(run.log, HasSubstr("[ltx] latent F=3 H=2 W=3 (Nv=18, Na=18) steps=4 distilled=false"));
    EXPECT_EQ(run.passes, 4u);  // unguided: one transformer pass a step
    // The counter in a label is the number of sampling steps, so prompt encoding reports 0 and
    // decoding stays at 4. The comparison is exact: an extra, missing or reordered label fails it.
    EXPECT_EQ(hooks.labels, (std::vector<std::string>{"Encoding prompt 0/4", "Generating 1/4", "Generating 2/4",
                                                      "Generating 3/4", "Generating 4/4", "Decoding video 4/4"}));

    fixtures::TempDir dir;
    writeBytes(dir.path() / "clip.rgb", clip.rgb);
    // Raw video has no header, so the pixel format, size and rate have to be given here and are
    // merely echoed back. The frame count is what really tests the file: 313344 bytes / (96 * 64 *
    // 3) = 17 whole frames.
    auto probe = fixtures::runProcess("/usr/bin/ffprobe",
                                      {"-v", "error", "-f", "rawvideo", "-pixel_format", "rgb24", "-video_size", "96x64",
                                       "-framerate", "24", "-count_frames", "-show_entries",
                                       "stream=codec_name,pix_fmt,width,height,r_frame_rate,nb_read_frames", "-of",
                                       "default=nw=1", (dir.path() / "clip.rgb").string()},
                                      {});
    ASSERT_EQ(probe.status, 0) << probe.err;
    for (const char* line : {"codec_name=rawvideo", "width=96\nheight=64", "pix_fmt=rgb24", "r_frame_rate=24/1",
                             "nb_read_frames=17"})
        EXPECT_THAT(probe.out, HasSubstr(line));

    // The same request must give the same bytes, which means that nothing left over from the first
    // run may leak into the noise or the decode.
    ltxrun::Run again = ltxrun::generate(ltxrun::request());
    ASSERT_TRUE(again.frames);
    EXPECT_EQ(again.frames->rgb, clip.rgb);
    ltx_video::OneStageRequest other = ltxrun::request();
    // This value has to differ from the seed that the default request carries, otherwise the
    // inequality below would fail.
    other.config.seed = 43;
    ltxrun::Run reseeded = ltxrun::generate(other);
    ASSERT_TRUE(reseeded.frames);
    EXPECT_NE(reseeded.frames->rgb, clip.rgb);
    ltx_video::OneStageRequest tiled = ltxrun::request();
    tiled.tiled_decode = true;
    ltxrun::Run tiledRun = ltxrun::generate(tiled);
    ASSERT_TRUE(tiledRun.frames);
    // Only the size is compared here, so a tiled decode may differ from the untiled one in its
    // pixel values.
    EXPECT_EQ(tiledRun.frames->rgb.size(), clip.rgb.size());
}

TEST(LtxOneStage, GuidanceEncodesTheNegativePromptAndAddsAPassAStep) {
    ltx_video::OneStageRequest r = ltxrun::request();
    // A scale above 1 needs a second, unconditional pass in each step: 4 steps * 2 passes = 8.
    r.video_guider.cfg_scale = 2.0f;
    ltxrun::Run run = ltxrun::generate(r);
    ASSERT_TRUE(run.frames) << run.frames.error().text();
    EXPECT_EQ(run.passes, 8u);
    ltx_video::OneStageRequest distilled = ltxrun::request();
    // The default request brings its own sigmas. They are cleared so that the distilled flag
    // decides the schedule.
    distilled.sigmas.reset();
    distilled.distilled = true;
    ltxrun::Run fixed = ltxrun::generate(distilled);
    ASSERT_TRUE(fixed.frames);
    EXPECT_THAT(fixed.log, HasSubstr("[ltx] distilled schedule is fixed at 8 steps (requested 4)"));
    // Also 8, but for another reason than above: 8 fixed steps with one unguided pass each, in
    // place of the 4 steps requested.
    EXPECT_EQ(fixed.passes, 8u);
}

TEST(LtxOneStage, AClientGoneAfterStepTwoEndsBeforeDecodingHoldingNoMemory) {
    // The models are loaded before the baseline is read, so that their weights count on both sides
    // of the comparison.
    ltxrun::pack().models();
    ltxrun::generate(ltxrun::request());  // the first run's one-time allocations
    // The cache is emptied before both readings so that they start from the same state. The
    // warm-up run's result is a temporary that is already destroyed here, so its frames are not
    // part of the baseline.
    mx::clear_cache();
    const std::size_t before = mx::get_active_memory();
    ltxrun::Recorder hooks;
    hooks.cancelAfter = 2;
    // This result stays in scope until after the second reading, so arrays kept alive by a
    // cancelled run or its error would show up as extra active memory.
    ltxrun::Run run = ltxrun::generate(ltxrun::request(), &hooks);
    ASSERT_FALSE(run.frames);
    EXPECT_EQ(run.frames.error().name, "Cancelled");
    // The last label belongs to the step after which the client left: neither step 3 nor the
    // decode was announced.
    EXPECT_EQ(hooks.labels.back(), "Generating 2/4");
    mx::clear_cache();
    EXPECT_EQ(mx::get_active_memory(), before);
}

// Saves a checkpoint during a full run, resumes from it, and compares the decode both with the
// saving run and with the torch decoder.
TEST(LtxLatentResume, ASavedLatentResumesWithoutSamplingAndDecodesLikeTheReference) {
    fixtures::TempDir dir;
    const std::string path = (dir.path() / "latent.safetensors").string();
    ltx_video::OneStageRequest saving = ltxrun::request();
    saving.save_latent_path = path;
    ltxrun::Run saved = ltxrun::generate(saving);
    ASSERT_TRUE(saved.frames) << saved.frames.error().text();
    EXPECT_THAT(saved.log, HasSubstr("[ltx][latent] checkpoint saved (3x2x3): " + path));
    auto file = mx::load_safetensors(path);
    ASSERT_TRUE(file);
    ASSERT_NE(file->find("video_latent"), nullptr);
    ASSERT_NE(file->find("audio_latent"), nullptr);
    const mx::array latent = *file->find("video_latent");
    // Axes are batch, channels, latent frames, rows and columns. The audio latent below is laid
    // out differently, as batch, tokens and channels.
    EXPECT_EQ(latent.shape(), (mx::Shape{1, 128, 3, 2, 3}));
    EXPECT_EQ(file->find("audio_latent")->shape(), (mx::Shape{1, 18, 128}));
    // Asserted rather than expected because the next line indexes the first entry. The geometry
    // value reads frames x rows x columns @ frame rate.
    ASSERT_EQ(file->metadata.size(), 1u);
    EXPECT_EQ(file->metadata[0], (std::pair<std::string, std::string>{"geometry", "3x2x3@24.000"}));

    ltx_video::OneStageRequest resuming = ltxrun::request();
    resuming.resume_latent_path = path;
    ltxrun::Recorder hooks;
    ltxrun::Run resumed = ltxrun::generate(resuming, &hooks);
    ASSERT_TRUE(resumed.frames) << resumed.frames.error().text();
    EXPECT_THAT(resumed.log, HasSubstr("[ltx][latent] resumed from checkpoint (3x2x3) — denoise SKIPPED"));
    EXPECT_EQ(resumed.passes, 0u);
    // Byte equality shows that the checkpoint loses nothing the decoder can see. A latent saved at
    // lower precision than the one decoded could already change some bytes.
    EXPECT_EQ(resumed.frames->rgb, saved.frames->rgb);
    // The prompt is still encoded on a resumed run, but no step label appears, and decoding
    // reports 4/4 as if the steps had been taken.
    EXPECT_EQ(hooks.labels, (std::vector<std::string>{"Encoding prompt 0/4", "Decoding video 4/4"}));

    // The reference decoder on the saved latent: per frame, the byte levels'
    // mean and deviation within one level of the run's bytes.
    fixtures::TempDir work;
    const auto reference = fixtures::runTorchReference("video/ltx_reference.py", "vae_decode", work.path(),
                                                       ltxrun::pack().pack().string(), {{"latent", latent}});
    mx::array expected = fixtures::referenceOutput(reference, "video");
    ASSERT_EQ(expected.shape(), (mx::Shape{1, 3, 17, 64, 96}));
    // Maps the reference's range onto byte levels: -1 becomes 0, 0 becomes 127.5 and 1 becomes
    // 255. Values outside the range are clipped first. Nothing is rounded, so small differences
    // from the run's bytes are expected and the tolerance below absorbs them.
    expected = mx::multiply(mx::add(mx::clip(mx::astype(expected, mx::float32), mx::array(-1.0f), mx::array(1.0f)),
                                    mx::array(1.0f)),
                            mx::array(127.5f));
    const std::vector<std::uint8_t>& bytes = saved.frames->rgb;
    // The run's bytes are interleaved as frames, rows, columns, colour. The transpose moves colour
    // from axis 4 to axis 1 so that both arrays share the reference's layout and one slice works
    // for both.
    const mx::array ours = mx::transpose(
        mx::reshape(mx::array(std::vector<float>(bytes.begin(), bytes.end()).data(), {17, 64, 96, 3}, mx::float32),
                    {1, 17, 64, 96, 3}),
        {0, 4, 1, 2, 3});
    // Frames are compared one at a time because averages over the whole clip could hide a single
    // bad frame or two frames whose errors cancel out.
    for (int f = 0; f < 17; ++f) {
        SCOPED_TRACE(f);
        const auto frame = [f](const mx::array& v) { return mx::slice(v, {0, 0, f, 0, 0}, {1, 3, f + 1, 64, 96}); };
        EXPECT_NEAR(mx::mean(frame(ours)).item<float>(), mx::mean(frame(expected)).item<float>(), 1.0);
        EXPECT_NEAR(std::sqrt(mx::var(frame(ours)).item<float>()), std::sqrt(mx::var(frame(expected)).item<float>()), 1.0);
    }
}

TEST(LtxLatentResume, AnotherGeometryOrAMissingAudioLatentFailsAndAFailedWriteOnlyWarns) {
    fixtures::TempDir dir;
    const std::string path = (dir.path() / "latent.safetensors").string();
    // This checkpoint is written without geometry metadata, so the 3x2x3 in the message expected
    // below has to come from the tensor's shape.
    ASSERT_TRUE(mx::save_safetensors(path, {{"video_latent", mx::zeros({1, 128, 3, 2, 3})},
                                            {"audio_latent", mx::zeros({1, 18, 128})}}));
    // 25 frames need (25 - 1) / 8 + 1 = 4 latent frames, against 3 in the file. Rows and columns
    // agree, so the frame count alone causes the refusal.
    ltx_video::OneStageRequest longer = ltxrun::request(25);
    longer.resume_latent_path = path;
    ltxrun::Run mismatched = ltxrun::generate(longer);
    EXPECT_EQ(ltxrun::errorName(mismatched), "LatentCheckpointShapeMismatch");
    EXPECT_THAT(mismatched.log, HasSubstr("[ltx][latent] checkpoint is 3x2x3 but this request is 4x2x3"));

    const std::string silent = (dir.path() / "silent.safetensors").string();
    ASSERT_TRUE(mx::save_safetensors(silent, {{"video_latent", mx::zeros({1, 128, 3, 2, 3})}}));
    // The video latent fits this default request, which leaves the absent audio latent as the only
    // reason to fail.
    ltx_video::OneStageRequest resuming = ltxrun::request();
    resuming.resume_latent_path = silent;
    EXPECT_EQ(ltxrun::errorName(ltxrun::generate(resuming)), "MissingLatentCheckpoint");

    ltx_video::OneStageRequest unwritable = ltxrun::request();
    // Resuming avoids sampling and still goes through the save, so the write failure is reached
    // cheaply.
    unwritable.resume_latent_path = path;
    // The parent folder does not exist, so the write must fail. The run is still expected to
    // deliver its frames, with the failure appearing only in the log.
    unwritable.save_latent_path = (dir.path() / "no-such-folder" / "latent.safetensors").string();
    ltxrun::Run warned = ltxrun::generate(unwritable);
    ASSERT_TRUE(warned.frames) << warned.frames.error().text();
    EXPECT_THAT(warned.log, HasSubstr("[ltx][latent] checkpoint write FAILED: " + *unwritable.save_latent_path));
    EXPECT_EQ(warned.frames->rgb.size(), 17u * 64 * 96 * 3);
}

TEST(LtxConditioning, ConflictingOrImpossibleConditioningIsRefused) {
    ltx_video::LtxModels noEncoder = ltxrun::pack().models();
    // Clears the encoder in this local value only. The cases that set withoutEncoder run with it.
    noEncoder.vae_encoder = nullptr;
    const ltx_video::Keyframe kf{ltxrun::still(1), 0, 1.0f};
    // One refusal: a change applied to the default request, whether to run without the encoder,
    // the clip length, and the error name expected.
    struct Case {
        const char* name;
        std::function<void(ltx_video::OneStageRequest&)> change;
        bool withoutEncoder;
        std::uint32_t frames;
        const char* error;
    };
    // Each case should break one rule. Position 12 lies inside a 17-frame clip but is no multiple
    // of the 8 frames between latent frames; 16 is a multiple, but a 16-frame clip ends at index
    // 15. Downscale 2 cannot divide 3 latent columns evenly, and a 9-frame reference does not
    // match 17 frames.
    const std::vector<Case> cases = {
        {"first frame with a sheet", [](auto& r) { r.first_frame = ltxrun::still(1); r.reference_sheet = ltxrun::still(1); }, false, 17, "IncompatibleVideoConditioning"},
        {"first frame with streams", [](auto& r) { r.first_frame = ltxrun::still(1); r.reference_streams = {ltxrun::still(1)}; }, false, 17, "IncompatibleVideoConditioning"},
        {"streams with a moving reference", [](auto& r) { r.reference_streams = {ltxrun::still(1)}; r.moving_reference = ltxrun::still(17); }, false, 17, "IncompatibleVideoConditioning"},
        {"a sheet without encoder", [](auto& r) { r.reference_sheet = ltxrun::still(1); }, true, 17, "NoVaeEncoder"},
        {"keyframes without encoder", [&](auto& r) { r.keyframes = {kf}; }, true, 17, "MissingKeyframeEncoder"},
        {"keyframe at 12", [&](auto& r) { r.keyframes = {{kf.image, 12, 1.0f}}; }, false, 17, "InvalidKeyframePosition"},
        {"keyframe at n", [&](auto& r) { r.keyframes = {{kf.image, 16, 1.0f}}; }, false, 16, "InvalidKeyframePosition"},
        {"downscale 2 on 2x3 cells", [](auto& r) { r.moving_reference = ltxrun::still(17, 32, 48); r.reference_downscale = 2; }, false, 17, "ReferenceVideoShapeMismatch"},
        {"a reference of other frames", [](auto& r) { r.moving_reference = ltxrun::still(9); }, false, 17, "ReferenceVideoShapeMismatch"},
        {"cached contexts lacking negatives under CFG 2",
         [](auto& r) {
             r.video_guider.cfg_scale = 2.0f;
             // The two filled contexts serve the conditional pass and the two empty ones are the
             // negatives. Guidance at 2 needs the negatives, so the cache alone is not enough.
             r.cached = ltx_video::CachedEmbeddings{mx::zeros({1, 8, 64}), mx::zeros({1, 8, 32}), {}, {}, false};
         }, false, 17, "MissingNegativeEmbeds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ltx_video::OneStageRequest r = ltxrun::request(c.frames);
        c.change(r);
        ltxrun::Run run = ltxrun::generate(std::move(r), nullptr, c.withoutEncoder ? &noEncoder : nullptr);
        EXPECT_EQ(ltxrun::errorName(run), c.error);
        // The name alone would not show when the run stopped. Zero passes proves that the refusal
        // came before any transformer work.
        EXPECT_EQ(run.passes, 0u);
    }
}

// Full-size requests that stop before sampling: the geometry line, then the
// refusal of cached contexts without negatives; three streams encoded at
// 512 x 768 before a misplaced keyframe ends the run.
TEST(LtxConditioning, FullSizeRequestsLogTheirLayoutBeforeTheyAreRefused) {
    ltx_video::OneStageRequest r = ltxrun::request(121);
    r.height = 512;
    r.width = 768;
    r.steps = 30;
    r.sigmas.reset();
    r.video_guider.cfg_scale = 2.0f;
    r.cached = ltx_video::CachedEmbeddings{mx::zeros({1, 8, 64}), mx::zeros({1, 8, 32}), {}, {}, false};
    ltxrun::Run refused = ltxrun::generate(r);
    EXPECT_EQ(ltxrun::errorName(refused), "MissingNegativeEmbeds");
    // 121 frames give (121 - 1) / 8 + 1 = 16 latent frames, and 512 x 768 gives 16 x 24 cells, so
    // Nv = 16 * 16 * 24 = 6144. The line must be logged before the refusal for this to pass.
    EXPECT_THAT(refused.log, HasSubstr("[ltx] latent F=16 H=16 W=24 (Nv=6144, Na=126) steps=30 distilled=false"));

    // At scale 1 no unconditional pass is needed, so the same contexts without negatives are now
    // accepted and the run gets as far as the reference streams.
    r.video_guider.cfg_scale = 1.0f;
    r.cached = ltx_video::CachedEmbeddings{mx::zeros({1, 8, 64}), mx::zeros({1, 8, 32}), {}, {}, false};
    r.reference_streams = {ltxrun::still(1, 512, 768), ltxrun::still(1, 512, 768), ltxrun::still(1, 512, 768)};
    // Position 12 is off the 8-frame grid. It ends the run only after the streams have been
    // logged, so this test depends on keyframe positions being checked after the streams.
    r.keyframes = {{ltxrun::still(1, 512, 768), 12, 1.0f}};
    ltxrun::Run streams = ltxrun::generate(r);
    EXPECT_EQ(ltxrun::errorName(streams), "InvalidKeyframePosition");
    // One stream covers a single latent frame of 16 * 24 = 384 tokens, and three of them make
    // 1152.
    EXPECT_THAT(streams.log,
                HasSubstr("[ltx] IC-LoRA: 3 separate reference streams, each a full 16x24 canvas (384 tokens each, 1152 total)"));
    EXPECT_EQ(streams.passes, 0u);
}

TEST(LtxConditioning, AKeyframeAtZeroOrAFirstFramePinsLatentFrameZeroUnlessTheClipHasOneFrame) {
    fixtures::TempDir dir;
    const std::string path = (dir.path() / "latent.safetensors").string();
    const mx::array image = ltxrun::clip(1, 64, 96, [](int) { return 40; });
    ltx_video::OneStageRequest r = ltxrun::request();
    r.keyframes = {{image, 0, 1.0f}};
    r.save_latent_path = path;
    ltxrun::Run run = ltxrun::generate(r);
    ASSERT_TRUE(run.frames) << run.frames.error().text();
    EXPECT_THAT(run.log, HasSubstr("[ltx] continuous keyframes: 1 pinned images in one latent timeline"));
    // The expected latent comes from encoding the image directly with the engine's own encoder,
    // outside the run.
    auto encoded = ltx_video::vaeEncode(*ltxrun::pack().engine->vaeEncoder, image);
    ASSERT_TRUE(encoded);
    auto file = mx::load_safetensors(path);
    ASSERT_TRUE(file && file->find("video_latent"));
    const mx::array frame0 = mx::slice(*file->find("video_latent"), {0, 0, 0, 0, 0}, {1, 128, 1, 2, 3});
    // The direct encoding is rounded through bfloat16 and then cast to the file's type, to give it
    // the same precision as the pinned frame. Without that rounding the exact comparison could
    // fail on low-order bits.
    const mx::array expected = mx::astype(mx::astype(*encoded, mx::bfloat16), frame0.dtype());
    EXPECT_TRUE(mx::array_equal(frame0, expected).item<bool>());

    // A first frame at full strength is held the same way; at strength 0 it is denoised.
    for (float strength : {1.0f, 0.0f}) {
        SCOPED_TRACE(strength);
        ltx_video::OneStageRequest first = ltxrun::request();
        first.first_frame = image;
        first.first_frame_strength = strength;
        first.save_latent_path = path;
        ltxrun::Run conditioned = ltxrun::generate(first);
        ASSERT_TRUE(conditioned.frames);
        // One latent frame holds 2 * 3 = 6 of the 18 tokens. The line is logged at strength 0 as
        // well, so the log does not tell whether the frame was held; the saved latent does.
        EXPECT_THAT(conditioned.log, HasSubstr("[ltx] I2V: conditioned first frame (6 tokens of 18)"));
        auto saved = mx::load_safetensors(path);
        ASSERT_TRUE(saved && saved->find("video_latent"));
        const mx::array held = mx::slice(*saved->find("video_latent"), {0, 0, 0, 0, 0}, {1, 128, 1, 2, 3});
        EXPECT_EQ(mx::array_equal(held, expected).item<bool>(), strength == 1.0f);
    }
    // 8 frames give (8 - 1) / 8 + 1 = 1 latent frame in whole-number division. Pinning it would
    // leave nothing to generate, so the image is ignored and the run still succeeds.
    ltx_video::OneStageRequest single = ltxrun::request(8);
    single.first_frame = image;
    ltxrun::Run ignored = ltxrun::generate(single);
    ASSERT_TRUE(ignored.frames);
    EXPECT_THAT(ignored.log, Not(HasSubstr("I2V")));
}

TEST(LtxConditioning, ReferenceTailsAndSoundtracksLogTheirLayout) {
    ltx_video::OneStageRequest streams = ltxrun::request();
    streams.reference_streams = {ltxrun::still(1), ltxrun::still(1), ltxrun::still(1)};
    ltxrun::Run s = ltxrun::generate(streams);
    ASSERT_TRUE(s.frames) << s.frames.error().text();
    EXPECT_THAT(s.log, HasSubstr("[ltx] IC-LoRA: 3 separate reference streams, each a full 2x3 canvas (6 tokens each, 18 total)"));

    // Sheet and moving reference may be combined, unlike the pairs refused above. The numbers add
    // up across the lines: the sheet gives 3 * 6 = 18 tokens, the moving reference is cut from 18
    // to 6, and together they make the 24 reference tokens in the attention lines.
    ltx_video::OneStageRequest combined = ltxrun::request();
    combined.reference_sheet = ltxrun::still(1);
    combined.moving_reference = ltxrun::still(17);
    combined.reference_first_frame_only = true;
    combined.reference_attention_strength = 0.5f;
    // These 10 tokens are appended to the 18 generated ones for sampling, so the isolation line
    // counts them as reference audio.
    combined.supplied_audio = ltxrun::seededAudio(10);
    combined.modality_isolation = true;
    ltxrun::Run c = ltxrun::generate(combined);
    ASSERT_TRUE(c.frames) << c.frames.error().text();
    for (const char* line : {"[ltx] IC-LoRA: static reference sheet encoded once and repeated to 3 latent frames (18 tokens)",
                             "[ltx] reference truncated to latent frame 0: 6 tokens (was 18)",
                             "[ltx] combined conditioning: sheet + moving reference in one appended tail",
                             "[ltx] moving reference encoded (3 latent frames, 18 tokens, downscale 1)",
                             "[ltx] reference attention strength 0.50: bias -0.50 on 24 ref x 18 target token pairs",
                             "[ltx] lip-dub: 10 reference audio tokens appended at negative time",
                             "[ltx] Matrix M: cross-attention isolated to 18 noisy video x 18 noisy audio; 24 ref video + 10 ref audio tokens blocked cross-modally"})
        EXPECT_THAT(c.log, HasSubstr(line));
    ASSERT_TRUE(c.frames->audio);
    EXPECT_EQ(c.frames->audio->shape(1), 18);  // the lip-dub reference is cut off
    EXPECT_EQ(c.frames->rgb.size(), 17u * 64 * 96 * 3);

    ltx_video::OneStageRequest frozen = ltxrun::request();
    // Longer than the clip on purpose: 30 tokens for 18 audio slots. The returned audio must still
    // have 18, so the surplus is not handed to the client.
    frozen.supplied_audio = ltxrun::seededAudio(30);
    frozen.audio_frozen = true;
    frozen.audio_guider.cfg_scale = 3.0f;  // neutral under a frozen soundtrack
    ltxrun::Run f = ltxrun::generate(frozen);
    ASSERT_TRUE(f.frames) << f.frames.error().text();
    EXPECT_THAT(f.log, HasSubstr("[ltx] audio: 30 clean tokens FROZEN on the timeline (of 18 audio slots)"));
    EXPECT_EQ(f.passes, 4u);  // the frozen soundtrack's neutral audio guider drops the unconditional pass
    EXPECT_EQ(f.frames->audio->shape(1), 18);
}

TEST(LtxUpscaling, TheUpsamplersEnlargeTheLatentBeforeDecoding) {
    fixtures::TempDir dir;
    const std::string path = (dir.path() / "latent.safetensors").string();
    // A saved latent lets the upscaling runs skip sampling, so they exercise only the upsamplers
    // and the decoder.
    ASSERT_TRUE(mx::save_safetensors(path, {{"video_latent", ltxrun::seededLatent(3, 2, 3)},
                                            {"audio_latent", mx::zeros({1, 18, 128})}}));
    ltx_video::OneStageRequest wide = ltxrun::request();
    wide.resume_latent_path = path;
    wide.upscale_2x = true;
    ltxrun::Run w = ltxrun::generate(wide);
    ASSERT_TRUE(w.frames) << w.frames.error().text();
    // Rows and columns double from 2x3 to 4x6 while the 3 latent frames stay. At 32 pixels a cell
    // that decodes to 128 x 192.
    EXPECT_THAT(w.log, HasSubstr("[ltx][upscale] latent x2 → [1,128,3,4,6] before decode"));
    EXPECT_EQ(w.frames->height, 128u);
    EXPECT_EQ(w.frames->width, 192u);
    EXPECT_EQ(w.frames->rgb.size(), 17u * 128 * 192 * 3);

    ltx_video::OneStageRequest slow = ltxrun::request();
    slow.resume_latent_path = path;
    slow.temporal_upscale_2x = true;
    ltxrun::Run t = ltxrun::generate(slow);
    ASSERT_TRUE(t.frames) << t.frames.error().text();
    // Three latent frames become 2 * 3 - 1 = 5, not 6, and decode to (5 - 1) * 8 + 1 = 33 frames.
    // Played at 48 fps instead of 24, the clip keeps roughly its original duration.
    EXPECT_THAT(t.log, HasSubstr("[ltx][temporal] latent frame-doubled → [1,128,5,2,3] (plays at 48 fps)"));
    EXPECT_EQ(t.frames->frames, 33u);

    // Runs the same two refusals for the spatial and the temporal upsampler: first its own weights
    // are missing, then the encoder's.
    for (bool temporal : {false, true}) {
        ltx_video::LtxModels models = ltxrun::pack().models();
        (temporal ? models.temporal_upsampler : models.spatial_upsampler) = nullptr;
        ltx_video::OneStageRequest r = ltxrun::request();
        r.resume_latent_path = path;
        (temporal ? r.temporal_upscale_2x : r.upscale_2x) = true;
        EXPECT_EQ(ltxrun::errorName(ltxrun::generate(r, nullptr, &models)), "MissingUpsamplerWeight");
        // Fetches the models again to bring the upsampler back, so that the encoder is the only
        // thing missing in the second run.
        models = ltxrun::pack().models();
        models.vae_encoder = nullptr;
        // The request holds no image to encode, yet upsampling still requires the encoder to be
        // loaded. The error name differs from the one for a missing upsampler.
        EXPECT_EQ(ltxrun::errorName(ltxrun::generate(r, nullptr, &models)), "MissingVaeWeight");
    }
}

}  // namespace ltx_generate_test
