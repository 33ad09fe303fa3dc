#pragma once
// The LTX transformer's two token streams and what rides with them: a video
// latent [1, C, F, H, W] as tokens [1, F·H·W, C] in (frame, row, column)
// order, the physical position of every token (seconds, pixels), the sigma
// ladders of one-stage sampling and the seeded noise.
//
// One latent frame stands for 8 pixel frames (the first for 1), one latent
// cell for 32 × 32 pixels, one audio token for 4 spectrogram frames of 10 ms.
#include <array>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "mx/array.h"

namespace ltx_video {

// The distilled transformer's fixed ladder (8 steps).
inline constexpr std::array<float, 9> kDistilledSigmas{1.0f,     0.99375f, 0.9875f, 0.98125f, 0.975f,
                                                       0.909375f, 0.725f,   0.421875f, 0.0f};
// The second stage's refinement ladder.
inline constexpr std::array<float, 4> kStage2Sigmas{0.909375f, 0.725f, 0.421875f, 0.0f};

// [1, C, F, H, W] → [1, F·H·W, C]. Errors: MlxError.
base::Result<mx::array> patchifyVideo(const mx::array& latent);
// a and b joined along the token axis (1). Errors: MlxError.
base::Result<mx::array> concatTokens(const mx::array& a, const mx::array& b);
// x[:, start : stop, :]. Errors: MlxError.
base::Result<mx::array> sliceTokens(const mx::array& x, int start, int stop);

// (time in seconds, y, x in pixels) per video token, in token order: latent
// frame f spans pixel frames [8f − 7, 8f + 1) (frame 0: [0, 1)) and sits at
// their middle over fps; a cell sits at its centre, 32·h + 16, 32·w + 16.
std::vector<float> computeVideoPositions(std::uint32_t frames, std::uint32_t height, std::uint32_t width, float fps);
// The time in seconds of each audio token: token 0 at 0.005 s, token i ≥ 1
// at (8i − 2) · 0.005 s.
std::vector<float> computeAudioPositions(std::uint32_t tokens);

// The shift μ of a schedule over `tokens` video tokens: the line through
// 0.95 at 1024 tokens and 2.05 at 4096.
double dynamicShiftMu(std::uint64_t tokens);
// steps + 1 sigmas from 1 to 0 shifted by exp(μ), then stretched so that the
// last one above 0 is 0.1 (unless σ at step steps − 1 is 1, which only one
// step gives). steps ≥ 1.
std::vector<float> dynamicShiftSchedule(std::uint32_t steps, std::uint64_t tokens);
// kDistilledSigmas for the distilled transformer (steps and tokens then
// ignored), else dynamicShiftSchedule.
std::vector<float> oneStageSigmas(bool distilled, std::uint32_t steps, std::uint64_t tokens);

// A standard normal draw of the 3-D shape with the seed's key, in float32,
// given as bfloat16. Errors: MlxError.
base::Result<mx::array> mlxRandomNormal(const mx::Shape& shape, std::uint64_t seed);

}  // namespace ltx_video
