// The WAV reader against files sox writes (16- and 24-bit PCM, 32-bit float,
// plain and extensible headers, several channels, odd sample counts), hand-built
// chunk layouts and hostile headers, then the reductions to stereo and mono,
// linear resampling, the writer and the reference-voice reader.
#include "media/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>

#include "fixtures/child_process.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wav_file.h"

namespace wav_test {

// Checks the WAV code mostly against sox as a second opinion. For the decoder, seeded integers are
// packed to raw bytes, turned into a WAV by sox, then read both by wav::decode and by sox, and the
// floats must be equal. Headers sox would not write are built chunk by chunk with
// fixtures::riffWave, where an optional third value declares a size different from the real one.
// gen::decodeWavToF32, the reference-voice reader, is stricter about formats and picks its data
// chunk differently, so it is tested separately.
const std::string kSox = "/usr/bin/sox";

// Stream-buffer iterators copy the bytes as they are, whitespace included. A file that cannot be
// opened gives an empty string.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Seeded signed integers of `bits` bits, the extremes first.
std::vector<std::int32_t> seededInts(std::size_t n, int bits) {
    // Half the range: 32768 for 16 bits, so values run from -32768 to 32767.
    const std::int64_t top = std::int64_t{1} << (bits - 1);
    std::vector<std::int32_t> out{static_cast<std::int32_t>(-top), static_cast<std::int32_t>(top - 1), 0, -1};
    // A fixed start value makes the samples the same on each run.
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    while (out.size() < n) {
        // Unsigned multiplication wraps by definition, so the overflow is intended.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The shift leaves the upper 31 bits, which is never negative as a signed 64-bit value, so
        // the remainder lies in 0 to 2 * top - 1. With 16 bits, a remainder of 0 gives -32768 and
        // 65535 gives 32767.
        out.push_back(static_cast<std::int32_t>(static_cast<std::int64_t>(s >> 33) % (2 * top) - top));
    }
    // Cuts the four leading values down when fewer than four are asked for.
    out.resize(n);
    return out;
}

// Little-endian samples of `bytes` bytes each.
std::string packed(const std::vector<std::int32_t>& values, int bytes) {
    std::string out;
    // The value is made unsigned before shifting, so negative numbers are split by their bit
    // pattern: -2 in three bytes is FE FF FF.
    for (std::int32_t v : values)
        for (int b = 0; b < bytes; ++b) out += static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * b) & 0xFF);
    return out;
}

// What sox makes of raw samples: the WAV file's bytes.
std::string soxWav(const fixtures::TempDir& dir, const std::string& raw, const std::vector<std::string>& in,
                   const std::vector<std::string>& out) {
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before sox opens it.
    std::ofstream(dir.path() / "in.raw", std::ios::binary) << raw;
    // -D turns dithering off, which could otherwise change the samples; -L says the raw input is
    // little-endian.
    std::vector<std::string> args{"-D", "-t", "raw", "-L"};
    // sox applies format options to the file name that follows them, so each group must stand
    // directly before its file.
    args.insert(args.end(), in.begin(), in.end());
    args.push_back((dir.path() / "in.raw").string());
    args.insert(args.end(), out.begin(), out.end());
    args.push_back((dir.path() / "out.wav").string());
    const auto ran = fixtures::runProcess(kSox, args, {});
    EXPECT_EQ(ran.status, 0) << ran.err;
    // out.wav stays in the folder afterwards, where soxFloats can read it. The names are fixed, so
    // a second call with the same folder overwrites both files.
    return readAll(dir.path() / "out.wav");
}

// Both bytes are made unsigned before they are joined, and the caller has to make sure that at + 1
// is inside the string.
std::uint16_t u16At(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8);
}

// What sox reads in a file: its samples as 32-bit floats, channels interleaved.
std::vector<float> soxFloats(const std::filesystem::path& file) {
    // The "-" sends the raw floats to standard output, which runProcess collects.
    const auto ran = fixtures::runProcess(kSox, {file.string(), "-t", "f32", "-"}, {});
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::vector<float> out(ran.out.size() / 4);
    // Copied rather than read through a cast pointer, which would break alignment and aliasing
    // rules.
    std::memcpy(out.data(), ran.out.data(), out.size() * 4);
    return out;
}

