#pragma once
// FLUX.2-klein's autoencoder as the server runs it: the FLUX.2 autoencoder of
// lib/flux2 (autoencoder_kl_zedu2) read from a pack's vae folder, whose
// channel counts follow from the stored tensors (convolution weights used as
// stored, [out, kernel height, kernel width, in]; quantized attention
// projections; the encoder's stride-2 convolutions padded on the right and
// the bottom). The decoder turns the sampler's image tokens into RGB; the
// encoder turns an RGB image into the normalised, 2x2-patched latent the
// sampler uses for variation and reference images. Activations are
// bfloat16; the latent statistics apply in float32.
#include <memory>

#include "base/error.h"
#include "flux2/autoencoder_kl_zedu2.h"
#include "flux2/vae_config.h"
#include "models/weight_map.h"
#include "mx/array.h"

namespace flux {

struct Vae {
    vae_config::VAEConfig config;  // as loaded
    std::shared_ptr<autoencoder_kl_zedu2::AutoencoderKLZedu2> model;

    // Image tokens [1, h·w, 128] (row-major over the h × w grid) → float32
    // [1, 3, 16h, 16w] in [0, 1]. Error: MlxError.
    base::Result<mx::array> decode(const mx::array& tokens, int h, int w) const;
};

struct VaeEncoder {
    vae_config::VAEConfig config;  // as loaded
    std::shared_ptr<autoencoder_kl_zedu2::AutoencoderKLZedu2> model;

    // An image [1, 3, H, W] of floats in [0, 1] (sides multiples of 16) →
    // the normalised latent [1, 128, H/16, W/16] in float32. Error: MlxError.
    base::Result<mx::array> encode(const mx::array& image) const;
};

// The decoder's and the encoder's tensors from a map of the pack's vae
// folder, in the order that decides which missing tensor is reported; the
// defaults give the record's fixed values. A shortcut weight without its
// bias is a missing bias. Errors: MissingFluxWeight, MlxError.
base::Result<Vae> loadVae(const weight_map::WeightMap& map,
                          const vae_config::VAEConfig& defaults = vae_config::VAEConfig::zedu2Dev());
base::Result<VaeEncoder> loadVaeEncoder(const weight_map::WeightMap& map,
                                        const vae_config::VAEConfig& defaults = vae_config::VAEConfig::zedu2Dev());

}  // namespace flux
