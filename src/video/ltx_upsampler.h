#pragma once
// The LTX latent upsamplers: two small convolutional networks that enlarge a
// raw-scale latent [1, C, F, H, W] in latent space, the spatial one to
// [1, C, F, 2H, 2W] (spatial_upscaler_x2_v1_1.safetensors) and the temporal
// one to [1, C, 2F − 1, H, W] (temporal_upscaler_x2_v1_0.safetensors).
// Callers undo the latent normalisation before (latentStatsApply, normalise
// off) and apply it after.
//
//   auto raw = ltx_video::latentStatsApply(encoder, latent, false);
//   auto big = ltx_video::upsampleLatentX2(*engine.spatialUpsampler, *raw);
//
// Each network: initial conv, group norm, SiLU; the residual blocks present
// ("res_blocks.N."); the enlarging convolution ("upsampler.0"); the blocks
// present after it ("post_upsample_res_blocks.N."); the final conv. Every
// convolution pads every axis with one zero; every listed tensor, biases
// included, is required. The middle width is initial_conv's output; every
// kernel is checked against the width it is applied to. The result is
// evaluated after each residual block and after the enlarging step.
#include "base/error.h"
#include "video/ltx_video.h"

namespace ltx_video {

inline constexpr const char* kSpatialUpsamplerPrefix = "spatial_upscaler_x2_v1_1.";
inline constexpr const char* kTemporalUpsamplerPrefix = "temporal_upscaler_x2_v1_0.";

// Errors: MissingUpsamplerWeight (naming the tensor), WeightShapeMismatch,
// MlxError (a batch above 1, a middle width not a multiple of 32, an
// enlarging convolution without 4C or 2C outputs).
base::Result<mx::array> upsampleLatentX2(const Component& weights, const mx::array& latent);
base::Result<mx::array> upsampleLatentTemporalX2(const Component& weights, const mx::array& latent);

// The network run on one latent position, as a load checks a map. Errors:
// those of the network.
base::Result<void> checkUpsampler(const Component& weights, bool temporal);

// The group norm of x [B, T, H, W, C] over 32 groups of C/32 channels,
// statistics over frames, rows, columns and the group's channels (biased
// variance, epsilon 1e-5), then scale and shift [C]. Errors: MlxError.
base::Result<mx::array> groupNorm32(const mx::array& x, const mx::array& scale, const mx::array& shift);

}  // namespace ltx_video
