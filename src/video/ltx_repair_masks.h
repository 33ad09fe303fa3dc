#pragma once
// What the repair and smear passes are built from: the jerk oracle (the
// third temporal difference of a video latent [1, C, F, H, W]) per frame and
// per cell, the hot frames and frame holds it implies, the smear plan that
// repeats pixel frames around jerky spots, the spatial repaint masks, and the
// two additive attention masks of the transformer (reference bias, cross-modal
// isolation).
//
// The oracle reads the latent once on the host and sums in double precision;
// the masks are host lists of H·W values (1 repaint, 0 keep).
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "mx/array.h"
#include "video/ltx_edges.h"

namespace ltx_video {

// Mean |x[k+3] − 3x[k+2] + 3x[k+1] − x[k]| per latent frame: frame 0 takes
// window 0, frame i the window starting at i − 1 (clamped to the last).
// Empty when F < 4. Errors: MlxError.
base::Result<std::vector<float>> jerkProfile(const mx::array& latent);
// The channel mean of the same difference per window and cell, window-major
// ((F − 3) × H·W values). Empty when F < 4. Errors: MlxError.
base::Result<std::vector<float>> jerkSpatialHeat(const mx::array& latent);

// The linearly interpolated q-quantile of values (not empty).
float quantileF32(const std::vector<float>& values, double q);

// Frame holds from a profile of `frames` frames: `hold` on frames at or above
// the q-quantile and on the bridged gaps between them, falling off by one per
// frame away; every frame `hold` when the profile is empty.
std::vector<std::uint32_t> holdsFromProfile(const std::vector<float>& profile, std::uint32_t frames,
                                            std::uint32_t bridge, std::uint32_t hold, double q);
// holdsFromProfile over the latent's own profile. Errors: MlxError.
base::Result<std::vector<std::uint32_t>> jerkHolds(const mx::array& latent, std::uint32_t bridge,
                                                   std::uint32_t hold, double q);

// Hot frames from a profile: at or above the q-quantile, bridged, then grown
// by `grow`; all hot when the profile is empty.
std::vector<bool> hotFromProfile(const std::vector<float>& profile, std::uint32_t frames, std::uint32_t bridge,
                                 std::uint32_t grow, double q);
// hotFromProfile over the latent's own profile. Errors: MlxError.
base::Result<std::vector<bool>> jerkHotFrames(const mx::array& latent, std::uint32_t bridge, std::uint32_t grow,
                                              double q);
// Every flag within `radius` of a set flag set.
void growFlags(std::vector<bool>& flags, std::uint32_t radius);

// The pixel-frame repetition plan for holds over `latent_frames` latent frames
// and `pixel_frames` source frames; the output has 8k + 1 frames. Errors:
// SmearTooLong (over 2000 output frames).
base::Result<SmearPlan> buildSmearPlan(const std::vector<std::uint32_t>& holds, std::uint32_t latent_frames,
                                       std::uint32_t pixel_frames);
// The video token positions of the smeared clip (layout of computeVideoPositions).
std::vector<float> smearedVideoPositions(const SmearPlan& plan, std::uint32_t height, std::uint32_t width,
                                         float fps);

// Each cell the maximum of the (2r + 1)² square around it, clipped at the
// borders; r = 0 changes nothing.
void growMask2D(std::vector<float>& mask, std::uint32_t height, std::uint32_t width, std::uint32_t radius);
// Each cell the sum of its clipped square over the full square's area,
// clamped to [0, 1], so borders fade; r = 0 changes nothing.
void featherMask2D(std::vector<float>& mask, std::uint32_t height, std::uint32_t width, std::uint32_t radius);
// One mask from the heat map's peak per cell: normalised between its 5th and
// 99.5th percentiles, thresholded, grown, feathered.
std::vector<float> spatialStaticMask(const std::vector<float>& heat, std::uint32_t windows, std::uint32_t height,
                                     std::uint32_t width, std::uint32_t grow, std::uint32_t feather,
                                     float threshold);
// One mask per output latent frame (T of them), each window normalised in
// place and interpolated over time before the threshold, grow and feather.
std::vector<float> spatialTimeVaryingMask(std::vector<float>& heat, std::uint32_t windows, std::uint32_t frames,
                                          std::uint32_t height, std::uint32_t width, std::uint32_t grow,
                                          std::uint32_t feather, float threshold);

// video [.., .., F, ..] with its frame axis (2) gathered by indices. Errors: MlxError.
base::Result<mx::array> takeFrames(const mx::array& video, const std::vector<std::uint32_t>& indices);
// σ·noise + (1 − σ)·clean in bfloat16. Errors: MlxError.
base::Result<mx::array> lerpToSigma(const mx::array& clean, const mx::array& noise, float sigma);

// [1, 1, N, N] bfloat16: strength − 1 between a target token (the first
// `main_tokens`) and a reference token in either direction, 0 elsewhere.
// Errors: MlxError.
base::Result<mx::array> buildRefAttnBias(float strength, int main_tokens, int total_tokens);
// [1, 1, Nq, Nk] bfloat16: 0 between a valid query and a valid key (the
// prefixes), −10000 elsewhere. Errors: MlxError.
base::Result<mx::array> buildModalityIsolationMask(int valid_queries, int query_tokens, int valid_keys,
                                                   int key_tokens);

}  // namespace ltx_video
