// The MiniMax-H3 video job over the server, with the real pack record and a
// scripted generator: the checks in their order, what reaches the
// generator, keyframes and references, the clip's RGB and PCM payloads, and
// the generator's failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "fixtures/media_packs.h"
#include "fixtures/output_capture.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "media/body_decode.h"
#include "media/h3_video.h"
#include "media/h3_video_request.h"
#include "media_conn.h"
#include "media_server.h"
#include "mx/ops.h"
#include "scripted_engines.h"
#include "vision/png_encoder.h"

namespace h3_video_test {

using nlohmann::json;

// A body without this shape makes the JSON library throw, which gtest reports as a failed test, so
// callers need no check of their own.
std::string messageOf(const httptest::Response& r) { return json::parse(r.body)["error"]["message"]; }

std::string pngOf(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
    return *png::encodeRgb(std::vector<std::uint8_t>(std::size_t{width} * height * 3, value), width, height);
}

// Members are destroyed in reverse order, so the server goes before the script and the folder it
// uses. Tests set the script before a request and read from it afterwards what the generator was
// given; it is not reset between requests of one test.
class H3Video : public ::testing::Test {
protected:
    fixtures::TempDir root;
    mediatest::H3Script script;
    std::unique_ptr<mediatest::MediaServer> server;

    void SetUp() override {
        // The packs differ in what the checks look for: fl2va has both adapters, ref2va declares
        // the reference task, bare has an empty turbo adapter and none has no turbo adapter. The
        // refiner file is added here for fl2va alone.
        fixtures::writeMinimaxH3TaskPack(root / "fl2va", "", 16);
        fixtures::writeSparseFile(root / "fl2va" / "refiner_lora.safetensors", 16);
        fixtures::writeMinimaxH3TaskPack(root / "ref2va", R"(["ref2va"])", 16);
        fixtures::writeMinimaxH3TaskPack(root / "bare", "", 0);
        fixtures::writeMinimaxH3TaskPack(root / "none", "", std::nullopt);
        gen::MediaLoaders loaders;
        loaders.minimaxH3 = [this]() -> std::unique_ptr<gen::H3Generator> {
            return std::make_unique<mediatest::ScriptedH3>(script);
        };
        server = std::make_unique<mediatest::MediaServer>(root.path(), std::move(loaders));
    }
    // The fields are pasted in after the prompt, so they must be empty or begin with a comma; a
    // request without a prompt has to be posted directly.
    httptest::Response video(const std::string& model, const std::string& fields) {
        return server->post("/v1/video/generations", R"({"model":")" + model + R"(","prompt":"a boat")" + fields + "}");
    }
};

TEST_F(H3Video, ChecksAnswer400InTheirOrder) {
    const std::string text64 = base::encodeBase64("just text, no picture");
    struct Case {
        std::string model, fields, message;
    };
    // Inputs are picked to stop at one check and pass those before it. Nine relative names fail on
    // the count, not on the path. Zero is a multiple of 32 and so reaches the minimum, while -31
    // stops at the multiple. Plain text in valid base64 passes the base64 check and fails as a
    // picture. A reference key nested in another object counts, even with an empty array.
    const std::vector<Case> cases = {
        {"fl2va", R"(,"lora_paths":"x")", "invalid 'lora_paths' (must be a JSON array of strings)"},
        {"fl2va", R"(,"lora_path":"/a","lora_scales":"q")",
         "invalid 'lora_scales' (numbers, comma/space separated, or a JSON array)"},
        {"fl2va", R"(,"lora_paths":["1","2","3","4","5","6","7","8","9"])", "too many 'lora_paths' (max 8)"},
        {"fl2va", R"(,"lora_path":"rel.safetensors")",
         "'lora_paths' must be absolute paths to readable .safetensors files"},
        {"fl2va", R"(,"width":250)", "width and height must be multiples of 32"},
        {"fl2va", R"(,"height":-31)", "width and height must be multiples of 32"},
        {"fl2va", R"(,"width":0)", "width and height must be at least 32"},
        {"fl2va", R"(,"turbo":true,"steps":3)",
         "turbo needs at least 4 steps (the distillation's own floor, and its default)"},
        {"fl2va", R"(,"refiner_steps":9)",
         "'refiner_steps' is a short tail (0-8); it sharpens the last low-noise legs rather than rendering the shot"},
        {"fl2va", R"(,"refiner_steps":-1)",
         "'refiner_steps' is a short tail (0-8); it sharpens the last low-noise legs rather than rendering the shot"},
        {"fl2va", R"(,"chain_windows":0)", "chain_windows must be 1-6"},
        {"fl2va", R"(,"chain_windows":7)", "chain_windows must be 1-6"},
        {"ref2va", R"(,"chain_windows":2)",
         "chained windows ride FL2VA keyframe conditioning \u2014 the REF2VA pack cannot serve them; load an FL2VA "
         "checkpoint"},
        {"fl2va", R"(,"first_frame_image":"!!")", "keyframe image is not valid base64"},
        {"fl2va", R"(,"last_frame_image":")" + text64 + "\"", "'last_frame_image' does not decode as an image (PNG, JPEG, WebP, GIF, BMP, TGA, PSD, HDR, PIC or PNM data)"},
        {"fl2va", R"(,"extra":{"ref_images":[]})",
         "this MiniMax-H3 pack does not support references (it declares no 'ref2va' task) \u2014 load a REF2VA "
         "checkpoint"},
    };
    for (const Case& c : cases) {
        auto r = video(c.model, c.fields);
        EXPECT_TRUE(r.head.starts_with("HTTP/1.1 400 Error\r\n")) << c.fields;
        EXPECT_EQ(messageOf(r), c.message) << c.fields;
    }
    EXPECT_EQ(messageOf(server->post("/v1/video/generations", R"({"model":"fl2va"})")), "missing 'prompt'");
    EXPECT_EQ(messageOf(server->post("/v1/video/generations", R"({"model":"fl2va","prompt":""})")), "empty 'prompt'");
    // A missing or empty turbo adapter is refused before the size is looked at.
    for (const char* model : {"bare", "none"}) {
        // Width 250 would be refused on its own, so the adapter message shows the order. The
        // stream flag changes nothing at this stage: the refusal is an ordinary 400 answer, not an
        // event.
        auto r = video(model, R"(,"turbo":true,"width":250,"stream":true)");
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(messageOf(r).find("has no turbo_lora.safetensors"), std::string::npos) << messageOf(r);
        EXPECT_NE(messageOf(r).find("save it into the model folder as turbo_lora.safetensors"), std::string::npos);
    }
    auto noRefiner = video("bare", R"(,"refiner_steps":1)");
    EXPECT_NE(messageOf(noRefiner).find("has no refiner_lora.safetensors"), std::string::npos) << messageOf(noRefiner);
    // One look at the end covers the whole test, since the script keeps what earlier requests
    // left. The count of 0 includes the fl2va case with ref_images, which is refused before the
    // generator is asked to read them.
    EXPECT_FALSE(script.request.has_value());
    EXPECT_EQ(script.refCalls, 0);
}

