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

#include "base/error.h"
#include "mx/array.h"
#include "video/ltx_pipeline.h"
#include "video/ltx_video.h"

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
// "[ltx] two-stage[ HQ]: stage1 HxW (Nv=..) S1 steps, stage2 HxW (Nv=..) S2 steps", in pixels.
std::string twoStageLine(const TwoStageGeometry& geometry, std::uint32_t stage1_steps, bool hq);

// The first-frame image conditioning of a stage: the image's n_cond tokens
// held clean, every later token denoised.
struct I2VCond {
    mx::array start;          // [1, N, 128]: the image tokens, then the noisy latent's tokens n_cond..N − 1
    mx::array clean;          // [1, N, 128]: the image tokens, then zeros
    std::vector<float> mask;  // N values: 0 for the image tokens, 1 after
};
// From image tokens [1, n_cond, 128] and a noisy latent [1, N, 128], n_cond < N.
// Errors: MlxError.
base::Result<I2VCond> i2vFromTokens(const mx::array& image_tokens, const mx::array& noisy);
// The first frame [1, 3, 1, h, w] in [−1, 1] encoded and patchified, its
// token count n_cond, then i2vFromTokens. Errors: those of vaeEncode,
// MlxError (n_cond not below N).
base::Result<I2VCond> buildI2VCond(const Component& encoder, const mx::array& image, const mx::array& noisy,
                                   int n_cond);

}  // namespace ltx_video
