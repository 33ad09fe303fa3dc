// LTX video requests served end to end on the tiny pack: the server's own
// loaders, the real handler, and a scripted run where the pipelines go.
// Refusals and their order, the JSON and event-stream answers, the files a
// request names (read back by ffprobe and sox), the soundtrack's source,
// staged prompt encoding with the embedding cache, and failures after the
// stream head.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "entry/serve_modes.h"
#include "fixtures/child_process.h"
#include "fixtures/image_files.h"
#include "fixtures/output_capture.h"
#include "fixtures/wav_file.h"
#include "ltx_support.h"
#include "media/gen_sse.h"
#include "media/ltx_embed_cache.h"
#include "media/ltx_video_runs.h"
#include "media_server.h"
#include "mx/io.h"
#include "soxi_check.h"
#include "video/ltx_text.h"

namespace served_ltx_video_test {

using nlohmann::json;

constexpr std::string_view kRoute = "/v1/video/generations";

std::string messageOf(const httptest::Response& r) {
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.contains("error")) return "<no error: " + r.body.substr(0, 200) + ">";
    return body["error"]["message"].get<std::string>();
}

std::string pngBase64(int width, int height) {
    return base::encodeBase64(fixtures::pngFile(width, height, 4, fixtures::solidRgba(width, height, 90, 160, 30)));
}

std::string wavBase64(std::uint32_t rate, std::uint16_t channels, double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(rate * seconds) * channels);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * std::sin(static_cast<float>(i) * 0.01f);
    return base::encodeBase64(fixtures::pcm16Wav(samples, rate, channels));
}

// The scripted run unless another is given; the shipped runs with `shipped`.
struct Served {
    explicit Served(const fixtures::LtxPackSpec& shape = {}, const ltxtest::LtxSwitches& switches = {},
                    gen::LtxPipelineRun run = {}, bool shipped = false)
        : root(shape, switches),
          server(root.root / "models", entry::builtMediaLoaders(),
                 {.kokoroSpeech = {},
                  .ltxVideo = gen::ltxVideoHandler(shipped ? gen::ltxPipelineRuns()
                                                           : gen::LtxRuns{run ? run : ltxtest::scriptedRun(log),
                                                                          run ? run : ltxtest::scriptedRun(log)},
                                                   std::nullopt)}) {}

    httptest::Response post(const std::string& fields) {
        return server.post(kRoute, R"({"model":"ltx","prompt":"a red fox")" + fields + "}");
    }
    std::string raw(const std::string& fields) {
        return server.raw(kRoute, R"({"model":"ltx","prompt":"a red fox")" + fields + "}");
    }

    ltxtest::RunLog log;
    ltxtest::PackRoot root;
    mediatest::MediaServer server;
};

