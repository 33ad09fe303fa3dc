#pragma once
// Gradient checkpointing of functions over arrays: the returned function
// computes the same outputs, and when a gradient is taken through it the
// runtime keeps only its inputs and recomputes its intermediate arrays in
// the backward pass, trading compute for memory in LoRA training. Errors of
// the wrapped function pass through unchanged.
#include <functional>
#include <vector>

#include "mx/array.h"

namespace mlx_checkpoint {

using ArrayFunction = std::function<std::vector<mx::array>(const std::vector<mx::array>&)>;
using SingleArrayFunction = std::function<mx::array(const mx::array&)>;

// The function is held by the returned one and released with it.
ArrayFunction checkpoint(ArrayFunction function);
// The one-array form: the function sees exactly one array and returns one.
SingleArrayFunction checkpoint(SingleArrayFunction function);

}  // namespace mlx_checkpoint
