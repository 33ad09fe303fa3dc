// The LTX video request read against the tiny pack's engine: defaults and
// normalisations, the path rule for clients that may not name files, the raw
// clip reader, the conditioning inputs, the embedding cache's key and files,
// and the soundtrack and PCM conversions of the answer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/base64.h"
#include "fixtures/host_values.h"
#include "fixtures/image_files.h"
#include "fixtures/output_capture.h"
#include "fixtures/wav_file.h"
#include "ltx_support.h"
#include "media/ltx_embed_cache.h"
#include "mx/io.h"

namespace ltx_video_request_test {

// The pack is written and the engine loaded once for the whole suite, and the tests share both.
// What a test varies is its own request, so the order of the tests does not matter.
class LtxRequestTest : public ::testing::Test {
protected:
    // The root comes first: it writes the pack the engine is loaded from and sets the Gemma folder
    // switch, which stays in force as long as the root lives.
    static void SetUpTestSuite() {
        root = new ltxtest::PackRoot();
        auto loaded = gen::LtxVideoEngine::load(root->pack.string());
        ASSERT_TRUE(loaded) << loaded.error().describe();
        // Ownership passes from the result to the static raw pointer, which TearDownTestSuite
        // deletes.
        engine = loaded->release();
    }
    // The engine goes before the root, so the temporary folder and the switches outlive it.
    static void TearDownTestSuite() {
        delete engine;
        delete root;
    }

    // Reads a body as a caller that may name files. A refusal is recorded as a failure and yields
    // a default request, so the checks that follow still run.
    static gen::LtxVideoRequest read(const std::string& body) {
        auto r = gen::readLtxRequest(body, *engine, true);
        EXPECT_TRUE(r) << body << " -> " << (r ? "" : r.error().text);
        return r ? std::move(*r) : gen::LtxVideoRequest{};
    }

