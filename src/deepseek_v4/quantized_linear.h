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

// Whether two records are quantized alike (mode, bits, group size, scale
// type, biases or none), so that one product can take both.
bool sameQuantLayout(const Dsv4QuantLinear& a, const Dsv4QuantLinear& b);

// The rows of a above those of b as one record, so that two maps of the same
// input take one product (each output row's sums are those of its own
// record's product). Records of different modes, bits, group sizes or row
// widths, or with a missing one, give an empty record (weight not valid).
// Errors: MlxError.
base::Result<Dsv4QuantLinear> stackedRows(const Dsv4QuantLinear& a, const Dsv4QuantLinear& b);

// The record's biases for the runtime's products: affine records only.
std::optional<mx::array> affineBiases(const Dsv4QuantLinear& linear);

}  // namespace deepseek_v4
