#pragma once
// Function transforms: vector-Jacobian products, gradients and gradient
// checkpointing of functions over arrays.
//
// Gradients are recorded only while a transform runs its function: the
// operations it performs go on a tape together with the inputs their
// backward rules read, and the backward pass builds the gradients as
// ordinary lazy arrays. Outside a transform nothing is recorded. A gradient
// through an operation that has no backward rule fails with an error that
// names the operation; results that are not floating point (indices, masks)
// carry no gradient.
#include <functional>
#include <utility>
#include <vector>

#include "mx/array.h"

namespace mx {

using Closure = std::function<std::vector<array>(const std::vector<array>&)>;

// fn's outputs at `primals` and the cotangents of the primals given those of
// the outputs (an empty handle stands for zero).
std::pair<std::vector<array>, std::vector<array>> vjp(const Closure& fn, const std::vector<array>& primals,
                                                      const std::vector<array>& cotangents);

// A function that returns fn's outputs and the gradients of its first output
// (which must have one element) with respect to the arguments at `argnums`.
using ValueAndGradFn = std::function<std::pair<std::vector<array>, std::vector<array>>(const std::vector<array>&)>;
ValueAndGradFn value_and_grad(Closure fn, std::vector<int> argnums = {0});
// The gradients alone.
Closure grad(Closure fn, std::vector<int> argnums = {0});

// fn with the same outputs; when a gradient is taken through it, only its
// inputs are kept and fn runs again in the backward pass, once the
// cotangents of its outputs are known, instead of keeping its intermediate
// arrays. fn must take every array that needs a gradient as an input.
Closure checkpoint(Closure fn);

}  // namespace mx
