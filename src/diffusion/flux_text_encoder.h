#pragma once
// FLUX.2-klein's text encoder: the Qwen3 language model in a pack's
// text_encoder folder, with its dimensions read from tensor shapes, run as
// the shared Qwen3 tower (text_towers/qwen3_tower) over the pack's weights.
// Its intermediate hidden states are the transformer's text conditioning;
// the token table is dequantized once at load, so looking tokens up is a row
// gather.
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "mx/array.h"
#include "text_towers/qwen3_tower.h"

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
    TextEncoderGeometry geometry;  // as loaded
    mx::array embedding;           // bfloat16 [vocab, hidden], the tower's token table
    // The layers, rotary embedding over whole heads and final norm (which
    // the conditioning path does not apply) with the pack's weights; the
    // linears take bfloat16 rows.
    std::shared_ptr<qwen3_tower::Qwen3Tower> tower;
};

// Reads <packFolder>/text_encoder and logs "[flux] text encoder: hidden=…
// layers=… heads=…/… inter=…". Errors: MissingFluxWeight, MlxError, the
// folder-reading errors; nothing stays allocated after a failure.
base::Result<TextEncoder> loadTextEncoder(const std::string& packFolder, const TextEncoderGeometry& defaults = {});

}  // namespace flux
