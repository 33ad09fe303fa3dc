#pragma once
// The one-stage LTX pipeline's frame of reference: the latent geometry a
// request implies, the result record both pipelines hand back, and the latent
// checkpoint a run can save after sampling and a later run resume from in
// place of sampling.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mx/array.h"

namespace ltx_video {

// The latent and token sizes of n pixel frames of h × w at fps.
struct LatentGeometry {
    std::uint32_t frames = 0, height = 0, width = 0;  // F = (n + 7) / 8, H = h / 32, W = w / 32
    std::uint64_t video_tokens = 0;                   // Nv = F·H·W
    std::uint32_t audio_tokens = 0;                   // Na = n / fps · 25, rounded (halves away from 0)
};
LatentGeometry latentGeometry(std::uint32_t pixel_frames, std::uint32_t height, std::uint32_t width, float fps);
// "[ltx] latent F=.. H=.. W=.. (Nv=.., Na=..) steps=.. distilled=true|false".
std::string geometryLine(const LatentGeometry& geometry, std::uint32_t steps, bool distilled);

// Whether a guidance scale needs the negative prompt (differs from 1 by more
// than 1e-4, or is NaN).
bool needsNegativePrompt(float video_scale, float audio_scale);

// The visual conditioning a request combines.
struct ConditioningKinds {
    bool first_frame = false, reference_sheet = false, reference_streams = false, moving_reference = false;
    bool has_encoder = false;
};
// IncompatibleVideoConditioning: a first frame with any IC-LoRA reference, or
// reference streams with a sheet or a moving reference; NoVaeEncoder: any
// reference without the encoder.
base::Result<void> checkConditioning(const ConditioningKinds& kinds);
// Cached embeddings under guidance must carry negatives: MissingNegativeEmbeds.
base::Result<void> checkCachedNegatives(float video_scale, float audio_scale, bool has_negatives);
// A keyframe sits on a multiple of 8 below the pixel frame count, its latent
// frame inside the clip: InvalidKeyframePosition otherwise.
base::Result<void> checkKeyframePosition(std::uint32_t frame_index, std::uint32_t pixel_frames,
                                         const LatentGeometry& geometry);
// A moving reference's downscale divides the latent rows and columns:
// ReferenceVideoShapeMismatch otherwise.
base::Result<void> checkReferenceDownscale(const LatentGeometry& geometry, std::uint32_t downscale);

// The positions of Ra lip-dub reference audio tokens: the audio layout moved
// back so that the last ends 0.04 s before time 0.
std::vector<float> lipDubAudioPositions(std::uint32_t tokens);
// A frozen soundtrack [1, Ra, C] on Na audio slots: its first Na tokens,
// padded with zero tokens (bfloat16) when shorter. Errors: MlxError.
base::Result<mx::array> carriedAudio(const mx::array& supplied, int slots);

// What a pipeline hands back: the decoded frames as RGB24 (frames one after
// another, rows top to bottom, R G B per pixel) and the generated audio latent.
struct VideoFrames {
    std::vector<std::uint8_t> rgb;  // frames × height × width × 3 bytes
    std::optional<mx::array> audio;
    std::uint32_t frames = 0, height = 0, width = 0;
};

// The checkpoint's "geometry" text: "FxHxW@fps" with three decimals.
std::string checkpointGeometry(std::uint32_t frames, std::uint32_t height, std::uint32_t width, float fps);
// Writes "video_latent" [1, 128, F, H, W], "audio_latent" (when given) and
// the "geometry" text. A failed write is a warning ("checkpoint write
// FAILED"), never an error; the return says whether it was written.
bool saveLatentCheckpoint(const std::string& path, const mx::array& video_latent,
                          const std::optional<mx::array>& audio_latent, float fps);
// The video tokens [1, F·H·W, 128] and audio latent of a checkpoint written
// for a clip of F × H × W latent cells. Errors: MissingLatentCheckpoint (no
// file, unreadable, or either tensor absent), LatentCheckpointShapeMismatch
// (another geometry, or fewer than five dimensions), MlxError.
base::Result<std::pair<mx::array, mx::array>> loadLatentCheckpoint(const std::string& path, std::uint32_t frames,
                                                                   std::uint32_t height, std::uint32_t width);

}  // namespace ltx_video