TEST(Wav, DecodesWhatSoxWrites) {
    if (!std::filesystem::exists(kSox)) GTEST_SKIP() << "sox missing: run scripts/setup.sh";
    // The sample counts cover all channels together: 666 stereo samples are 333 frames, and 600 in
    // six channels are 100. In the 24-bit mono case, 777 samples take 2331 bytes, an odd length.
    struct Case {
        const char* name;
        const char* encoding;  // of the samples given to sox (and of the file)
        int bits;
        std::uint16_t channels;
        std::uint32_t rate;
        std::size_t samples;  // odd counts leave a padded data chunk
        const char* type;     // "wavpcm": a plain header; "wav": sox's choice
        std::uint16_t tag;    // the header's format tag
    } cases[] = {
        {"16-bit mono", "signed", 16, 1, 16000, 1001, "wavpcm", 1},
        {"16-bit stereo", "signed", 16, 2, 44100, 666, "wav", 1},
        {"24-bit mono, extensible", "signed", 24, 1, 22050, 777, "wav", 0xFFFE},
        {"24-bit stereo, plain", "signed", 24, 2, 48000, 334, "wavpcm", 1},
        {"16-bit 6 channels, extensible", "signed", 16, 6, 8000, 600, "wav", 0xFFFE},
        // sox writes an 18-byte fmt chunk and a fact chunk before the data.
        {"32-bit float mono", "floating-point", 32, 1, 16000, 501, "wav", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        const bool floating = std::string_view(c.encoding) == "floating-point";
        // A float holds 24-bit integers exactly, so the float case starts from those and loses
        // nothing in conversion.
        const std::vector<std::int32_t> ints = seededInts(c.samples, floating ? 24 : c.bits);
        // In the float case this merely sizes the buffer at four bytes per sample; the loop below
        // overwrites its contents.
        std::string raw = packed(ints, c.bits / 8);
        if (floating)
            for (std::size_t i = 0; i < ints.size(); ++i) {
                // Dividing by 2^23 is exact and maps the range onto -1.0 up to 8388607/8388608.
                const float value = static_cast<float>(ints[i]) / 8388608.0f;
                std::memcpy(raw.data() + 4 * i, &value, 4);
            }
        const std::string file = soxWav(dir, raw,
                                        {"-e", c.encoding, "-b", std::to_string(c.bits), "-c",
                                         std::to_string(c.channels), "-r", std::to_string(c.rate)},
                                        {"-t", c.type});
        // The format tag sits in bytes 20 and 21, after the 12-byte file header and the 8-byte
        // head of the fmt chunk.
        ASSERT_GT(file.size(), 22u);
        // Confirms that sox wrote the kind of header this case is meant to cover.
        ASSERT_EQ(u16At(file, 20), c.tag);
        auto audio = wav::decode(file);
        ASSERT_TRUE(audio) << audio.error().name << ": " << audio.error().detail;
        EXPECT_EQ(audio->sample_rate, c.rate);
        EXPECT_EQ(audio->channels, c.channels);
        // sox decodes its own file here, so the expected values do not come from the code under
        // test.
        const std::vector<float> reference = soxFloats(dir.path() / "out.wav");
        ASSERT_EQ(audio->samples.size(), ints.size());
        ASSERT_EQ(reference.size(), ints.size());
        // Compared for exact equality. ASSERT stops at the first wrong sample instead of reporting
        // hundreds.
        for (std::size_t i = 0; i < ints.size(); ++i) ASSERT_EQ(audio->samples[i], reference[i]) << "sample " << i;
        // The reference-voice reader sees the same samples in a 16-bit file and refuses the others.
        auto voice = gen::decodeWavToF32(file);
        // The six-channel extensible file is accepted too, and its samples stay interleaved: this
        // reader does not mix channels down.
        if (c.tag != 3 && c.bits == 16) {
            ASSERT_TRUE(voice) << voice.error().detail;
            EXPECT_EQ(*voice, audio->samples);
        } else {
            ASSERT_FALSE(voice);
            EXPECT_EQ(voice.error().name, "UnsupportedWavFormat");
        }
    }
}

TEST(Wav, RefusesWhatItCannotRead) {
    const std::string fmt16 = fixtures::fmtPayload(1, 1, 16000, 16);
    const std::string data(64, '\x01');
    // The sound file from which the broken ones are derived; it is decoded at the end of the test
    // to show that the parts themselves are acceptable.
    const std::string good = fixtures::riffWave({{"fmt ", fmt16}, {"data", data}});
    std::string rifx = good;
    // Turns "RIFF" into "RIFX".
    rifx[3] = 'X';
    std::string wave = good;
    // Byte 8 begins "WAVE", so a change of letter case alone is enough to be refused.
    wave[8] = 'w';
    struct Case {
        const char* name;
        std::string file;
        const char* error;
    } cases[] = {
        {"43 bytes", good.substr(0, 43), "BadWav"},
        {"not RIFF", rifx, "BadWav"},
        {"not WAVE", wave, "BadWav"},
        {"no data chunk", fixtures::riffWave({{"fmt ", fmt16}, {"LIST", std::string(40, 'x')}}), "NoDataChunk"},
        // A chunk whose size runs past the file hides what follows it.
        {"fmt size past the file",
         fixtures::riffWave({{"fmt ", fmt16, 0xFFFFFFF0u}, {"data", data}}), "NoDataChunk"},
        // The fmt chunk's head declares 16 bytes; the file ends after 6 of them.
        {"fmt cut by the end of the file",
         fixtures::riffWave({{"data", data}, {"fmt ", fmt16.substr(0, 6), 16}}), "UnsupportedWavFormat"},
        {"no fmt chunk", fixtures::riffWave({{"data", data}}), "UnsupportedWavFormat"},
        {"zero channels", fixtures::riffWave({{"fmt ", fixtures::fmtPayload(1, 0, 16000, 16)}, {"data", data}}),
         "UnsupportedWavFormat"},
        {"zero rate", fixtures::riffWave({{"fmt ", fixtures::fmtPayload(1, 1, 0, 16)}, {"data", data}}),
         "UnsupportedWavFormat"},
        // A few kilobytes at 1 Hz would resample into gigabytes.
        {"999 Hz", fixtures::riffWave({{"fmt ", fixtures::fmtPayload(1, 1, 999, 16)}, {"data", data}}),
         "UnsupportedWavFormat"},
        {"8-bit PCM", fixtures::riffWave({{"fmt ", fixtures::fmtPayload(1, 1, 8000, 8)}, {"data", data}}),
         "UnsupportedWavFormat"},
        {"64-bit float", fixtures::riffWave({{"fmt ", fixtures::fmtPayload(3, 1, 8000, 64)}, {"data", data}}),
         "UnsupportedWavFormat"},
        {"A-law", fixtures::riffWave({{"fmt ", fixtures::fmtPayload(6, 1, 8000, 8)}, {"data", data}}),
         "UnsupportedWavFormat"},
    };
    // Besides the error name, a detail text has to be present, but its wording is left open.
    for (const Case& c : cases) {
        auto audio = wav::decode(c.file);
        ASSERT_FALSE(audio) << c.name;
        EXPECT_EQ(audio.error().name, c.error) << c.name << ": " << audio.error().detail;
        EXPECT_FALSE(audio.error().detail.empty()) << c.name;
    }
    EXPECT_TRUE(wav::decode(good));
    // With the 999 Hz refusal above, this puts the lowest accepted rate at exactly 1000 Hz.
    EXPECT_TRUE(wav::decode(fixtures::riffWave({{"fmt ", fixtures::fmtPayload(1, 1, 1000, 16)}, {"data", data}})));
}

// Builds a 40-byte extensible fmt payload: the basic 16 bytes with tag 0xFFFE, a 2-byte extension
// size and the 22 bytes it announces. The real format is in sub_format, stored low byte first, for
// example 1 for PCM or 3 for float.
std::string extensibleFmt(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint16_t sub_format) {
    std::string out = fixtures::fmtPayload(0xFFFE, channels, rate, bits);
    // The length is given explicitly because the literal contains a zero byte, where construction
    // from a plain C string would stop.
    out += std::string("\x16\x00", 2);  // 22 bytes of extension
    out += std::string(6, '\0');        // valid bits and channel mask
    out += static_cast<char>(sub_format & 0xFF);
    out += static_cast<char>(sub_format >> 8);
    out += std::string(14, '\0');  // the rest of the sub-format identifier
    return out;
}

TEST(Wav, ChunkLayouts) {
    const std::string fmt16 = fixtures::fmtPayload(1, 1, 16000, 16);
    // Header, a 16-byte fmt chunk and an empty data chunk: 44 bytes, no samples.
    const std::string empty = fixtures::riffWave({{"fmt ", fmt16}, {"data", ""}});
    // 44 bytes is the smallest size accepted, as the 43-byte case above is refused. A file without
    // samples is a success, not an error.
    ASSERT_EQ(empty.size(), 44u);
    auto none = wav::decode(empty);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->samples.empty());
    EXPECT_EQ(none->sample_rate, 16000u);

    // Little-endian 0x4000 is 16384, and 16384 / 32768 = 0.5; 0xC000 is -16384. Both are exact as
    // floats, so the results can be compared with ==.
    const std::string two = std::string("\x00\x40\x00\xC0", 4);  // 0.5, -0.5
    // Chunks may come in any order, and the last data chunk counts. After an odd-sized chunk the
    // pad byte has to be skipped, or the next chunk's name would be read one byte off. Five bytes
    // of 16-bit data give two samples, and a declared size beyond the file is limited to what is
    // there. In 24 bits, 00 00 80 is -8388608, thus -1.0.
    struct Case {
        const char* name;
        std::string file;
        std::vector<float> samples;
    } cases[] = {
        {"data before fmt", fixtures::riffWave({{"data", two}, {"LIST", std::string(40, 'x')}, {"fmt ", fmt16}}),
         {0.5f, -0.5f}},
        {"odd LIST chunk and its pad byte", fixtures::riffWave({{"fmt ", fmt16}, {"LIST", std::string(29, 'x')}, {"data", two}}),
         {0.5f, -0.5f}},
        {"a later data chunk replaces an earlier one",
         fixtures::riffWave({{"fmt ", fmt16}, {"data", std::string(40, '\0')}, {"data", two}}), {0.5f, -0.5f}},
        {"a trailing half sample", fixtures::riffWave({{"fmt ", fmt16}, {"data", two + std::string(1, '\x7F')}, {"LIST", std::string(30, 'x')}}),
         {0.5f, -0.5f}},
        {"data declared past the end of the file",
         fixtures::riffWave({{"fmt ", fmt16}, {"LIST", std::string(30, 'x')}, {"data", two, 1u << 20}}), {0.5f, -0.5f}},
        {"extensible 24-bit PCM",
         fixtures::riffWave({{"fmt ", extensibleFmt(1, 16000, 24, 1)}, {"data", std::string("\x00\x00\x80\xFF\xFF\x7F", 6)}}),
         {-1.0f, 8388607.0f / 8388608.0f}},
        {"extensible float",
         fixtures::riffWave({{"fmt ", extensibleFmt(1, 16000, 32, 3)}, {"data", std::string("\x00\x00\xC0\x3F", 4)}}),
         {1.5f}},  // as stored, not clamped
    };
    for (const Case& c : cases) {
        auto audio = wav::decode(c.file);
        ASSERT_TRUE(audio) << c.name << ": " << audio.error().detail;
        EXPECT_EQ(audio->samples, c.samples) << c.name;
    }
    // The outer tag is the same as in the accepted extensible files, so the refusal must come from
    // the sub-format, 6, and the 8-bit width.
    auto alaw = wav::decode(fixtures::riffWave({{"fmt ", extensibleFmt(1, 8000, 8, 6)}, {"data", std::string(40, 'x')}}));
    ASSERT_FALSE(alaw);
    EXPECT_EQ(alaw.error().name, "UnsupportedWavFormat");
}

