// MiniMax-H3 reference media read from a request body: the refusals in
// their order, sizes from headers before any pixel, the arrays built from
// pictures, clips and WAV files, and the references through the served
// video job.
#include "media/h3_video_refs.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/base64.h"
#include "entry/serve_modes.h"
#include "fixtures/child_process.h"
#include "fixtures/image_files.h"
#include "fixtures/media_packs.h"
#include "fixtures/minimax_h3_pack.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "media/image_inputs.h"
#include "media/wav.h"
#include "media_server.h"
#include "mx/memory.h"
#include "mx/ops.h"
#include "video/minimax_h3_vision.h"

namespace h3_video_refs_test {

// A w × h RGB picture of one grey level.
std::string png(int w, int h, std::uint8_t level = 128) {
    return fixtures::pngFile(w, h, 3, std::vector<std::uint8_t>(std::size_t(w) * h * 3, level));
}
// A PNG whose header is intact and whose compressed pixels are garbage.
std::string corruptPng(int w, int h) {
    std::string file = png(w, h);
    // The chunk's data starts right after its four-letter type, so what stands before it, the size
    // in IHDR included, keeps its bytes and a header read still succeeds.
    const std::size_t data = file.find("IDAT") + 4;
    // In a file with one IDAT chunk the last 16 bytes, left as they were, are that chunk's 4-byte
    // CRC and the 12-byte IEND chunk.
    for (std::size_t i = data; i + 16 < file.size(); ++i) file[i] = static_cast<char>(0xA5 ^ i);
    return file;
}

std::string b64(const std::string& bytes) { return base::encodeBase64(bytes); }
std::string quoted(const std::string& bytes) { return "\"" + b64(bytes) + "\""; }
std::string list(const std::vector<std::string>& files) {
    std::string out = "[";
    for (const std::string& f : files) out += (out.size() > 1 ? "," : "") + quoted(f);
    return out + "]";
}

void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v));
    s.push_back(static_cast<char>(v >> 8));
}

// A WAV of interleaved samples: 16- or 24-bit PCM, or 32-bit float.
std::string wavFile(const std::vector<float>& samples, std::uint16_t channels, std::uint32_t rate, int bits,
                    bool isFloat = false) {
    std::string data;
    for (float v : samples) {
        if (isFloat) {
            std::uint32_t u;
            std::memcpy(&u, &v, 4);
            put32(data, u);
        } else {
            // Full scale is 32,767 at 16 bits and 8,388,607 at 24, so 0.1 in 16 bits is 3,276.7,
            // rounded to 3,277. The loop below writes it as 2 or 3 bytes, low byte first.
            const auto q = static_cast<std::int32_t>(std::lround(v * ((1 << (bits - 1)) - 1)));
            for (int b = 0; b < bits / 8; ++b) data.push_back(static_cast<char>(q >> (8 * b)));
        }
    }
    std::string f = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's header make 36.
    put32(f, static_cast<std::uint32_t>(36 + data.size()));
    f += "WAVEfmt ";
    put32(f, 16);
    put16(f, isFloat ? 3 : 1);
    put16(f, channels);
    put32(f, rate);
    put32(f, rate * channels * (bits / 8));
    put16(f, static_cast<std::uint16_t>(channels * (bits / 8)));
    put16(f, static_cast<std::uint16_t>(bits));
    f += "data";
    put32(f, static_cast<std::uint32_t>(data.size()));
    return f + data;
}

// `frames` frames of `channels` channels, channel c of frame i at (c + 1) (i % 7) / 10.
std::vector<float> ramp(std::size_t frames, std::uint16_t channels) {
    std::vector<float> s;
    // Frame 0 is zero in each channel, so checks that compare channels look at frame 1 or later,
    // where channel 0 holds 0.1 and channel 1 holds 0.2.
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < channels; ++c) s.push_back(float((c + 1) * (i % 7)) / 10.0f);
    return s;
}

std::vector<float> valuesOf(mx::array a) {
    // data<float>() reads raw memory, so the values must be float32 and, as MLX is lazy, evaluated
    // before the pointer is taken. They are read in one run, which suits a slice along the first
    // axis.
    a = mx::astype(a, mx::float32);
    a.eval();
    return {a.data<float>(), a.data<float>() + a.size()};
}

