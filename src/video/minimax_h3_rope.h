#pragma once
// The rotary rotation of MiniMax-H3's attention (its transformer and its
// video decoder): channels [0, h) pair with [h, 2h) of every head.
#include "base/error.h"
#include "mx/array.h"

namespace minimax_h3 {

// x is 4-D with the channel axis last (D = `width` wide); cos and sin
// broadcast against x[..., 0:h]. With x1 = x[..., 0:h] and x2 = x[..., h:2h]
// the result is [x1·cos − x2·sin, x1·sin + x2·cos] and, when D > 2h, the
// channels [2h, D) unchanged after them. Errors: MlxError.
base::Result<mx::array> applyRopePub(const mx::array& x, const mx::array& cos, const mx::array& sin, int half,
                                     int width);

}  // namespace minimax_h3