TEST_F(H3Video, RequestReachesTheGenerator) {
    ASSERT_EQ(video("fl2va", "").status, 200);
    // r refers into the script, which a later request overwrites, so the defaults are checked
    // before the next video() call.
    const gen::H3GenRequest& r = *script.request;
    EXPECT_EQ(r.prompt, "a boat");
    EXPECT_EQ(r.width, 256u);
    EXPECT_EQ(r.height, 256u);
    EXPECT_EQ(r.steps, 30u);
    EXPECT_EQ(r.seed, 0u);
    EXPECT_EQ(r.numFrames, 56u);
    EXPECT_EQ(r.refinerSteps, 0u);
    EXPECT_EQ(r.chainWindows, 1u);
    EXPECT_FALSE(r.turbo);
    EXPECT_EQ(r.videoShift, 12.0);
    EXPECT_EQ(r.audioShift, 3.0);
    EXPECT_TRUE(r.keyframes.empty());
    const gen::H3PackPaths expected = gen::packPaths(gen::H3VideoEngine{(root / "fl2va").string(), false});
    EXPECT_EQ(script.paths->transformer, expected.transformer);
    EXPECT_EQ(script.paths->refinerLora, expected.refinerLora);

    ASSERT_EQ(video("fl2va", R"(,"turbo":true)").status, 200);
    EXPECT_EQ(script.request->steps, 4u);
    EXPECT_TRUE(script.request->turbo);
    // Three steps with turbo on would be refused, so the 200 by itself shows that the string did
    // not switch it on. Eight refiner steps are the upper limit.
    ASSERT_EQ(video("fl2va", R"(,"turbo":"true","steps":3,"width":256,"height":384,"seed":9,"refiner_steps":8)")
                  .status,
              200);
    EXPECT_FALSE(script.request->turbo) << "a quoted true is no flag";
    EXPECT_EQ(script.request->steps, 3u);
    EXPECT_EQ(script.request->height, 384u);
    EXPECT_EQ(script.request->seed, 9u);
    EXPECT_EQ(script.request->refinerSteps, 8u);

    // Snapping goes up to the next 17k+5: 1 gives 5, 56 = 17 × 3 + 5 stays, and 57 gives 17 × 4 +
    // 5 = 73. The snapped number appears in the log, while the generator still gets the requested
    // one.
    for (auto [requested, snapped] : {std::pair{1, 5}, std::pair{56, 56}, std::pair{57, 73}}) {
        fixtures::OutputCapture capture(2);
        ASSERT_EQ(video("fl2va", R"(,"num_frames":)" + std::to_string(requested)).status, 200);
        const std::string log = capture.finish();
        EXPECT_NE(log.find("[video] minimax-h3 256x256 " + std::to_string(snapped) + "f/window (requested " +
                           std::to_string(requested) + ", snapped to the 17k+5 ladder) steps=30 turbo=false "
                           "refiner=0 loras=0 chain=1 stream=false"),
                  std::string::npos)
            << log;
        EXPECT_EQ(script.request->numFrames, static_cast<std::uint32_t>(requested)) << "as requested";
    }
    EXPECT_EQ(gen::snapToFrameLadder(0), 5u);
    EXPECT_EQ(gen::snapToFrameLadder(22), 22u);
    EXPECT_EQ(gen::snapToFrameLadder(23), 39u);

    // The flag has three states: a JSON boolean sets it, while the number 0 leaves it unset, which
    // is not the same as false.
    for (auto [fields, fast] : {std::pair{R"(,"fast":false)", std::optional<bool>(false)},
                                std::pair{R"(,"fast":true)", std::optional<bool>(true)},
                                std::pair{R"(,"fast":0)", std::optional<bool>()}}) {
        ASSERT_EQ(video("fl2va", fields).status, 200);
        EXPECT_EQ(script.request->fast, fast) << fields;
    }

    // The file has to exist because the adapter check demands an absolute path to a readable file;
    // one tensor of one value is enough for the request to be accepted.
    fixtures::SafetensorsWriter adapter;
    adapter.addF32("w", {1}, {1});
    const std::string path = (root / "style.safetensors").string();
    adapter.write(path);
    ASSERT_EQ(video("fl2va", R"(,"lora_paths":[")" + path + R"("],"lora_scales":[0.5])").status, 200);
    EXPECT_EQ(script.request->loraPaths, std::vector<std::string>{path});
    EXPECT_EQ(script.request->loraScales, std::vector<float>{0.5f});
}