gen::H3References refs(const std::string& fields, std::uint32_t frames = 56) {
    // The fields text is empty or brings its own leading comma. A refusal arrives inside a
    // successful result, so this expectation concerns parsing itself. ASSERT_TRUE would not
    // compile in a function that returns a value, hence the empty references below.
    auto got = gen::parseH3Refs("{\"prompt\":\"x\"" + fields + "}", 256, 256, frames);
    EXPECT_TRUE(got);
    return got ? std::move(*got) : gen::H3References{};
}
std::string refusalOf(const std::string& fields) { return refs(fields).refusal.value_or("(none)"); }

TEST(H3Refs, RefusalsComeInTheirOrder) {
    const std::string pic = png(64, 48), wav = wavFile(ramp(100, 1), 1, 16000, 16);
    struct Case {
        std::string fields, message;
    };
    // Some cases hold two faults, and the message tells which check runs first. A clip of one
    // picture with a bad soundtrack is also under the five-frame minimum, yet the soundtrack is
    // named; an undecodable first frame of two is likewise named before the count. Frame 0 gets
    // its index in the message, a later undecodable frame does not. An array left open is refused
    // like one with a wrong element.
    const Case cases[] = {
        {R"(,"ref_image_size":"MAX","ref_images":)" + list({pic}), R"('ref_image_size' must be "match" or "max")"},
        {R"(,"ref_image_size":"")", R"('ref_image_size' must be "match" or "max")"},
        {R"(,"ref_images":[)" + quoted(pic) + ",5]", "'ref_images' must be an array of base64 PNG/JPEG strings"},
        {R"(,"ref_images":[)" + quoted(pic), "'ref_images' must be an array of base64 PNG/JPEG strings"},
        {R"(,"ref_images":[")" + b64(pic) + R"(", "a*b"])", "'ref_images'[1] is not valid base64"},
        {R"(,"ref_videos":[{"frames": []}])", "'ref_videos'[0] has no frames"},
        {R"(,"ref_videos":[{"audio": ")" + b64(wav) + R"("}])",
         "'ref_videos'[0] needs a 'frames' array of base64 PNG/JPEG strings"},
        {R"(,"ref_videos":[{"frames":[")" + b64(pic) + R"(", "%%"]}])", "'ref_videos'[0].frames[1] is not valid base64"},
        {R"(,"ref_videos":[{"frames":[)" + quoted(pic) + ",7]}]",
         "'ref_videos'[0].frames must be an array of base64 PNG/JPEG strings"},
        {R"(,"ref_videos":[{"frames":)" + list({pic, "no picture", pic, pic, pic}) + "}]",
         "could not decode a 'ref_videos'[0] frame (PNG/JPEG expected)"},
        {R"(,"ref_videos":[{"frames":)" + list({"no picture", pic}) + "}]",
         "could not decode 'ref_videos'[0].frames[0] (PNG/JPEG expected)"},
        {R"(,"ref_videos":[{"frames":)" + list({pic}) + R"(,"audio":")" + b64("RIFF, but no WAV") + R"("}])",
         "'ref_videos'[0].audio must be a PCM16/PCM24/float32 WAV"},
        {R"(,"ref_videos":[{"frames":)" + list({pic}) + "}, 3]",
         R"('ref_videos' must be an array of {"frames":[…],"audio":"…"} objects)"},
        {R"(,"ref_videos":[{"frames":)" + list({pic}), R"('ref_videos' must be an array of {"frames":[…],"audio":"…"} objects)"},
        {R"(,"ref_audios":[)" + quoted(wav) + R"(, "UklGRg=="])", "'ref_audios'[1] must be a PCM16/PCM24/float32 WAV"},
        {R"(,"ref_audios":[{}])", "'ref_audios' must be an array of base64 WAV strings"},
        {R"(,"ref_images":)" + list({"not a picture"}), "could not decode 'ref_images'[0] (PNG/JPEG expected)"},
        {R"(,"ref_videos":[{"frames":)" + list({pic, pic, pic, pic}) + "}]",
         "a reference video needs at least 5 frames (~0.2s at 24 fps)"},
        // The key's first occurrence counts wherever it stands, as the scanners read every field.
        {R"(,"meta":{"ref_images":[5]},"ref_images":[])", "'ref_images' must be an array of base64 PNG/JPEG strings"},
        // Fields are read in order: a bad image wins over a bad clip after it.
        {R"(,"ref_videos":[{"frames":[]}],"ref_images":[5])", "'ref_images' must be an array of base64 PNG/JPEG strings"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusalOf(c.fields), c.message) << c.fields.substr(0, 80);

    // A line break between a key and its "[" leaves that kind empty; so does an empty array.
    for (const std::string& fields : {std::string(R"(,"ref_images":)" "\n" "[5]"), std::string(R"(,"ref_images":[])")}) {
        const gen::H3References none = refs(fields);
        EXPECT_FALSE(none.refusal) << *none.refusal;
        EXPECT_TRUE(none.refs.empty());
    }
    // Braces and brackets inside a clip's strings do not end it.
    const gen::H3References tricky = refs(R"(,"ref_videos":[{"note":"}]{[\"","frames":)" +
                                          list({pic, pic, pic, pic, pic}) + "}]");
    ASSERT_FALSE(tricky.refusal) << *tricky.refusal;
    // Had the scan stopped at the "}" in the note, the clip would have lost its frames and been
    // refused. Five frames are the minimum and also the first rung of the 17k+5 ladder, so none is
    // cut.
    ASSERT_EQ(tricky.refs.size(), 1u);
    EXPECT_EQ(tricky.refs[0].frames, 5u);
}

