// MiniMax-H3 served by the loaders the shipped program uses, over the tiny
// pack: a chain of three windows between a first and a last frame, answered
// whole and streamed, its payloads read back by ffprobe and sox.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "entry/serve_modes.h"
#include "fixtures/child_process.h"
#include "fixtures/minimax_h3_pack.h"
#include "fixtures/temp_dir.h"
#include "media/body_decode.h"
#include "media_server.h"
#include "vision/png_encoder.h"

namespace served_h3_test {

using nlohmann::json;

// One value fills all three channels, so each picture is a flat grey, and different values give
// distinguishable first and last frames.
std::string pngOf(std::uint8_t value) {
    return base::encodeBase64(*png::encodeRgb(std::vector<std::uint8_t>(64 * 64 * 3, value), 64, 64));
}

// The pack and the server are built once for the suite and shared through static pointers, which
// the suite's set-up and tear-down own.
class ServedH3 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new fixtures::TempDir;
        fixtures::writeMinimaxH3TinyPack(root->path() / "h3");
        server = new mediatest::MediaServer(root->path(), entry::builtMediaLoaders());
    }
    static void TearDownTestSuite() {
        // The server goes before the folder it serves.
        delete server;
        delete root;
    }
    // The two forms differ only in the stream flag; the fixed seed lets their payloads be compared
    // byte for byte.
    static std::string body(bool stream) {
        return R"({"model":"h3","prompt":"a boat","width":64,"height":64,"num_frames":5,"steps":2,"seed":7,)"
               R"("chain_windows":3,"first_frame_image":")" +
               pngOf(200) + R"(","last_frame_image":")" + pngOf(40) + "\"" + (stream ? R"(,"stream":true})" : "}");
    }
    static fixtures::TempDir* root;
    static mediatest::MediaServer* server;
};

fixtures::TempDir* ServedH3::root = nullptr;
mediatest::MediaServer* ServedH3::server = nullptr;

TEST_F(ServedH3, ChainOfThreeWindowsAnsweredWholeAndStreamed) {
    const auto answer = server->post("/v1/video/generations", body(false));
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Searched in the raw text, which also pins the order of the keys. Three windows of 5 frames
    // make 13 when each later window shares one frame with the window before: 5 + 4 + 4.
    ASSERT_TRUE(answer.body.find(R"("frames":13,"height":64,"width":64)") != std::string::npos) << answer.body.substr(0, 200);
    const json j = json::parse(answer.body);
    const std::string rgb = *gen::base64DecodeAlloc(j["data"].get<std::string>());
    const std::string pcm = *gen::base64DecodeAlloc(j["audio_data"].get<std::string>());
    // 13 frames of 64 * 64 pixels with 3 bytes each.
    EXPECT_EQ(rgb.size(), 159744u);
    // Each of the 16534 sample frames holds two channels of 16 bits, hence the 4.
    EXPECT_EQ(pcm.size(), 16534u * 4);
    EXPECT_EQ(j["audio_sample_rate"], 32000);

    const auto again = server->post("/v1/video/generations", body(false));
    EXPECT_EQ(again.body, answer.body) << "the same seed gives the same bytes";

    fixtures::writeFile(root->path() / "clip.rgb", rgb);
    fixtures::writeFile(root->path() / "clip.pcm", pcm);
    // Raw video has no header, so pixel format and size must be given; ffprobe then finds the
    // frame count from the data alone.
    const auto probe = fixtures::runProcess(
        "/usr/bin/ffprobe", {"-v", "error", "-f", "rawvideo", "-pixel_format", "rgb24", "-video_size", "64x64",
                             "-count_frames", "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0",
                             (root->path() / "clip.rgb").string()},
        {});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, "64,64,13\n");
    const auto sox = fixtures::runProcess("/usr/bin/sox",
                                          {"-t", "raw", "-e", "signed", "-b", "16", "-c", "2", "-r", "32000",
                                           (root->path() / "clip.pcm").string(), "-n", "stat"},
                                          {});
    ASSERT_EQ(sox.status, 0) << sox.err;
    // sox prints its statistics on stderr and counts both channels: 16534 * 2 = 33068.
    EXPECT_NE(sox.err.find("Samples read:             33068"), std::string::npos) << sox.err;

    const auto events = mediatest::splitEvents(server->raw("/v1/video/generations", body(true)));
    ASSERT_TRUE(events.complete);
    ASSERT_FALSE(events.data.empty());
    std::size_t windowSteps = 0;
    // The last event is the completed answer, checked after the loop. Writing k + 1 < size avoids
    // subtracting from an unsigned size.
    for (std::size_t k = 0; k + 1 < events.data.size(); ++k) {
        const json e = json::parse(events.data[k]);
        if (e.value("stage", "").find(": Generating") != std::string::npos) {
            ++windowSteps;
            // The total spans the whole chain, 3 windows of 2 steps, rather than starting again in
            // each window.
            EXPECT_EQ(e["total"], 6);
        }
    }
    EXPECT_EQ(windowSteps, 6u);
    const json done = json::parse(events.data.back());
    EXPECT_EQ(done["type"], "complete");
    // Streaming must change only the delivery, so the final event carries the same payloads as the
    // whole answer.
    EXPECT_EQ(done["data"], j["data"]);
    EXPECT_EQ(done["audio_data"], j["audio_data"]);
}

}  // namespace served_h3_test
