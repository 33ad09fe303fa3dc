#pragma once
// The linear layer of the diffusion models: y = x · Wᵀ (+ bias) (+ LoRA
// deltas), over a dense weight or an affine-quantized one used exactly as the
// pack stores it. Adapters are attached as low-rank parts added beside the
// base product on every call; the weight is never changed.
//
// A layer may also fix the type its input is cast to, keep a dense weight
// already transposed, and name a rule that, for a given input, multiplies
// with the quantized weight dequantized for that call instead of the
// quantized product (the Riro-Zadu layers' dq-gemm).
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "models/lora.h"
#include "mx/array.h"

namespace diffusion {

struct Linear;

// Whether this input (already cast to the layer's input type) takes the
// dequantized product.
using DequantizedProductRule = bool (*)(const Linear& layer, const mx::array& x);

struct Linear {
    // Dense: [out, in] ([in, out] when weightTransposed). Quantized: packed
    // words [out, in · bits / 32].
    mx::array weight;
    // Present for a quantized weight: per-group scales and offsets [out, in / groupSize].
    std::optional<mx::array> scales;
    std::optional<mx::array> biases;
    std::optional<mx::array> bias;  // [out]
    int bits = 4;
    int groupSize = 64;
    std::array<lora::ActivePart, lora::kMaxAdapters> loraParts{};
    std::uint8_t loraCount = 0;
    std::optional<mx::Dtype> inputType;  // x is cast to it first
    bool weightTransposed = false;       // a dense weight stored [in, out]
    DequantizedProductRule dequantizedProduct = nullptr;

    // The product in x's float type (promoted with the weight's), x cast to
    // inputType first when one is set; the bias is added before the adapter
    // deltas. Throws as the array operations do.
    mx::array operator()(const mx::array& x) const;

    // The features the layer takes and gives, read from the weight's shape
    // (a packed row holds in · bits / 32 words).
    int inputs() const;
    int outputs() const;

    // Replaces the attached parts (at most kMaxAdapters are kept).
    void attach(std::span<const lora::ActivePart> parts);
    // Drops every attached part.
    void detach();
};

}  // namespace diffusion
