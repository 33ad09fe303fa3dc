/*
 * Reads WAV bytes into float samples, reshapes them and writes 16-bit files. Both readers share
 * checkHeader and walkChunks, but decode and readHeader go through readable and use the last data
 * chunk, while decodeWavToF32 applies its own checks and uses the first. The reshaping functions
 * work on interleaved frames and keep no state. The encoders build the header first and then
 * append each sample through pcm16Sample.
 */
#include "media/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace wav {
namespace {

constexpr std::size_t kMinFileBytes = 44;
constexpr std::uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;

// The caller makes sure that two bytes exist at this offset. Each char goes through an unsigned
// type first, since a signed 0x80 would otherwise spread its sign over the high byte.
std::uint16_t u16At(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8);
}

std::uint32_t u32At(std::string_view b, std::size_t at) {
    return std::uint32_t{u16At(b, at)} | std::uint32_t{u16At(b, at + 2)} << 16;
}

struct Format {
    std::uint16_t tag = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
};

// The fmt fields of a payload of at least 16 bytes; the extensible tag gives
// way to the first two bytes of its sub-format when they are there.
Format formatOf(std::string_view payload) {
    Format f{u16At(payload, 0), u16At(payload, 2), u16At(payload, 14), u32At(payload, 4)};
    if (f.tag == kExtensible && payload.size() >= 26) f.tag = u16At(payload, 24);
    return f;
}

// A data chunk: what the file holds of it, and the size its head declares.
struct DataChunk {
    std::string_view payload;
    std::uint64_t declared = 0;
};

struct Chunks {
    std::optional<Format> format;                // the last usable fmt chunk
    std::optional<DataChunk> firstData, data;    // the first and the last data chunk
};

// Every chunk after the RIFF header whose 8-byte head fits in the file; a
// payload runs for its declared size, cut at the end of the file, then a pad
// byte when the size is odd.
Chunks walkChunks(std::string_view file) {
    Chunks out;
    // Chunks start after "RIFF", the 4-byte size and "WAVE". The offset is 64-bit so that adding a
    // declared size near 4 GiB does not wrap and send the walk backwards.
    std::uint64_t at = 12;
    while (at + 8 <= file.size()) {
        const std::string_view id = file.substr(at, 4);
        const std::uint64_t declared = u32At(file, at + 4);
        const std::uint64_t start = at + 8;
        // The loop condition guarantees that start is within the file, so the subtraction cannot
        // wrap.
        const std::string_view payload = file.substr(start, std::min<std::uint64_t>(declared, file.size() - start));
        // A fmt chunk under 16 bytes is passed over and leaves an earlier usable one in place.
        if (id == "fmt " && payload.size() >= 16) out.format = formatOf(payload);
        if (id == "data") {
            if (!out.firstData) out.firstData = DataChunk{payload, declared};
            out.data = DataChunk{payload, declared};
        }
        // The step uses the declared size, not the cut one, so a chunk running past the end also
        // ends the walk. A 5-byte chunk at 12 has its payload at 20 and the next head at 26.
        at = start + declared + (declared & 1);
    }
    return out;
}

