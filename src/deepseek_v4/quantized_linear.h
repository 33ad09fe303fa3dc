#pragma once
// A DeepSeek-V4 quantized linear map applied to rows of activations.
#include "base/error.h"
#include "deepseek_v4/layer_weights.h"
#include "mx/array.h"

namespace deepseek_v4 {

// x [..., in] cast to bfloat16, times the transposed weight in the record's
// mode (affine, nvfp4, mxfp4 or mxfp8) with its bits and group size, cast to
// float32: [..., out]. Errors: MlxError.
base::Result<mx::array> gpuQmmB(const Dsv4QuantLinear& linear, const mx::array& x);

// The record's biases for the runtime's products: affine records only.
std::optional<mx::array> affineBiases(const Dsv4QuantLinear& linear);

}  // namespace deepseek_v4
