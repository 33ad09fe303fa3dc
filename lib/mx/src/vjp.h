#pragma once
// Backward rules of the operations gradients cross, one factory per kind of
// node. Each rule receives the node's inputs as the node reads them (already
// cast and broadcast where the operation does so) and returns one cotangent
// per input; an empty one where the input takes none. With no gradient scope
// open the factories return no rule (nothing can record the node).
#include <vector>

#include "graph.h"
#include "kernels.h"

namespace mx::detail::vjp {

// Nodes that pass the cotangent on unchanged (copies, casts; the tape casts
// a cotangent to its input's type).
VjpRule identity();
// Reshapes, squeezes and expanded axes: the cotangent in the input's shape.
VjpRule reshape();
VjpRule transpose(const std::vector<int>& perm);
VjpRule broadcast();
VjpRule slice(const Shape& start, const Shape& strides);
VjpRule concatenate(int axis);
// Rules of the elementwise operations that have one; nullptr for the others.
VjpRule binary(BinaryOp op);
VjpRule unary(UnaryOp op);
VjpRule where();
// A sum over the `reduced` trailing axes of its input.
VjpRule sum(int reduced);
VjpRule softmax();
VjpRule matmul(float alpha, float beta);
VjpRule rms_norm(float eps);
VjpRule layer_norm(float eps, bool has_weight, bool has_bias);
// Attention without a mask.
VjpRule attention(float scale);

}  // namespace mx::detail::vjp
