#pragma once
// The LTX video autoencoder's encoder (vae_encoder.safetensors): a causal
// 3-D convolutional network from RGB clips [1, 3, F, H, W] in [−1, 1], with
// F = 1 + 8k and H, W multiples of 32, to the normalised latent
// [1, 128, 1 + (F − 1)/8, H/32, W/32]. Every temporal convolution sees only
// the current and the two earlier frames, so latent frame 0 depends on pixel
// frame 0 alone. The network runs channels last, [B, T, H, W, C].
//
//   auto latent = ltx_video::vaeEncode(encoder, pixels);   // [1, 128, F', H/32, W/32]
//
// Sizes come from the map: the residual blocks of each group are the
// numbered ones present, widths are the kernels' shapes, and every kernel is
// checked against the width it is applied to (WeightShapeMismatch, naming
// it). The downsamplers' factors are the network's own: (1, 2, 2),
// (2, 1, 1), (2, 2, 2), (2, 2, 2); the skip path averages groups of
// in · factors / out channels. Weights stay the map's; the current tensor is
// evaluated after each of the nine blocks.
#include <string_view>
#include <vector>

#include "base/error.h"
#include "video/ltx_video.h"

namespace ltx_video {

inline constexpr int kLatentChannels = 128;
inline constexpr int kVaeNameLimit = 256;  // bytes of a composed tensor name, its terminator included

// The whole encoder. Errors: MissingVaeWeight (a kernel, or a statistics
// tensor after the network ran), WeightShapeMismatch, NoSpaceLeft, MlxError
// (shapes outside the rule above).
base::Result<mx::array> vaeEncode(const Component& weights, const mx::array& pixels);

// The encoder run on one black 32 × 32 frame, as a load checks a map: every
// tensor the network takes is looked up and checked against the width it is
// applied to. Errors: those of vaeEncode.
base::Result<void> checkVaeEncoder(const Component& weights);

// One causal convolution "<key>.weight" (+ optional "<key>.bias") of a
// channels-last x: two copies of frame 0 in front, one zero row and column
// on each side. Errors: MissingVaeWeight, NoSpaceLeft, MlxError.
base::Result<mx::array> encoderConvByKey(const Component& weights, std::string_view key, const mx::array& x);

// ---- small tensor routines the decoder shares (record into the graph; throw as the array operations do) ----

// Blocks of ft × fh × fw positions moved into channels: [B, T, H, W, C] →
// [B, T/ft, H/fh, W/fw, C·ft·fh·fw], channel c·(ft·fh·fw) + a·(fh·fw) + b·fw + e
// holding channel c at offset (a, b, e).
mx::array spaceToDepth(const mx::array& x, int ft, int fh, int fw);
// RMS norm over the channel axis, epsilon 1e-8, a bfloat16 unit weight.
mx::array pixelNormFast(const mx::array& x);
// x[:, start:stop] of a 5-D array.
mx::array sliceAxis1(const mx::array& x, int start, int stop);
mx::array transposeTo(const mx::array& x, const std::vector<int>& axes);
mx::array silu(const mx::array& x);

// "<key><suffix>" when it fits kVaeNameLimit bytes. Error: NoSpaceLeft.
base::Result<std::string> vaeName(std::string_view key, std::string_view suffix);
// The named tensor. Error: MissingVaeWeight, naming it.
base::Result<mx::array> vaeTensor(const Component& weights, std::string_view name);

}  // namespace ltx_video
