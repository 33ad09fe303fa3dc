#pragma once
// MiniMax-H3's audio autoencoder (audio_vae.safetensors): 800 samples a
// latent step, each audio channel coded on its own as one batch row of a
// channels-last sequence.
//
//   auto latent = minimax_h3_audio::encode(map, samples);   // [C, N] → [1, 32, C, ceil(N / 800)]
//   auto wave = minimax_h3_audio::decode(map, *latent);     // → float32 [C, 800·T] in [−1, 1]
//
// Both look every tensor up on each call (the map is borrowed, read only)
// and leave the graph unevaluated. A required tensor (every ".weight", every
// activation array, the attention biases and the layer norms) that is
// absent is logged as "[minimax-h3-audio] MISSING WEIGHT: <name>" at the
// error level and fails with MissingMiniMaxH3AudioWeight; a ".bias" of a
// convolution or linear layer may be absent. A layer whose weight does not
// take the width it is applied to is refused naming it (the line
// "[minimax-h3-audio] WEIGHT SHAPE MISMATCH: tensor <name> has shape [..];
// the layer takes [..]" and WeightShapeMismatch).
#include "base/error.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace minimax_h3_audio {

inline constexpr int kLatentFeatures = 32;
inline constexpr int kSamplesPerStep = 800;

// The normalised latent of samples [C, N] (any float type): zero samples
// appended to a multiple of 800, five strided stages (2, 4, 4, 5, 5) of
// Snake-activated residual units, the attention-and-MLP projection block and
// the 32-feature projection, normalised with latents_mean and latents_std.
// Errors: BadAudioShape (not 2-D), MissingMiniMaxH3AudioWeight,
// WeightShapeMismatch, MlxError.
base::Result<mx::array> encode(const weight_map::WeightMap& map, const mx::array& samples);

// The waveform float32 [C, N] of a latent [1, 32, C, T]: seven transposed
// stages (5, 5, 2, 2, 2, 2, 2) with anti-aliased SnakeBeta residual blocks,
// computed in bfloat16, clipped to [−1, 1]; N = 800·T for the model's
// kernels. Errors: MissingMiniMaxH3AudioWeight, WeightShapeMismatch, MlxError.
base::Result<mx::array> decode(const weight_map::WeightMap& map, const mx::array& latent);

}  // namespace minimax_h3_audio
