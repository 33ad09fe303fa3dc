#pragma once
// WAV files read into float samples: 16- and 24-bit PCM, 32-bit float, and
// the extensible header naming either; then the reshapings a clip input
// needs: its channels mixed into one, and a change of sample rate by linear
// interpolation. Every size in the file is checked against the file: nothing
// is read past its end.
//
//   auto clip = wav::decode(bytes);  // BadWav, NoDataChunk, UnsupportedWavFormat
//   std::vector<float> mono = wav::mixToMono(clip->samples, clip->channels);
//   std::vector<float> at16k = wav::resampleLinear(mono, 1, clip->sample_rate, 16000);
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

// The samples of a RIFF/WAVE file. Chunks may come in any order (a later
// "fmt " or "data" chunk replaces an earlier one); a data chunk declaring
// more bytes than the file holds is read to the end of the file, and
// trailing bytes that fill no whole sample are ignored. Samples are not
// clamped. Errors: BadWav (under 44 bytes, or no RIFF/WAVE header),
// NoDataChunk, UnsupportedWavFormat (no usable fmt chunk, zero channels or
// rate, or an encoding other than 16/24-bit PCM and 32-bit float); the
// detail says which.
base::Result<Audio> decode(std::string_view bytes);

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

// A mono 16-bit PCM WAV file (44-byte header, then the samples): each sample
// clamped to [-1, 1] (NaN as 1), times 32767, rounded half away from zero.
std::string encodePcm16Mono(std::span<const float> samples, std::uint32_t sampleRate);

// The first data chunk read as signed 16-bit samples / 32768, whatever the
// fmt chunk says (channels stay interleaved; an odd last byte is ignored).
// Errors: BadWav (under 44 bytes, or no RIFF/WAVE header), NoDataChunk.
base::Result<std::vector<float>> decodeWavToF32(std::string_view bytes);

}  // namespace wav