TEST(ServedLtxVideo, EachRefusalAnswersTheFirstFailingCheckInPlainJson) {
    Served s;
    const auto dir = s.root.root.path();
    fixtures::writeLtxLora(dir / "ic.safetensors", fixtures::kLtxQueryModule);
    fixtures::writeLtxLora(dir / "elsewhere.safetensors", "transformer_blocks.7.attn1.to_q");
    const std::string clip(9 * 256 * 384 * 3, '\x40');
    fixtures::writeFile(dir / "broken.safetensors", "not an adapter");
    fixtures::writeFile(dir / "short.rgb", clip.substr(1));
    fixtures::writeFile(dir / "long.rgb", clip + "x");
    const std::string ic = (dir / "ic.safetensors").string();
    const std::string image = pngBase64(16, 16);
    auto keyframe = [&](const std::string& fields) { return R"({"image":")" + image + "\"," + fields + "}"; };
    const std::string resumeMessage =
        "resume_video_path could not be read as raw RGB24 at width*height*num_frames*3 bytes \u2014 the file must "
        "already be at the render geometry";
    const std::string audioMessage =
        "audio-to-video requires a two-stage pipeline \u2014 set \"pipeline\":\"two_stage\" or \"two_stage_hq\"";

    struct Case {
        std::string body;  // the whole body
        std::string message;
        int status = 400;
    };
    auto with = [](const std::string& fields) { return R"({"model":"ltx","prompt":"a red fox",)" + fields + "}"; };
    const std::vector<Case> cases = {
        {R"({"model":"ltx","steps":0})", "missing 'prompt'"},
        {R"({"model":"ltx","prompt":"","steps":0})", "empty 'prompt'"},
        {with(R"("steps":0)"), "'steps' must be 1-1000"},
        {with(R"("num_frames":2001)"), "'num_frames' must be 1-2000"},
        {with(R"("width":16)"), "'height' and 'width' must be 32-4096"},
        {with(R"("pipeline":"two_stage","width":720,"height":480,"refine_sigmas":[0.5])"),
         "two-stage pipelines need width/height divisible by 64 (half-resolution stage)"},
        {with(R"("refine_sigmas":[0.5],"sigmas":[1.2,0])"),
         "refine_sigmas needs at least two values (a starting sigma and the 0.0 terminator)"},
        {with(R"("refine_sigmas":[1.2,0])"), "refine_sigmas must start in (0, 1]"},
        {with(R"("refine_sigmas":[0.9,0.5,0.5,0])"), "refine_sigmas must be strictly descending"},
        {with(R"("sigmas":[0.9,0.1])"),
         "sigmas must terminate at exactly 0.0 \u2014 a schedule that stops above zero leaves the latent noisy and "
         "decodes as coloured static"},
        {with(R"("repair_q":0.8)"), "repair_q/repair_bridge/repair_grow only apply with repair_only: true"},
        {with(R"("resume_video_path":")" + (dir / "short.rgb").string() + "\""), resumeMessage},
        {with(R"("resume_video_path":")" + (dir / "long.rgb").string() + "\""), resumeMessage},
        {with(R"("resume_video_path":"short.rgb")"), resumeMessage},
        {with(R"("save_latent_path":"/tmp/a\"b.safetensors")"), "save_latent_path must be an absolute local path"},
        {with(R"("temporal_upscale_2x":true)"),
         "temporal_upscale_2x requires refine_steps >= 1 \u2014 the interpolated frames must be settled by the "
         "refine pass or the decode smears"},
        {with(R"("num_frames":17,"keyframe_images":[)" + keyframe(R"("frame_index":4)") + "]"),
         "Keyframe index must be in range and aligned to eight frames"},
        {with(R"("num_frames":17,"keyframe_images":[)" + keyframe(R"("frame_index":0)") + "," +
              keyframe(R"("frame_index":0)") + "]"),
         "Duplicate keyframe frame_index"},
        {with(R"("keyframe_images":[)" + keyframe(R"("frame_index":0,"strength":0)") + "]"),
         "Keyframe strength must be greater than zero and at most one"},
        {with(R"("keyframe_images":[)" + keyframe(R"("frame_index":0,"strength":1.5)") + "]"),
         "Keyframe strength must be greater than zero and at most one"},
        {with(R"("audio":"AAAA")"), audioMessage},
        {with(R"("audio":"AAAA","stream":true)"), audioMessage},
        {with(R"("lora_path":")" + ic + R"(","lipdub_reference_strip":")" + image + "\""),
         "lip-dub requires 'audio' (base64 WAV) to sync against"},
        {with(R"("lora_path":"relative.safetensors")"),
         "'lora_path'/'lora_paths' must be absolute path(s) to .safetensors file(s)"},
        {with(R"("lora_path":")" + (dir / "elsewhere.safetensors").string() + "\""),
         "LoRA(s) have no modules matching this model's DiT \u2014 wrong LoRA for this architecture?"},
        {with(R"("lora_path":")" + (dir / "broken.safetensors").string() + "\""), "failed to load a LoRA file"},
        {with(R"("lora_paths":5)"), "invalid 'lora_paths' (must be a JSON array of strings)"},
        {with(R"("lora_paths":["/a","/a","/a","/a","/a","/a","/a","/a","/a"])"), "too many 'lora_paths' (max 8)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 160));
        const auto r = s.server.post(kRoute, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(messageOf(r), c.message);
    }
    EXPECT_EQ(s.log.calls, 0);

    // A keyframe strength of integer 1 passes; the IC-LoRA attaches to attn1.
    const auto one =
        s.post(R"(,"steps":1,"num_frames":17,"keyframe_images":[)" + keyframe(R"("frame_index":8,"strength":1)") + "]");
    EXPECT_EQ(one.status, 200) << one.body.substr(0, 300);
    const auto adapted = s.post(R"(,"steps":1,"lora_path":")" + ic + "\"");
    EXPECT_EQ(adapted.status, 200) << adapted.body.substr(0, 300);
}

