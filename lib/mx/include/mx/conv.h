#pragma once
// Convolutions, channels last: input [N, spatial..., C_in], weight
// [C_out, kernel..., C_in / groups], result [N, spatial out..., C_out] in the
// promoted float type. Products accumulate in float32.
#include <array>
#include <utility>
#include <vector>

#include "mx/array.h"

namespace mx {

// Output length per axis: (L_in + pad_lo + pad_hi − dilation × (K − 1) − 1) /
// stride + 1, with L_in = (L − 1) × input_dilation + 1 (zeros between the
// input positions). flip reverses the kernel along every spatial axis.
// Padding may be negative (crops).
array conv_general(const array& input, const array& weight, std::vector<int> stride, std::vector<int> padding_lo,
                   std::vector<int> padding_hi, std::vector<int> kernel_dilation, std::vector<int> input_dilation,
                   int groups = 1, bool flip = false);

array conv1d(const array& input, const array& weight, int stride = 1, int padding = 0, int dilation = 1,
             int groups = 1);
array conv2d(const array& input, const array& weight, std::pair<int, int> stride = {1, 1},
             std::pair<int, int> padding = {0, 0}, std::pair<int, int> dilation = {1, 1}, int groups = 1);
array conv3d(const array& input, const array& weight, std::array<int, 3> stride = {1, 1, 1},
             std::array<int, 3> padding = {0, 0, 0}, std::array<int, 3> dilation = {1, 1, 1}, int groups = 1);
// The transpose (gradient) of conv1d: output length
// (L − 1) × stride − 2 × padding + dilation × (K − 1) + output_padding + 1.
array conv_transpose1d(const array& input, const array& weight, int stride = 1, int padding = 0, int dilation = 1,
                       int output_padding = 0, int groups = 1);

}  // namespace mx
