#pragma once
// Quantization parameters (bits, group size, mode) of a packed weight, derived
// from its array shapes and the model configuration. The transformer's
// layers and the DeepSeek-V4 loader both bind their quantized linears by it.
#include <cstdint>
#include <optional>

#include "models/model.h"
#include "mx/array.h"

namespace model {

// mode: 0 affine, 1 nvfp4, 2 mxfp4, 3 mxfp8.
struct QuantParams {
    std::uint32_t bits = 0;
    std::uint32_t group = 0;
    std::uint8_t mode = 0;
    bool operator==(const QuantParams&) const = default;
};

// The runtime's name of a mode: "affine", "nvfp4", "mxfp4", "mxfp8".
const char* quantModeName(std::uint8_t mode);

// Affine parameters implied by a packed weight, its scales and the input
// width; nullopt when the geometry is not a valid affine quantization.
std::optional<QuantParams> affineParamsFromGeometry(const mx::array& weight, const mx::array& scales,
                                                    std::uint32_t in_width);

// Parameters of one quantized weight; never fails (unusable geometry falls
// back to the configuration's defaults).
QuantParams computeQuantParams(const model::ModelConfig& config, const mx::array& weight, const mx::array& scales,
                               std::optional<std::uint32_t> in_width);

}  // namespace model
