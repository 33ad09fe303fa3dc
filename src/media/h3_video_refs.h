#pragma once
// The reference media of a MiniMax-H3 request on a REF2VA pack: pictures
// ("ref_images", base64 PNG/JPEG), clips ("ref_videos", objects of base64
// "frames" and an optional base64 WAV "audio" soundtrack) and audio clips
// ("ref_audios", base64 WAV), read from the raw body by the scanners' rules
// (the key's first occurrence, then spaces, tabs and colons, then "[";
// elements apart by spaces, tabs, line breaks and commas), sized from their
// headers alone (minimax_h3::resolveRefs) before any pixel is decoded, then
// decoded at the sizes they resolved to and at their vision canvas.
//
//   auto refs = gen::parseH3Refs(body, 256, 256, 56);  // refs->refusal: the 400 text
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/media_engines.h"
#include "mx/array.h"

namespace gen {

// The references for a video of width × height and `clipFrames` frames
// (clips are cut to their longest 17k + 5 frames within it), images first,
// then clips, then audio clips, each with its media, vision and audio
// arrays; or the refusal of the first problem, in the order the fields are
// read ("ref_image_size", "ref_images", "ref_videos", "ref_audios", the
// headers, the counts, the pixels). A refusal is no error: it comes back as
// the references' refusal, with no reference kept.
base::Result<H3References> parseH3Refs(std::string_view body, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t clipFrames);

// A WAV element's raw (escaped) base64 text as interleaved stereo at 32 kHz:
// channels 0 and 1 (mono twice), resampled linearly. Errors: the base64's
// and wav::decode's.
base::Result<std::vector<float>> refWavTo32kStereo(std::string_view raw);

// Frames 0, stride, 2·stride, … below n decoded at height × width and
// joined: on the frame axis into [1, 3, k, height, width], or with
// `stacked` on a leading axis into [k, 3, height, width]. None when n is 0
// or a frame does not decode.
std::optional<mx::array> decodeRefVideoFrames(std::span<const std::string> frames, std::uint32_t n,
                                              std::uint32_t height, std::uint32_t width, std::uint32_t stride,
                                              bool stacked);

// Interleaved stereo as [2, n] float32, left then right (an odd last sample dropped).
mx::array stereoInterleavedToArray(std::span<const float> interleaved);

}  // namespace gen