TEST(ServedLtxVideo, APackWithoutTheEncoderOrUpsamplersRefusesWhatNeedsThem) {
    fixtures::LtxPackSpec bare;
    bare.vaeEncoder = false;
    bare.spatialUpsampler = bare.temporalUpsampler = false;
    Served s(bare);
    fixtures::LtxPackSpec noUpsamplers;
    noUpsamplers.spatialUpsampler = noUpsamplers.temporalUpsampler = false;
    Served encoded(noUpsamplers);
    struct Case {
        Served& server;
        std::string fields, message;
    };
    const std::vector<Case> cases = {
        {s, R"(,"pipeline":"two_stage","width":768,"height":512)",
         "two-stage pipelines require vae_encoder.safetensors (latent statistics) \u2014 download it into the model "
         "dir"},
        {s, R"(,"upscale_2x":true)",
         "upscale_2x requires vae_encoder.safetensors (latent statistics) \u2014 download it into the model dir"},
        {s, R"(,"resume_video_path":"/tmp/clip.rgb")",
         "resume_video_path requires vae_encoder.safetensors \u2014 download it into the model dir"},
        {encoded, R"(,"pipeline":"two_stage_hq","width":768,"height":512)",
         "two-stage pipelines require spatial_upscaler_x2_v1_1.safetensors \u2014 download it into the model dir"},
        {encoded, R"(,"upscale_2x":true)",
         "upscale_2x requires spatial_upscaler_x2_v1_1.safetensors \u2014 download it into the model dir"},
        {encoded, R"(,"temporal_upscale_2x":true,"refine_steps":1)",
         "temporal_upscale_2x requires temporal_upscaler_x2_v1_0.safetensors \u2014 download it into the model dir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        const auto r = c.server.post(c.fields);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(messageOf(r), c.message);
    }
    fixtures::OutputCapture capture(2);
    const auto textOnly = s.post(R"(,"steps":1,"first_frame_image":")" + pngBase64(8, 8) + "\"");
    const std::string log = capture.finish();
    EXPECT_EQ(textOnly.status, 200);
    EXPECT_NE(log.find("[video] vae_encoder not loaded \u2014 ignoring first_frame_image (text-to-video)"),
              std::string::npos);
}

std::string framesBase64(const json& body) {
    auto bytes = base::decodeBase64(body["data"].get<std::string>());
    return bytes ? *bytes : std::string();
}

TEST(ServedLtxVideo, APlainAnswerCarriesTheFramesAndTheGeneratedSoundtrack) {
    Served s;
    const auto r = s.post(R"(,"steps":2)");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.body.rfind(R"({"created":0,"frames":9,"height":256,"width":384,"fps":24,"format":"rgb8","data":")", 0),
              0u)
        << r.body.substr(0, 200);
    const json body = json::parse(r.body);
    const std::string rgb = framesBase64(body);
    ASSERT_EQ(rgb.size(), 9u * 256 * 384 * 3);
    EXPECT_EQ(static_cast<std::uint8_t>(rgb[1000]), (42 + 1000) % 251);
    EXPECT_EQ(body["audio_sample_rate"], 16000);
    EXPECT_EQ(body["audio_channels"], 2);
    EXPECT_EQ(body["audio_format"], "pcm_s16le");
    const auto pcm = base::decodeBase64(body["audio_data"].get<std::string>());
    ASSERT_TRUE(pcm);
    EXPECT_GT(pcm->size(), 0u);
    EXPECT_EQ(pcm->size() % 4, 0u);
    EXPECT_EQ(s.log.seed, 42u);

    const auto temporal = s.post(R"(,"steps":1,"temporal_upscale_2x":true,"refine_steps":1)");
    ASSERT_EQ(temporal.status, 200) << temporal.body.substr(0, 300);
    EXPECT_EQ(json::parse(temporal.body)["fps"], 48);
    const auto slow = s.post(R"(,"steps":1,"frame_rate":12.5)");
    EXPECT_EQ(json::parse(slow.body)["fps"], 12);
}

TEST(ServedLtxVideo, ASilentPackAnswersWithoutAudioKeys) {
    fixtures::LtxPackSpec shape;
    shape.audioVae = shape.vocoder = false;
    Served s(shape);
    const auto r = s.post(R"(,"steps":1)");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.body.find("audio_"), std::string::npos);
    EXPECT_EQ(r.body.back(), '}');
}