TEST(H3Refs, SizesComeFromHeadersBeforeAnyPixel) {
    const std::vector<std::string> ten(10, corruptPng(640, 480));
    EXPECT_EQ(refusalOf(R"(,"ref_images":)" + list(ten)),
              "too many reference images ('ref_images' takes at most 9)");
    // Nine is the limit itself: the count passes and decoding starts, which fails at picture 0. So
    // the corrupt picture does fail once its pixels are needed, and the ten above were refused
    // before that.
    const std::vector<std::string> nine(9, corruptPng(640, 480));
    EXPECT_EQ(refusalOf(R"(,"ref_images":)" + list(nine)), "could not decode 'ref_images'[0] (PNG/JPEG expected)");

    // What was decoded before a later picture failed is freed with the refusal.
    mx::clear_cache();
    // Active memory counts buffers still held by arrays, not the cache. The references made inside
    // refusalOf are gone before the second reading, so a surplus would mean that picture 0's array
    // outlived its refusal.
    const std::size_t before = mx::get_active_memory();
    EXPECT_EQ(refusalOf(R"(,"ref_images":)" + list({png(640, 480), corruptPng(640, 480)})),
              "could not decode 'ref_images'[1] (PNG/JPEG expected)");
    mx::clear_cache();
    EXPECT_EQ(mx::get_active_memory(), before);
}

TEST(H3Refs, ClipArraysAndSoundtracks) {
    std::vector<std::string> frames;
    // A grey level of its own for each frame, from 0 to 232, lets the vision check below tell
    // frame 12 from its neighbours.
    for (int i = 0; i < 30; ++i) frames.push_back(png(320, 240, static_cast<std::uint8_t>(8 * i)));
    const std::string fields = R"(,"ref_videos":[{"frames":)" + list(frames) + R"(,"audio":")" +
                               b64(wavFile(ramp(48000, 1), 1, 48000, 16)) + R"("}])";
    const gen::H3References got = refs(fields);
    ASSERT_FALSE(got.refusal) << *got.refusal;
    ASSERT_EQ(got.refs.size(), 1u);
    const gen::H3Reference& clip = got.refs[0];
    EXPECT_EQ(clip.kind, "video");
    // Thirty frames are cut to the largest 17k+5 that fits: 17 + 5 = 22, as the next rung is 39.
    EXPECT_EQ(clip.frames, 22u);
    ASSERT_TRUE(clip.media && clip.vision && clip.audio);
    // Batch, channels, frames, height, width. The 240 rows became 256, a multiple of 32, while 320
    // already was one.
    EXPECT_EQ(clip.media->shape(), (mx::Shape{1, 3, 22, 256, 320}));
    EXPECT_EQ(clip.media->dtype(), mx::bfloat16);
    const auto media = valuesOf(*clip.media);
    EXPECT_GE(*std::min_element(media.begin(), media.end()), -1.0f);
    EXPECT_LE(*std::max_element(media.begin(), media.end()), 1.0f);
    const auto [ch, cw] = minimax_h3_vision::fitCanvas(256, 320);
    // A stride of 12 over 22 frames keeps frames 0 and 12, as 24 lies past the end. Frames lead
    // this shape, unlike the media array, where channels come before frames.
    EXPECT_EQ(clip.vision->shape(), (mx::Shape{2, 3, int(ch), int(cw)}));
    for (int k : {0, 1}) {
        const auto expected = valuesOf(*gen::decodeImageToBCFHW(frames[12 * k], ch, cw));
        const auto vision = valuesOf(mx::slice(*clip.vision, {k, 0, 0, 0}, {k + 1, 3, int(ch), int(cw)}));
        EXPECT_EQ(vision, expected) << "vision frame " << k << " is clip frame " << 12 * k;
    }
    // One second at 48 kHz becomes 32,000 samples per channel. The sound is not cut to the 22
    // frames, which last about 0.92 seconds at 24 fps, and 40 latent steps make one per 800
    // samples.
    EXPECT_EQ(clip.audio->shape(), (mx::Shape{2, 32000}));
    EXPECT_EQ(clip.audioLatent, 40u);
}

