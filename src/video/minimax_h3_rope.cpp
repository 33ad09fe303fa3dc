/*
 * Rotates paired channel blocks of a 4-D array by cos and sin tables, slicing out both halves and
 * joining the results on the last axis inside one capture, so an MLX failure comes back as an
 * error.
 */
#include "video/minimax_h3_rope.h"

#include "mx/ops.h"

namespace minimax_h3 {
namespace {

// x[..., start:stop] of a 4-D array.
mx::array channels(const mx::array& x, int start, int stop) {
    mx::Shape lo{0, 0, 0, start};
    mx::Shape hi = x.shape();
    hi[3] = stop;
    return mx::slice(x, lo, hi);
}

}  // namespace

base::Result<mx::array> applyRopePub(const mx::array& x, const mx::array& cos, const mx::array& sin, int half,
                                     int width) {
    return mx::capture([&] {
        const mx::array x1 = channels(x, 0, half);
        const mx::array x2 = channels(x, half, 2 * half);
        mx::array r1 = mx::subtract(mx::multiply(x1, cos), mx::multiply(x2, sin));
        mx::array r2 = mx::add(mx::multiply(x1, sin), mx::multiply(x2, cos));
        // With half 60 and width 128, channels 120 to 127 follow unrotated.
        if (2 * half == width) return mx::concatenate({r1, r2}, 3);
        return mx::concatenate({r1, r2, channels(x, 2 * half, width)}, 3);
    });
}

}  // namespace minimax_h3
