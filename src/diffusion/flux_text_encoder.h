#pragma once
// FLUX.2-klein's text encoder: the Qwen3 language model in a pack's
// text_encoder folder, with its dimensions read from tensor shapes. Its
// intermediate hidden states are the transformer's text conditioning; the
// token table is dequantized once at load, so looking tokens up is a row
// gather.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "diffusion/text_layer.h"
#include "mx/array.h"

namespace flux {

// The dimensions a pack without the tensor that tells one falls back to,
// and the fixed rotary base and epsilon.
struct TextEncoderGeometry {
    std::uint32_t hidden = 2560;
    std::uint32_t layers = 36;
    std::uint32_t heads = 32;
    std::uint32_t kvHeads = 8;
    std::uint32_t headDim = 128;
    std::uint32_t intermediate = 9728;
    std::uint32_t vocab = 151936;
    float ropeTheta = 1000000.0f;
    float rmsEps = 1e-6f;
};

struct TextEncoder {
    TextEncoderGeometry geometry;          // as loaded
    mx::array embedding;                   // bfloat16 [vocab, hidden]
    std::vector<diffusion::TextLayer> layers;
    mx::array finalNorm;                   // [hidden]; the conditioning path does not apply it

    // How the layers run: non-interleaved rotary over the whole head, attention in float32.
    diffusion::TextLayerForm form() const;
    // One layer over x [1, L, hidden] (bfloat16) with the additive float32
    // mask (broadcastable to [1, heads, L, L]). Throws as the array operations do.
    mx::array layerForward(const mx::array& x, const diffusion::TextLayer& layer, const mx::array& mask) const;
};

// Reads <packFolder>/text_encoder and logs "[flux] text encoder: hidden=…
// layers=… heads=…/… inter=…". Errors: MissingFluxWeight, MlxError, the
// folder-reading errors; nothing stays allocated after a failure.
base::Result<TextEncoder> loadTextEncoder(const std::string& packFolder, const TextEncoderGeometry& defaults = {});

}  // namespace flux
