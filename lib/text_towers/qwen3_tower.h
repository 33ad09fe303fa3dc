#pragma once
// The Qwen3 text tower: the shared decoder stack with the rotary embedding
// of adjacent halves at the cache offset. Both programs run it: Pictrel's
// klein text encoder and Qwen3 generator (with a language-model head around
// it), and the server's FLUX.2-klein and Krea text encoders, each reading the
// states after chosen layers.
#include <optional>

#include "base/error.h"
#include "text_towers/qwen_decoder_stack.h"

namespace qwen3_tower {

// The fused rotary embedding over a head's channels, pairing each with the
// one half a head further on.
struct Qwen3RoPE {
    int dimensions = 0;
    bool traditional = false;
    float base = 1000000.0f;
    float scale = 1.0f;

    mx::array operator()(const mx::array& x, int offset) const;
};

class Qwen3Tower : public qwen_decoder_stack::DecoderStack {
public:
    // The shape must pass qwen_decoder_stack::validShape.
    Qwen3Tower(const qwen_layers::LayerShape& shape, int layers, int vocabSize, float ropeTheta);

    // Layer i alone over states h [B, L, hidden] at positions from 0, with
    // the caller's additive mask and no cache.
    mx::array layerForward(int i, const mx::array& h, const std::optional<mx::array>& mask) const;

protected:
    base::Result<qwen_layers::Rotation> rotation(int length, int offset,
                                                 const std::optional<mx::array>& positionIds) const override;

private:
    Qwen3RoPE rope_;
};

}  // namespace qwen3_tower