TEST(ServedLtxVideo, AStreamedAnswerIsTheHeadProgressAndOneCompleteEvent) {
    Served s;
    const std::string raw = s.raw(R"(,"steps":3,"stream":true)");
    const auto events = mediatest::splitEvents(raw);
    ASSERT_TRUE(events.complete) << raw.substr(0, 400);
    EXPECT_EQ(events.head, gen_sse::kStreamHead);
    ASSERT_EQ(events.data.size(), 4u);
    for (int step = 1; step <= 3; ++step) {
        const json progress = json::parse(events.data[step - 1]);
        EXPECT_EQ(progress["type"], "progress");
        EXPECT_EQ(progress["step"], step);
        EXPECT_EQ(progress["total"], 3);
    }
    EXPECT_EQ(events.data[3].rfind(R"({"type":"complete","frames":9,)", 0), 0u);
    EXPECT_EQ(raw.substr(raw.size() - 3), "}\n\n");
    EXPECT_EQ(raw.find("\"complete\""), raw.rfind("\"complete\""));
}

TEST(ServedLtxVideo, NamedFilesHoldTheBytesTheBodyWouldCarry) {
    Served s;
    const auto dir = s.root.root.path();
    const std::string rgbPath = (dir / "clip\\1.rgb").string();
    const std::string pcmPath = (dir / "sound.pcm").string();
    const auto inBody = s.post(R"(,"steps":1,"seed":7)");
    ASSERT_EQ(inBody.status, 200);
    const json plain = json::parse(inBody.body);
    const std::string escaped = json(rgbPath).dump();
    const auto toFiles =
        s.post(R"(,"steps":1,"seed":7,"output_rgb_path":)" + escaped + R"(,"output_audio_path":")" + pcmPath + "\"");
    ASSERT_EQ(toFiles.status, 200) << toFiles.body;
    const json files = json::parse(toFiles.body);
    EXPECT_EQ(files["file_path"], rgbPath);
    EXPECT_FALSE(files.contains("data"));
    EXPECT_EQ(files["audio_file_path"], pcmPath);
    EXPECT_FALSE(files.contains("audio_data"));
    EXPECT_EQ(fixtures::readFile(rgbPath), framesBase64(plain));
    EXPECT_EQ(fixtures::readFile(pcmPath), *base::decodeBase64(plain["audio_data"].get<std::string>()));

    auto probe = fixtures::runProcess(
        "/usr/bin/ffprobe",
        {"-v", "error", "-f", "rawvideo", "-pixel_format", "rgb24", "-video_size", "384x256", "-count_frames",
         "-show_entries", "stream=width,height,pix_fmt,nb_read_frames", "-of", "csv=p=0", rgbPath},
        {});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, "384,256,rgb24,9\n");
    const auto wav = dir / "sound.wav";
    auto sox = fixtures::runProcess(
        "/usr/bin/sox", {"-t", "raw", "-e", "signed", "-b", "16", "-r", "16000", "-c", "2", pcmPath, wav.string()}, {});
    ASSERT_EQ(sox.status, 0) << sox.err;
    mediatest::expectPcm16(wav, 2, 16000, fixtures::readFile(pcmPath).size() / 4);
}

TEST(ServedLtxVideo, TheSoundtrackIsTheRequestsOwnUnlessTheGeneratedOneIsChosen) {
    Served s;
    const std::string ic = (s.root.root / "ic.safetensors").string();
    fixtures::writeLtxLora(ic, fixtures::kLtxQueryModule);
    const std::string mono48k = wavBase64(48000, 1, 10.0);
    const auto own = s.post(R"(,"steps":1,"num_frames":49,"audio_frozen":true,"audio":")" + mono48k + "\"");
    ASSERT_EQ(own.status, 200) << own.body.substr(0, 300);
    const json ownBody = json::parse(own.body);
    EXPECT_EQ(ownBody["audio_sample_rate"], 48000);
    EXPECT_EQ(ownBody["audio_channels"], 1);
    EXPECT_EQ(base::decodeBase64(ownBody["audio_data"].get<std::string>())->size(), 98000u * 2);

    const auto six =
        s.post(R"(,"steps":1,"num_frames":49,"audio_frozen":true,"audio":")" + wavBase64(16000, 6, 1.0) + "\"");
    ASSERT_EQ(six.status, 200) << six.body.substr(0, 300);
    EXPECT_EQ(json::parse(six.body)["audio_channels"], 2);

    const std::string lipdub = R"(,"steps":1,"lora_path":")" + ic + R"(","lipdub_reference_strip":")" +
                               pngBase64(32, 9 * 24) + R"(","audio":")" + mono48k + "\"";
    const json dubbed = json::parse(s.post(lipdub).body);
    EXPECT_EQ(dubbed["audio_sample_rate"], 16000);
    EXPECT_EQ(dubbed["audio_channels"], 2);
    const json kept = json::parse(s.post(lipdub + R"(,"generated_audio":false)").body);
    EXPECT_EQ(kept["audio_sample_rate"], 48000);
    EXPECT_EQ(kept["audio_channels"], 1);
}

