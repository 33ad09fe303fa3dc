// A clip and a tone through the LTX autoencoders of the tiny pack and out as
// the bytes a client receives: ffprobe reads the RGB24 frames, ffmpeg cuts a
// frame to PNG that python3-pil reads back, and sox reads the PCM s16le,
// all of them readers independent of the server.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "fixtures/child_process.h"
#include "fixtures/ltx_networks.h"
#include "fixtures/safetensors_writer.h"
#include "fixtures/temp_dir.h"
#include "media/wav.h"
#include "mx/ops.h"
#include "video/ltx_audio.h"
#include "video/ltx_vae_decoder.h"
#include "video/ltx_vae_encoder.h"

namespace ltx_autoencoders_test {

// A file that does not load is recorded as a failure without stopping the test: the caller gets an
// empty Component and carries on to its own assertions.
ltx_video::Component load(const std::filesystem::path& path) {
    auto map = ltx_video::loadComponent(path.string());
    EXPECT_TRUE(map.has_value()) << path;
    return map ? std::move(*map) : ltx_video::Component{};
}

// A file that cannot be opened comes back as an empty string, so callers check the size before
// they use the bytes.
std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary that closes at the end of the statement, so the bytes are flushed
// before a child process opens the file.
void writeBytes(const std::filesystem::path& path, const void* data, std::size_t size) {
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

TEST(LtxAutoencodersOut, NineFramesAreRgb24ThatFfprobeAndPilRead) {
    fixtures::TempDir dir;
    fixtures::writeLtxVaeEncoder(dir.path() / "vae_encoder.safetensors");
    fixtures::writeLtxVaeDecoder(dir.path() / "vae_decoder.safetensors");
    const ltx_video::Component encoder = load(dir.path() / "vae_encoder.safetensors");
    const ltx_video::Component decoder = load(dir.path() / "vae_decoder.safetensors");
    // Height and width differ, so a swap of the two would show in ffprobe's answer and in PIL's
    // size.
    constexpr int kFrames = 9, kHeight = 64, kWidth = 96;
    const mx::array clip(fixtures::seededFloats(71, 3u * kFrames * kHeight * kWidth, 0.8f), {1, 3, kFrames, kHeight, kWidth});
    auto latent = ltx_video::vaeEncode(encoder, clip);
    ASSERT_TRUE(latent) << latent.error().text();
    auto video = ltx_video::vaeDecode(decoder, *latent);
    ASSERT_TRUE(video) << video.error().text();
    auto bytes = ltx_video::framesToU8(*video);
    ASSERT_TRUE(bytes);
    const std::size_t frameBytes = 3u * kHeight * kWidth;
    // This has to hold before the last check, which reads bytes 73728 to 92159 of the buffer. One
    // frame is 3 * 64 * 96 = 18432 bytes and nine are 165888.
    ASSERT_EQ(bytes->size(), kFrames * frameBytes);
    const std::filesystem::path raw = dir.path() / "clip.rgb";
    writeBytes(raw, bytes->data(), bytes->size());

    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    // Raw video has no header, so pixel format, size and rate must be told to the reader. With
    // -count_frames ffprobe reads the stream through to fill nb_read_frames: 165888 bytes / 18432
    // gives 9.
    auto probe = fixtures::runProcess("/usr/bin/ffprobe",
                                      {"-v", "error", "-f", "rawvideo", "-pixel_format", "rgb24", "-video_size", size,
                                       "-framerate", "24", "-count_frames", "-show_entries",
                                       "stream=codec_name,pix_fmt,width,height,r_frame_rate,nb_read_frames", "-of",
                                       "default=nw=1", raw.string()},
                                      {});
    ASSERT_EQ(probe.status, 0) << probe.err;
    // Width and height are matched as one string because ffprobe prints them on neighbouring
    // lines; the other entries are searched for separately, so their order does not matter.
    for (const char* line : {"codec_name=rawvideo", "width=96\nheight=64", "pix_fmt=rgb24", "r_frame_rate=24/1",
                             "nb_read_frames=9"}) {
        EXPECT_NE(probe.out.find(line), std::string::npos) << line << " in\n" << probe.out;
    }

    const std::filesystem::path png = dir.path() / "frame4.png";
    // The filter counts frames from zero, so n equal to 4 is the fifth frame. The backslash keeps
    // the comma inside the expression; without it ffmpeg would take the comma as the start of the
    // next filter.
    auto cut = fixtures::runProcess("/usr/bin/ffmpeg",
                                    {"-v", "error", "-f", "rawvideo", "-pixel_format", "rgb24", "-video_size", size,
                                     "-framerate", "24", "-i", raw.string(), "-vf", "select=eq(n\\,4)", "-frames:v", "1",
                                     png.string()},
                                    {});
    ASSERT_EQ(cut.status, 0) << cut.err;
    const std::filesystem::path back = dir.path() / "frame4.rgb";
    // The script prints the mode before it converts, so the check on its output sees what the PNG
    // itself holds. tobytes() gives packed rows, the same layout as the decoder's frame.
    auto read = fixtures::runProcess(
        "/usr/bin/python3",
        {"-c", "import sys; from PIL import Image; i = Image.open(sys.argv[1]); "
               "print(i.mode, i.size[0], i.size[1]); open(sys.argv[2], 'wb').write(i.convert('RGB').tobytes())",
         png.string(), back.string()},
        {});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "RGB 96 64\n");
    const std::string frame4 = fileBytes(back);
    ASSERT_EQ(frame4.size(), frameBytes);
    // PNG is lossless, so the frame must match byte for byte; it starts at 4 * 18432 = 73728.
    EXPECT_EQ(std::memcmp(frame4.data(), bytes->data() + 4 * frameBytes, frameBytes), 0);
}

TEST(LtxAutoencodersOut, ASoxToneComesBackAsPcmSoxReads) {
    fixtures::TempDir dir;
    fixtures::writeLtxAudioVae(dir.path() / "audio_vae.safetensors");
    fixtures::writeLtxVocoder(dir.path() / "vocoder.safetensors");
    ltx_video::Component audio = load(dir.path() / "audio_vae.safetensors");
    // Encoding and decoding below take one component, so the vocoder's tensors join the audio
    // VAE's; on an equal name the vocoder's wins. The loop binds a member of the returned
    // temporary, which keeps that temporary alive until the loop ends.
    for (auto& [name, array] : load(dir.path() / "vocoder.safetensors").map) audio.map.insert_or_assign(name, array);

    const std::string tone = (dir.path() / "tone.wav").string(), f32 = (dir.path() / "tone.f32").string();
    auto synth = fixtures::runProcess("/usr/bin/sox", {"-n", "-r", "48000", "-c", "1", tone, "synth", "2", "sine", "440"}, {});
    ASSERT_EQ(synth.status, 0) << synth.err;
    // The 48 kHz mono tone becomes what the encoder call is given: interleaved stereo floats at 16
    // kHz without a header.
    auto convert = fixtures::runProcess(
        "/usr/bin/sox", {tone, "-t", "raw", "-r", "16000", "-c", "2", "-e", "floating-point", "-b", "32", f32}, {});
    ASSERT_EQ(convert.status, 0) << convert.err;
    const std::string raw = fileBytes(f32);
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    ASSERT_EQ(samples.size(), 64000u);  // two seconds of two channels at 16 kHz

    constexpr int kBudget = 50;  // two seconds give 51 latent frames; 50 are kept
    // The size passed is the count of floats over both channels, 64000, not the 32000 per channel.
    auto latent = ltx_audio::encodeAudioCond(audio, samples.data(), samples.size(), kBudget);
    ASSERT_TRUE(latent) << latent.error().text();
    ASSERT_EQ(latent->shape(), (mx::Shape{1, kBudget, 128}));
    auto sound = ltx_audio::decodeAudio(audio, *latent);
    ASSERT_TRUE(sound) << sound.error().text();

    std::vector<std::int16_t> pcm(sound->samples.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = wav::pcm16Sample(sound->samples[i]);
    const std::filesystem::path out = dir.path() / "sound.pcm", wavOut = dir.path() / "sound.wav";
    writeBytes(out, pcm.data(), pcm.size() * sizeof(std::int16_t));
    // As the PCM file has no header, its rate, sample type and channel count stand before its
    // name, where sox applies them to the input.
    auto sox = fixtures::runProcess(
        "/usr/bin/sox", {"-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "2", out.string(), wavOut.string()}, {});
    ASSERT_EQ(sox.status, 0) << sox.err;
    auto soxi = fixtures::runProcess("/usr/bin/soxi", {"-s", wavOut.string()}, {});
    ASSERT_EQ(soxi.status, 0) << soxi.err;
    // soxi -s counts samples per channel, so stereo does not double the figure: 160 * (4 * 50 - 3)
    // = 31520, or 1.97 seconds at 16 kHz.
    EXPECT_EQ(soxi.out, std::to_string(160 * (4 * kBudget - 3)) + "\n");
}

}  // namespace ltx_autoencoders_test