// Channels beyond the first two are dropped, not mixed in.
TEST(Wav, ReducingToStereo) {
    // 3 channels, 6 samples: two frames of channels 0 and 1.
    EXPECT_EQ(wav::toStereoInterleaved(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 3),
              (std::vector<float>{0.1f, 0.2f, 0.4f, 0.5f}));
    // A mono sample is copied to both sides.
    EXPECT_EQ(wav::toStereoInterleaved(std::vector<float>{0.25f}, 1), (std::vector<float>{0.25f, 0.25f}));
    // Three samples in two channels make one whole frame; the leftover 7.0 is dropped. One sample
    // alone, as in the next check, makes no frame at all.
    EXPECT_EQ(wav::toStereoInterleaved(std::vector<float>{0.25f, -0.5f, 7.0f}, 2), (std::vector<float>{0.25f, -0.5f}));
    EXPECT_TRUE(wav::toStereoInterleaved(std::vector<float>{1.0f}, 2).empty());
}

// Averages the channels of a whole frame: -1.0, 0.5 and 0.5 give 0. The first expected value is
// written as a float expression rather than 0.6f, because the sum is rounded on the way.
TEST(Wav, MixingToMono) {
    // 3 channels, 7 samples: two whole frames, the last sample left over.
    EXPECT_EQ(wav::mixToMono(std::vector<float>{0.3f, 0.6f, 0.9f, -1.0f, 0.5f, 0.5f, 7.0f}, 3),
              (std::vector<float>{(0.3f + 0.6f + 0.9f) / 3.0f, 0.0f}));
    // A single channel comes back unchanged.
    EXPECT_EQ(wav::mixToMono(std::vector<float>{0.25f, -0.5f}, 1), (std::vector<float>{0.25f, -0.5f}));
    EXPECT_TRUE(wav::mixToMono(std::vector<float>{1.0f}, 2).empty());
}

