#pragma once
// The trainable low-rank adapter of LoRA training: a linear layer over the
// very weight and bias of the layer it replaces, plus
// loraScale · ((x · loraA) · loraB), with loraA [in, rank] and loraB
// [rank, out] in the base weight's dtype. The module's parameters are
// "weight", "bias" (when present), "loraA" and "loraB"; the scale is a plain
// value that the preservation pass switches off and back on.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "mx/nn.h"

namespace lora_injected_linear {

class LoRAInjectedLinear : public mx::nn::Linear {
public:
    // An adapter over base's weight and bias: scale alpha / rank (1.0 without
    // alpha), loraA uniform in [−1/√in, 1/√in) drawn as float32 from `key`,
    // loraB zeros, both then converted to the weight's dtype. The base must be
    // a plain (unquantized) linear layer; rank is at least 1.
    static std::shared_ptr<LoRAInjectedLinear> fromLinear(const mx::nn::Linear& base, int rank,
                                                          std::optional<float> alpha, const mx::array& key);

    // x · Wᵀ + bias + loraScale · ((x · loraA) · loraB), the low-rank product
    // in the adapters' dtype and added in the base output's.
    mx::array forward(const mx::array& x) const override;

    std::int64_t rank() const { return rank_; }
    float loraScale() const { return loraScale_; }
    void setLoraScale(float scale) { loraScale_ = scale; }
    float originalLoraScale() const { return originalLoraScale_; }
    const mx::array& loraA() const { return parameter("loraA"); }
    const mx::array& loraB() const { return parameter("loraB"); }
    // {"lora_a": loraA, "lora_b": loraB}.
    std::map<std::string, mx::array> loraParameters() const;

private:
    LoRAInjectedLinear(const mx::nn::Linear& base, mx::array loraA, mx::array loraB, std::int64_t rank, float scale);

    std::int64_t rank_;
    float loraScale_;
    float originalLoraScale_;
};

}  // namespace lora_injected_linear
