#pragma once
// The samples of an "input_audio" chat part, as the audio encoder takes
// them: mono 32-bit floats at vision::kAudioSampleRate. Without a "format"
// the payload already is such samples (raw little-endian float32); with
// "wav" it is a WAV file, decoded, mixed to mono and resampled. What cannot
// be read is refused with the message a client gets in its 400.
//
//   auto clip = api::decodeInputAudio(data, format, budget);  // format: null when the part has none
//   if (!clip) return refuse(clip.error().detail, "bad input_audio");
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "chat/message.h"
#include "media/wav.h"

namespace api {

// Samples all clips of one request may hold together: the cap of every
// audio input (64 MiB of floats, about 17 minutes at 16 kHz).
inline constexpr std::uint64_t kMaxRequestAudioSamples = wav::kMaxInputSamples;

// `data` is base64, optionally behind a data-URL prefix up to ";base64,";
// the clip may hold at most `maxSamples` samples once decoded. Errors
// (BadInputAudio, the detail being the client's message): invalid base64,
// an empty clip, raw bytes that are no whole number of floats, a format
// other than "wav", a WAV file that does not decode, a clip over
// `maxSamples` (a WAV file is weighed on the frames its header declares,
// before it is decoded).
base::Result<chat::AudioData> decodeInputAudio(std::string_view data, const std::string* format,
                                               std::uint64_t maxSamples);

}  // namespace api