// Output frame j is read at source position j * from / to. At 1.5 the left channel lies between 2
// and 4 and gives 3, the right between 20 and 40 and gives 30, so channels are interpolated
// separately.
TEST(Wav, LinearResampling) {
    // 48 kHz to 32 kHz: 3 stereo frames become 2, read at positions 0 and 1.5.
    EXPECT_EQ(wav::resampleLinear(std::vector<float>{0, 10, 2, 20, 4, 40}, 2, 48000, 32000),
              (std::vector<float>{0, 10, 3, 30}));
    // The second output frame falls at position 0.5, with no source frame after it, so the last
    // frame is repeated.
    EXPECT_EQ(wav::resampleLinear(std::vector<float>{0.5f, 0.25f}, 2, 8000, 16000),
              (std::vector<float>{0.5f, 0.25f, 0.5f, 0.25f}));
    EXPECT_EQ(wav::resampleLinear(std::vector<float>{0.5f}, 1, 8000, 16000), (std::vector<float>{0.5f, 0.5f}));
    // One frame at a third of the rate would be a third of a frame, yet one frame is kept. A
    // non-empty input does not vanish.
    EXPECT_EQ(wav::resampleLinear(std::vector<float>{0.5f, 0.25f}, 2, 48000, 16000), (std::vector<float>{0.5f, 0.25f}));
    // Equal rates return the input as it was.
    EXPECT_EQ(wav::resampleLinear(std::vector<float>{1, 2, 3}, 1, 22050, 22050), (std::vector<float>{1, 2, 3}));
    EXPECT_TRUE(wav::resampleLinear(std::vector<float>{}, 1, 8000, 16000).empty());
    EXPECT_EQ(wav::resampledFrames(44100, 44100, 16000), 16000u);
    EXPECT_EQ(wav::resampledFrames(8000, 8000, 16000), 16000u);
    // 1 * 16000 / 48000 is below one but counts as one frame, while no input frames give none.
    EXPECT_EQ(wav::resampledFrames(1, 48000, 16000), 1u);
    EXPECT_EQ(wav::resampledFrames(0, 48000, 16000), 0u);

    // A slow sine keeps its shape: one second at 44.1 kHz against the sine at 16 kHz.
    auto sine = [](double t) { return std::sin(2.0 * std::numbers::pi * 220.0 * t); };
    // One second of sound, so the resampled length must equal the target rate, 16000.
    std::vector<float> source(44100);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<float>(sine(i / 44100.0));
    const std::vector<float> out = wav::resampleLinear(source, 1, 44100, 16000);
    ASSERT_EQ(out.size(), 16000u);
    double worst = 0.0;
    // Both signals are computed from time in seconds, so sample j of the output is compared with
    // the true sine at j / 16000 and not with a neighbouring source sample.
    for (std::size_t j = 0; j < out.size(); ++j) worst = std::max(worst, std::abs(out[j] - sine(j / 16000.0)));
    EXPECT_LT(worst, 5e-4);  // linear interpolation of a 220 Hz sine at 44.1 kHz errs by at most ~1.2e-4
}