    static inline ltxtest::PackRoot* root = nullptr;
    static inline gen::LtxVideoEngine* engine = nullptr;
};

TEST_F(LtxRequestTest, APromptAloneTakesTheOneStageDefaults) {
    const gen::LtxVideoRequest r = read(R"({"prompt":"a fox"})");
    EXPECT_EQ(r.pipeline, gen::LtxPipeline::oneStage);
    EXPECT_EQ(r.numFrames, 9u);
    EXPECT_EQ(r.height, 256u);
    EXPECT_EQ(r.width, 384u);
    EXPECT_EQ(r.frameRate, 24.0f);
    EXPECT_EQ(r.seed, 42u);
    EXPECT_EQ(r.steps, 30u);
    EXPECT_EQ(r.video.cfg_scale, 1.0f);
    EXPECT_EQ(r.audio.cfg_scale, 1.0f);
    EXPECT_EQ(r.video.stg_scale, 0.0f);
    // With the scale at zero no blocks are listed; the two-stage row of the next test gets block
    // 28 along with its scale.
    EXPECT_TRUE(r.video.stg_blocks.empty());
    EXPECT_EQ(r.refineSteps, 0u);
    EXPECT_FALSE(r.stream);
}

TEST_F(LtxRequestTest, FieldsAreNormalisedAsTheyAreRead) {
    struct Case {
        std::string fields;
        std::function<void(const gen::LtxVideoRequest&)> check;
    };
    // Each row holds the JSON fields to add to a plain prompt and the check on the result.
    // Out-of-range numbers are pulled to the nearest bound rather than refused: a frame rate of 8
    // becomes 12 and 100 becomes 60, and seven refine steps become 3. The hyphen in "two-stage"
    // makes it an unknown name, which falls back to one stage.
    const std::vector<Case> cases = {
        {R"("pipeline":"two-stage")", [](auto& r) { EXPECT_EQ(r.pipeline, gen::LtxPipeline::oneStage); }},
        {R"("frame_rate":8)", [](auto& r) { EXPECT_EQ(r.frameRate, 12.0f); }},
        {R"("frame_rate":100)", [](auto& r) { EXPECT_EQ(r.frameRate, 60.0f); }},
        {R"("cfg_scale":2)",
         [](auto& r) {
             // The general scale reaches both modalities, while the audio scale in the next row
             // leaves video at its default.
             EXPECT_EQ(r.video.cfg_scale, 2.0f);
             EXPECT_EQ(r.audio.cfg_scale, 2.0f);
         }},
        {R"("cfg_audio_scale":5)",
         [](auto& r) {
             EXPECT_EQ(r.video.cfg_scale, 1.0f);
             EXPECT_EQ(r.audio.cfg_scale, 5.0f);
         }},
        {R"("stg_scale":1)", [](auto& r) { EXPECT_EQ(r.video.stg_scale, 0.0f); }},
        {R"("pipeline":"two_stage","width":768,"height":512,"stg_scale":1)",
         [](auto& r) {
             // The same stg_scale that one stage drops to zero in the row above is kept here and
             // applies to both modalities. The guidance scales were not sent, so 3 and 7 are this
             // pipeline's defaults, against 1 and 1 on one stage.
             EXPECT_EQ(r.video.stg_scale, 1.0f);
             EXPECT_EQ(r.audio.stg_scale, 1.0f);
             EXPECT_EQ(r.video.stg_blocks, std::vector<std::uint32_t>{28});
             EXPECT_EQ(r.video.cfg_scale, 3.0f);
             EXPECT_EQ(r.audio.cfg_scale, 7.0f);
         }},
        {R"("pipeline":"two_stage_hq","width":768,"height":512)",
         [](auto& r) {
             EXPECT_EQ(r.steps, 15u);
             EXPECT_EQ(r.video.rescale, 0.45f);
             EXPECT_EQ(r.audio.rescale, 1.0f);
         }},
        {R"("refine_steps":7)", [](auto& r) { EXPECT_EQ(r.refineSteps, 3u); }},
        {R"("upscale_2x":true)", [](auto& r) { EXPECT_EQ(r.refineSteps, 3u); }},
        {R"("refine_sigmas":[1.0, 0.0])", [](auto& r) { EXPECT_EQ(r.refineSteps, 1u); }},
        {R"("refine_from":0.01)", [](auto& r) { EXPECT_EQ(r.refineFrom, 0.05f); }},
        {R"("checkpoint_every":100000)", [](auto& r) { EXPECT_EQ(r.checkpointEvery, 512u); }},
        {R"("temporal_upscale_2x":true,"refine_steps":1)",
         [](auto& r) {
             // Temporal upscaling brings its own sigma list, which takes the place of a plain step
             // count. An explicit refine_from, as in the next row, leaves the list unset.
             EXPECT_EQ(r.refineSigmas, (std::vector<float>{0.725f, 0.421875f, 0.0f}));
         }},
        {R"("temporal_upscale_2x":true,"refine_steps":1,"refine_from":0.5)",
         [](auto& r) { EXPECT_FALSE(r.refineSigmas); }},
        {R"("repair_only":false,"seed":-1)", [](auto& r) { EXPECT_EQ(r.seed, ~std::uint64_t{0}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        // The fields are spliced in after the prompt's comma, so a row carries neither a leading
        // comma nor braces.
        c.check(read(R"({"prompt":"a fox",)" + c.fields + "}"));
    }
}

TEST_F(LtxRequestTest, APeerThatMayNotNameFilesIsRefusedEveryPathField) {
    // Each key is sent alone, so the refusal and the name in its message can come from that field
    // and no other.
    for (const char* key : {"output_rgb_path", "output_audio_path", "save_latent_path", "checkpoint_path",
                            "resume_latent_path", "resume_video_path"}) {
        SCOPED_TRACE(key);
        const std::string body = std::string(R"({"prompt":"a fox",")") + key + R"(":"/tmp/x"})";
        auto r = gen::readLtxRequest(body, *engine, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, 403);
        EXPECT_EQ(r.error().text, std::string("'") + key + "' is allowed only from this machine or with the API key");
        // The same caller is accepted once the path is gone, which shows that the field is refused
        // and not the caller.
        EXPECT_TRUE(gen::readLtxRequest(R"({"prompt":"a fox"})", *engine, false));
    }
}

TEST(LtxRawClip, OnlyAFileOfTheExactSizeAtAnAbsolutePathIsRead) {
    fixtures::TempDir dir;
    const std::uint32_t frames = 2, height = 2, width = 3;
    std::string bytes(frames * height * width * 3, '\0');
    // There are 2 * 2 * 3 * 3 = 36 bytes and the largest is 35 * 7 = 245, so nothing wraps and no
    // two bytes are equal.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    fixtures::writeFile(dir / "exact.rgb", bytes);
    fixtures::writeFile(dir / "short.rgb", bytes.substr(1));
    fixtures::writeFile(dir / "long.rgb", bytes + "x");

    auto clip = gen::loadRawVideoBCFHW((dir / "exact.rgb").string(), frames, height, width);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->shape(), (mx::Shape{1, 3, 2, 2, 3}));
    EXPECT_EQ(clip->dtype(), mx::bfloat16);
    // Channel-major: element (c, f, y, x) is byte ((f·H + y)·W + x)·3 + c.
    const std::vector<float> values = fixtures::valuesOf(*clip);
    // The file interleaves the channels and the tensor keeps them apart. For c = 1 and p = 5 the
    // element is 1 * 12 + 5 = 17 and the byte is 5 * 3 + 1 = 16, which holds 112 and becomes 112 /
    // 127.5 - 1, about -0.122.
    for (std::uint32_t c = 0; c < 3; ++c)
        for (std::uint32_t p = 0; p < frames * height * width; ++p) {
            const float want = static_cast<std::uint8_t>(bytes[p * 3 + c]) / 127.5f - 1.0f;
            // The tolerance covers bfloat16 rounding. Bytes differ by at least 7, or about 0.055
            // after scaling, so an element in the wrong place still fails.
            EXPECT_NEAR(values[c * frames * height * width + p], want, 0.008f) << c << " " << p;
        }
    // One byte too few, one too many, a relative path and a missing file all give an empty result.
    EXPECT_FALSE(gen::loadRawVideoBCFHW((dir / "short.rgb").string(), frames, height, width));
    EXPECT_FALSE(gen::loadRawVideoBCFHW((dir / "long.rgb").string(), frames, height, width));
    EXPECT_FALSE(gen::loadRawVideoBCFHW("exact.rgb", frames, height, width));
    EXPECT_FALSE(gen::loadRawVideoBCFHW((dir / "none.rgb").string(), frames, height, width));
}

// The callers check shapes and counts but no pixel values, so one solid colour is enough.
std::string pngBase64(int width, int height) {
    return base::encodeBase64(fixtures::pngFile(width, height, 4, fixtures::solidRgba(width, height, 200, 40, 10)));
}

TEST_F(LtxRequestTest, TheSoundtrackOnOneStageNeedsTheFrozenTimelineAndItsBudgetFollowsTheClip) {
    // One second of sound at 16 kHz, far shorter than the clip it goes with, so a budget taken
    // from the sound would differ from one taken from the clip.
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    const std::string wav = base::encodeBase64(fixtures::pcm16Wav(tone, 16000, 1));
    const std::string body = R"({"prompt":"a fox","num_frames":121,"audio_frozen":true,"audio":")" + wav + "\"}";
    const gen::LtxVideoRequest r = read(body);
    // The capture covers the one call under test and is finished before the checks, so the log
    // holds what that call wrote to descriptor 2.
    fixtures::OutputCapture capture(2);
    auto in = gen::readLtxInputs(body, r, *engine);
    const std::string log = capture.finish();
    ASSERT_TRUE(in) << in.error().text;
    EXPECT_TRUE(in->audioFrozen);
    ASSERT_TRUE(in->audioCond);
    // 121 frames at 24 per second last about 5.04 seconds, and that length gives 126 latent
    // frames. The direct call at the end must agree.
    EXPECT_EQ(in->audioBudget, 126u);
    EXPECT_NE(log.find("(budget 126) from 16000 Hz 1ch clip"), std::string::npos) << log;
    // The clip as sent is kept next to its conditioning latent, still with its one channel.
    ASSERT_TRUE(in->inputAudio);
    EXPECT_EQ(in->inputAudio->channels, 1);
    EXPECT_EQ(gen::audioLatentBudget(121, 24.0f), 126u);
}

TEST_F(LtxRequestTest, ABadFirstFrameOnlyWarnsAndTheRequestGoesOnWithoutIt) {
    // The at sign is outside the base64 alphabet, so decoding fails before there is any image to
    // read.
    const std::string body = R"({"prompt":"a fox","first_frame_image":"@@@"})";
    const gen::LtxVideoRequest r = read(body);
    fixtures::OutputCapture capture(2);
    auto in = gen::readLtxInputs(body, r, *engine);
    const std::string log = capture.finish();
    ASSERT_TRUE(in);
    EXPECT_FALSE(in->firstFrame);
    EXPECT_NE(log.find("[video] first_frame_image base64 decode failed: error."), std::string::npos) << log;

    // The request is reused because it supplies the geometry: the 40 by 30 picture comes out as a
    // single frame at the request's 256 by 384.
    auto good =
        gen::readLtxInputs(R"({"prompt":"a fox","first_frame_image":")" + pngBase64(40, 30) + "\"}", r, *engine);
    ASSERT_TRUE(good);
    ASSERT_TRUE(good->firstFrame);
    EXPECT_EQ(good->firstFrame->shape(), (mx::Shape{1, 3, 1, 256, 384}));
}

TEST_F(LtxRequestTest, AControlStripIsCutIntoFramesOfTheDownscaledSize) {
    gen::LtxVideoRequest r = read(R"({"prompt":"a fox","width":768,"height":512})");
    // The LoRA path is put straight into the parsed request, so this test covers the reading of
    // inputs and not the parsing of LoRA fields.
    r.loraPaths = {"/an/ic-lora.safetensors"};
    // The strip stacks nine frames of 64 by 40, one for each frame of the default clip. Each is
    // resized to the clip's size divided by 3: 768 / 3 = 256 wide and 512 / 3 = 170 high, the
    // remainder dropped.
    const std::string body = R"({"ic_reference_downscale":3,"ic_reference_strip":")" + pngBase64(64, 9 * 40) + "\"}";
    auto in = gen::readLtxInputs(body, r, *engine);
    ASSERT_TRUE(in) << in.error().text;
    ASSERT_TRUE(in->controlStrip);
    EXPECT_EQ(in->controlStrip->shape(), (mx::Shape{1, 3, 9, 170, 256}));
    EXPECT_EQ(in->controlDownscale, 3u);
}

TEST_F(LtxRequestTest, ALipDubIsolatesTheModalitiesUnlessTheBodySaysOtherwise) {
    gen::LtxVideoRequest r = read(R"({"prompt":"a fox"})");
    r.loraPaths = {"/a/dubbing-lora.safetensors"};
    std::vector<float> voice(16000, 0.2f);
    // The members are kept without braces so that each body below can add its own field. The strip
    // holds nine frames of 32 by 24.
    const std::string fields = R"("lipdub_reference_strip":")" + pngBase64(32, 9 * 24) + R"(","audio":")" +
                               base::encodeBase64(fixtures::pcm16Wav(voice, 16000, 1)) + "\"";
    auto dub = gen::readLtxInputs("{" + fields + "}", r, *engine);
    ASSERT_TRUE(dub) << dub.error().text;
    ASSERT_TRUE(dub->lipdubStrip);
    // Unlike the control strip above, the frames are brought to the clip's full size, 256 by 384.
    EXPECT_EQ(dub->lipdubStrip->shape(), (mx::Shape{1, 3, 9, 256, 384}));
    EXPECT_TRUE(dub->modalityIsolation);
    auto open = gen::readLtxInputs("{" + fields + R"(,"modality_isolation":false})", r, *engine);
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->modalityIsolation);
    // "x" is no image, yet the error is about the combination, so the clash is reported ahead of
    // any trouble with the strip's content.
    auto control = gen::readLtxInputs("{" + fields + R"(,"ic_reference_strip":"x"})", r, *engine);
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error().text, "'ic_reference_strip' cannot be combined with 'lipdub_reference_strip'");
}

