/*
 * Derives latent and token counts from a request's pixel size and frame rate, and rejects input
 * combinations with named errors. The keyframe and downscale checks measure against the rows,
 * columns and token count that latentGeometry worked out. A checkpoint is written as a
 * five-dimensional latent but comes back as patchified tokens, once its shape matches the size the
 * caller expects. No state is kept between calls.
 */
#include "video/ltx_pipeline.h"

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "base/logger.h"
#include "models/mlx_helpers.h"
#include "mx/io.h"
#include "mx/ops.h"
#include "video/ltx_tokens.h"

namespace ltx_video {
namespace {

constexpr std::size_t kGeometryTextLimit = 127;

}  // namespace

LatentGeometry latentGeometry(std::uint32_t pixel_frames, std::uint32_t height, std::uint32_t width, float fps) {
    LatentGeometry g;
    // Rounds up, with the sum widened to 64 bits so that adding 7 cannot wrap. 121 frames of 512 ×
    // 768 give (121 + 7) / 8 = 16 frames, 16 rows and 24 columns, so 6144 video tokens.
    g.frames = static_cast<std::uint32_t>((static_cast<std::uint64_t>(pixel_frames) + 7) / 8);
    g.height = height / 32;
    g.width = width / 32;
    g.video_tokens = static_cast<std::uint64_t>(g.frames) * g.height * g.width;
    // fps is a divisor and has to be above 0. 121 frames at 24 fps last 5.042 s, and 126.04 rounds
    // to 126 audio tokens.
    const float seconds = static_cast<float>(pixel_frames) / fps;
    g.audio_tokens = static_cast<std::uint32_t>(std::lround(seconds * 25.0f));
    return g;
}

std::string geometryLine(const LatentGeometry& geometry, std::uint32_t steps, bool distilled) {
    return fmt::format("[ltx] latent F={} H={} W={} (Nv={}, Na={}) steps={} distilled={}", geometry.frames,
                       geometry.height, geometry.width, geometry.video_tokens, geometry.audio_tokens, steps, distilled);
}

bool needsNegativePrompt(float video_scale, float audio_scale) {
    // NaN needs its own test because comparing it with the threshold gives false, which would
    // count as unguided. A scale of 0 counts as guided.
    auto guided = [](float s) { return std::isnan(s) || std::abs(s - 1.0f) > 1e-4f; };
    return guided(video_scale) || guided(audio_scale);
}

base::Result<void> checkConditioning(const ConditioningKinds& k) {
    const bool anyReference = k.reference_sheet || k.reference_streams || k.moving_reference;
    // A moving reference is not part of this test, so a first frame may be combined with one.
    if (k.first_frame && (k.reference_sheet || k.reference_streams))
        return base::fail("IncompatibleVideoConditioning", "a first frame with an IC-LoRA reference");
    if (!k.first_frame && k.reference_streams && (k.reference_sheet || k.moving_reference))
        return base::fail("IncompatibleVideoConditioning", "reference streams with a reference sheet or a moving reference");
    // Runs after the combination tests, so a conflict is reported ahead of a missing encoder.
    if (anyReference && !k.has_encoder) return base::fail("NoVaeEncoder", "references need vae_encoder.safetensors");
    return {};
}

base::Result<void> checkCachedNegatives(float video_scale, float audio_scale, bool has_negatives) {
    if (needsNegativePrompt(video_scale, audio_scale) && !has_negatives)
        return base::fail("MissingNegativeEmbeds", "cached embeddings under guidance carry no negatives");
    return {};
}

base::Result<void> checkKeyframePosition(std::uint32_t frame_index, std::uint32_t pixel_frames,
                                         const LatentGeometry& geometry) {
    const std::uint64_t cells = static_cast<std::uint64_t>(geometry.height) * geometry.width;
    // One past the last token of the keyframe's latent frame. Frame 16 on 16 × 24 cells ends at (2
    // + 1) · 384 = 1152.
    const std::uint64_t end = (frame_index / 8 + 1) * cells;
    if (frame_index % 8 != 0 || frame_index >= pixel_frames || end > geometry.video_tokens)
        return base::fail("InvalidKeyframePosition", "keyframe at frame " + std::to_string(frame_index) + " of " +
                                                         std::to_string(pixel_frames));
    return {};
}

base::Result<void> checkReferenceDownscale(const LatentGeometry& geometry, std::uint32_t downscale) {
    // Zero is tested first because the remainders after it would divide by it.
    if (downscale == 0 || geometry.height % downscale != 0 || geometry.width % downscale != 0)
        return base::fail("ReferenceVideoShapeMismatch", "downscale " + std::to_string(downscale) + " on " +
                                                             std::to_string(geometry.height) + "x" +
                                                             std::to_string(geometry.width));
    return {};
}

std::vector<float> lipDubAudioPositions(std::uint32_t tokens) {
    std::vector<float> positions = computeAudioPositions(tokens);
    if (positions.empty()) return positions;
    // Puts the last token at −0.04 and keeps the spacing: positions ending at 1.00 move back by
    // 1.04. The return above keeps back() off an empty list.
    const float shift = positions.back() + 0.04f;
    for (float& p : positions) p -= shift;
    return positions;
}

base::Result<mx::array> carriedAudio(const mx::array& supplied, int slots) {
    return mlx_helpers::checked([&] {
        const int have = supplied.shape(1), c = supplied.shape(2);
        // Cast before padding so that both parts of the concatenation, and the result of either
        // branch, are bfloat16.
        const mx::array tokens = mx::astype(supplied, mx::bfloat16);
        if (have >= slots) return mx::slice(tokens, {0, 0, 0}, {1, slots, c});
        return mx::concatenate({tokens, mx::zeros({1, slots - have, c}, mx::bfloat16)}, 1);
    });
}

std::string checkpointGeometry(std::uint32_t frames, std::uint32_t height, std::uint32_t width, float fps) {
    std::string text = fmt::format("{}x{}x{}@{:.3f}", frames, height, width, fps);
    if (text.size() > kGeometryTextLimit) text.clear();
    return text;
}

bool saveLatentCheckpoint(const std::string& path, const mx::array& video_latent,
                          const std::optional<mx::array>& audio_latent, float fps) {
    // Reads axes 2 to 4, so this takes the five-dimensional latent and not the token sequence.
    const std::uint32_t f = video_latent.shape(2), h = video_latent.shape(3), w = video_latent.shape(4);
    std::vector<std::pair<std::string, mx::array>> tensors{{"video_latent", video_latent}};
    // loadLatentCheckpoint refuses a file without this tensor, so a checkpoint meant for resuming
    // needs the audio.
    if (audio_latent) tensors.emplace_back("audio_latent", *audio_latent);
    auto written = mx::save_safetensors(path, tensors, {{"geometry", checkpointGeometry(f, h, w, fps)}});
    if (!written) {
        base::logging::warn("[ltx][latent] checkpoint write FAILED: {}", path);
        return false;
    }
    base::logging::info("[ltx][latent] checkpoint saved ({}x{}x{}): {}", f, h, w, path);
    return true;
}

base::Result<std::pair<mx::array, mx::array>> loadLatentCheckpoint(const std::string& path, std::uint32_t frames,
                                                                   std::uint32_t height, std::uint32_t width) {
    std::error_code ec;
    // The error_code overload returns false on a failed lookup instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec)) return base::fail("MissingLatentCheckpoint", path);
    auto file = mx::load_safetensors(path);
    if (!file) return base::fail("MissingLatentCheckpoint", path + ": " + file.error().describe());
    const mx::array* video = file->find("video_latent");
    if (video == nullptr) return base::fail("MissingLatentCheckpoint", path + " has no video_latent");
    // Has to precede the shape reads below. The sizes compared are the tensor's own; the geometry
    // text is not consulted.
    if (video->ndim() < 5) return base::fail("LatentCheckpointShapeMismatch", "video_latent has fewer than 5 dimensions");
    const std::uint32_t f = video->shape(2), h = video->shape(3), w = video->shape(4);
    if (f != frames || h != height || w != width) {
        base::logging::warn("[ltx][latent] checkpoint is {}x{}x{} but this request is {}x{}x{}", f, h, w, frames,
                            height, width);
        return base::fail("LatentCheckpointShapeMismatch");
    }
    const mx::array* audio = file->find("audio_latent");
    if (audio == nullptr) return base::fail("MissingLatentCheckpoint", path + " has no audio_latent");
    auto tokens = patchifyVideo(*video);
    if (!tokens) return std::unexpected(tokens.error());
    // Arrays are lazy, so evaluating inside checked makes a failure come back from here as an
    // error rather than surface at a later use.
    auto audioCopy = mlx_helpers::checked([&] {
        mx::array a = mx::copy(*audio);
        a.eval();
        return a;
    });
    if (!audioCopy) return std::unexpected(audioCopy.error());
    base::logging::info("[ltx][latent] resumed from checkpoint ({}x{}x{}) — denoise SKIPPED", frames, height, width);
    return std::pair{std::move(*tokens), std::move(*audioCopy)};
}

}  // namespace ltx_video