TEST_F(H3Video, KeyframesAndReferences) {
    const std::string wide = base::encodeBase64(pngOf(64, 32, 255));
    ASSERT_EQ(video("fl2va", R"(,"first_frame_image":")" + wide + R"(","last_frame_image":")" + wide + "\"").status,
              200);
    ASSERT_EQ(script.request->keyframes.size(), 2u);
    const gen::H3Keyframe& first = script.request->keyframes[0];
    const gen::H3Keyframe& last = script.request->keyframes[1];
    EXPECT_FALSE(first.last);
    EXPECT_TRUE(last.last);
    EXPECT_EQ(first.image.shape(), (mx::Shape{1, 3, 1, 256, 256}));
    EXPECT_EQ(first.image.dtype(), mx::bfloat16);
    EXPECT_FALSE(first.canvas.has_value()) << "the canvas is the output size";
    EXPECT_EQ(last.image.shape(), (mx::Shape{1, 3, 1, 256, 256}));
    // bfloat16 values cannot be read through a float pointer, so they are converted and evaluated
    // first. Element 0 is the top-left red value, where a dark bar around the wide picture would
    // show.
    mx::array lastValues = mx::astype(last.image, mx::float32);
    lastValues.eval();
    EXPECT_FLOAT_EQ(lastValues.data<float>()[0], 1.0f) << "white maps to 1";

    // When the scripted canvas differs from the 32 × 32 output, the keyframe carries a second
    // picture at the canvas size. The empty last frame is skipped, whereas malformed base64 in a
    // keyframe field is refused.
    script.canvas = {64, 64};
    ASSERT_EQ(video("fl2va", R"(,"width":32,"height":32,"first_frame_image":")" + wide + "\",\"last_frame_image\":\"\"")
                  .status,
              200);
    ASSERT_EQ(script.request->keyframes.size(), 1u) << "an empty keyframe is none";
    ASSERT_TRUE(script.request->keyframes[0].canvas.has_value());
    EXPECT_EQ(script.request->keyframes[0].canvas->shape(), (mx::Shape{1, 3, 1, 64, 64}));
    script.canvas = {0, 0};

    // The presence of the key is what counts: an empty array still leads to one reference call,
    // and the request goes on without references.
    ASSERT_EQ(video("ref2va", R"(,"ref_images":[])").status, 200);
    EXPECT_EQ(script.refCalls, 1);
    EXPECT_EQ(script.refFrames, 56u) << "references are cut to the snapped clip length";
    EXPECT_TRUE(script.request->references.empty());
    gen::H3Reference ref;
    ref.kind = "image";
    ref.width = 64;
    ref.height = 32;
    ref.frames = 1;
    ref.ordinal = 3;
    script.refs.refs = {ref};
    fixtures::OutputCapture capture(2);
    ASSERT_EQ(video("ref2va", R"(,"num_frames":30,"ref_videos":[])").status, 200);
    const std::string log = capture.finish();
    // The reference call gets the snapped length, 17 × 2 + 5 = 39 for the 30 requested.
    EXPECT_EQ(script.refFrames, 39u);
    ASSERT_EQ(script.request->references.size(), 1u);
    EXPECT_NE(log.find("[video] minimax-h3 reference image #3: 64x32 1f, latent 0x0x0, audio_t 0"), std::string::npos)
        << log;
    // The reference set above is still in the script, so this shows that a refusal wins over it
    // and that its text reaches the client unchanged.
    script.refs.refusal = "ref_images[0] is too small";
    EXPECT_EQ(messageOf(video("ref2va", R"(,"ref_audios":[])")), "ref_images[0] is too small");
}

