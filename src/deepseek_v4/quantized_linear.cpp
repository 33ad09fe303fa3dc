#include "deepseek_v4/quantized_linear.h"

#include "models/quant_geometry.h"
#include "mx/ops.h"
#include "mx/quantized.h"

namespace deepseek_v4 {

std::optional<mx::array> affineBiases(const Dsv4QuantLinear& linear) {
    if (linear.mode != 0) return std::nullopt;
    return linear.biases;
}

base::Result<mx::array> gpuQmmB(const Dsv4QuantLinear& linear, const mx::array& x) {
    return mx::capture([&] {
        const mx::array y = mx::quantized_matmul(mx::astype(x, mx::bfloat16), linear.weight, linear.scales,
                                                 affineBiases(linear), true, static_cast<int>(linear.group_size),
                                                 static_cast<int>(linear.bits), model::quantModeName(linear.mode));
        return mx::astype(y, mx::float32);
    });
}

}  // namespace deepseek_v4