TEST(ServedLtxVideo, AnAudioLatentThatDoesNotDecodeLeavesTheClipSilent) {
    ltxtest::RunLog log;
    auto run = [&log](gen::LtxVideoEngine& engine, const gen::LtxRun& call,
                      gen::ProgressHooks&) -> base::Result<ltx_video::VideoFrames> {
        ++log.calls;
        auto frames = ltxtest::scriptedFrames(engine, call);
        frames.audio = mx::zeros({1, 3, 7}, mx::bfloat16);
        return frames;
    };
    Served s({}, {}, run);
    fixtures::OutputCapture capture(2);
    const auto r = s.post(R"(,"steps":1)");
    const std::string logText = capture.finish();
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.body.find("audio_"), std::string::npos);
    EXPECT_NE(logText.find("[video] audio decode failed: error."), std::string::npos) << logText;
    EXPECT_NE(logText.find(" \u2014 video stays silent"), std::string::npos);
}

TEST(ServedLtxVideo, StagedRequestsEncodeOutsideTheRunAndTheCacheSkipsARepeat) {
    fixtures::TempDir cache;
    Served s({}, {.staged = true, .embedCache = cache.path().string()});
    fixtures::OutputCapture capture(2);
    const auto encoded = s.post(R"(,"steps":1)");
    const std::string firstLog = capture.finish();
    ASSERT_EQ(encoded.status, 200) << encoded.body.substr(0, 300);
    EXPECT_TRUE(s.log.hadEmbeds);
    std::vector<std::size_t> at;
    for (const char* line :
         {"[video][staged] transformer released for the encode phase", "[video][staged] encode phase peak",
          "[video][staged] connector released for the denoise phase", "[video][staged] embeds cached: ",
          "[video][staged] transformer reloaded (distilled)", "[video][staged] denoise+decode phase peak",
          "[video][staged] request peak"}) {
        at.push_back(firstLog.find(line));
        EXPECT_NE(at.back(), std::string::npos) << line << "\n" << firstLog;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << firstLog;
    EXPECT_EQ(firstLog.find("embed cache HIT"), std::string::npos);

    fixtures::OutputCapture again(2);
    const auto repeated = s.post(R"(,"steps":1)");
    const std::string secondLog = again.finish();
    EXPECT_NE(secondLog.find("[video][staged] embed cache HIT \u2014 encode phase skipped"), std::string::npos)
        << secondLog;
    EXPECT_EQ(secondLog.find("encode phase peak"), std::string::npos);
    EXPECT_EQ(repeated.body, encoded.body);

    // A two-tensor file under the guided key is a miss, and the encode rewrites it with negatives.
    auto engine = gen::LtxVideoEngine::load(s.root.pack.string());
    ASSERT_TRUE(engine);
    const auto ids = gen::ltxTokenizePadded((*engine)->tokenizer, "a red fox");
    const auto plainFile = cache.path() / (gen::embedCacheKeyHex(ids, false, false) + ".safetensors");
    const auto guidedFile = cache.path() / (gen::embedCacheKeyHex(ids, true, false) + ".safetensors");
    ASSERT_TRUE(std::filesystem::exists(plainFile));
    std::filesystem::copy_file(plainFile, guidedFile);
    fixtures::OutputCapture guided(2);
    const auto withCfg = s.post(R"(,"steps":1,"cfg_scale":1.5)");
    const std::string guidedLog = guided.finish();
    ASSERT_EQ(withCfg.status, 200);
    EXPECT_EQ(guidedLog.find("embed cache HIT"), std::string::npos) << guidedLog;
    auto rewritten = mx::load_safetensors(guidedFile.string());
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->tensors.size(), 4u);
}