// The clip's bytes: trunc((v + 1) × 127.5) in the video's element type, PCM trunc(clamp(v) × 32767).
TEST(H3Clip, PayloadsAndMemberOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // [1, 3, 1, 1, 2]: two pixels, channel planes R, G, B.
    gen::H3Result clip{mx::array(std::vector<float>{-1.0f, 1.0f, 0.0f, 0.5f, 0.99609375f, nan}, {1, 3, 1, 1, 2}),
                       mx::array(std::vector<float>{1.5f, 0.5f, nan, -1.5f, -0.5f, 0.25f}, {2, 3}), 1, 2, 1};
    mediatest::ConnPair pair;
    ASSERT_TRUE(gen::sendH3Video(pair.conn(), clip, false).has_value());
    const std::string raw = pair.drain();
    const std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
    // The text is compared before parsing because the JSON library's default object does not keep
    // member order.
    ASSERT_TRUE(body.starts_with(R"({"created":0,"frames":1,"height":1,"width":2,"fps":24,"format":"rgb8","data":")"))
        << body;
    json j = json::parse(body);
    EXPECT_EQ(j.size(), 11u);
    const std::string rgb = *gen::base64DecodeAlloc(j["data"].get<std::string>());
    // Planes become pixels. The first takes -1, 0 and 0.99609375, giving 0, 127 (from 127.5) and
    // 254 (from about 254.5); the second takes 1, 0.5 and NaN, giving 255, 191 and 0. The explicit
    // length of 6 is needed because the string starts with a zero byte.
    EXPECT_EQ(rgb, std::string("\x00\x7f\xfe\xff\xbf\x00", 6)) << "pixel by pixel, R G B";
    EXPECT_EQ(j["audio_sample_rate"], 32000);
    EXPECT_EQ(j["audio_channels"], 2);
    EXPECT_EQ(j["audio_format"], "pcm_s16le");
    EXPECT_LT(body.find("\"audio_sample_rate\""), body.find("\"audio_data\""));
    const std::string pcm = *gen::base64DecodeAlloc(j["audio_data"].get<std::string>());
    ASSERT_EQ(pcm.size(), 12u);
    std::vector<int> samples;
    for (std::size_t i = 0; i < 6; ++i)
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[2 * i]) |
                                                    static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8));
    // 1.5 is clamped to 1 and gives 32,767. 0.5 gives 16,383.5, cut toward zero on both signs, so
    // -16,383 and not -16,384. NaN becomes 0, and 0.25 gives 8,191. The two rows of three come out
    // as three left and right pairs.
    EXPECT_EQ(samples, (std::vector<int>{32767, -32767, 16383, -16383, 0, 8191})) << "left then right";

    // In bfloat16, 0.99609375 + 1 rounds to 2 before the scaling: 255, not float32's 254.
    gen::H3Result half{mx::astype(clip.video, mx::bfloat16), std::nullopt, 1, 2, 1};
    mediatest::ConnPair streamed;
    ASSERT_TRUE(gen::sendH3Video(streamed.conn(), half, true).has_value());
    const std::string event = streamed.drain();
    ASSERT_TRUE(event.starts_with(R"(data: {"type":"complete","frames":1,"height":1,"width":2,"fps":24,)")) << event;
    ASSERT_TRUE(event.ends_with("\"}\n\n"));
    json e = json::parse(event.substr(6));
    // A clip without sound leaves the audio members out instead of sending them empty.
    EXPECT_FALSE(e.contains("audio_data"));
    EXPECT_FALSE(e.contains("audio_sample_rate"));
    EXPECT_EQ(*gen::base64DecodeAlloc(e["data"].get<std::string>()), std::string("\x00\x7f\xff\xff\xbf\x00", 6));
}

