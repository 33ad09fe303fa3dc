// input_audio parts become mono float samples at the encoder's rate: raw
// float32 without a format, WAV files decoded, mixed and resampled; what
// cannot be read is refused with a message for the client.
#include "api/audio_input.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/base64.h"
#include "fixtures/wav_file.h"
#include "vision/media_features.h"

namespace audio_input_test {

// The clip's length must be a multiple of 4, because the copy takes every byte while the vector
// has room for size / 4 floats. Copying also avoids reading floats through a byte pointer that may
// not be aligned for them.
std::vector<float> samplesOf(const chat::AudioData& clip) {
    std::vector<float> out(clip.bytes.size() / 4);
    std::memcpy(out.data(), clip.bytes.data(), clip.bytes.size());
    return out;
}

// Encodes the bytes as a client would send them. A null format is passed on as a null pointer,
// which means raw samples, and not as an empty format name.
base::Result<chat::AudioData> decode(const std::string& bytes, const char* format = nullptr,
                                     std::uint64_t maxSamples = api::kMaxRequestAudioSamples) {
    const std::string name = format ? format : "";
    return api::decodeInputAudio(base::encodeBase64(bytes), format ? &name : nullptr, maxSamples);
}

TEST(InputAudio, RawSamplesWithoutAFormat) {
    // The length is given because the bytes contain zeros; without it the string would end at the
    // first one.
    const std::string two = std::string("\x00\x00\x80\x3F\x00\x00\x00\xC0", 8);  // 1.0, -2.0
    auto clip = decode(two);
    ASSERT_TRUE(clip);
    EXPECT_EQ(samplesOf(*clip), (std::vector<float>{1.0f, -2.0f}));
    // A data URL prefix is accepted in front of the base64. The limit of 2 equals the clip's
    // sample count, so a clip that exactly fills the budget passes.
    auto url = api::decodeInputAudio("data:audio/raw;base64," + base::encodeBase64(two), nullptr, 2);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->bytes, two);
}

TEST(InputAudio, WavFilesAreMixedAndResampledTo16kHz) {
    // The expected counts below are worked out for this rate.
    ASSERT_EQ(vision::kAudioSampleRate, 16000u);
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::uint16_t channels;
        std::size_t frames;
        // Frames * 16000 / rate, whatever the channel count: 4000 frames at 8 kHz become 8000
        // samples.
        std::size_t expected;
    } cases[] = {
        {"1 s mono at 16 kHz", 16000, 1, 16000, 16000},
        {"0.5 s stereo at 8 kHz", 8000, 2, 4000, 8000},
        {"1 s stereo at 44.1 kHz", 44100, 2, 44100, 16000},
        {"an odd frame count at 16 kHz", 16000, 1, 1001, 1001},
    };
    for (const Case& c : cases) {
        // Left 0.5 and right -0.25 (mono: 0.5) in every frame.
        std::vector<float> interleaved;
        for (std::size_t i = 0; i < c.frames; ++i) {
            interleaved.push_back(0.5f);
            if (c.channels == 2) interleaved.push_back(-0.25f);
        }
        auto clip = decode(fixtures::pcm16Wav(interleaved, c.rate, c.channels), "wav");
        ASSERT_TRUE(clip) << c.name << ": " << clip.error().detail;
        const std::vector<float> samples = samplesOf(*clip);
        ASSERT_EQ(samples.size(), c.expected) << c.name;
        // Stereo is averaged: (0.5 - 0.25) / 2 = 0.125. As the signal is constant, resampling must
        // keep that value in every sample, the first and last included. The tolerance leaves room
        // for rounding to 16 bits.
        const float mean = c.channels == 2 ? 0.125f : 0.5f;
        for (float v : samples) ASSERT_NEAR(v, mean, 1e-4) << c.name;
    }
    // The format name is matched without regard to case.
    EXPECT_TRUE(decode(fixtures::pcm16Wav({0.1f, 0.2f}, 16000, 1), "WAV"));
}

TEST(InputAudio, RefusedWithAMessage) {
    const std::string wav = fixtures::pcm16Wav(std::vector<float>(200, 0.25f), 16000, 1);
    // Cut inside the 44-byte header, before any sample data.
    std::string truncated = wav.substr(0, 40);
    // A 16-bit stereo frame takes 4 bytes, so these 2 bytes of data hold no whole frame.
    const std::string noSamples = fixtures::riffWave({{"fmt ", fixtures::fmtPayload(1, 2, 16000, 16)}, {"data", "ab"}});
    // The data holds four complete 8-bit samples, which leaves the sample width as the reason for
    // refusal.
    const std::string eightBit = fixtures::riffWave({{"fmt ", fixtures::fmtPayload(1, 1, 8000, 8)}, {"data", "abcd"}});
    // Each clip is decoded while the table is built, and the loop afterwards just compares
    // results.
    struct Case {
        const char* name;
        base::Result<chat::AudioData> result;
        std::string message;
    } cases[] = {
        {"6 raw bytes", decode("123456"),
         "input_audio without a format is raw 32-bit float samples: 6 bytes are not a whole number of samples "
         "(send \"format\": \"wav\" for a WAV file)"},
        {"empty", decode(""), "input_audio data is empty"},
        {"not base64", api::decodeInputAudio("abc", nullptr, 100), "input_audio data is not valid base64"},
        {"mp3", decode("ID3\x03", "mp3"),
         "input_audio format 'mp3' is not supported: send \"wav\" (16/24-bit PCM or 32-bit float), or raw 32-bit "
         "float samples at 16000 Hz without a format"},
        {"truncated WAV", decode(truncated, "wav"),
         "input_audio is not a decodable WAV file: shorter than a WAV header (BadWav)"},
        {"raw floats sent as wav", decode(std::string(64, '\0'), "wav"),
         "input_audio is not a decodable WAV file: no RIFF/WAVE header (BadWav)"},
        {"8-bit WAV", decode(eightBit, "wav"),
         "input_audio is not a decodable WAV file: 8-bit PCM is not read, only 16/24-bit PCM and 32-bit float "
         "(UnsupportedWavFormat)"},
        {"a WAV without a whole frame", decode(noSamples, "wav"), "input_audio: the WAV file holds no samples"},
        {"WAV over the budget", decode(wav, "wav", 199),
         "input_audio: 200 samples at 16000 Hz pass the 199 samples a request's clips may hold"},
        {"raw over the budget", decode(std::string(12, '\0'), nullptr, 2),
         "input_audio: 3 samples at 16000 Hz pass the 2 samples a request's clips may hold"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result) << c.name;
        // Every refusal carries this one name. For a file the WAV reader rejects, the reader's own
        // error name is in parentheses at the end of the detail.
        EXPECT_EQ(c.result.error().name, "BadInputAudio") << c.name;
        EXPECT_EQ(c.result.error().detail, c.message) << c.name;
    }
    // The budget counts samples at 16 kHz: 100 frames at 8 kHz are 200.
    auto upsampled = decode(fixtures::pcm16Wav(std::vector<float>(100, 0.0f), 8000, 1), "wav", 199);
    ASSERT_FALSE(upsampled);
    EXPECT_NE(upsampled.error().detail.find("200 samples"), std::string::npos);
}

}  // namespace audio_input_test