TEST(WavWriter, MonoPcm16ThatSoxAndTheReaderAgreeOn) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Seven samples: full scale, a half, two values out of range, a NaN and silence. The file is
    // 44 bytes of header and 7 * 2 bytes of data.
    const std::string file = wav::encodePcm16Mono(std::vector<float>{1.0f, -1.0f, 0.5f, 1.5f, -1.5f, nan, 0.0f}, 22050);
    ASSERT_EQ(file.size(), 44u + 14u);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    // The fmt chunk follows directly after the file header.
    EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
    auto decoded = wav::decode(file);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().name;
    EXPECT_EQ(decoded->channels, 1);
    EXPECT_EQ(decoded->sample_rate, 22050u);
    // Out-of-range values are clamped, so 1.5 ends up as 32767 and -1.5 as -32767. The half gives
    // 0.5 * 32767 = 16383.5, rounded to 16384.
    const std::vector<int> expected{32767, -32767, 16384, 32767, -32767, 32767, 0};  // NaN counts as 1
    ASSERT_EQ(decoded->samples.size(), expected.size());
    // The reader divides by 32768, so multiplying by the same number gets back the stored
    // integers.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(std::lround(decoded->samples[i] * 32768.0f), expected[i]) << i;

    fixtures::TempDir dir;
    fixtures::writeFile(dir / "out.wav", file);
    // soxi -r prints the sample rate and -s the number of samples, each on a line of its own.
    auto soxi = fixtures::runProcess("/usr/bin/soxi", {"-r", (dir / "out.wav").string()}, {});
    EXPECT_EQ(soxi.out, "22050\n") << soxi.err;
    soxi = fixtures::runProcess("/usr/bin/soxi", {"-s", (dir / "out.wav").string()}, {});
    EXPECT_EQ(soxi.out, "7\n") << soxi.err;
}