TEST(H3Refs, WavFilesBecomeStereoAt32k) {
    // 24-bit, 6 channels at 16 kHz: channels 0 and 1.
    auto six = gen::refWavTo32kStereo(b64(wavFile(ramp(1600, 6), 6, 16000, 24)));
    ASSERT_TRUE(six);
    const auto sixSource = *wav::decode(wavFile(ramp(1600, 6), 6, 16000, 24));
    EXPECT_EQ(*six, wav::resampleLinear(wav::toStereoInterleaved(sixSource.samples, 6), 2, 16000, 32000));
    // Output frame 1 lies between source frames 0 and 1, where the two channels already differ, so
    // a mix into equal channels would fail here. Output frame 2 is source frame 1, with 0.1 and
    // 0.2.
    EXPECT_NE((*six)[2], (*six)[3]);
    EXPECT_NEAR((*six)[5], 2 * (*six)[4], 1e-6) << "channel 1 is twice channel 0 in the ramp";

    // Float32 at 48 kHz: 48,000 frames become 32,000, as wav::resampleLinear gives them.
    const std::string f32 = wavFile(ramp(48000, 2), 2, 48000, 32, true);
    auto at32k = gen::refWavTo32kStereo(b64(f32));
    ASSERT_TRUE(at32k);
    EXPECT_EQ(at32k->size(), 64000u);
    EXPECT_EQ(*at32k, wav::resampleLinear(wav::decode(f32)->samples, 2, 48000, 32000));
    const mx::array planar = gen::stereoInterleavedToArray(*at32k);
    EXPECT_EQ(planar.shape(), (mx::Shape{2, 32000}));
    const auto rows = valuesOf(planar);
    // The planar array puts 32,000 left samples before 32,000 right ones, so interleaved items 2
    // and 3, which are frame 1, land at 1 and 32,001.
    EXPECT_EQ(rows[1], (*at32k)[2]);
    EXPECT_EQ(rows[32000 + 1], (*at32k)[3]);

    // Mono 16-bit: two equal rows.
    const gen::H3References mono = refs(R"(,"ref_audios":[)" + quoted(wavFile(ramp(3200, 1), 1, 32000, 16)) + "]");
    ASSERT_EQ(mono.refs.size(), 1u);
    ASSERT_TRUE(mono.refs[0].audio);
    const auto both = valuesOf(*mono.refs[0].audio);
    // The file is already at 32 kHz, so its 3,200 frames stay 3,200 and fill both rows. The
    // nonzero check at frame 1 rules out two rows that match because they are silent.
    ASSERT_EQ(both.size(), 6400u);
    EXPECT_TRUE(std::equal(both.begin(), both.begin() + 3200, both.begin() + 3200));
    EXPECT_NE(both[1], 0.0f);
    EXPECT_FALSE(mono.refs[0].media || mono.refs[0].vision);
}

