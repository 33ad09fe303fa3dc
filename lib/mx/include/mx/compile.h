#pragma once
// Closures over arrays, compile and checkpoint.
#include <functional>
#include <vector>

#include "mx/array.h"

namespace mx {

using Closure = std::function<std::vector<array>(const std::vector<array>&)>;

// The function, to be traced and fused; on this runtime it is returned
// unchanged (results are identical by construction).
Closure compile(Closure fn, bool shapeless = false);
// The function with its intermediates recomputed in a backward pass; there
// are no gradients yet, so it is the function itself.
Closure checkpoint(Closure fn);

}  // namespace mx
