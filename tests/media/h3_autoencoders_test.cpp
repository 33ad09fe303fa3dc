// A clip with sound through MiniMax-H3's video and audio autoencoders of the
// tiny pack, encoded and decoded at the shipped compute types and written as
// the generator's answer: ffprobe and sox, independent readers, read its
// RGB24 frames and its PCM.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures/child_process.h"
#include "fixtures/minimax_h3_pack.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "media/body_decode.h"
#include "media/h3_video.h"
#include "media_conn.h"
#include "models/weight_map.h"
#include "mx/ops.h"
#include "video/minimax_h3_audio.h"
#include "video/minimax_h3_vae.h"

namespace h3_autoencoders_test {

// The value count is the product of the dimensions, {2, 32000} giving 64000, and must match the
// shape. A fixed seed keeps the input the same from run to run.
mx::array seeded(const mx::Shape& shape, std::uint64_t seed, float scale) {
    std::size_t n = 1;
    for (int d : shape) n *= static_cast<std::size_t>(d);
    return mx::array(fixtures::seededFloats(seed, n, scale), shape);
}

// A file that cannot be opened gives an empty string, not an error.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of this statement, so the programs
    // started later see the whole file.
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(H3Autoencoders, AClipWithSoundComesBackAsFramesAndPcmOtherToolsRead) {
    fixtures::TempDir dir;
    fixtures::writeMinimaxH3TinyPack(dir / "pack");
    auto video = weight_map::loadFile((dir / "pack" / "video_vae.safetensors").string());
    auto audio = weight_map::loadFile((dir / "pack" / "audio_vae.safetensors").string());
    ASSERT_TRUE(video && audio);
    const minimax_h3::Geometry geometry = minimax_h3::videoVaeGeometry(fileText(dir / "pack" / "config.json"), *video);
    auto encoder = minimax_h3_vae::Encoder::load(*video, geometry);
    auto decoder = minimax_h3_vae::Decoder::load(*video, geometry);
    ASSERT_TRUE(encoder && decoder);

    auto latent = encoder->encodeVideo(seeded({1, 3, 22, 64, 64}, 3, 1.0f));
    ASSERT_TRUE(latent);
    // Height and width shrink by 16, from 64 to 4, and 22 frames become 7. Decoding has to bring
    // back exactly 22.
    EXPECT_EQ(latent->shape(), (mx::Shape{1, 24, 7, 4, 4}));
    auto frames = decoder->decode(*latent);
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->shape(), (mx::Shape{1, 3, 22, 64, 64}));
    auto sound = minimax_h3_audio::encode(*audio, seeded({2, 32000}, 4, 0.5f));
    ASSERT_TRUE(sound);
    // The 32000 samples shrink to a last axis of 40, which is 800 samples to a step.
    EXPECT_EQ(sound->shape(), (mx::Shape{1, 32, 2, 40}));
    auto wave = minimax_h3_audio::decode(*audio, *sound);
    ASSERT_TRUE(wave);
    // MLX arrays are lazy: this is where both are computed, before the answer is written.
    mx::eval({*frames, *wave});

    gen::H3Result clip{*frames, *wave, 22, 64, 64};
    mediatest::ConnPair pair;
    std::string raw;
    // Reads while the answer is being sent. The frames alone are 22 * 64 * 64 * 3 = 270336 bytes,
    // 360448 as base64, and a blocking send could fill the socket buffer and wait forever without
    // a reader.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(pair.peer(), buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
    });
    // Kept for later instead of asserted here: returning with the reader unjoined would terminate
    // the program. The shutdown that follows ends the reader's loop.
    const bool sent = gen::sendH3Video(pair.conn(), clip, false).has_value();
    ::shutdown(pair.conn().fd(), SHUT_WR);
    reader.join();
    ASSERT_TRUE(sent);
    const nlohmann::json body = nlohmann::json::parse(raw.substr(raw.find("\r\n\r\n") + 4));
    writeBytes(dir / "clip.rgb", *gen::base64DecodeAlloc(body["data"].get<std::string>()));
    writeBytes(dir / "clip.pcm", *gen::base64DecodeAlloc(body["audio_data"].get<std::string>()));

    // Raw video has no header, so format and size are given here. What the probe really measures
    // is the frame count, at 12288 bytes a frame.
    auto probe = fixtures::runProcess("/usr/bin/ffprobe",
                                      {"-v", "error", "-f", "rawvideo", "-pixel_format", "rgb24", "-video_size",
                                       "64x64", "-count_frames", "-show_entries",
                                       "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1",
                                       (dir / "clip.rgb").string()},
                                      {});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_NE(probe.out.find("codec_name=rawvideo"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("width=64\nheight=64"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("nb_read_frames=22"), std::string::npos) << probe.out;

    auto sox = fixtures::runProcess("/usr/bin/sox",
                                    {"-t", "raw", "-e", "signed", "-b", "16", "-c", "2", "-r", "32000",
                                     (dir / "clip.pcm").string(), (dir / "clip.wav").string()},
                                    {});
    ASSERT_EQ(sox.status, 0) << sox.err;
    auto soxi = fixtures::runProcess("/usr/bin/soxi", {"-s", (dir / "clip.wav").string()}, {});
    ASSERT_EQ(soxi.status, 0) << soxi.err;
    // This is the number of samples per channel, not the rate, which happens to be the same: one
    // second of sound.
    EXPECT_EQ(soxi.out, "32000\n");
}

}  // namespace h3_autoencoders_test
