#pragma once
// Compilation of closures over arrays.
#include "mx/transforms.h"

namespace mx {

// The function, to be traced and fused; on this runtime it is returned
// unchanged (results are identical by construction).
Closure compile(Closure fn, bool shapeless = false);

}  // namespace mx
