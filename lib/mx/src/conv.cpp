// Recording the convolutions: argument checks and output shapes.
#include "mx/conv.h"

#include "conv_kernels.h"
#include "graph.h"
#include "mx/ops.h"

namespace mx {

using detail::fail;

namespace {

void check_axes(const std::vector<int>& v, std::size_t dims, const char* what, int minimum) {
    if (v.size() != dims) fail(std::string("conv: ") + what + " needs one value per spatial axis");
    for (int x : v)
        if (x < minimum) fail(std::string("conv: ") + what + " must be at least " + std::to_string(minimum));
}

}  // namespace

array conv_general(const array& input, const array& weight, std::vector<int> stride, std::vector<int> padding_lo,
                   std::vector<int> padding_hi, std::vector<int> kernel_dilation, std::vector<int> input_dilation,
                   int groups, bool flip) {
    if (input.ndim() < 3 || input.ndim() > 5) fail("conv: input must be [N, spatial (1 to 3 axes)..., C]");
    if (weight.ndim() != input.ndim()) fail("conv: weight must be [C_out, kernel..., C_in / groups]");
    std::size_t dims = input.ndim() - 2;
    check_axes(stride, dims, "stride", 1);
    check_axes(kernel_dilation, dims, "dilation", 1);
    check_axes(input_dilation, dims, "input dilation", 1);
    check_axes(padding_lo, dims, "padding", -(1 << 30));
    check_axes(padding_hi, dims, "padding", -(1 << 30));
    int cin = input.shape(-1), cout = weight.shape(0);
    if (groups < 1 || cin % groups != 0 || cout % groups != 0)
        fail("conv: groups must divide both channel counts");
    if (weight.shape(-1) != cin / groups)
        fail("conv: weight has " + std::to_string(weight.shape(-1)) + " input channels, expected " +
             std::to_string(cin / groups));
    Shape shape{input.shape(0)};
    for (std::size_t d = 0; d < dims; ++d) {
        std::int64_t len = input.shape(1 + d) == 0 ? 0 : (std::int64_t(input.shape(1 + d)) - 1) * input_dilation[d] + 1;
        std::int64_t span = std::int64_t(kernel_dilation[d]) * (weight.shape(1 + d) - 1) + 1;
        std::int64_t avail = len + padding_lo[d] + padding_hi[d] - span;
        if (avail < 0) fail("conv: the kernel is larger than the padded input");
        shape.push_back(static_cast<int>(avail / stride[d] + 1));
    }
    shape.push_back(cout);
    Dtype t = promote_types(input.dtype(), weight.dtype());
    if (!is_floating(t)) t = float32;
    detail::ConvParams p{stride, padding_lo, kernel_dilation, input_dilation, groups, flip};
    return detail::make_node(t, shape, "conv",
                             [p](const std::vector<array>& in, array& out) {
                                 detail::conv_kernel(in[0], in[1], p, out);
                             },
                             {contiguous(input), contiguous(weight)});
}

array conv1d(const array& input, const array& weight, int stride, int padding, int dilation, int groups) {
    if (input.ndim() != 3) fail("conv1d: input must be [N, L, C]");
    return conv_general(input, weight, {stride}, {padding}, {padding}, {dilation}, {1}, groups);
}

array conv2d(const array& input, const array& weight, std::pair<int, int> stride, std::pair<int, int> padding,
             std::pair<int, int> dilation, int groups) {
    if (input.ndim() != 4) fail("conv2d: input must be [N, H, W, C]");
    return conv_general(input, weight, {stride.first, stride.second}, {padding.first, padding.second},
                        {padding.first, padding.second}, {dilation.first, dilation.second}, {1, 1}, groups);
}

array conv3d(const array& input, const array& weight, std::array<int, 3> stride, std::array<int, 3> padding,
             std::array<int, 3> dilation, int groups) {
    if (input.ndim() != 5) fail("conv3d: input must be [N, D, H, W, C]");
    std::vector<int> pad(padding.begin(), padding.end());
    return conv_general(input, weight, {stride.begin(), stride.end()}, pad, pad, {dilation.begin(), dilation.end()},
                        {1, 1, 1}, groups);
}

array conv_transpose1d(const array& input, const array& weight, int stride, int padding, int dilation,
                       int output_padding, int groups) {
    if (input.ndim() != 3 || weight.ndim() != 3) fail("conv_transpose1d: input must be [N, L, C]");
    if (stride < 1 || dilation < 1 || padding < 0 || output_padding < 0 || output_padding >= std::max(stride, dilation))
        fail("conv_transpose1d: invalid stride, dilation or padding");
    int span = dilation * (weight.shape(1) - 1);
    return conv_general(input, weight, {1}, {span - padding}, {span - padding + output_padding}, {dilation},
                        {stride}, groups, true);
}

}  // namespace mx