base::Result<void> checkHeader(std::string_view bytes) {
    // The length comes first: the fixed offsets read below and in walkChunks rely on it.
    if (bytes.size() < kMinFileBytes) return base::fail("BadWav", "shorter than a WAV header");
    if (bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return base::fail("BadWav", "no RIFF/WAVE header");
    return {};
}

bool isPcm16(const Format& f) { return f.tag == kPcm && f.bits == 16; }

// The bytes of one sample of an encoding decode reads; 0 for the others.
std::uint32_t sampleBytes(const Format& f) {
    if (f.tag == kPcm && (f.bits == 16 || f.bits == 24)) return f.bits / 8;
    if (f.tag == kFloat && f.bits == 32) return 4;
    return 0;
}

// The channels and rate a reader needs: at least one channel, at least kMinSampleRate.
std::optional<std::string> layoutProblem(const Format& f) {
    if (f.channels == 0) return "zero channels";
    if (f.rate < kMinSampleRate)
        return std::to_string(f.rate) + " Hz is below " + std::to_string(kMinSampleRate) + " Hz";
    return std::nullopt;
}

// Dividing by 32768 maps -32768 to exactly -1, while 32767 stays just under 1.
std::vector<float> pcm16Samples(std::string_view data) {
    std::vector<float> out(data.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(static_cast<std::int16_t>(u16At(data, 2 * i))) / 32768.0f;
    return out;
}

std::string encodingName(const Format& f) {
    const std::string bits = std::to_string(f.bits) + "-bit";
    if (f.tag == kPcm) return bits + " PCM";
    if (f.tag == kFloat) return bits + " float";
    return "format tag " + std::to_string(f.tag) + " (" + bits + ")";
}

// The format and the last data chunk of a file decode reads.
struct Readable {
    Format format;
    DataChunk data;
};

base::Result<Readable> readable(std::string_view bytes) {
    if (auto header = checkHeader(bytes); !header) return std::unexpected(header.error());
    const Chunks chunks = walkChunks(bytes);
    if (!chunks.data) return base::fail("NoDataChunk", "no data chunk");
    if (!chunks.format) return base::fail("UnsupportedWavFormat", "no fmt chunk");
    const Format& f = *chunks.format;
    // The layout is checked before any caller sees the format, so readHeader can divide by the
    // channel count.
    if (auto problem = layoutProblem(f)) return base::fail("UnsupportedWavFormat", *problem);
    if (sampleBytes(f) == 0)
        return base::fail("UnsupportedWavFormat", encodingName(f) + " is not read, only 16/24-bit PCM and 32-bit float");
    return Readable{f, *chunks.data};
}

}  // namespace

base::Result<Header> readHeader(std::string_view bytes) {
    auto file = readable(bytes);
    if (!file) return std::unexpected(file.error());
    const Format& f = file->format;
    // Frames come from the declared size, so a reader can judge a file by its claim. 96000 bytes
    // of 16-bit stereo give 96000 / 2 / 2 = 24000 frames.
    return Header{f.rate, f.channels, file->data.declared / sampleBytes(f) / f.channels};
}

base::Result<Audio> decode(std::string_view bytes) {
    auto file = readable(bytes);
    if (!file) return std::unexpected(file.error());
    const Format& f = file->format;
    const std::string_view data = file->data.payload;
    Audio out{{}, f.rate, f.channels};
    if (isPcm16(f)) {
        out.samples = pcm16Samples(data);
    } else if (f.tag == kPcm) {
        out.samples.resize(data.size() / 3);
        for (std::size_t i = 0; i < out.samples.size(); ++i) {
            const std::uint32_t raw = u16At(data, 3 * i) | std::uint32_t{static_cast<std::uint8_t>(data[3 * i + 2])} << 16;
            // Moving the 24 bits to the top puts their sign bit in place, and the arithmetic shift
            // back copies it down. Bytes FF FF FF become 0xFFFFFF00, which is -256, and then -1.
            const std::int32_t value = static_cast<std::int32_t>(raw << 8) >> 8;  // sign from the third byte
            out.samples[i] = static_cast<float>(value) / 8388608.0f;
        }
    } else {
        out.samples.resize(data.size() / 4);
        // The payload may start at any address, so the floats are copied rather than read through
        // a cast pointer. The guard avoids passing the null pointer an empty vector may have.
        if (!out.samples.empty()) std::memcpy(out.samples.data(), data.data(), out.samples.size() * 4);
    }
    return out;
}

std::vector<float> toStereoInterleaved(std::span<const float> interleaved, std::uint16_t channels) {
    const std::size_t frames = interleaved.size() / channels;
    // Mono has no channel 1, so the right side reads channel 0 again.
    const std::size_t right = channels >= 2 ? 1 : 0;
    std::vector<float> out(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        out[2 * i] = interleaved[i * channels];
        out[2 * i + 1] = interleaved[i * channels + right];
    }
    return out;
}

std::vector<float> mixToMono(std::span<const float> interleaved, std::uint16_t channels) {
    // Integer division drops samples that fill no whole frame: 7 stereo samples make 3 frames.
    const std::size_t frames = interleaved.size() / channels;
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
        out[i] = sum / static_cast<float>(channels);
    }
    return out;
}

std::uint64_t resampledFrames(std::uint64_t frames, std::uint32_t from, std::uint32_t to) {
    if (frames == 0) return 0;
    if (from == to) return frames;
    // 44100 frames from 44100 to 16000 Hz give 16000. One frame from 48000 to 16000 Hz gives 0.33,
    // floored to 0, and the minimum below raises it to 1.
    const double out = std::floor(static_cast<double>(frames) * to / from);
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(out));
}

