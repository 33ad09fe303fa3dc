// The spatial tiles of the video autoencoder and the blend across their seams.
#include <algorithm>

#include "mx/ops.h"
#include "video/minimax_h3_vae.h"

namespace minimax_h3_vae {

// A length of at most kTile becomes one tile of that length with no overlaps. Otherwise k tiles of
// kTile cover n, with k - 1 seams between them.
TilePlan splitTiles(int n) {
    TilePlan plan;
    if (n <= kTile) {
        plan.starts = {0};
        plan.length = n;
        return plan;
    }
    plan.length = kTile;
    // k starts at the fewest tiles that reach n and grows until each seam can have kMinSeam. It is
    // at least 2 here, so the modulo by k - 1 is defined.
    int k = (n + kTile - 1) / kTile;
    while (kTile * k - n - kMinSeam * (k - 1) < 0) ++k;
    const int excess = kTile * k - n - kMinSeam * (k - 1);
    plan.overlaps.assign(k - 1, kMinSeam);
    // The excess widens seams in turn, first seam first. If kTile were 10, kMinSeam 2 and
    // kSeamStep 1, n = 25 gives k = 3, excess 1, overlaps {3, 2} and starts {0, 7, 15}.
    for (int i = 0; i < excess / kSeamStep; ++i) plan.overlaps[i % (k - 1)] += kSeamStep;
    plan.starts = {0};
    // When excess is no multiple of kSeamStep, the last tile ends past n by the remainder.
    for (int i = 0; i + 1 < k; ++i) plan.starts.push_back(plan.starts.back() + kTile - plan.overlaps[i]);
    return plan;
}

mx::array sliceAxis(const mx::array& x, int axis, int start, int stop) {
    mx::Shape lo(x.ndim(), 0);
    mx::Shape hi = x.shape();
    lo[axis] = start;
    // A stop beyond the axis is clamped to its end.
    hi[axis] = std::min(stop, x.shape(axis));
    return mx::contiguous(mx::slice(x, lo, hi));
}

// The result has the extent of next alone: its first w positions are mixed with the last w of
// previous, and the rest is unchanged.
mx::array blendSeam(const mx::array& previous, const mx::array& next, int overlap, int axis, mx::Dtype dtype) {
    const int lp = previous.shape(axis);
    const int ln = next.shape(axis);
    const int w = std::min({lp, ln, overlap});
    if (w <= 0) return mx::contiguous(next);
    std::vector<float> ramp(w);
    // The weight of next starts at 0 and stays below 1: w = 4 gives 0, 0.25, 0.5, 0.75.
    for (int i = 0; i < w; ++i) ramp[i] = static_cast<float>(i) / static_cast<float>(w);
    mx::Shape shape(next.ndim(), 1);
    shape[axis] = w;
    const mx::array r = mx::astype(mx::array(ramp, shape), dtype);
    const mx::array one_minus = mx::subtract(mx::array(1.0f), r);
    mx::array blended = mx::add(mx::multiply(sliceAxis(previous, axis, lp - w, lp), one_minus),
                                mx::multiply(sliceAxis(next, axis, 0, w), r));
    if (ln == w) return blended;
    return mx::concatenate({blended, sliceAxis(next, axis, w, ln)}, axis);
}

base::Result<mx::array> blendAxis(const mx::array& previous, const mx::array& next, int overlap, int axis,
                                  mx::Dtype dtype) {
    return mx::capture([&] { return blendSeam(previous, next, overlap, axis, dtype); });
}

}  // namespace minimax_h3_vae
