/*
 * Plans tiled decoding along one axis: tileSpans places the overlapping tiles first, then derives
 * from neighbouring spans which decoded pixel rows each tile contributes.
 */
#include "flux2/vae_tiling.h"

#include <algorithm>
#include <cmath>

namespace vae_tiling {

const VAETilingConfig& VAETilingConfig::defaultConfig() {
    static const VAETilingConfig config{64, 8, 128};
    return config;
}

const VAETilingConfig& VAETilingConfig::aggressive() {
    static const VAETilingConfig config{32, 4, 64};
    return config;
}

const VAETilingConfig& VAETilingConfig::disabled() {
    static const VAETilingConfig config{9999, 0, 9999};
    return config;
}

std::vector<TileSpan> tileSpans(int length, int tileSize, int overlap) {
    const int stride = tileSize - overlap;
    const float tiles = std::ceil(static_cast<float>(length - overlap) / static_cast<float>(stride));
    const int count = std::max(1, static_cast<int>(tiles));
    std::vector<TileSpan> spans;
    for (int k = 0; k < count; ++k) {
        const int start = std::min(k * stride, std::max(0, length - tileSize));
        spans.push_back({start, std::min(length, start + tileSize), 0, 0});
    }
    for (int k = 0; k < count; ++k) {
        auto& span = spans[k];
        // Cuts are image pixels, so 4 * (a + b) is the midpoint of latent rows a and b. Length
        // 100, tile 64, overlap 8 gives [0, 64) and [36, 100), cut at 400; the second keeps its
        // own rows 112 to 512.
        const int upper = k == 0 ? 0 : 4 * (spans[k - 1].end + span.start);
        const int lower = k + 1 == count ? 8 * span.end : 4 * (span.end + spans[k + 1].start);
        span.keepFrom = upper - 8 * span.start;
        span.keepTo = lower - 8 * span.start;
    }
    return spans;
}

}  // namespace vae_tiling