TEST_F(LtxRequestTest, TheSeventhReferenceStreamIsRefusedWhenItIsReached) {
    gen::LtxVideoRequest r = read(R"({"prompt":"a fox"})");
    r.loraPaths = {"/an/ic-lora.safetensors"};
    const std::string image = "\"" + pngBase64(8, 8) + "\"";
    std::string six = image;
    // The list already holds one image, so five more make six.
    for (int i = 1; i < 6; ++i) six += "," + image;
    auto ok = gen::readLtxInputs(R"({"ic_lora_reference_images":[)" + six + "]}", r, *engine);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->icReferences.size(), 6u);
    // The seventh entry could not be decoded, but the answer names the limit: the count is checked
    // before that entry is read.
    auto seven = gen::readLtxInputs(R"({"ic_lora_reference_images":[)" + six + ",\"@@\"]}", r, *engine);
    ASSERT_FALSE(seven);
    EXPECT_EQ(seven.error().text, "'ic_lora_reference_images' accepts at most 6 references");
}

TEST_F(LtxRequestTest, KeyframesSitOnEightFrameMarksInsideTheClip) {
    const gen::LtxVideoRequest r = read(R"({"prompt":"a fox","num_frames":17})");
    const std::string image = pngBase64(16, 16);
    // The strength goes in as JSON text, and an empty string leaves the field out of the entry
    // altogether.
    auto entry = [&](int index, const std::string& strength = "") {
        return R"({"image":")" + image + R"(","frame_index":)" + std::to_string(index) +
               (strength.empty() ? "" : ",\"strength\":" + strength) + "}";
    };
    auto inputs = [&](const std::string& list) {
        return gen::readLtxInputs(R"({"keyframe_images":[)" + list + "]}", r, *engine);
    };
    // A clip of 17 frames runs from index 0 to 16, so the marks are 0, 8 and 16, and the last one
    // is also the clip's final frame.
    auto ok = inputs(entry(0) + "," + entry(8, "1") + "," + entry(16, "0.5"));
    ASSERT_TRUE(ok) << ok.error().text;
    ASSERT_EQ(ok->keyframes.size(), 3u);
    EXPECT_EQ(ok->keyframes[2].frameIndex, 16u);
    EXPECT_EQ(ok->keyframes[1].strength, 1.0f);
    EXPECT_EQ(ok->keyframes[2].strength, 0.5f);
}

