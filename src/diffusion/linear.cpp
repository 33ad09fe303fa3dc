#include "diffusion/linear.h"

#include <algorithm>

#include "mx/ops.h"
#include "mx/quantized.h"

namespace diffusion {

namespace {

mx::array baseProduct(const Linear& l, const mx::array& x) {
    if (!l.scales) return mx::matmul(x, l.weightTransposed ? l.weight : mx::transpose(l.weight));
    if (l.dequantizedProduct && l.dequantizedProduct(l, x)) {
        const mx::array dense = mx::dequantize(l.weight, *l.scales, l.biases, l.groupSize, l.bits, "affine", x.dtype());
        return mx::matmul(x, mx::transpose(dense));
    }
    return mx::quantized_matmul(x, l.weight, *l.scales, l.biases, true, l.groupSize, l.bits, "affine");
}

}  // namespace

mx::array Linear::operator()(const mx::array& input) const {
    const mx::array x = inputType ? mx::astype(input, *inputType) : input;
    mx::array y = baseProduct(*this, x);
    if (bias) y = mx::add(y, *bias);
    if (loraCount > 0) y = mx::add(y, lora::deltaSum(x, std::span(loraParts.data(), loraCount)));
    return y;
}

int Linear::inputs() const {
    if (scales) return bits > 0 ? weight.shape(1) * 32 / bits : 0;
    return weight.shape(weightTransposed ? 0 : 1);
}

int Linear::outputs() const { return weight.shape(!scales && weightTransposed ? 1 : 0); }

void Linear::attach(std::span<const lora::ActivePart> parts) {
    detach();
    loraCount = static_cast<std::uint8_t>(std::min(parts.size(), loraParts.size()));
    std::copy_n(parts.begin(), loraCount, loraParts.begin());
}

void Linear::detach() {
    for (std::uint8_t i = 0; i < loraCount; ++i) loraParts[i] = {};
    loraCount = 0;
}

}  // namespace diffusion
