#pragma once
// WAV files read into float samples: 16- and 24-bit PCM, 32-bit float, and
// the extensible header naming either; then the reshapings an audio input
// needs: any channel layout reduced to stereo or mixed into mono, and a
// change of sample rate by linear interpolation. Every size in the file is
// checked against the file: nothing is read past its end. Beside them the
// writer of a mono 16-bit file, and the lighter reader of reference voices.
//
//   auto clip = wav::decode(bytes);  // BadWav, NoDataChunk, UnsupportedWavFormat
//   std::vector<float> lr = wav::toStereoInterleaved(clip->samples, clip->channels);
//   std::vector<float> at32k = wav::resampleLinear(lr, 2, clip->sample_rate, 32000);
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wav {

struct Audio {
    std::vector<float> samples;  // every channel, interleaved frame by frame; nominally in [-1, 1]
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;  // at least 1
};

// The lowest sample rate read: below it a few kilobytes of samples would
// resample into gigabytes.
inline constexpr std::uint32_t kMinSampleRate = 1000;

// The most samples one audio input may hold once read, at the rate its
// reader takes it (2^24: about 17 minutes at 16 kHz, 11 at 24 kHz): a chat
// request's clips together, a reference voice. Readers weigh a file against
// it on its header, before a sample is decoded.
inline constexpr std::uint64_t kMaxInputSamples = std::uint64_t{1} << 24;

// What a WAV file's header announces: the format decode reads, and the
// frames (samples per channel) its data chunk declares, whether or not the
// file holds them all.
struct Header {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;  // at least 1
    std::uint64_t declared_frames = 0;
};

// The header of a file decode reads, with decode's checks and errors, and no
// sample read.
base::Result<Header> readHeader(std::string_view bytes);

// The samples of a RIFF/WAVE file. Chunks may come in any order (a later
// "fmt " or "data" chunk replaces an earlier one); a data chunk declaring
// more bytes than the file holds is read to the end of the file, and
// trailing bytes that fill no whole sample are ignored. Samples are not
// clamped. Errors: BadWav (under 44 bytes, or no RIFF/WAVE header),
// NoDataChunk, UnsupportedWavFormat (no usable fmt chunk, zero channels, a
// rate below kMinSampleRate, or an encoding other than 16/24-bit PCM and
// 32-bit float); the detail says which.
base::Result<Audio> decode(std::string_view bytes);

// Left and right of each whole frame: channels 0 and 1, mono twice; further
// channels are dropped (channels >= 1).
std::vector<float> toStereoInterleaved(std::span<const float> interleaved, std::uint16_t channels);

// One sample per whole frame: the mean of its channels (channels >= 1).
std::vector<float> mixToMono(std::span<const float> interleaved, std::uint16_t channels);

// The frames resampled from `from` Hz to `to` Hz: floor(frames · to / from)
// frames out (at least 1 when there is any), output frame j read at source
// position j · from / to between its two neighbours (the last frame repeats
// at the end). Equal rates copy. Rates are not 0.
std::vector<float> resampleLinear(std::span<const float> interleaved, std::uint16_t channels, std::uint32_t from,
                                  std::uint32_t to);

// How many frames resampleLinear gives for `frames` input frames.
std::uint64_t resampledFrames(std::uint64_t frames, std::uint32_t from, std::uint32_t to);

// The 44-byte header of every WAV file the server writes: RIFF/WAVE, a
// 16-byte "fmt " chunk of 16-bit PCM with the channels and rate, then the
// "data" chunk's head for dataBytes bytes of samples.
std::string pcm16Header(std::uint16_t channels, std::uint32_t sampleRate, std::uint32_t dataBytes);

// A sample as 16-bit PCM: clamped to [-1, 1] (NaN as 1), times 32767,
// rounded half away from zero.
std::int16_t pcm16Sample(float sample);

// A 16-bit PCM WAV file of interleaved samples (the header, then each
// sample by pcm16Sample, little-endian).
std::string encodePcm16(std::span<const float> interleaved, std::uint16_t channels, std::uint32_t sampleRate);

// The same with one channel.
std::string encodePcm16Mono(std::span<const float> samples, std::uint32_t sampleRate);

}  // namespace wav

namespace gen {

// The first data chunk read as signed 16-bit samples / 32768 (channels stay
// interleaved; an odd last byte is ignored); the rate is not looked at.
// Errors: BadWav (under 44 bytes, or no RIFF/WAVE header), NoDataChunk,
// UnsupportedWavFormat when a fmt chunk names anything but 16-bit PCM (a
// file without one is read as 16-bit), BadWavHeader when it names zero
// channels or a rate below wav::kMinSampleRate, and AudioTooLong when the
// data chunk declares more than wav::kMaxInputSamples samples (the detail is
// the count); all before a sample is read.
base::Result<std::vector<float>> decodeWavToF32(std::string_view bytes);

}  // namespace gen
