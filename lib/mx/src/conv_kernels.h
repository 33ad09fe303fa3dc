#pragma once
// The convolution kernel (kernels/conv.cpp).
#include <vector>

#include "graph.h"

namespace mx::detail {

struct ConvParams {
    // Per spatial axis (1 to 3).
    std::vector<int> stride, pad_lo, kernel_dilation, input_dilation;
    int groups = 1;
    bool flip = false;
};

// input [N, spatial..., C_in] and weight [C_out, kernel..., C_in / groups],
// both row-contiguous; out's shape is already set.
void conv_kernel(const array& input, const array& weight, const ConvParams& p, array& out);

}  // namespace mx::detail
