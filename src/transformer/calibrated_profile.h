#pragma once
// The calibrated quantization profile check: whether a model is the one
// checkpoint layout the multi-token-prediction scheduler's tensor-operation
// cost profile was calibrated on (a 64-layer "qwen3_5_moe" hybrid of
// linear-attention and full-attention layers, 4-bit affine), quantized
// uniformly at 4 bits with group 64, or with the calibrated mixed layout's
// per-layer bit widths. Reads shapes and dtypes only; never fails.
#include <span>

#include "models/model.h"
#include "mx/array.h"
#include "transformer/moe_layers.h"

namespace transformer {

struct NaxProfile {
    bool uniform = false;
    bool mixed = false;
};

// embed: the embedding table (weight, scales, biases); layers: the expert
// family's layer records.
NaxProfile calibratedProfileCheck(const model::ModelConfig& config, const Projection& embed,
                                  std::span<const MoeLayer> layers);

}  // namespace transformer