TEST(LtxEmbedCache, TheKeyCoversTheTokensTheNegativesAndThePackGeneration) {
    const std::vector<std::uint32_t> ids{2, 651, 0, 0};
    // The key takes the yes or no answer and not the scale itself. A scale of 1.00005 counts as 1,
    // so it shares the entry made at 1, while 1.5 gets another.
    const bool at1 = ltx_video::needsNegativePrompt(1.0f, 1.0f);
    const bool nearly1 = ltx_video::needsNegativePrompt(1.00005f, 1.0f);
    const bool at15 = ltx_video::needsNegativePrompt(1.5f, 1.0f);
    EXPECT_EQ(gen::embedCacheKeyHex(ids, at1, false), gen::embedCacheKeyHex(ids, nearly1, false));
    EXPECT_NE(gen::embedCacheKeyHex(ids, at1, false), gen::embedCacheKeyHex(ids, at15, false));
    EXPECT_NE(gen::embedCacheKeyHex(ids, at1, false), gen::embedCacheKeyHex(ids, at1, true));
    // Three of the four ids leave out just one trailing zero, and the key still changes: the
    // trailing zeros are part of it.
    EXPECT_NE(gen::embedCacheKeyHex(ids, at1, false), gen::embedCacheKeyHex({ids.data(), 3}, at1, false));
    // MD5 of the three bytes 00 03 01 alone.
    EXPECT_EQ(gen::embedCacheKeyHex({}, false, false), "18e80a1aec54f062eef5e958c682df8c");
}