TEST(ServedLtxVideo, AFailureAfterTheHeadIsOneErrorEventAndALeavingClientGetsNothing) {
    enum Mode { fail, waitForCancel, succeed };
    std::atomic<Mode> mode = fail;
    auto run = [&mode](gen::LtxVideoEngine& engine, const gen::LtxRun& call,
                       gen::ProgressHooks& hooks) -> base::Result<ltx_video::VideoFrames> {
        if (mode == waitForCancel) {
            for (int i = 0; i < 5000 && !hooks.cancelled(); ++i) ::usleep(1000);
            return base::fail("Cancelled");
        }
        if (mode == fail) return base::fail("MlxError");
        return ltxtest::scriptedFrames(engine, call);
    };
    Served s({}, {}, run);
    const std::string raw = s.raw(R"(,"steps":1,"stream":true)");
    const auto events = mediatest::splitEvents(raw);
    ASSERT_TRUE(events.complete) << raw;
    ASSERT_EQ(events.data.size(), 1u);
    EXPECT_EQ(events.data[0], R"({"type":"error","message":"generation failed"})");
    const auto plain = s.post(R"(,"steps":1)");
    EXPECT_EQ(plain.status, 500);
    EXPECT_EQ(messageOf(plain), "generation failed");

    mode = waitForCancel;
    fixtures::OutputCapture capture(2);
    const int fd = httptest::connectTo(s.server.port());
    ASSERT_GE(fd, 0);
    httptest::sendAll(
        fd, httptest::requestText("POST", kRoute, R"({"model":"ltx","prompt":"a red fox","steps":1,"stream":true})"));
    ::shutdown(fd, SHUT_WR);
    const std::string left = httptest::readAll(fd);
    ::close(fd);
    mode = succeed;
    const auto next = s.post(R"(,"steps":1)");
    const std::string logText = capture.finish();
    EXPECT_EQ(left.find("data: "), std::string::npos) << left;
    EXPECT_NE(logText.find("[video] generation cancelled \u2014 client disconnected"), std::string::npos) << logText;
    EXPECT_EQ(next.status, 200);
}

// ---- the shipped runs ----

std::vector<std::string> stagesOf(const mediatest::Events& events) {
    std::vector<std::string> stages;
    for (const std::string& e : events.data) {
        const json event = json::parse(e, nullptr, false);
        if (!event.is_discarded() && event.value("type", "") == "progress") stages.push_back(event["stage"]);
    }
    return stages;
}

std::string completeFrames(const mediatest::Events& events) {
    if (events.data.empty()) return {};
    const json last = json::parse(events.data.back(), nullptr, false);
    if (last.is_discarded() || last.value("type", "") != "complete")
        return "<" + events.data.back().substr(0, 120) + ">";
    return framesBase64(last);
}

TEST(ServedLtxVideoRuns, ARenderedClipIsTheSameInTheBodyAndInItsFile) {
    Served s({}, {}, {}, true);
    const auto r = s.post(R"(,"steps":2)");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.body.rfind(R"({"created":0,"frames":9,"height":256,"width":384,"fps":24,"format":"rgb8","data":")", 0),
              0u);
    const json body = json::parse(r.body);
    EXPECT_EQ(framesBase64(body).size(), 9u * 256 * 384 * 3);
    EXPECT_EQ(body["audio_sample_rate"], 16000);
    EXPECT_EQ(body["audio_channels"], 2);

    const std::string path = (s.root.root / "clip.rgb").string();
    const auto toFile = s.post(R"(,"steps":2,"output_rgb_path":")" + path + "\"");
    ASSERT_EQ(toFile.status, 200) << toFile.body.substr(0, 300);
    EXPECT_EQ(fixtures::readFile(path), framesBase64(body));
}

TEST(ServedLtxVideoRuns, ALatentCheckpointResumesToTheSameFramesWithoutSampling) {
    Served s({}, {}, {}, true);
    const std::string latent = (s.root.root / "latent.safetensors").string();
    const auto saved =
        mediatest::splitEvents(s.raw(R"(,"steps":2,"stream":true,"save_latent_path":")" + latent + "\""));
    const std::vector<std::string> sampled = stagesOf(saved);
    EXPECT_NE(std::find(sampled.begin(), sampled.end(), "Generating"), sampled.end());
    const std::string frames = completeFrames(saved);
    ASSERT_EQ(frames.size(), 9u * 256 * 384 * 3);

    const auto resumed =
        mediatest::splitEvents(s.raw(R"(,"steps":2,"stream":true,"resume_latent_path":")" + latent + "\""));
    const std::vector<std::string> stages = stagesOf(resumed);
    EXPECT_EQ(std::find(stages.begin(), stages.end(), "Generating"), stages.end());
    EXPECT_EQ(completeFrames(resumed), frames);

    fixtures::OutputCapture capture(2);
    const auto other = s.post(R"(,"steps":2,"width":256,"resume_latent_path":")" + latent + "\"");
    const std::string log = capture.finish();
    EXPECT_EQ(other.status, 500);
    EXPECT_EQ(messageOf(other), "generation failed");
    EXPECT_NE(log.find("[ltx][latent] checkpoint is 2x8x12 but this request is 2x8x8"), std::string::npos) << log;
}

