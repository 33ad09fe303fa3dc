#pragma once
// The soft-token features of one request's images and audio clips in one
// array: each image through its tower (patch-grid images through the VEDI or
// Qwen-VL tower), then each clip through the audio projection, joined along
// the token axis. Runs on the inference thread (a vision job), the only
// thread that drives the towers while the server runs.
//
//   auto media = vision::encodeMedia(encoder, message.images, message.audio);
//   if (media && media->features.valid()) { ... media->image_tokens ... }
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "chat/message.h"
#include "mx/array.h"
#include "vision/vision.h"

namespace vision {

struct MediaFeatures {
    mx::array features;  // [1, tokens, width], evaluated; empty when nothing was encoded
    std::uint64_t image_tokens = 0;
    std::uint64_t audio_tokens = 0;
};

// Audio samples per soft token: the configuration's, 640 when it sets 0.
std::uint32_t audioChunk(const model::ModelConfig& config);

// Clips reach the audio projection as mono samples at this rate.
inline constexpr std::uint32_t kAudioSampleRate = 16000;

// The ids around a request's image tokens: vision start and end for Qwen-VL
// models, begin and end of image otherwise (0: not written).
struct ImageMarkers {
    std::uint32_t begin = 0, end = 0;
};
ImageMarkers imageMarkers(const model::ModelConfig& config);

// The first id this encoder's soft-token block can put into a prompt (the
// image token and its markers, and with an audio projection the audio token
// and its markers) that lies outside a vocabulary of `vocab` ids; none when
// all of them are inside.
std::optional<std::uint32_t> softTokenIdOutside(const VisionEncoder& encoder, std::uint64_t vocab);

// Errors: NoPatchGridEncoder (a patch-grid image for an encoder without a
// patch-grid tower), AudioNotSupported (a clip and no audio projection),
// InvalidPixels (pixel data that does not fill its shape), MlxError, and
// those of the towers.
base::Result<MediaFeatures> encodeMedia(const VisionEncoder& encoder, std::span<const chat::ImageData> images,
                                        std::span<const chat::AudioData> audio);

}  // namespace vision
