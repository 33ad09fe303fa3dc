// ACE-Step music as the server serves it: the stereo WAV (its header, the
// sample rule, read back with soxi and sox) and POST
// /v1/audio/music-generations on the tiny pack through the real audio
// engine load, whole and streamed.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "audio/acestep_generate.h"
#include "base/base64.h"
#include "base/switches.h"
#include "fixtures/acestep_pack.h"
#include "fixtures/child_process.h"
#include "fixtures/output_capture.h"
#include "fixtures/temp_dir.h"
#include "media/acestep_music.h"
#include "media/body_decode.h"
#include "media/wav.h"
#include "media_server.h"
#include "soxi_check.h"

namespace acestep_music_test {

using nlohmann::json;

// Encodes float samples as 16-bit WAV and checks the bytes by offset, then requests the same kind
// of file from a media server running on a small model written to a temp directory. The
// little-endian readers here serve the header checks, and sampleAt builds on them to reach the
// samples. The fixture writes the model before it starts the server. The low-memory test builds
// its own server instead, so that its switches are in place first.
std::uint32_t u32At(const std::string& s, std::size_t at) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
    // spread ones over the higher bits. The rate 48000 is stored as 80 BB 00 00 and has two such
    // bytes. The top byte is widened to 32 bits before its shift so that it cannot run into the
    // sign bit of an int.
    return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
           static_cast<std::uint8_t>(s[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}
std::uint16_t u16At(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8);
}
// The index counts interleaved samples, not frames: in stereo, frame f has its two channels at 2f
// and 2f + 1. The samples start after a 44-byte header.
std::int16_t sampleAt(const std::string& wav, std::size_t i) { return static_cast<std::int16_t>(u16At(wav, 44 + 2 * i)); }

TEST(AceStepWav, StereoSamplesAfterThePeakRule) {
    // A result peaking at 0.5 is raised to −1 dBFS: its loudest sample is ±29204.
    std::vector<float> samples = {0.5f, -0.25f, -0.5f, 0.0f, 0.125f, std::nanf("")};
    // The gain brings 0.5 up to 10^(-1/20), about 0.89125, and times 32767 that rounds to 29204;
    // -0.25 lands on half of it, -14602. The NaN in the list must not disturb the search for the
    // peak.
    acestep::normalizePeak(samples);
    const std::string wav = wav::encodePcm16(samples, 2, 48000);
    ASSERT_EQ(wav.size(), 44u + 12);
    EXPECT_EQ(sampleAt(wav, 0), 29204);
    EXPECT_EQ(sampleAt(wav, 1), -14602);
    EXPECT_EQ(sampleAt(wav, 2), -29204);
    EXPECT_EQ(sampleAt(wav, 3), 0);
    EXPECT_EQ(sampleAt(wav, 5), 32767) << "NaN is written as the largest sample";
    // Clamping never reaches −32768.
    const std::string edges = wav::encodePcm16(std::vector<float>{-1.0f, -7.0f, 1.0f, 0.0f}, 2, 48000);
    // Full scale is 32767 on both sides, so -1.0 gives -32767, and -7.0 is clamped to -1.0 before
    // scaling.
    EXPECT_EQ(sampleAt(edges, 0), -32767);
    EXPECT_EQ(sampleAt(edges, 1), -32767);
    EXPECT_EQ(sampleAt(edges, 2), 32767);
    EXPECT_EQ(sampleAt(edges, 3), 0);
}

TEST(AceStepWav, TenSecondsOfStereoIsTheHeaderSoxReads) {
    // Ten seconds at 48000 frames per second are 480000 frames of two samples each; at 2 bytes a
    // sample that is 1,920,000 bytes of data behind the header.
    std::vector<float> samples(2 * 480000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.001f * static_cast<float>(i));
    acestep::normalizePeak(samples);
    const std::string wav = wav::encodePcm16(samples, 2, 48000);
    ASSERT_EQ(wav.size(), 1'920'044u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes of the file, so it is the data plus the other 36
    // header bytes.
    EXPECT_EQ(u32At(wav, 4), 36u + 1'920'000);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32At(wav, 16), 16u);
    EXPECT_EQ(u16At(wav, 20), 1);
    EXPECT_EQ(u16At(wav, 22), 2);
    EXPECT_EQ(u32At(wav, 24), 48000u);
    // Bytes per second: 48000 frames times 2 channels times 2 bytes. The next field is the size of
    // one frame, 4 bytes.
    EXPECT_EQ(u32At(wav, 28), 192000u);
    EXPECT_EQ(u16At(wav, 32), 4);
    EXPECT_EQ(u16At(wav, 34), 16);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32At(wav, 40), 1'920'000u);