TEST_F(H3Video, GeneratorFailuresAreAnsweredByName) {
    struct Case {
        std::string error, message;
        int status;
    };
    // Faults in the requested adapters answer 400, while a failure of the generation itself
    // answers 500 with a general message.
    const std::vector<Case> cases = {
        {"TooManyLoras", "too many LoRA adapters (max 8, and turbo takes one of the slots)", 400},
        {"BadLoraPath", "'lora_paths' must be absolute paths to .safetensors files", 400},
        {"LoraNoMatch", "a LoRA has no modules matching MiniMax-H3's DiT \u2014 wrong architecture for this adapter?",
         400},
        {"MlxError", "MiniMax-H3 generation failed", 500},
    };
    for (const Case& c : cases) {
        script.failWith = c.error;
        auto r = video("fl2va", "");
        EXPECT_EQ(r.status, c.status) << c.error;
        EXPECT_EQ(messageOf(r), c.message) << c.error;
        // While streaming, the same failure comes as the last event of a stream that ends
        // properly, with the message of the plain answer.
        const std::string raw = server->raw("/v1/video/generations",
                                            R"({"model":"fl2va","prompt":"p","stream":true})");
        const auto events = mediatest::splitEvents(raw);
        ASSERT_TRUE(events.complete) << raw;
        EXPECT_EQ(json::parse(events.data.back()), json({{"type", "error"}, {"message", c.message}})) << c.error;
    }
    script.failWith = "TurboLoraIncomplete";
    auto incomplete = video("fl2va", "");
    EXPECT_EQ(incomplete.status, 400);
    EXPECT_NE(messageOf(incomplete).find("turbo_lora.safetensors is incomplete"), std::string::npos);

    script.failWith = "Cancelled";
    // The connection is driven by hand so that its write side can be closed after the request
    // while the answer is still read to its end.
    const int fd = httptest::connectTo(server->port());
    ASSERT_GE(fd, 0);
    httptest::sendAll(fd, httptest::requestText("POST", "/v1/video/generations",
                                                R"({"model":"fl2va","prompt":"p","stream":true})"));
    ::shutdown(fd, SHUT_WR);
    const std::string left = httptest::readAll(fd);
    ::close(fd);
    // A cancelled job sends neither kind of closing event; the client just sees the stream end.
    EXPECT_EQ(left.find("\"error\""), std::string::npos) << left;
    EXPECT_EQ(left.find("\"complete\""), std::string::npos) << left;
}

}  // namespace h3_video_test
