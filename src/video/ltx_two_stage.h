#pragma once
// The two-stage LTX render's plan: stage 1 denoises at half the final width
// and height (a quarter of the tokens), its latent is upsampled x2, re-noised
// to the first stage-2 sigma and settled at full size in at most three steps
// of the fixed stage-2 ladder. Every noise draw is a pure function of the
// request's seed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ltx_video {

// The stage-2 steps when the request asks for none, and the most it takes.
inline constexpr std::uint32_t kStage2Steps = 3;

// Seeds of the four noise draws.
struct TwoStageSeeds {
    std::uint64_t stage1_video, stage1_audio, stage2_video, stage2_audio;
};
TwoStageSeeds twoStageSeeds(std::uint64_t seed);

struct TwoStageGeometry {
    std::uint32_t frames = 0;                  // F = (n + 7) / 8
    std::uint32_t rows1 = 0, cols1 = 0;        // stage 1: height / 64, width / 64
    std::uint32_t rows2 = 0, cols2 = 0;        // stage 2: twice those
    std::uint64_t tokens1 = 0, tokens2 = 0;    // Nv1 = F·H1·W1, Nv2 = F·H2·W2 = 4·Nv1
    std::uint32_t audio_tokens = 0;            // the conditioning's length, else ⌊n / fps · 25⌋
    std::uint32_t stage2_steps = 0;            // the request's, capped at 3; 0 means 3
};
// audio_length: the audio conditioning latent's length when there is one.
TwoStageGeometry twoStageGeometry(std::uint32_t pixel_frames, std::uint32_t height, std::uint32_t width, float fps,
                                  std::uint32_t stage2_steps, std::optional<std::uint32_t> audio_length);
// The first stage2_steps + 1 sigmas of the stage-2 ladder.
std::vector<float> stage2Ladder(const TwoStageGeometry& geometry);
// Whether a guidance scale needs the negative prompt (differs from 1 by more
// than 1e-4, or is NaN).
bool needsNegativePrompt(float video_scale, float audio_scale);
// "[ltx] two-stage[ HQ]: stage1 HxW (Nv=..) S1 steps, stage2 HxW (Nv=..) S2 steps", in pixels.
std::string twoStageLine(const TwoStageGeometry& geometry, std::uint32_t stage1_steps, bool hq);

}  // namespace ltx_video
