/*
 * Gives an existing linear layer a trainable low-rank path: fromLinear sizes both matrices from
 * the base weight's shape, the private constructor registers them as parameters, and forward reads
 * the scale anew at each call.
 */
#include "core/lora_injected_linear.h"

#include <cmath>

#include "mx/ops.h"
#include "mx/random.h"

namespace lora_injected_linear {

LoRAInjectedLinear::LoRAInjectedLinear(const mx::nn::Linear& base, mx::array loraA, mx::array loraB,
                                       std::int64_t rank, float scale)
    : mx::nn::Linear(base.weight(), base.bias()), rank_(rank), loraScale_(scale), originalLoraScale_(scale) {
    register_parameter("loraA", std::move(loraA));
    register_parameter("loraB", std::move(loraB));
}

std::shared_ptr<LoRAInjectedLinear> LoRAInjectedLinear::fromLinear(const mx::nn::Linear& base, int rank,
                                                                   std::optional<float> alpha, const mx::array& key) {
    const mx::array& w = base.weight();
    const int out = w.shape(0), in = w.shape(1);
    // An alpha of 32 at rank 16 gives 2.0.
    const float scale = alpha.value_or(static_cast<float>(rank)) / static_cast<float>(rank);
    const float bound = 1.0f / std::sqrt(static_cast<float>(in));
    mx::array a = mx::astype(
        mx::random::uniform(mx::array(-bound), mx::array(bound), {in, rank}, mx::float32, key), w.dtype());
    // With loraB at zero the new layer starts out with the base layer's output, while the random
    // loraA still lets a gradient reach loraB.
    mx::array b = mx::astype(mx::zeros({rank, out}, mx::float32), w.dtype());
    return std::shared_ptr<LoRAInjectedLinear>(new LoRAInjectedLinear(base, std::move(a), std::move(b), rank, scale));
}

mx::array LoRAInjectedLinear::forward(const mx::array& x) const {
    const mx::array y = mx::nn::Linear::forward(x);
    const mx::array& a = loraA();
    // Multiplying by loraA first keeps the intermediate at rank columns instead of forming the
    // full [in, out] product.
    const mx::array h = mx::matmul(mx::matmul(mx::astype(x, a.dtype()), a), loraB());
    return mx::add(y, mx::multiply(mx::astype(h, y.dtype()), mx::array(loraScale_)));
}

std::map<std::string, mx::array> LoRAInjectedLinear::loraParameters() const {
    return {{"lora_a", loraA()}, {"lora_b", loraB()}};
}

}  // namespace lora_injected_linear