TEST(WavDataReader, ReadsTheFirstDataChunkAs16Bit) {
    // Two data chunks with the fmt chunk between them. This reader takes the first, whereas
    // wav::decode takes the last. Bytes 00 80 are -32768 and give -1.0, FF 7F is 32767, and the
    // fifth byte is half a sample. The three-byte LIST chunk needs its pad byte skipped.
    const std::string pcm = fixtures::riffWave({{"LIST", "odd"}, {"data", std::string("\x00\x80\xff\x7f\x01", 5)},
                                                {"fmt ", fixtures::fmtPayload(1, 2, 8000, 16)},
                                                {"data", std::string(8, '\0')}});
    auto samples = gen::decodeWavToF32(pcm);
    ASSERT_TRUE(samples.has_value()) << samples.error().name;
    EXPECT_EQ(*samples, (std::vector<float>{-1.0f, 32767.0f / 32768.0f})) << "an odd last byte is ignored";
    // wav::decode refuses a file with no fmt chunk; this reader assumes 16-bit samples instead, so
    // 00 40 gives 0.5.
    auto noFmt = gen::decodeWavToF32(
        fixtures::riffWave({{"data", std::string("\x00\x40", 2)}, {"LIST", std::string(30, 'x')}}));
    ASSERT_TRUE(noFmt.has_value()) << "without a fmt chunk the data is 16-bit";
    EXPECT_EQ(*noFmt, std::vector<float>{0.5f});
    // The extensible header is accepted because its sub-format is PCM and its samples are 16 bits
    // wide.
    auto extensible = gen::decodeWavToF32(
        fixtures::riffWave({{"fmt ", extensibleFmt(1, 8000, 16, 1)}, {"data", std::string("\x00\x40", 2)}}));
    ASSERT_TRUE(extensible.has_value());
    EXPECT_EQ(*extensible, std::vector<float>{0.5f});
    // 4000 bytes are declared and 4 are there, which makes two samples.
    auto cut = gen::decodeWavToF32(fixtures::riffWave({{"fmt ", fixtures::fmtPayload(1, 1, 8000, 16)},
                                                       {"data", std::string(4, '\0'), 4000}}));
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->size(), 2u) << "a data chunk larger than the file is read to its end";

    // A LIST chunk, then a data chunk declaring 16-bit samples it does not hold.
    auto claiming = [](std::uint64_t samples) {
        return fixtures::riffWave(
            {{"LIST", std::string(30, 'x')}, {"data", std::string(4, '\0'), static_cast<std::uint32_t>(2 * samples)}});
    };
    // Zero channels or a zero rate are reported as "BadWavHeader" here, where wav::decode answers
    // "UnsupportedWavFormat".
    struct Case {
        const char* name;
        std::string file;
        const char* error;
    } refusals[] = {
        {"short", "RIFF", "BadWav"},
        {"no data", fixtures::riffWave({{"fmt ", fixtures::fmtPayload(1, 1, 8000, 16)}, {"LIST", std::string(20, 'x')}}),
         "NoDataChunk"},
        {"float", fixtures::riffWave({{"fmt ", fixtures::fmtPayload(3, 1, 8000, 32)}, {"data", std::string(8, '\0')}}),
         "UnsupportedWavFormat"},
        {"24-bit", fixtures::riffWave({{"data", std::string(6, '\0')}, {"fmt ", fixtures::fmtPayload(1, 1, 8000, 24)}}),
         "UnsupportedWavFormat"},
        {"extensible float",
         fixtures::riffWave({{"fmt ", extensibleFmt(1, 8000, 32, 3)}, {"data", std::string(8, '\0')}}),
         "UnsupportedWavFormat"},
        // The reader's header checks, before any sample is read.
        {"zero channels", fixtures::riffWave({{"fmt ", fixtures::fmtPayload(1, 0, 8000, 16)}, {"data", std::string(8, '\0')}}),
         "BadWavHeader"},
        {"zero rate", fixtures::riffWave({{"fmt ", fixtures::fmtPayload(1, 1, 0, 16)}, {"data", std::string(8, '\0')}}),
         "BadWavHeader"},
        {"a data chunk declaring one sample past the cap",
         claiming(wav::kMaxInputSamples + 1), "AudioTooLong"},
    };
    for (const Case& c : refusals) {
        auto read = gen::decodeWavToF32(c.file);
        ASSERT_FALSE(read.has_value()) << c.name;
        EXPECT_EQ(read.error().name, c.error) << c.name;
    }
    // The detail is the declared sample count, one more than the cap of 16777216, although the
    // file holds two samples. So the refusal rests on the header's claim.
    EXPECT_EQ(gen::decodeWavToF32(claiming(wav::kMaxInputSamples + 1))
                  .error()
                  .detail,
              "16777217");
    // The cap is inclusive. The file still holds just two samples, so reading it stays cheap.
    EXPECT_TRUE(gen::decodeWavToF32(claiming(wav::kMaxInputSamples)))
        << "the cap itself is read";
}

