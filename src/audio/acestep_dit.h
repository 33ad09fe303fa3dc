#pragma once
// The ACE-Step diffusion transformer: one flow-matching velocity of the
// music latent from the noisy latent, the context latents, the timestep and
// the per-layer cross-attention keys and values of the condition. It works
// on patches of two latent frames with timestep modulation, rotary
// self-attention that alternates between a local band (even layers) and the
// whole sequence (odd layers), cross-attention and a gated SiLU block.
//
// Like the encoders (acestep_encoders.h) everything here throws on failure;
// run it inside transformer::guarded. Each layer's output is evaluated
// before the next starts.
#include "audio/acestep.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace acestep {

// The 256 sinusoidal features of 1000·t (cosines first), float32 [1, 256].
mx::array timestepFeatures(float t);

struct TimeEmbedding {
    mx::array temb;   // [1, H]
    mx::array tproj;  // [1, 6, H]
};
// The embedding "decoder." + name ("time_embed" or "time_embed_r") of t.
TimeEmbedding timestepEmbed(const weight_map::WeightMap& weights, const Config& config, std::string_view name,
                            float t);

// The cross-attention keys (normed per head) and values of every layer for
// the condition sequence [1, S, encHidden], evaluated layer by layer.
CrossKv crossKeysValues(const weight_map::WeightMap& weights, const Config& config, const mx::array& condition);

// The number of patches of T latent frames: ⌈T / patchSize⌉.
int patchCount(const Config& config, int frames);

// The velocity [1, T, latentChannels] float32 of x_t [1, T, 64] at time t,
// with context [1, T, 128] (source latent, then mask).
mx::array ditForward(const weight_map::WeightMap& weights, const Config& config, float t, const mx::array& xt,
                     const mx::array& context, const CrossKv& cross);

}  // namespace acestep