TEST(LtxEmbedCache, AFileWithoutNegativesServesOnlyRequestsThatNeedNone) {
    fixtures::TempDir dir;
    const std::string folder = dir.path().string();
    // Both values are exact in bfloat16, so what is read back can be compared for equality.
    const mx::array v = mx::full({1, 4, 8}, 0.25f, mx::bfloat16), a = mx::full({1, 4, 2}, -0.5f, mx::bfloat16);
    gen::saveCachedEmbeds(folder, "k", {v, a, std::nullopt, std::nullopt});
    auto plain = gen::tryLoadCachedEmbeds(folder, "k", false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(fixtures::valuesOf(plain->positiveAudio), fixtures::valuesOf(a));
    EXPECT_FALSE(plain->negativeVideo);
    // The file is there, but it lacks the negatives this request needs, so it counts as a miss.
    EXPECT_FALSE(gen::tryLoadCachedEmbeds(folder, "k", true));
    EXPECT_FALSE(gen::tryLoadCachedEmbeds(folder, "other", false));
    // With its extension this name is longer than the 255 bytes a file name may have on Linux;
    // that too must end as a miss and not as an exception.
    EXPECT_FALSE(gen::tryLoadCachedEmbeds(folder, std::string(1020, 'k'), false));
    fixtures::writeFile(dir / "broken.safetensors", "not a safetensors file");
    EXPECT_FALSE(gen::tryLoadCachedEmbeds(folder, "broken", false));

    // Saving under the same key replaces the first file. The negatives are given in swapped
    // shapes, audio values in the video slot, so mixing up negative and positive video on the way
    // would show.
    gen::saveCachedEmbeds(folder, "k", {v, a, a, v});
    auto guided = gen::tryLoadCachedEmbeds(folder, "k", true);
    ASSERT_TRUE(guided);
    EXPECT_EQ(fixtures::valuesOf(*guided->negativeVideo), fixtures::valuesOf(a));
    // Reading the file directly shows that the key is its name and that all four tensors were
    // written.
    auto file = mx::load_safetensors((dir / "k.safetensors").string());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->tensors.size(), 4u);
}

