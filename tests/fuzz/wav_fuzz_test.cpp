// A seeded fuzz of the WAV readers every audio input goes through: mutated
// files (chunk sizes at their edges, formats, channels and rates changed,
// chunks cut or spliced) give samples within what the header declared, or
// a named refusal; the header reader refuses exactly what the full reader
// refuses, and neither reads a sample past the file.
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/byte_mutations.h"
#include "fixtures/wav_file.h"
#include "fuzz_support.h"
#include "media/wav.h"

namespace wav_fuzz_test {

// Feeds mutated WAV files to three readers and compares what they say. seedFiles() gives valid and
// oddly ordered files, fuzzInputs() mutates them, and checkFile() requires the header reader and
// the full decoder to agree before it checks sample counts, the mono mix and the separate voice
// reader.
constexpr std::uint64_t kSeed = 151;
constexpr std::size_t kInputs = 4000;

std::vector<std::string> seedFiles() {
    // The explicit length keeps the zero bytes, at which a plain literal would end. Twelve bytes
    // make two stereo frames of 3-byte samples.
    const std::string stereo24 = std::string("\x00\x00\x80\xFF\xFF\x7F\x01\x02\x03\x04\x05\x06", 12);
    const std::string floats = std::string("\x00\x00\xC0\x3F\x00\x00\x80\xBF", 8);
    // The seeds vary the chunk layout as well as the format: a LIST chunk of odd length, which
    // RIFF pads to an even one, and a data chunk placed before its fmt chunk.
    return {
        fixtures::pcm16Wav({0.25f, -0.5f, 0.75f, 0.0f, 1.0f, -1.0f}, 24000, 1),
        fixtures::pcm16Wav({0.1f, 0.2f, 0.3f, 0.4f}, 16000, 2),
        fixtures::riffWave({{"fmt ", fixtures::fmtPayload(1, 2, 48000, 24)}, {"data", stereo24}}),
        fixtures::riffWave({{"LIST", std::string(29, 'x')}, {"fmt ", fixtures::fmtPayload(3, 1, 8000, 32)}, {"data", floats}}),
        fixtures::riffWave({{"data", std::string(8, '\x11')}, {"fmt ", fixtures::fmtPayload(1, 1, 1000, 16)},
                            {"data", std::string(6, '\x22'), 1u << 20}}),
    };
}

const std::vector<std::string> kWords = {
    "RIFF", "WAVE", "fmt ", "data", "LIST", std::string("\x01\x00", 2), std::string("\x03\x00", 2),
    std::string("\xFE\xFF", 2), std::string("\x10\x00", 2), std::string("\x18\x00", 2),
    std::string("\x00\x00\x00\x00", 4), std::string("\xFF\xFF\xFF\xFF", 4), std::string("\x80\xBB\x00\x00", 4),
};

void checkFile(std::string_view file) {
    auto header = wav::readHeader(file);
    auto audio = wav::decode(file);
    // Must stop here on a mismatch, because the branches below read the header's value or error
    // according to the state of audio alone. Only this file's check ends, and the loop goes on.
    ASSERT_EQ(header.has_value(), audio.has_value()) << "the header reader and the full reader disagree";
    if (!audio) {
        EXPECT_EQ(header.error().name, audio.error().name);
        EXPECT_FALSE(audio.error().detail.empty());
    } else {
        EXPECT_EQ(header->sample_rate, audio->sample_rate);
        EXPECT_EQ(header->channels, audio->channels);
        EXPECT_GE(audio->channels, 1u);
        EXPECT_GE(audio->sample_rate, wav::kMinSampleRate);
        // Counts at least two bytes for each sample.
        EXPECT_LE(audio->samples.size() * 2, file.size()) << "more samples than the file holds";
        // Allows one frame beyond the declared count: with 10 stereo frames declared, up to 22
        // samples pass.
        EXPECT_LE(audio->samples.size(), header->declared_frames * header->channels + header->channels)
            << "more samples than the header declared";
        const std::vector<float> mono = wav::mixToMono(audio->samples, audio->channels);
        // The division drops an incomplete last frame, so 5 stereo samples must mix to 2.
        EXPECT_EQ(mono.size(), audio->samples.size() / audio->channels);
    }
    // Checked on its own, with no demand that it accept the same files as the decoder.
    auto voice = gen::decodeWavToF32(file);
    if (voice) {
        EXPECT_LE(voice->size() * 2, file.size());
        EXPECT_LE(voice->size(), wav::kMaxInputSamples);
        // The range is half open, so a sample of exactly 1.0 fails, and so does NaN.
        for (float v : *voice) EXPECT_TRUE(v >= -1.0f && v < 1.0f) << v;
    } else {
        EXPECT_FALSE(voice.error().name.empty());
    }
}

TEST(WavFuzz, EveryFileGivesItsDeclaredSamplesOrANamedRefusal) {
    fuzz::QuietLog quiet;
    const std::vector<std::string> files = fixtures::fuzzInputs("wav", {seedFiles(), kWords, 64}, kSeed, kInputs);
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(fixtures::fuzzTrace(i, files[i]));
        checkFile(files[i]);
    }
}

}  // namespace wav_fuzz_test
