#pragma once
// How the autoencoder cuts large latents into overlapping square tiles for
// decoding and where it cuts the decoded tiles apart again. Sizes are in
// latent units (8 pixels) unless named pixels.
#include <vector>

namespace vae_tiling {

struct VAETilingConfig {
    int tileSize;
    int tileOverlap;
    // The largest latent height and width still decoded whole.
    int minTileThreshold;

    static const VAETilingConfig& defaultConfig();  // 64, 8, 128
    static const VAETilingConfig& aggressive();     // 32, 4, 64
    static const VAETilingConfig& disabled();       // 9999, 0, 9999
};

// One tile along an axis: latent rows [start, end) and the decoded pixel
// rows [keepFrom, keepTo) of the tile's own coordinates that the image keeps.
struct TileSpan {
    int start, end;
    int keepFrom, keepTo;
};

// The tiles of an axis of `length` latent rows: max(1, ⌈(length − overlap) /
// stride⌉) of them, stride tileSize − overlap, the last pulled back to end
// at the axis' end; neighbours part at the middle of the band they share.
// Requires tileSize > overlap ≥ 0.
std::vector<TileSpan> tileSpans(int length, int tileSize, int overlap);

}  // namespace vae_tiling