// The header alone: the frames the data chunk declares, whether the file holds them or not, and decode's refusals.
TEST(Wav, TheHeaderDeclaresItsFramesBeforeAnySampleIsRead) {
    // Declares an hour of 24-bit stereo, 1,036,800,000 bytes, which fits the 32-bit size field,
    // while 12 bytes are present.
    const std::string sixtyMinutes = fixtures::riffWave(
        {{"fmt ", fixtures::fmtPayload(1, 2, 48000, 24)}, {"data", std::string(12, '\0'), 60u * 60 * 48000 * 2 * 3}});
    auto header = wav::readHeader(sixtyMinutes);
    ASSERT_TRUE(header) << header.error().detail;
    EXPECT_EQ(header->sample_rate, 48000u);
    EXPECT_EQ(header->channels, 2u);
    // A frame is two channels of three bytes, so the declared bytes divided by 6 give 172,800,000
    // frames. The count follows the header, not the file, and lets a caller judge the length
    // before reading samples.
    EXPECT_EQ(header->declared_frames, 60u * 60 * 48000);
    // 12 bytes at 3 bytes a sample.
    EXPECT_EQ(wav::decode(sixtyMinutes)->samples.size(), 4u) << "decode reads what the file holds";
    // Unusable channel count, unusable sample width, no fmt chunk, and a file too short for a
    // header.
    for (const std::string& file :
         {fixtures::riffWave({{"fmt ", fixtures::fmtPayload(1, 0, 8000, 16)}, {"data", "ab"}}),
          fixtures::riffWave({{"fmt ", fixtures::fmtPayload(1, 1, 8000, 8)}, {"data", "ab"}}),
          fixtures::riffWave({{"data", "ab"}}), std::string("RIFF")}) {
        auto refused = wav::readHeader(file);
        ASSERT_FALSE(refused);
        // Comparing with decode itself, not with fixed names, keeps the two functions in step:
        // name and detail must match for each of these files.
        EXPECT_EQ(refused.error().name, wav::decode(file).error().name);
        EXPECT_EQ(refused.error().detail, wav::decode(file).error().detail);
    }
}

}  // namespace wav_test