std::vector<float> resampleLinear(std::span<const float> interleaved, std::uint16_t channels, std::uint32_t from,
                                  std::uint32_t to) {
    if (from == to) return {interleaved.begin(), interleaved.end()};
    const std::size_t frames = interleaved.size() / channels;
    const std::uint64_t count = resampledFrames(frames, from, to);
    const double step = static_cast<double>(from) / to;
    std::vector<float> out(count * channels);
    for (std::uint64_t j = 0; j < count; ++j) {
        const double p = step * static_cast<double>(j);
        // With no frames the count is 0 and the loop never runs, so frames - 1 does not wrap here.
        // From 48000 to 32000 Hz the step is 1.5: output 1 reads position 1.5, halfway between
        // frames 1 and 2.
        const std::size_t i0 = std::min(static_cast<std::size_t>(p), frames - 1);
        const std::size_t i1 = std::min(i0 + 1, frames - 1);
        const auto t = static_cast<float>(p - std::floor(p));
        for (std::size_t c = 0; c < channels; ++c)
            out[j * channels + c] = (1.0f - t) * interleaved[i0 * channels + c] + t * interleaved[i1 * channels + c];
    }
    return out;
}

namespace {

void putU16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void putU32(std::string& out, std::uint32_t v) {
    putU16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    putU16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

std::string pcm16Header(std::uint16_t channels, std::uint32_t sampleRate, std::uint32_t dataBytes) {
    const std::uint16_t blockAlign = static_cast<std::uint16_t>(2 * channels);
    std::string out;
    out += "RIFF";
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the fmt chunk and 8 of the
    // data head make 36, plus the samples.
    putU32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    putU32(out, 16);
    putU16(out, 1);
    putU16(out, channels);
    putU32(out, sampleRate);
    // Bytes per second: 24000 Hz mono has 2-byte frames and gives 48000.
    putU32(out, sampleRate * blockAlign);
    putU16(out, blockAlign);
    putU16(out, 16);
    out += "data";
    putU32(out, dataBytes);
    return out;
}

std::int16_t pcm16Sample(float sample) {
    // NaN needs its own case because clamp lets it through and lround has no defined result for
    // it. The scale is symmetric, so -1 gives -32767 and -32768 is never written; 0.5 gives
    // 16383.5, rounded to 16384.
    const float clamped = std::isnan(sample) ? 1.0f : std::clamp(sample, -1.0f, 1.0f);
    return static_cast<std::int16_t>(std::lround(clamped * 32767.0f));
}

std::string encodePcm16(std::span<const float> interleaved, std::uint16_t channels, std::uint32_t sampleRate) {
    const auto dataBytes = static_cast<std::uint32_t>(interleaved.size() * 2);
    std::string out = pcm16Header(channels, sampleRate, dataBytes);
    out.reserve(44 + dataBytes);
    for (float sample : interleaved) putU16(out, static_cast<std::uint16_t>(pcm16Sample(sample)));
    return out;
}

std::string encodePcm16Mono(std::span<const float> samples, std::uint32_t sampleRate) {
    return encodePcm16(samples, 1, sampleRate);
}

}  // namespace wav

namespace gen {

base::Result<std::vector<float>> decodeWavToF32(std::string_view bytes) {
    if (auto header = wav::checkHeader(bytes); !header) return std::unexpected(header.error());
    const wav::Chunks chunks = wav::walkChunks(bytes);
    if (!chunks.firstData) return base::fail("NoDataChunk", "no data chunk");
    if (chunks.format && !wav::isPcm16(*chunks.format))
        return base::fail("UnsupportedWavFormat", wav::encodingName(*chunks.format) + " is not 16-bit PCM");
    if (chunks.format)
        if (auto problem = wav::layoutProblem(*chunks.format)) return base::fail("BadWavHeader", *problem);
    // This counts samples over all channels, and from the declared size: 33554432 bytes are
    // exactly the limit and pass, two more are refused even if the file holds fewer.
    const std::uint64_t declared = chunks.firstData->declared / 2;
    if (declared > wav::kMaxInputSamples) return base::fail("AudioTooLong", std::to_string(declared));
    return wav::pcm16Samples(chunks.firstData->payload);
}

}  // namespace gen