TEST(ServedLtxVideoRuns, AStepCheckpointResumesTheLadderWhereItStopped) {
    Served s({}, {}, {}, true);
    const std::string checkpoint = (s.root.root / "steps.safetensors").string();
    const std::string fields =
        R"(,"stream":true,"sigmas":[1.0,0.7,0.4,0.1,0.0],"checkpoint_path":")" + checkpoint + "\"";
    const auto full = mediatest::splitEvents(s.raw(fields + R"(,"checkpoint_every":1)"));
    const std::string frames = completeFrames(full);
    ASSERT_EQ(frames.size(), 9u * 256 * 384 * 3);
    const auto resumed = mediatest::splitEvents(s.raw(fields + R"(,"resume_step":3)"));
    const std::vector<std::string> stages = stagesOf(resumed);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "Generating"), 1);
    EXPECT_EQ(completeFrames(resumed), frames);
}

TEST(ServedLtxVideoRuns, AStagedRepeatSkipsTheEncoderAndGivesTheSameBytes) {
    fixtures::TempDir cache;
    Served s({}, {.staged = true, .embedCache = cache.path().string()}, {}, true);
    const auto first = s.post(R"(,"steps":2)");
    ASSERT_EQ(first.status, 200) << first.body.substr(0, 300);
    fixtures::OutputCapture capture(2);
    const auto again = s.post(R"(,"steps":2)");
    const std::string log = capture.finish();
    EXPECT_NE(log.find("[video][staged] embed cache HIT \u2014 encode phase skipped"), std::string::npos) << log;
    EXPECT_EQ(again.body, first.body);
}

TEST(ServedLtxVideoRuns, BothTwoStagePipelinesRenderAtTheRequestedSize) {
    Served s({}, {}, {}, true);
    for (const char* pipeline : {"two_stage", "two_stage_hq"}) {
        SCOPED_TRACE(pipeline);
        fixtures::OutputCapture capture(2);
        const auto r = s.post(std::string(R"(,"steps":2,"height":128,"width":192,"first_frame_image":")") +
                              pngBase64(24, 16) + R"(","pipeline":")" + pipeline + "\"");
        const std::string log = capture.finish();
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 300) << log;
        const json body = json::parse(r.body);
        EXPECT_EQ(body["frames"], 9);
        EXPECT_EQ(body["height"], 128);
        EXPECT_EQ(body["width"], 192);
        EXPECT_EQ(framesBase64(body).size(), 9u * 128 * 192 * 3);
        EXPECT_NE(log.find("[video] image-to-video: first frame 128x192"), std::string::npos);
        EXPECT_EQ(log.find("half-res first frame decode failed"), std::string::npos);
    }
}

TEST(ServedLtxVideoRuns, AFrozenSoundtrackConditionsTheRunAndIsPassedThrough) {
    Served s({}, {}, {}, true);
    fixtures::OutputCapture capture(2);
    const auto r = s.post(R"(,"steps":2,"audio_frozen":true,"audio":")" + wavBase64(22050, 2, 1.0) + "\"");
    const std::string log = capture.finish();
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300) << log;
    const json body = json::parse(r.body);
    EXPECT_EQ(body["audio_sample_rate"], 22050);
    EXPECT_EQ(body["audio_channels"], 2);
    // 9 frames at 24 fps: 0.375 s of the clip.
    EXPECT_EQ(base::decodeBase64(body["audio_data"].get<std::string>())->size(), 8268u * 2 * 2);
    EXPECT_NE(log.find("[video] audio-to-video: "), std::string::npos);
    EXPECT_NE(log.find("clean tokens FROZEN on the timeline"), std::string::npos) << log;
}

}  // namespace served_ltx_video_test