    fixtures::TempDir dir;
    const std::filesystem::path file = dir / "song.wav";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before sox opens it.
    std::ofstream(file, std::ios::binary) << wav;
    mediatest::expectPcm16(file, 2, 48000, 480000);
    // sox prints the figures of its stat effect to standard error, which is why the text is
    // searched in err and not in the normal output.
    auto stat = fixtures::runProcess("/usr/bin/sox", {file.string(), "-n", "stat"}, {});
    ASSERT_EQ(stat.status, 0) << stat.err;
    const std::size_t at = stat.err.find("Maximum amplitude:");
    ASSERT_NE(at, std::string::npos) << stat.err;
    // 18 is the length of "Maximum amplitude:", and stod skips the blanks that follow. sox divides
    // by 32768, so 29204 reads as about 0.8912.
    EXPECT_NEAR(std::stod(stat.err.substr(at + 18)), 0.8912, 1e-3) << stat.err;
}

class AceStepServed : public ::testing::Test {
protected:
    // Declared before the server so that it is destroyed after it: the model directory outlives
    // the server that uses it.
    fixtures::TempDir root;
    std::unique_ptr<mediatest::MediaServer> server;

    void SetUp() override {
        fixtures::writeAceStepModel(root / "music");
        gen::MediaLoaders loaders;
        // The return type is spelled out because deduction would give a pointer to AceStepMusic,
        // not the Result of the base type that the loader returns.
        loaders.aceStep = []() -> base::Result<std::unique_ptr<gen::MusicGenerator>> {
            return std::make_unique<gen::AceStepMusic>();
        };
        server = std::make_unique<mediatest::MediaServer>(root.path(), std::move(loaders));
    }
};

TEST_F(AceStepServed, WholeAndStreamedRepliesCarryTheSameWav) {
    // The closing brace is left off so that each request can end the object itself, the streamed
    // one after adding its stream field.
    const std::string body = R"({"model":"music","prompt":"calm piano","lyrics":"la la","duration_seconds":10,"seed":3)";
    auto whole = server->post("/v1/audio/music-generations", body + "}");
    ASSERT_EQ(whole.status, 200) << whole.body;
    ASSERT_EQ(whole.body.size(), 1'920'044u);
    EXPECT_EQ(u16At(whole.body, 22), 2);
    std::int16_t loudest = 0;
    // The 960000 samples are the whole data part, 480000 frames of two channels. The absolute
    // value fits in 16 bits because the encoder never writes -32768.
    for (std::size_t i = 0; i < 960000; ++i) loudest = std::max<std::int16_t>(loudest, std::abs(sampleAt(whole.body, i)));
    EXPECT_EQ(loudest, 29204);

    const std::string raw = server->raw("/v1/audio/music-generations", body + R"(,"stream":true})");
    auto events = mediatest::splitEvents(raw);
    ASSERT_TRUE(events.complete) << raw.substr(0, 400);
    std::vector<std::string> stages;
    // Stops before the last event, which carries the finished file and not a stage. Writing i + 1
    // < size avoids the unsigned wrap that size - 1 would give on an empty list.
    for (std::size_t i = 0; i + 1 < events.data.size(); ++i) stages.push_back(json::parse(events.data[i])["stage"]);
    EXPECT_EQ(stages.front(), "encode");
    EXPECT_EQ(stages.back(), "decode");
    const json complete = json::parse(events.data.back());
    EXPECT_EQ(complete["format"], "wav");
    EXPECT_EQ(*gen::base64DecodeAlloc(complete["data"].get<std::string>()), whole.body);

    auto again = server->post("/v1/audio/music-generations", body + "}");
    EXPECT_EQ(again.body, whole.body) << "the same seed gives the same bytes";
}

TEST(AceStepLowMemory, TextEncoderLoadsAndIsFreedPerRequest) {
    fixtures::TempDir root;
    fixtures::writeAceStepModel(root / "music");
    base::Switches s = base::switches();
    s.lowmem = "1";
    // Set before the server is built and, being declared earlier, undone only after the server is
    // gone, so both requests run under the changed switches.
    base::ScopedSwitches scoped(s);
    gen::MediaLoaders loaders;
    loaders.aceStep = []() -> base::Result<std::unique_ptr<gen::MusicGenerator>> {
        return std::make_unique<gen::AceStepMusic>();
    };
    mediatest::MediaServer server(root.path(), std::move(loaders));
    fixtures::OutputCapture capture(2);
    for (int request = 0; request < 2; ++request)
        ASSERT_EQ(server.post("/v1/audio/music-generations", R"({"model":"music","prompt":"p","seed":1,"duration_seconds":10})").status, 200);
    const std::string log = capture.finish();
    const std::size_t mode = log.find("[acestep] low-mem mode: text encoder loads per request");
    // Each search starts at the previous hit, so the order of the messages is checked too. If one
    // is missing, the next search starts at npos and finds nothing either.
    const std::size_t loading = log.find("[acestep] low-mem: loading text encoder for this request", mode);
    const std::size_t freed = log.find("[acestep] low-mem: text encoder freed after encode", loading);
    ASSERT_NE(mode, std::string::npos) << log;
    ASSERT_NE(loading, std::string::npos) << log;
    ASSERT_NE(freed, std::string::npos) << log;
    EXPECT_NE(log.find("[acestep] low-mem: loading text encoder for this request", freed), std::string::npos)
        << "the second request loads it again";
}

}  // namespace acestep_music_test
