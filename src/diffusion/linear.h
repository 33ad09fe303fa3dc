#pragma once
// The linear layer of the diffusion models: y = x · Wᵀ (+ bias) (+ LoRA
// deltas), over a dense weight or an affine-quantized one used exactly as the
// pack stores it. Adapters are attached as low-rank parts added beside the
// base product on every call; the weight is never changed.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "models/lora.h"
#include "mx/array.h"

namespace diffusion {

struct Linear {
    // Dense: [out, in], or [in, out] when inputMajor is set. Quantized:
    // packed words [out, in · bits / 32].
    mx::array weight;
    // Present for a quantized weight: per-group scales and offsets [out, in / groupSize].
    std::optional<mx::array> scales;
    std::optional<mx::array> biases;
    std::optional<mx::array> bias;  // [out]
    int bits = 4;
    int groupSize = 64;
    bool inputMajor = false;  // a dense weight held transposed, so the product needs no transpose
    std::optional<mx::Dtype> inputType;  // when set, x is cast to it first (the product and the deltas read the cast x)
    std::array<lora::ActivePart, lora::kMaxAdapters> loraParts{};
    std::uint8_t loraCount = 0;

    // The product in x's float type (promoted with the weight's), x cast to
    // inputType first when one is set; the bias is added before the adapter
    // deltas. Throws as the array operations do.
    mx::array operator()(const mx::array& x) const;

    // Replaces the attached parts (at most kMaxAdapters are kept).
    void attach(std::span<const lora::ActivePart> parts);
    // Drops every attached part.
    void detach();
};

}  // namespace diffusion
