#include "diffusion/linear.h"

#include <algorithm>

#include "mx/ops.h"
#include "mx/quantized.h"

namespace diffusion {

mx::array Linear::operator()(const mx::array& input) const {
    const mx::array x = inputType ? mx::astype(input, *inputType) : input;
    mx::array y = scales ? mx::quantized_matmul(x, weight, *scales, biases, true, groupSize, bits, "affine")
                         : mx::matmul(x, inputMajor ? weight : mx::transpose(weight));
    if (bias) y = mx::add(y, *bias);
    if (loraCount > 0) y = mx::add(y, lora::deltaSum(x, std::span(loraParts.data(), loraCount)));
    return y;
}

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