TEST(LtxSoundtrack, APassedThroughTrackIsCutToTheClipAndKeptMonoOrStereo) {
    struct Case {
        std::uint16_t channels;
        std::uint32_t rate, frames;
        double fps;
        std::size_t seconds;
        std::uint16_t wantChannels;
        std::size_t wantPerChannel;
    };
    // The cut is frames / fps * rate, with the fraction dropped: 49 / 24 * 48000 = 98000, and 49 /
    // 48 * 16000 = 16333.3 becomes 16333. Six channels come down to two. In the last row the clip
    // lasts ten seconds and the sound one, so its 16000 samples stay as they are, without padding.
    for (const Case& c : std::vector<Case>{{1, 48000, 49, 24.0, 10, 1, 98000},
                                           {6, 48000, 49, 24.0, 10, 2, 98000},
                                           {2, 16000, 49, 48.0, 10, 2, 16333},
                                           {1, 16000, 240, 24.0, 1, 1, 16000}}) {
        wav::Audio input{std::vector<float>(c.rate * c.seconds * c.channels, 0.1f), c.rate, c.channels};
        const gen::Soundtrack track = gen::passthroughSoundtrack(input, c.frames, c.fps);
        EXPECT_EQ(track.channels, c.wantChannels) << c.channels;
        EXPECT_EQ(track.sampleRate, c.rate);
        // The samples are interleaved, so the six-channel row ends with 98000 * 2 = 196000 values.
        EXPECT_EQ(track.samples.size(), c.wantPerChannel * c.wantChannels) << c.channels << " " << c.fps;
    }
}

TEST(LtxSoundtrack, SamplesBecomeClampedSixteenBitLittleEndian) {
    const std::vector<float> samples{1.5f, -1.5f, 0.5f, NAN, 0.0f};
    const std::string pcm = gen::f32ToPcm16leBytes(samples);
    ASSERT_EQ(pcm.size(), 10u);
    // Puts sample i together from two bytes, low byte first. The casts to unsigned keep a byte of
    // 0x80 or more from spreading its sign over the other half.
    auto at = [&](int i) {
        return static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i * 2]) |
                                         (static_cast<std::uint8_t>(pcm[i * 2 + 1]) << 8));
    };
    EXPECT_EQ(at(0), 32767);
    // The scale is the same on both sides of zero, so full negative is -32767 and -32768 is not
    // reached.
    EXPECT_EQ(at(1), -32767);
    // 0.5 * 32767 is 16383.5, which rounds up; cutting off the fraction would give 16383.
    EXPECT_EQ(at(2), 16384);
    // NaN has no place in the range, and this pins it to the upper limit.
    EXPECT_EQ(at(3), 32767);
    EXPECT_EQ(at(4), 0);
    EXPECT_TRUE(gen::f32ToPcm16leBytes({}).empty());
}

}  // namespace ltx_video_request_test