// The served video job on a REF2VA pack, its generation scripted: what the
// references log and what reaches generation.
TEST(H3Refs, ThroughTheServedJob) {
    fixtures::TempDir root;
    fixtures::writeMinimaxH3TaskPack(root / "ref2va", R"(["ref2va"])", 16);
    fixtures::writeMinimaxH3TaskPack(root / "fl2va", "", 16);
    std::optional<gen::H3GenRequest> seen;
    const gen::H3Generate generate = [&seen](const gen::H3PackPaths&, const gen::H3GenRequest& request,
                                             gen::ProgressHooks&) -> base::Result<gen::H3Result> {
        seen = request;
        return gen::H3Result{mx::zeros({1, 3, 1, 32, 32}, mx::float32), std::nullopt, 1, 32, 32};
    };
    gen::MediaLoaders loaders = entry::builtMediaLoaders();
    // The scripted function replaces the generation call alone, inside a MinimaxH3Generator that
    // still reads the references. The lambdas hold seen and generate by reference, so both are
    // declared before the server, which is destroyed first.
    loaders.minimaxH3 = [&generate]() -> std::unique_ptr<gen::H3Generator> {
        return std::make_unique<gen::MinimaxH3Generator>(generate);
    };
    mediatest::MediaServer server(root.path(), std::move(loaders));

    // Needs sox at this path. It writes two seconds of a 440 Hz tone, mono and 16-bit at 16 kHz,
    // so a WAV that wavFile did not build is read too.
    const auto sox = fixtures::runProcess("/usr/bin/sox", {"-n", "-r", "16000", "-c", "1", "-b", "16",
                                                           (root / "voice.wav").string(), "synth", "2", "sine", "440"},
                                          {});
    ASSERT_EQ(sox.status, 0) << sox.err;
    std::vector<std::string> frames(30, png(320, 240));
    const std::string body = R"({"model":"ref2va","prompt":"a boat","ref_images":)" +
                             list({fixtures::jpegFile(1024, 512, std::vector<std::uint8_t>(1024 * 512 * 3, 77))}) +
                             R"(,"ref_videos":[{"frames":)" + list(frames) + R"(,"audio":")" +
                             b64(wavFile(ramp(48000, 1), 1, 48000, 16)) + R"("}],"ref_audios":)" +
                             list({fixtures::readFile(root / "voice.wav")}) + "}";
    fixtures::OutputCapture capture(2);
    const auto answer = server.post("/v1/video/generations", body);
    const std::string log = capture.finish();
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The log gives width before height, the shapes below height before width. Latent sides are
    // pixels / 16: 352x192 gives 22 wide and 12 high, 320x256 gives 20 and 16. The separate voice
    // is audio #2 because the clip's soundtrack takes number 1; its two seconds make 80 latent
    // steps.
    for (const char* line : {"[video] minimax-h3 reference image #1: 352x192 0f, latent 0x12x22, audio_t 0",
                             "[video] minimax-h3 reference video #1: 320x256 22f, latent 7x16x20, audio_t 40",
                             "[video] minimax-h3 reference audio #2: 0x0 0f, latent 0x0x0, audio_t 80"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->references.size(), 3u);
    const auto& [image, clip, voice] = std::tie(seen->references[0], seen->references[1], seen->references[2]);
    EXPECT_EQ(image.media->shape(), (mx::Shape{1, 3, 1, 192, 352}));
    EXPECT_EQ(image.vision->shape(), (mx::Shape{1, 3, 1, 192, 352}));
    EXPECT_EQ(clip.media->shape(), (mx::Shape{1, 3, 22, 256, 320}));
    EXPECT_EQ(clip.vision->shape(), (mx::Shape{2, 3, 256, 320}));
    EXPECT_EQ(clip.audio->shape(), (mx::Shape{2, 32000}));
    EXPECT_EQ(voice.audio->shape(), (mx::Shape{2, 64000}));
    EXPECT_EQ(voice.audioOrdinal, 2u);

    const auto refused = server.post("/v1/video/generations",
                                     R"({"model":"fl2va","prompt":"a boat","ref_images":)" + list({png(64, 64)}) + "}");
    EXPECT_EQ(refused.status, 400) << "an FL2VA pack takes no references";
}

// The tiny REF2VA pack served by the shipped loaders: a picture, a clip with
// sound and an audio clip pass the vision tower and both autoencoders.
TEST(H3Refs, TinyRef2vaPackGeneratesWithEveryKindOfReference) {
    fixtures::TempDir root;
    fixtures::writeMinimaxH3TinyPack(root / "tiny", {.ref2va = true});
    mediatest::MediaServer server(root.path(), entry::builtMediaLoaders());
    const std::vector<std::string> frames(22, png(64, 64, 90));
    // Small numbers keep a real run short: 64 × 64, two steps and five frames, the lowest rung.
    // The clip's sound is stereo already at 32 kHz, the separate file half a second of mono.
    const std::string body = R"({"model":"tiny","prompt":"a boat","width":64,"height":64,"num_frames":5,"steps":2,)"
                             R"("ref_images":)" + list({png(64, 64, 200)}) + R"(,"ref_videos":[{"frames":)" + list(frames) +
                             R"(,"audio":")" + b64(wavFile(ramp(32000, 2), 2, 32000, 16)) + R"("}],"ref_audios":)" +
                             list({wavFile(ramp(16000, 1), 1, 32000, 16)}) + "}";
    fixtures::OutputCapture capture(2);
    const auto answer = server.post("/v1/video/generations", body);
    const std::string log = capture.finish();
    ASSERT_EQ(answer.status, 200) << answer.body << "\n" << log;
    // A clip with its soundtrack counts as one reference, so picture, clip and audio file make 3.
    // The text stops at the arrow, so what the log prints after it is not pinned here.
    for (const char* line : {"0 keyframe(s) + 3 reference(s) encoded -> ", "text encoded ("})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace h3_video_refs_test
